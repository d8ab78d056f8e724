/*
 * Lowers a two-input element-wise multiplication onto one kernel, treating constant and computed
 * inputs differently. do_process records which inputs are constant, and later stages branch on
 * those flags or on the copies made because of them. Configuration creates the copies, the setup
 * steps size them from the chosen kernel's layouts, static placement gives them addresses, and
 * only then can data generation fill them. Computed inputs stay in their producers' storage, so
 * their addresses are bound in the dynamic stage.
 */
#include "zor_nn_target_elementwise_mul.h"

#include <new>
#include <vector>

#include "eltwise/npu_kernel_eltwise_mul.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_factory.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

zor_nn_target_elementwise_mul::zor_nn_target_elementwise_mul(npu_perf_model& perf,
                                                             zor_nn_node_base& node,
                                                             zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

zor_nn_target_elementwise_mul::~zor_nn_target_elementwise_mul() {
  // The copies come from the factory but belong to this target; const_copy only lends them out. A
  // computed input leaves its pointer null, which delete accepts.
  delete mConst1;
  delete mConst2;
}

unsigned int zor_nn_target_elementwise_mul::do_process() {
  bool c1 = false, c2 = false;
  // The single | evaluates both checks, so the second input is examined even if the first check
  // fails.
  unsigned int r = zor_nn_helper::is_constant_tensor(mNode, ZOR_NN_PORT_INPUT, 0, c1) |
                   zor_nn_helper::is_constant_tensor(mNode, ZOR_NN_PORT_INPUT, 1, c2);
  if (r != 0) return r;
  // The flags must be stored before lower_on_one_kernel reaches config_kernel, which decides from
  // them which inputs to copy.
  mInput1Const = c1 ? 1 : 0;
  mInput2Const = c2 ? 1 : 0;
  // The setup callback reads layouts from mKernel, so it depends on a kernel having been chosen.
  // Its | operators run all three steps even when one reports an error, and merge their status
  // bits.
  return lower_on_one_kernel(
      [&] { return new (std::nothrow) npu_kernel_eltwise_mul(mName); },
      [&](npu_kernel_eltwise_mul& kernel) { return config_kernel(kernel); },
      [&] { return setup_output_tensor() | setup_const_tensor() | setup_input_tensor(); });
}

unsigned int zor_nn_target_elementwise_mul::config_kernel(npu_kernel_eltwise_mul& kernel) {
  zor_nn_tensor* in1 = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* in2 = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (in1 == nullptr || in2 == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  // The kernel reads both inputs as one flat stream each: no broadcasting.
  if (!zor_nn_helper::is_same_shape(*in1, *in2)) return ZOR_NN_ERR_NOT_SUPPORTED;
  zor_nn_factory* factory = zor_nn_factory::get();
  if (factory == nullptr) return ZOR_NN_ERR_ALLOC;
  // The copy member is a reference to mConst1 or mConst2, so assigning through this table stores
  // the new tensor in the target itself.
  const struct {
    uint8_t is_const;
    zor_nn_tensor* input;
    zor_nn_tensor*& copy;
  } inputs[] = {{mInput1Const, in1, mConst1}, {mInput2Const, in2, mConst2}};
  for (const auto& i : inputs) {
    // A copy left by an earlier call is kept, so configuring again does not leak it.
    if (!i.is_const || i.copy != nullptr) continue;
    i.copy = factory->create_tensor("const_mul_input", i.input->data_type(), i.input->shape(),
                                    i.input->quantization());
    if (i.copy == nullptr) return ZOR_NN_ERR_ALLOC;
  }
  // The graph tensors describe constant inputs here too: each copy was created with the same data
  // type, shape and quantization.
  unsigned int status = config_data(kernel, NPU_DATA_INPUT, in1) |
                        config_data(kernel, NPU_DATA_INPUT2, in2) |
                        config_data(kernel, NPU_DATA_OUTPUT, output);
  status |= static_cast<unsigned int>(kernel.accumulator_info(mAccumulatorBits, mAccumulatorScale));
  status |= setup_activation(kernel);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
  // Only a computed input can arrive with a layout its producer already fixed. A constant's copy
  // takes its layout from the kernel in setup_const_tensor.
  if (!mInput1Const && !in1->storage().layout.empty()) status |= setup_input_layout(kernel, 0);
  if (!mInput2Const && !in2->storage().layout.empty()) status |= setup_input_layout(kernel, 1);
  return status;
}

unsigned int zor_nn_target_elementwise_mul::setup_output_tensor() {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  const unsigned int r = zor_nn_target_base::setup_output_tensor(*mKernel, 0);
  return r != 0 ? r : update_dynamic_size();
}

// setup_const_tensor and set_static_base_addr must step by this same amount, otherwise copy 2
// would not match the space counted in mStaticSize. The sum is formed in 64 bits, so adding the
// header cannot wrap.
uint64_t zor_nn_target_elementwise_mul::const_slot(const zor_nn_tensor& copy) const {
  return align(uint64_t{copy.storage().size} + mOutputHeader);
}

unsigned int zor_nn_target_elementwise_mul::setup_const_tensor() {
  if (zor_nn_factory::get() == nullptr) return ZOR_NN_ERR_ALLOC;
  npu_data_layout_descriptor l1, l2, lo;
  if (mKernel == nullptr || mKernel->get_data_layout(NPU_DATA_INPUT, l1) != 0 ||
      mKernel->get_data_layout(NPU_DATA_INPUT2, l2) != 0 ||
      mKernel->get_data_layout(NPU_DATA_OUTPUT, lo) != 0) {
    return ZOR_NN_ERR_INVALID;
  }
  if (zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0) == nullptr ||
      zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1) == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  // const_slot reads mOutputHeader, so it has to be stored before either slot is measured.
  mOutputHeader = lo.header_size;
  uint64_t size = 0;
  unsigned int status = 0;
  if (mConst1 != nullptr) {
    status |= setup_tensor_storage(mConst1, l1);
    size += const_slot(*mConst1);
  }
  if (mConst2 != nullptr) {
    status |= setup_tensor_storage(mConst2, l2);
    size += const_slot(*mConst2);
  }
  // The total must fit the 32-bit mStaticSize. With no constant input it is simply 0.
  if (size > 0xFFFFFFFFu) return ZOR_NN_ERR_INVALID;
  mStaticSize = static_cast<uint32_t>(size);
  return status;
}

unsigned int zor_nn_target_elementwise_mul::setup_input_tensor() {
  npu_data_layout_descriptor lo;
  if (mKernel == nullptr || mKernel->get_data_layout(NPU_DATA_OUTPUT, lo) != 0) {
    return ZOR_NN_ERR_INVALID;
  }
  zor_nn_tensor* in1 = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* in2 = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (in1 == nullptr || in2 == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  // Without a header there is nothing to pad, so the producers keep their sizes.
  if (lo.header_size == 0) return ZOR_NN_OK;
  unsigned int status = 0;
  const struct {
    uint8_t is_const;
    zor_nn_tensor* input;
  } inputs[] = {{mInput1Const, in1}, {mInput2Const, in2}};
  for (const auto& i : inputs) {
    if (i.is_const) continue;
    // The kernel reads whole blocks: the producer's buffer must hold the last partial one.
    if (pad_stream_input(*i.input, *output, lo.header_size) != 0) return ZOR_NN_ERR_INVALID;
    // Padding changed what a producer must reserve, so its target recomputes its dynamic size. The
    // loop visits every parent, not just the one behind this input; with two computed inputs the
    // update therefore runs twice. Constant-data parents are skipped.
    for (zor_nn_node_base* parent : mNode.parents()) {
      if (parent == nullptr || parent->type() == ZOR_NN_NODE_CONSTANT_DATA) continue;
      zor_nn_target_base* target = mCompiler.get_target(parent);
      if (target == nullptr) return ZOR_NN_ERR_INVALID;
      status |= target->update_dynamic_size();
    }
  }
  return status;
}

unsigned int zor_nn_target_elementwise_mul::set_static_base_addr(unsigned char* base) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  if (mConst1 == nullptr && mConst2 == nullptr) return ZOR_NN_OK;
  // Unplaced, the copies' pointers would land past the buffer.
  if (mStaticOffset == NOT_PLACED) return ZOR_NN_ERR_INVALID;
  unsigned int status = 0;
  // Copy 1 takes the static offset and copy 2 follows one slot later: with mStaticOffset 256 and a
  // slot of 128 bytes they land at 256 and 384. If only input 2 is constant, its copy starts at
  // 256.
  uint64_t offset = mStaticOffset;
  if (mConst1 != nullptr) {
    mConst1->storage().data = base + offset;
    status |= config_mem(*mKernel, NPU_DATA_INPUT, mConst1, static_cast<uint32_t>(offset),
                         NETWORK_BUFFER_ID);
    offset += const_slot(*mConst1);
  }
  if (mConst2 != nullptr) {
    // The offset is kept in 64 bits so that this test sees an overflow before the cast to 32 bits
    // would hide it.
    if (offset > 0xFFFFFFFEu) return status | ZOR_NN_ERR_INVALID;
    mConst2->storage().data = base + offset;
    status |= config_mem(*mKernel, NPU_DATA_INPUT2, mConst2, static_cast<uint32_t>(offset),
                         NETWORK_BUFFER_ID);
  }
  return status;
}

unsigned int zor_nn_target_elementwise_mul::set_dynamic_base_addr(unsigned char* base,
                                                                  unsigned int offset, int mode) {
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  // Mode 0 binds the inputs, mode 1 the output and mode 2 both; other values do nothing. Input
  // addresses come from the tensors' own storage offsets, so the producers must be placed before
  // this runs.
  if (mode == 0 || mode == 2) {
    zor_nn_tensor* in1 = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
    zor_nn_tensor* in2 = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
    if (in1 == nullptr || in2 == nullptr) return ZOR_NN_ERR_INVALID;
    if (mKernel != nullptr) {
      unsigned int r = 0;
      if (!mInput1Const) r |= config_mem(*mKernel, NPU_DATA_INPUT, in1, in1->storage().offset, 0);
      if (!mInput2Const) r |= config_mem(*mKernel, NPU_DATA_INPUT2, in2, in2->storage().offset, 0);
      if (r != 0) return r;
    }
  }
  if (mode != 1 && mode != 2) return ZOR_NN_OK;
  // The output side is the base's.
  return zor_nn_target_base::set_dynamic_base_addr(base, offset, 1);
}

unsigned int zor_nn_target_elementwise_mul::generate_data() {
  zor_nn_tensor* in1 = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* in2 = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  if (in1 == nullptr || in2 == nullptr) return ZOR_NN_ERR_INVALID;
  const bool dump = mCompiler.get_compiling_option(ZOR_NN_COMPILE_DUMP_DATA) != 0;
  const struct {
    zor_nn_tensor* input;
    zor_nn_tensor* copy;
    const char* suffix;
  } copies[] = {{in1, mConst1, "_const0_o.bin"}, {in2, mConst2, "_const1_o.bin"}};
  unsigned int status = 0;
  for (const auto& c : copies) {
    if (c.copy == nullptr) continue;
    // The copy was created with the input's shape, so a mismatch means the graph tensor changed
    // after configuration.
    if (!zor_nn_helper::is_same_shape(*c.input, *c.copy)) return status | ZOR_NN_ERR_NOT_SUPPORTED;
    status |= static_cast<unsigned int>(zor_nn_tensor_util::convert(*c.input, *c.copy));
    if (dump) dump_tensor(*c.copy, mName, c.suffix);
  }
  return status;
}
