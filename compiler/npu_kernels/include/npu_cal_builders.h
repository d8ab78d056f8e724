#ifndef NPU_CAL_BUILDERS_H
#define NPU_CAL_BUILDERS_H

#include <cstdint>
#include <initializer_list>

#include "instruction_tables.h"
#include "npu_cal_config.h"
#include "npu_dma_descriptors.h"
#include "npu_quantization_type.h"

// The compute-unit operation kinds of npu_cal_operation: kind k stands for the opcodes 2k (8-bit
// values) and 2k + 1 (16-bit) of the compute-unit table; nopc and meard8 have one form.
enum cal_cu_kind : uint32_t {
  CAL_KIND_MAXI = CAL_CU_MAXI8 / 2,
  CAL_KIND_MAXL = CAL_CU_MAXL8 / 2,
  CAL_KIND_MULT = CAL_CU_MULT8 / 2,
  CAL_KIND_MIAC = CAL_CU_MIAC8 / 2,
  CAL_KIND_MISUB = CAL_CU_MISUB8 / 2,
  CAL_KIND_MAR = CAL_CU_MAR8 / 2,
  CAL_KIND_MIAR = CAL_CU_MIAR8 / 2,
  CAL_KIND_MEAC = CAL_CU_MEAC8 / 2,
  CAL_KIND_MESUB = CAL_CU_MESUB8 / 2,
  CAL_KIND_MEAR = CAL_CU_MEAR8 / 2,
  CAL_KIND_NOPC = CAL_CU_NOPC / 2,     // no operation
  CAL_KIND_MEARD = CAL_KIND_NOPC + 1,  // meard8, hardware 2.0 only
};
static_assert(CAL_KIND_MEAR == 9 && CAL_KIND_NOPC == 10, "kinds pair the compute-unit opcodes");

// Records of the kernels' CAL programs that every family builds the same way. Where the families
// differ, the difference is a parameter.
namespace cal_build {

// A data source of stream `id` over the TCM placement `dd`: memory, start address, sync and value
// width come from the descriptor, the value format from the caller, who says which tensor its
// stream takes quantisation, offset and signedness from. Loops, counts and the reset loop are the
// caller's.
inline npu_cal_data_source source(npu_cal_source_type id, const npu_data_descriptor_i& dd,
                                  npu_quantization_type quant, int32_t offset, uint8_t is_signed) {
  npu_cal_data_source s{};
  s.source_id = id;
  s.mem_sel = static_cast<uint32_t>(dd.tcm);
  s.loop0_init = dd.tcm_addr;
  s.lm_en = s.sync_en = dd.enable_sync;
  s.num_sync_buffer = dd.sync_buf_count;
  s.bit_width = 8 * dd.tcm_bpv;
  s.is_signed = is_signed;
  s.quant_type = quant;
  s.offset = offset;
  return s;
}

// One loop of a source from the 64-bit figures of a tiling; the tiling checks keep them within 32
// bits.
inline npu_cal_loop loop(uint64_t count, uint64_t stride) {
  return {static_cast<uint32_t>(count), static_cast<uint32_t>(stride)};
}

// Makes an entry conditional on positions of the main source's loops, in the order given (none:
// always); `neg` inverts the whole. Condition 0 is a loop's first position, 1 its last.
inline npu_cal_ins_predicate predicate(std::initializer_list<npu_cal_loop_condition> c,
                                       bool neg = false) {
  npu_cal_ins_predicate p{};
  p.neg = neg;
  for (const npu_cal_loop_condition& lc : c) p.conditions[p.count++] = lc;
  return p;
}

// A set of loops of the main source, one bit a loop, for a table of predicates.
constexpr uint32_t loop_set(std::initializer_list<uint32_t> loops) {
  uint32_t set = 0;
  for (uint32_t l : loops) set |= 1u << l;
  return set;
}

// The predicate with `condition` on every loop of `loops`, outermost first.
inline npu_cal_ins_predicate predicate_on(uint32_t loops, uint32_t condition, bool neg = false) {
  npu_cal_ins_predicate p{};
  p.neg = neg;
  for (uint32_t l = 0; l < 32; ++l)
    if ((loops >> l & 1u) != 0) p.conditions[p.count++] = {l, condition};
  return p;
}

// The predicate on both kernel-window loops of the main source, `y` then `x`, at `condition`.
inline npu_cal_ins_predicate window(uint32_t y, uint32_t x, bool neg, uint32_t condition) {
  return predicate({{y, condition}, {x, condition}}, neg);
}

// A loader of stream `id` with one entry of load opcode `opcode`, on a free tag and always.
inline npu_cal_data_loader loader(int32_t id, uint32_t opcode) {
  npu_cal_data_loader l{};
  l.loader_id = id;
  l.opcode = opcode;
  l.entry_count = 1;
  l.entries[0].tag = -1;
  return l;
}

// The non-linear program of output stream `id` with one entry of activation `kind` on a free
// tag, under `when`, with `operand` the stream of its second operand; the parameters are the
// caller's.
inline npu_cal_activation activation(int32_t id, uint32_t kind, const npu_cal_ins_predicate& when,
                                     int32_t operand) {
  npu_cal_activation a{};
  a.activation_id = id;
  a.entry_count = 1;
  npu_cal_activation_entry& e = a.entries[0];
  e.tag = -1;
  e.kind = kind;
  e.predicate = when;
  e.operand_src = operand;
  return a;
}

}  // namespace cal_build

#endif
