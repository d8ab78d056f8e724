#ifndef TESTS_TARGETS_TARGET_FIXTURE_H
#define TESTS_TARGETS_TARGET_FIXTURE_H

// A target over a scripted kernel that opens the base's helpers to the tests, and a layout
// builder. The compiler interface, fake targets and allocator come from the pipeline fixture.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../kernels/scripted_kernel.h"
#include "../pipeline/pipeline_fixture.h"
#include "npu_mem_model.h"
#include "npu_perf_model.h"
#include "zor_nn_target_base.h"

// A kernel that lays its ports out as the test says.
inline scripted_kernel* kernel_with_layout(const std::string& name, npu_data_type port,
                                           const npu_data_layout_descriptor& layout) {
  scripted_kernel* k = new scripted_kernel(name, NPU_OP_MAX_POOL);
  k->config_data(port, port_desc(8, 8, 32, 1, NPU_QUANT_TF8));
  k->config_data_layout(port, layout);
  return k;
}

// Channel block, width, channel blocks, height; no pads.
inline npu_data_layout_descriptor blocked_layout(uint32_t block, uint32_t w, uint32_t blocks,
                                                 uint32_t h) {
  npu_data_layout_descriptor d;
  d.num_dims = 4;
  d.dims[0] = {NPU_LAYOUT_DIM_CHANNEL, block, 0, 0};
  d.dims[1] = {NPU_LAYOUT_DIM_X, w, 0, 0};
  d.dims[2] = {NPU_LAYOUT_DIM_CHANNEL, blocks, 0, 0};
  d.dims[3] = {NPU_LAYOUT_DIM_Y, h, 0, 0};
  return d;
}

class probe_target : public zor_nn_target_base {
 public:
  probe_target(npu_perf_model& perf, zor_nn_node_base& node, zor_nn_compiler_internal& compiler)
      : zor_nn_target_base(perf, node, compiler) {}
  // As fake_internal::add_target makes it.
  probe_target(zor_nn_node_base& node, zor_nn_compiler_internal& compiler, const fake_behaviour&)
      : zor_nn_target_base(unused_perf_model(), node, compiler) {}
  std::function<unsigned int(probe_target&)> body;
  unsigned int do_process() override { return body ? body(*this) : 0; }
  void adopt(npu_kernel* kernel) {
    delete mKernel;
    mKernel = kernel;
  }
  void set_accumulator(int bits, float scale) {
    mAccumulatorBits = bits;
    mAccumulatorScale = scale;
  }
  bool kernel_initialized() const { return mKernelInitialized; }
  using zor_nn_target_base::config_data;
  using zor_nn_target_base::dump_file;
  using zor_nn_target_base::find_best_kernel;
  using zor_nn_target_base::setup_activation;
  using zor_nn_target_base::setup_cubic;
  using zor_nn_target_base::setup_in_out;
  using zor_nn_target_base::setup_input_layout;
  using zor_nn_target_base::setup_output_tensor;
};

// Runs the target's lowering and places its constants at the start of a network buffer of its
// static size, as memory planning would; false at the first step that fails.
inline bool process_and_place(zor_nn_target_base& t, std::vector<uint8_t>& network) {
  unsigned int st = 0, dy = 0;
  if (t.process() != 0 || t.get_data_size(st, dy) != 0) return false;
  network.assign(st, 0);
  t.set_data_offset(0, 0);
  return t.set_static_base_addr(network.data()) == 0;
}

// A performance model of its own per test.
struct perf_fixture {
  npu_mem_model memory;
  npu_perf_model model{memory};
};

#endif
