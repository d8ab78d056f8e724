#ifndef ELTWISE_STREAM_H
#define ELTWISE_STREAM_H

#include <cstdint>
#include <string>

#include "npu_cal_builders.h"
#include "npu_cal_config.h"
#include "npu_cal_section.h"
#include "npu_dma_descriptor.h"
#include "npu_dma_descriptors.h"
#include "npu_hw.h"
#include "npu_data_layout_descriptor.h"
#include "npu_kernel_types.h"
#include "tiled/tiled_math.h"

// DMA and CAL records of the element-wise kernels, which move a tensor as a flat stream of
// a x b blocks of `unit` bytes.
namespace eltwise_stream {

// The element-wise kernels' own tiling parameters.
constexpr uint32_t PARAM_LANE = 15;   // values one compute step takes
constexpr uint32_t PARAM_BLOCK = 16;  // values one DMA block moves

// Two dimensions: a blocks, then b rows of a blocks, then a last entry of `last` bytes. A stride
// is 0 where its count is below 2; reads also set the first strides.
inline npu_dma_block_movement_11 blocks(uint32_t unit, uint32_t a, uint32_t b, bool read,
                                        uint32_t last) {
  npu_dma_block_movement_11 m;
  m.dimension = 2;
  m.slide_dir_0 = 0;
  m.slide_dir_1 = 1;
  const uint32_t s0 = a >= 2 ? unit : 0;
  const uint32_t s1 = b >= 2 ? a * unit : 0;
  m.dim[0] = {unit, unit, a, s0, read ? s0 : 0};
  m.dim[1] = {1, 1, b, s1, read ? s1 : 0};
  m.dim[2] = {last, last, 1, 0, 0};
  return m;
}

inline npu_dma_general_20 general(const npu_data_descriptor_i& dd, uint8_t is_signed) {
  npu_dma_general_20 g;
  g.extend16 = dd.ddr_bpv == 1 && dd.tcm_bpv == 2;
  g.sign_ext = is_signed;
  g.pixel_size = dd.ddr_bpv == 1 ? 0 : 3;
  g.num_cmd_it = 1;
  return g;
}

// Input layout the element-wise kernels ask for when the producer configured none: channel
// groups of one per compute unit, columns, groups, rows.
inline npu_data_layout_descriptor input_layout(const npu_tensor_descriptor& in) {
  npu_data_layout_descriptor l;
  l.num_dims = 4;
  l.dims[0] = {3, static_cast<uint32_t>(npu_hw::NUM_CUS), 0, 0};
  l.dims[1] = {1, in.x, 0, 0};
  l.dims[2] = {3, static_cast<uint32_t>(tiled_math::ceil_div(in.ni, npu_hw::NUM_CUS)), 0, 0};
  l.dims[3] = {2, in.y, 0, 0};
  return l;
}

// CAL source of a tensor in TCM as `dd` places it, read in its own format, over `loop_count`
// loops (the caller fills them) with the iteration reset just past the last.
inline npu_cal_data_source cal_source(npu_cal_source_type id, const npu_data_descriptor_i& dd,
                                      const npu_tensor_descriptor& desc, int32_t loop_count) {
  npu_cal_data_source s = cal_build::source(id, dd, desc.quant, desc.offset, desc.is_signed);
  s.loop_count = loop_count;
  s.iter_reset_loop = loop_count;
  return s;
}

// Wide store of `lane` output values of `bytes` each to output 1, the final destination.
inline int32_t store_output(npu_cal_section& cal, uint32_t bytes, uint32_t lane) {
  npu_cal_data_store store{};
  store.store_id = CAL_SOURCE_OUT1;
  store.opcode = CAL_STORE_ST128;
  store.op_imm = bytes * lane / npu_hw::STORE_WIDE_SIZE_IN_BYTE;
  const int32_t status = cal.configure(CAL_CONFIG_DATA_STORE, &store);
  return status | cal.set_final_data_dest(CAL_DEST_OUT1);
}

}  // namespace eltwise_stream

#endif
