/*
 * Multiplies two tensors element by element, one block at a time: two read DMAs fill TCM_0 and
 * TCM_2, the compute section multiplies m_lane elements per step and applies the activation, and a
 * write DMA empties TCM_1. get_param_space lists candidate block sizes with their buffer counts,
 * and derive turns the chosen set into widths, block counts and buffer descriptors. init_dma,
 * init_cal, get_perf and the layout step read those members, so they need a successful derive
 * first. The same block size and the same split of the block count shape both the transfers and
 * the compute loops, so a change to either must reach both sides.
 */
#include "npu_kernel_eltwise_mul.h"

#include <algorithm>
#include <new>

#include "eltwise_stream.h"
#include "npu_cal_activation_setup.h"
#include "npu_cal_section.h"
#include "npu_dma_section_input.h"
#include "npu_dma_section_output.h"
#include "npu_helper.h"
#include "npu_hw.h"
#include "npu_log.h"
#include "tiled/tiled_math.h"

using tiled_math::ceil_div;
using tiled_math::sat32;

namespace {

// These two types are handled as two bytes per element here, and every other type as one.
bool wide_quant(npu_quantization_type q) { return q == NPU_QUANT_FIXED16 || q == NPU_QUANT_TF16; }

}  // namespace

npu_kernel_eltwise_mul::npu_kernel_eltwise_mul(const std::string& name)
    : npu_kernel(name, NPU_OP_ELEMENTWISE_MUL) {}

uint32_t npu_kernel_eltwise_mul::get_dlbc_dma_slice_x(npu_data_type) { return 0; }

// Validates the chosen parameter set and fills the members the other steps depend on. The checks
// are ordered so that each division and product below works on values already bounded; a nonzero
// return can leave the members partly updated.
int32_t npu_kernel_eltwise_mul::derive(bool full) {
  m_op_type = NPU_OP_ELEMENTWISE_MUL;
  if (!m_desc_configured[NPU_DATA_INPUT] || !m_desc_configured[NPU_DATA_INPUT2]) {
    npu_log::get_singleton()->print(1, "%s", "Error: No two valid input");
    return NPU_SECTION_VALUE;
  }
  if (!m_desc_configured[NPU_DATA_OUTPUT]) {
    npu_log::get_singleton()->print(1, "%s", "Error: No valid output");
    return NPU_SECTION_VALUE;
  }
  const npu_quantization_type q1 = m_desc[NPU_DATA_INPUT].quant;
  const npu_quantization_type q2 = m_desc[NPU_DATA_INPUT2].quant;
  const npu_quantization_type qo = m_desc[NPU_DATA_OUTPUT].quant;
  // One 16-bit tensor, even the output, makes both inputs two bytes wide in TCM, because the
  // multiplier takes its operands at one width. The DDR width stays each input's own: an 8-bit
  // input beside a 16-bit one is read as 1 byte per element and held as 2. The output's width
  // depends on its own type alone.
  m_wide = wide_quant(q1) || wide_quant(q2) || wide_quant(qo);
  const uint32_t tcm_bytes = m_wide ? 2 : 1;
  const uint32_t out_bytes = wide_quant(qo) ? 2 : 1;
  m_dd[NPU_DATA_INPUT] = {NPU_TCM_0, tcm_bytes, 0, wide_quant(q1) ? 2u : 1u, 1, 0};
  m_dd[NPU_DATA_INPUT2] = {NPU_TCM_2, tcm_bytes, 0, wide_quant(q2) ? 2u : 1u, 1, 0};
  m_dd[NPU_DATA_OUTPUT] = {NPU_TCM_1, out_bytes, 0, out_bytes, 1, 0};
  // The block must be a whole number of lanes because init_cal computes m_block / m_lane steps,
  // and a remainder would go uncomputed. With a lane of 128, a block of 256 gives 2 steps, while
  // 300 is refused: 300 / 128 is 2, leaving 44 elements out.
  m_lane = get_param(eltwise_stream::PARAM_LANE);
  m_block = get_param(eltwise_stream::PARAM_BLOCK);
  // A set from a tiling table is not checked anywhere else; everything below divides by it.
  if (m_lane == 0 || m_lane == NPU_PARAM_UNSET || m_block == NPU_PARAM_UNSET || m_block < m_lane ||
      m_block % m_lane != 0)
    return NPU_SECTION_SELECTOR;
  m_elements = calculate_data_elements(NPU_DATA_INPUT);
  // Keeps the block count within 32 bits: the block holds at least one element, so the quotient
  // below cannot exceed the element count.
  if (m_elements > 0xFFFFFFFFu) return NPU_SECTION_SELECTOR;
  // Rounds up, so the last block may be only partly filled: 1000 elements in blocks of 256 give 4
  // blocks.
  m_blocks = static_cast<uint32_t>(ceil_div(m_elements, m_block));
  if (npu_helper::factorize(m_blocks, npu_hw::DMA_BLOCK_COUNT_LIMIT, m_a, m_b) != 0 ||
      m_a > static_cast<uint32_t>(npu_hw::DMA_BLOCK_COUNT_LIMIT) ||
      m_b > static_cast<uint32_t>(npu_hw::DMA_BLOCK_COUNT_LIMIT))
    return NPU_SECTION_SELECTOR;
  const uint32_t i_buf = get_param(NPU_PARAM_I_BUF), o_buf = get_param(NPU_PARAM_O_BUF);
  // The product is taken in 64 bits so that a large block cannot wrap around and appear to fit.
  const auto fits = [](uint32_t n, uint64_t unit, npu_tcm_id tcm) {
    return n >= 1 && n <= 16 && uint64_t{n} * unit <= static_cast<uint64_t>(npu_hw::tcm_size(tcm));
  };
  if (!fits(i_buf, uint64_t{m_block} * tcm_bytes, NPU_TCM_0) ||
      !fits(i_buf, uint64_t{m_block} * tcm_bytes, NPU_TCM_2) ||
      !fits(o_buf, uint64_t{m_block} * out_bytes, NPU_TCM_1))
    return NPU_SECTION_SELECTOR;
  // The two inputs share one buffer count, which is why it was tested against both TCM_0 and
  // TCM_2.
  m_dd[NPU_DATA_INPUT].sync_buf_count = m_dd[NPU_DATA_INPUT2].sync_buf_count = i_buf;
  m_dd[NPU_DATA_OUTPUT].sync_buf_count = o_buf;
  // Layout requirements are worked out only on the non-full pass; the full pass leaves the stored
  // layouts as they are.
  if (!full) setup_dma_layout_requirement();
  return 0;
}

// The base initialisation runs only after a zero status; a failure is returned unchanged.
int32_t npu_kernel_eltwise_mul::initialize(bool full) {
  const int32_t status = derive_if_stale(full, [&] { return derive(full); });
  return status != 0 ? status : npu_kernel::initialize(full);
}

// Supplies layouts for ports that have none and leaves configured ones alone. Input 1's layout,
// configured or built here, is the pattern for the others.
int32_t npu_kernel_eltwise_mul::setup_dma_layout_requirement() {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  npu_data_layout_descriptor l;
  if (m_layout_configured[NPU_DATA_INPUT]) {
    l = m_layout[NPU_DATA_INPUT];
  } else {
    l = eltwise_stream::input_layout(in);
  }
  // Counts elements in whole blocks, including the unused tail of the last one. With 4 blocks of
  // 256 at one byte each the DMA moves 1024 bytes; if the layout reports 1000, header_size becomes
  // 24 so that the transfer stays inside the allocation.
  const uint64_t stream = uint64_t{m_block} * m_blocks;
  const uint64_t in_size = l.get_size_info(m_dd[NPU_DATA_INPUT].ddr_bpv, false);
  const uint64_t in_bytes = stream * m_dd[NPU_DATA_INPUT].ddr_bpv;
  if (!m_layout_configured[NPU_DATA_INPUT]) {
    l.header_size = in_bytes > in_size ? sat32(in_bytes - in_size) : 0;
    store_data_layout(NPU_DATA_INPUT, l);
  }
  if (!m_layout_configured[NPU_DATA_INPUT2]) store_data_layout(NPU_DATA_INPUT2, l);
  if (!m_layout_configured[NPU_DATA_OUTPUT]) {
    npu_data_layout_descriptor o = l;
    // The write DMA moves whole blocks at the output's width, which may not be the input's.
    const uint64_t out_size = o.get_size_info(m_dd[NPU_DATA_OUTPUT].ddr_bpv, false);
    const uint64_t out_bytes = stream * m_dd[NPU_DATA_OUTPUT].ddr_bpv;
    o.header_size = out_bytes > out_size ? sat32(out_bytes - out_size) : 0;
    // The copied layout may be a configured one that carries metadata, which must not pass on to
    // the output.
    o.meta_size = 0;
    store_data_layout(NPU_DATA_OUTPUT, o);
  }
  if (m_layout[NPU_DATA_INPUT].num_dims != m_layout[NPU_DATA_INPUT2].num_dims) {
    npu_log::get_singleton()->print(1, "%s", "Error: No valid input");
    return NPU_SECTION_VALUE;
  }
  return 0;
}

// Builds one candidate per block size, from a single lane up to the first block that covers the
// tensor. An element count beyond 32 bits returns an empty list, the same bound derive applies.
std::vector<npu_param_value_set>& npu_kernel_eltwise_mul::get_param_space() {
  m_param_space.clear();
  const uint64_t elements = calculate_data_elements(NPU_DATA_INPUT);
  if (elements > 0xFFFFFFFFu) return m_param_space;
  const bool in16 =
      wide_quant(m_desc[NPU_DATA_INPUT].quant) || wide_quant(m_desc[NPU_DATA_INPUT2].quant);
  const bool out16 = wide_quant(m_desc[NPU_DATA_OUTPUT].quant);
  const uint32_t macs =
      (in16 || out16) ? npu_hw::NUM_16BIT_MACS_PER_CU : npu_hw::NUM_8BIT_MACS_PER_CU;
  // Elements handled per compute step over all CUs. If this were 128, 1000 elements would need 8
  // steps, and the candidates would be 128, 256 and so on up to 1024.
  const uint32_t lane = macs * npu_hw::NUM_CUS;
  const uint32_t wide = (in16 || out16) ? 2 : 1;
  const uint64_t steps = ceil_div(elements, lane);
  // Blocks whose input fits.
  reserve_param_space(std::min<uint64_t>(
      steps, static_cast<uint32_t>(npu_hw::tcm_size(NPU_TCM_0)) / (uint64_t{wide} * lane)));
  npu_param_value_set set;
  for (uint64_t k = 1; k <= steps; ++k) {
    const uint64_t block = lane * k;
    const uint32_t i_buf =
        cal_buf_count(8, sat32(block * wide), static_cast<uint32_t>(npu_hw::tcm_size(NPU_TCM_0)));
    const uint32_t o_buf = cal_buf_count(8, sat32(block * (out16 ? 2 : 1)),
                                         static_cast<uint32_t>(npu_hw::tcm_size(NPU_TCM_1)));
    // Blocks only grow with k, so once one has no room for a single buffer, no later one will fit
    // either.
    if (i_buf == 0 || o_buf == 0) break;
    set.clear();
    set.add_value(eltwise_stream::PARAM_BLOCK, static_cast<uint32_t>(block));
    set.add_value(eltwise_stream::PARAM_LANE, lane);
    set.add_value(NPU_PARAM_I_BUF, i_buf);
    set.add_value(NPU_PARAM_O_BUF, o_buf);
    m_param_space.push_back(set);
  }
  return m_param_space;
}

// Rates the candidate that derive last processed. Traffic includes the padding of the last block.
// Cost starts at 100 and doubles for each side with a single buffer, since a lone buffer cannot be
// filled while it is in use: 200 for one side, 400 for both.
const npu_perf_data& npu_kernel_eltwise_mul::get_perf(npu_mem_model&) {
  m_perf.gain = m_block;
  m_perf.traffic = sat32(uint64_t{m_blocks} * m_block);
  uint32_t cost = 100;
  if (m_dd[NPU_DATA_INPUT].sync_buf_count == 1) cost *= 2;
  if (m_dd[NPU_DATA_OUTPUT].sync_buf_count == 1) cost *= 2;
  m_perf.cost = cost;
  return m_perf;
}

int32_t npu_kernel_eltwise_mul::accumulator_info(int32_t& bits, float& scale) {
  bits = wide_quant(m_desc[NPU_DATA_INPUT].quant) ? 32 : 16;
  // A product of two quantised values counts in units of both deltas multiplied: 0.5 and 0.25 give
  // 0.125.
  scale = static_cast<float>(m_desc[NPU_DATA_INPUT2].delta * m_desc[NPU_DATA_INPUT].delta);
  return 0;
}

int32_t npu_kernel_eltwise_mul::generate_ilm_comment(std::ostream& os, int32_t n) {
  npu_kernel::generate_ilm_comment(os, n);
  dump_op_info(os);
  return 0;
}

// Builds the read section of one input; a compressed input is refused. The slot is passed
// separately because input 2's section sits in slot 5, not at its port number. Statuses are OR-ed,
// so later settings are still applied after a failure and the result stays nonzero.
int32_t npu_kernel_eltwise_mul::read_dma(npu_data_type port, uint32_t slot, const char* suffix) {
  if (m_desc[port].compressed) return NPU_SECTION_SELECTOR;
  npu_dma_section* read = new (std::nothrow) npu_dma_section_input(m_name + suffix);
  if (!read) return NPU_SECTION_SELECTOR;
  // The old section is deleted only once the new one exists, so a failed allocation leaves the
  // slot valid.
  delete m_dma[slot];
  m_dma[slot] = read;
  const npu_data_descriptor_i& dd = m_dd[port];
  npu_dma_ddr_info ddr = dma_ddr(port);
  int32_t status = read->configure(NPU_DMA_DDR_INFO, &ddr);
  npu_dma_tcm_info tcm = dma_tcm(dd);
  status |= read->configure(NPU_DMA_TCM_INFO, &tcm);
  // The transfer size uses the DDR width. A block of 256 8-bit elements moves 256 bytes even when
  // it takes 512 in TCM.
  npu_dma_block_movement_11 blocks =
      eltwise_stream::blocks(m_block * dd.ddr_bpv, m_a, m_b, true, 1);
  status |= read->configure(NPU_DMA_BLOCK_11, &blocks);
  npu_dma_general_20 general = eltwise_stream::general(dd, m_desc[port].is_signed);
  status |= read->configure(NPU_DMA_GENERAL_20, &general);
  return status;
}

int32_t npu_kernel_eltwise_mul::init_dma() {
  if (!m_desc_configured[NPU_DATA_INPUT] || !m_desc_configured[NPU_DATA_INPUT2])
    return NPU_SECTION_SELECTOR;
  int32_t status = read_dma(NPU_DATA_INPUT, 0, "_input_read_dma_cfg");
  status |= read_dma(NPU_DATA_INPUT2, 5, "_input2_read_dma_cfg");
  // Without an output, only the two reads are set up.
  if (!m_desc_configured[NPU_DATA_OUTPUT]) return status;
  npu_dma_section* write =
      new (std::nothrow) npu_dma_section_output(m_name + "_output_write_dma_cfg");
  if (!write) return NPU_SECTION_SELECTOR;
  delete m_dma[NPU_DATA_OUTPUT];
  m_dma[NPU_DATA_OUTPUT] = write;
  const npu_data_descriptor_i& od = m_dd[NPU_DATA_OUTPUT];
  npu_dma_ddr_info ddr = dma_ddr(NPU_DATA_OUTPUT);
  status |= write->configure(NPU_DMA_DDR_INFO, &ddr);
  npu_dma_tcm_info tcm = dma_tcm(od);
  // The last block is written at full size too, which is why the output layout reserves room for
  // whole blocks.
  tcm.wr_blk_size = tcm.wr_last_blk_size = m_block * od.tcm_bpv;
  status |= write->configure(NPU_DMA_TCM_INFO, &tcm);
  npu_dma_block_movement_11 blocks =
      eltwise_stream::blocks(m_block * od.ddr_bpv, m_a, m_b, false, 1);
  status |= write->configure(NPU_DMA_BLOCK_11, &blocks);
  npu_dma_general_20 general = eltwise_stream::general(od, 0);
  // The output has the same width in TCM and DDR, so its write needs no 16-bit extension.
  general.extend16 = 0;
  status |= write->configure(NPU_DMA_GENERAL_20, &general);
  return status | configure_dlbc(*write, NPU_DATA_OUTPUT);
}

int32_t npu_kernel_eltwise_mul::init_cal() {
  npu_cal_section* cal = make_cal_section();
  if (!cal) return NPU_SECTION_SELECTOR;
  const uint32_t steps = m_block / m_lane;
  // Describes how one port's buffer is walked: m_b groups outside, m_a blocks inside them, then
  // the lanes of a block. The operands and the result share these loop counts and differ only in
  // bytes per element, which keeps them in step.
  const auto source = [&](npu_cal_source_type id, npu_data_type port) {
    const npu_data_descriptor_i& dd = m_dd[port];
    const uint64_t bytes = dd.tcm_bpv;
    const uint64_t a = npu_hw::tcm_alignment(static_cast<npu_tcm_id>(dd.tcm));
    npu_cal_data_source s = eltwise_stream::cal_source(id, dd, m_desc[port], 3);
    // The outer stride can exceed the memory, so it is reduced modulo the TCM alignment, after a
    // 64-bit product that cannot wrap. With m_a 3, a block of 512 and 2 bytes, the stride is 3072;
    // an alignment of 2048 would leave 1024.
    s.loops[0] = {m_b, static_cast<uint32_t>(uint64_t{m_a} * m_block * bytes % a)};
    s.loops[1] = {m_a, static_cast<uint32_t>(m_block * bytes)};
    s.loops[2] = {steps, static_cast<uint32_t>(m_lane * bytes)};
    s.iter_cnt_max = s.iter_cnt_done_sync = steps;
    return s;
  };
  npu_cal_data_source s0 = source(CAL_SOURCE_IN0, NPU_DATA_INPUT);
  npu_cal_data_source s1 = source(CAL_SOURCE_IN1, NPU_DATA_INPUT2);
  npu_cal_data_source s6 = source(CAL_SOURCE_OUT1, NPU_DATA_OUTPUT);
  int32_t status = cal->configure(CAL_CONFIG_DATA_SOURCE, &s0);
  status |= cal->configure(CAL_CONFIG_DATA_SOURCE, &s1);
  status |= cal->configure(CAL_CONFIG_DATA_SOURCE, &s6);
  for (int32_t id = 0; id < 2; ++id) {
    const npu_cal_data_loader l = cal_build::loader(id, CAL_LOAD_LDWIDE);
    status |= cal->configure(CAL_CONFIG_DATA_LOADER, &l);
  }
  const uint8_t rnd = m_algo_config[NPU_ALGO_ROUNDING_MODE] != 0;
  // The product at the first position of the compute steps, then at every later one.
  npu_cal_data_operator ops{};
  ops.op_count = 2;
  for (int32_t i = 0; i < 2; ++i)
    ops.ops[i] = cal_operation(0, CAL_KIND_MULT, CAL_SOURCE_IN0, CAL_SOURCE_IN1, CAL_SOURCE_NONE, 0,
                               true, cal_build::predicate({{2, 0}}, i == 1));
  status |= cal->configure(CAL_CONFIG_OPERATOR, &ops);
  const int32_t kind = get_cal_activation_type();
  // A negative kind must be caught before the cast to unsigned below, which would turn it into a
  // huge value.
  if (kind < 0) return NPU_SECTION_VALUE;
  npu_cal_activation act = cal_build::activation(CAL_SOURCE_OUT1, static_cast<uint32_t>(kind),
                                                 cal_build::predicate({{2, 1}}), CAL_SOURCE_NONE);
  npu_cal_activation_entry& e = act.entries[0];
  const uint8_t out_signed = m_desc[NPU_DATA_OUTPUT].is_signed;
  if (kind == CAL_ACT_LUT) {
    npu_cal_activation_setup::fill_lut(m_activation.cubic, 1, m_lane, out_signed, e.params.lut);
    // fill_lut receives no rounding mode, so it is set here; fill_nl takes it as an argument.
    e.params.lut.rnd2_mode = rnd;
  } else {
    npu_cal_activation_setup::fill_nl(m_activation, rnd, m_activation.k, m_lane, out_signed,
                                      e.params.nl);
  }
  status |= cal->configure(CAL_CONFIG_ACTIVATION, &act);
  return status | eltwise_stream::store_output(*cal, m_dd[NPU_DATA_OUTPUT].tcm_bpv, m_lane);
}
