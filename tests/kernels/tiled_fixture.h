#ifndef TESTS_KERNELS_TILED_FIXTURE_H
#define TESTS_KERNELS_TILED_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "conv_layer_fixture.h"
#include "npu_perf_model.h"
#include "npu_perf_result.h"
#include "npu_section_status.h"
#include "tiled/npu_ti_kernel.h"
#include "tiled/npu_ti_kernel_resize.h"
#include "zor_nn_assembler_file.h"

// Test doubles of the pool, depthwise, resize, average-pool, PReLU, element-wise and custom
// targets: they configure the kernels as those targets do before the candidate search.

inline npu_tensor_descriptor port_of(uint32_t x, uint32_t y, uint32_t ni, uint32_t no,
                                     npu_quantization_type q, double delta = 0.5,
                                     int32_t offset = 0) {
  npu_tensor_descriptor d;
  d.x = x;
  d.y = y;
  d.ni = ni;
  d.no = no;
  d.quant = q;
  d.delta = delta;
  d.offset = offset;
  d.is_signed = q != NPU_QUANT_TF8;
  return d;
}

// Memory record with a symbol in the buffer `id` at `offset`.
inline npu_mem_info placed(uint32_t id, uint32_t offset) {
  npu_mem_info m;
  m.addr = offset;
  m.addr_symbol = "$_" + std::to_string(id) + "+" + std::to_string(offset);
  return m;
}

struct tiled_layer {
  uint32_t in_x, in_y, ch;
  uint32_t out_x, out_y;
  uint32_t kx, ky;
  uint32_t sx = 1, sy = 1;
  uint32_t px = 0, py = 0;
  npu_quantization_type in_q = NPU_QUANT_TF8;
  npu_quantization_type out_q = NPU_QUANT_TF8;
};

// Ports, placements, activation and algorithm settings every target sets up.
inline void configure_common(npu_kernel& k, const tiled_layer& l) {
  k.config_data(NPU_DATA_INPUT, port_of(l.in_x, l.in_y, l.ch, 1, l.in_q, 0.5, 3));
  k.config_data(NPU_DATA_OUTPUT, port_of(l.out_x, l.out_y, l.ch, 1, l.out_q, 0.25, 5));
  k.config_data_mem_info(NPU_DATA_INPUT, placed(4294967294u, 0));
  k.config_data_mem_info(NPU_DATA_OUTPUT, placed(4294967294u, 1u << 20));
  k.config_data_mem_info(NPU_DATA_WEIGHT, placed(4294967295u, 4096));
  k.config_data_mem_info(NPU_DATA_BIAS, placed(4294967295u, 0));
  k.config_data_mem_info(NPU_DATA_COEFF, placed(4294967295u, 0));
  npu_activation_descriptor act;
  act.type = NPU_ACTIVATION_RELU;
  act.m = 1000;
  act.p = 9;
  act.k = 2;
  k.configure_activation_data(act);
  k.set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
  k.set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
}

// The pool target: a weight of the window's size (scale 1 / area for the average pool).
inline void configure_pool(npu_ti_kernel& k, const tiled_layer& l) {
  configure_common(k, l);
  const double scale = k.get_op_type() == NPU_OP_MAX_POOL ? 1.0 : 1.0 / (l.kx * l.ky);
  k.config_data(NPU_DATA_WEIGHT, port_of(l.kx, l.ky, l.ch, 1, NPU_QUANT_TF8, scale));
  k.configure_stride(l.sx, l.sy);
  k.configure_padding(l.px, l.py,
                      k.get_op_type() == NPU_OP_MAX_POOL ? NPU_PADDING_CUSTOM : NPU_PADDING_ZERO);
}

// The depthwise target: weights [C, kh, kw, 1] and a 32-bit bias.
inline void configure_depthwise(npu_ti_kernel& k, const tiled_layer& l, uint32_t dx = 1,
                                uint32_t dy = 1) {
  configure_common(k, l);
  k.config_data(NPU_DATA_WEIGHT, port_of(l.kx, l.ky, 1, l.ch, l.in_q));
  k.config_data(NPU_DATA_BIAS, port_of(1, 1, l.ch, 1, NPU_QUANT_TF32));
  k.configure_stride(l.sx, l.sy);
  k.configure_dilation(dx, dy);
  k.configure_padding(l.px, l.py, NPU_PADDING_ZERO);
}

// The resize target: a weight port of one window per channel, stride 1, padding by the mode.
inline void configure_resize(npu_ti_kernel_resize& k, const tiled_layer& l, bool align) {
  configure_common(k, l);
  k.config_data(NPU_DATA_WEIGHT, port_of(l.kx, l.ky, 1, l.ch, NPU_QUANT_TF8, 1.0 / 128));
  k.configure_align_corners(align);
  k.configure_stride(1, 1);
  const uint32_t p = align && !(l.in_x == 1 && l.in_y == 1) ? 1 : 0;
  k.configure_padding(p, p, NPU_PADDING_ZERO);
}

struct search_outcome {
  uint32_t candidates = 0;
  const npu_perf_result* best = nullptr;
};

// The candidate search of the target's kernel selection; the winner gets its pairs and a light
// initialisation, as find_best_kernel does.
inline search_outcome search_and_choose(npu_perf_model& model, npu_kernel& k) {
  model.reset();
  model.register_kernel(k);
  model.run(false, -1);
  search_outcome o;
  o.candidates = model.get_candidate_count();
  o.best = model.get_best(-1);
  if (o.best) {
    for (const npu_param_value& v : o.best->params) k.set_param(v.id, v.value);
    EXPECT_EQ(NPU_SECTION_OK, k.initialize(false));
  }
  return o;
}

// Full build, text, and one-layer object linked by the assembler; 0 when all succeed.
inline int32_t build_and_link(npu_kernel& k, std::string* text = nullptr) {
  int32_t status = k.initialize(true);
  if (status != 0) return status;
  std::ostringstream ilm;
  status = k.generate_ilm(ilm);
  if (status != 0) return status;
  if (text) *text = ilm.str();
  npu_bin_obj obj;
  k.get_npu_obj(obj);
  zor_nn_assembler_file file(npu_hw::VERSION == NPU_VERSION_1_1 ? 16 : 32);
  status = file.add_npu_bin_obj(obj);
  if (status == 0) status = file.initialize();
  if (status != 0) return status;
  std::ostringstream ubo;
  status = file.generate_ubo(ubo);
  if (status == 0 && ubo.str().size() != file.get_total_size()) return -100;
  return status;
}

// Sets the pairs and runs the light initialisation.
inline int32_t try_set(npu_kernel& k, std::initializer_list<npu_param_value> pairs) {
  for (const npu_param_value& v : pairs) k.set_param(v.id, v.value);
  return k.initialize(false);
}

#endif
