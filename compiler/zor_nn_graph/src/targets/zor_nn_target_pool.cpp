/*
 * Lowers average and maximum pooling onto one tiled kernel. do_process validates the window and
 * records whether the input is constant; configuration then creates a weight tensor describing the
 * window and, for a constant input, a private copy. After the kernel is chosen, setup_hw_tensors
 * sizes the storage, static placement assigns addresses, and generate_data writes the averaging
 * weights and converts the constant. The weights precede the constant copy in the network buffer,
 * and both sizing and placement depend on that order.
 */
#include "zor_nn_target_pool.h"

#include <cstdint>

#include <mutex>
#include <new>
#include <vector>

#include "npu_hw.h"
#include "tiled/npu_ti_kernel_avg_pool.h"
#include "tiled/npu_ti_kernel_max_pool.h"
#include "zor_nn_factory.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

bool zor_nn_target_pool::supports_global_pool(int width, int height) {
  // 64 bits: a window taken from a model shape may overflow int; the element count is compared
  // rather than multiplied by the element size, which could overflow even 64 bits.
  const int64_t elements = int64_t{width} * height;
  // Requires elements * 32 to stay strictly below the memory size. With 32768 bytes the limit is
  // 32767 / 32 = 1023, so a 31 by 33 window fits and a 32 by 32 one does not.
  return elements <= (int64_t{npu_hw::tcm_size(NPU_TCM_1)} - 1) / 32;
}

zor_nn_target_pool::zor_nn_target_pool(npu_perf_model& perf, zor_nn_node_base& node,
                                       zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

zor_nn_target_pool::~zor_nn_target_pool() {
  delete mCoeff;
  delete mConstInput;
}

unsigned int zor_nn_target_pool::do_process() {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  // mInputConstant steers every later stage, so it is settled before any kernel is configured.
  unsigned int r = zor_nn_helper::is_constant_tensor(mNode, ZOR_NN_PORT_INPUT, 0, mInputConstant);
  if (r != 0) return r;
  // Windows and strides below 1 would stall the kernels' loops.
  zor_nn_prop_container& props = mNode.prop_container();
  const zor_nn_dims_info& stride = props.stride();
  const zor_nn_dims_info& window = props.pooling();
  // Index 1 holds the vertical and index 2 the horizontal value. The size tests come first so the
  // indexing stays in range, and four input dimensions are needed because config_kernel reads the
  // channel count from shape()[3].
  if (stride.size() < 3 || window.size() < 3 || stride[1] < 1 || stride[2] < 1 || window[1] < 1 ||
      window[2] < 1 || input->shape().size() != 4) {
    return ZOR_NN_ERR_INVALID;
  }
  const bool average = mNode.op_type() == ZOR_NN_OP_AVGPOOL;
  if (!average && mNode.op_type() != ZOR_NN_OP_MAXPOOL) return ZOR_NN_ERR_NOT_SUPPORTED;
  // The factory callback names its return type because its two branches yield different kernel
  // classes.
  return lower_on_one_kernel(
      [&]() -> npu_kernel* {
        if (average) return new (std::nothrow) npu_ti_kernel_avg_pool(mName, NPU_OP_AVERAGE_POOL);
        return new (std::nothrow) npu_ti_kernel_max_pool(mName);
      },
      [&](npu_kernel& kernel) { return config_kernel(kernel); },
      [&] { return setup_hw_tensors(); });
}

unsigned int zor_nn_target_pool::config_kernel(npu_kernel& kernel) {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int r = setup_in_out(kernel);
  if (r != 0) return r;
  npu_ti_kernel& tiled = static_cast<npu_ti_kernel&>(kernel);
  zor_nn_prop_container& props = mNode.prop_container();
  const int sx = props.stride()[2], sy = props.stride()[1];
  tiled.configure_stride(static_cast<uint32_t>(sx), static_cast<uint32_t>(sy));
  const int kx = props.pooling()[2], ky = props.pooling()[1];
  const bool average = mNode.op_type() == ZOR_NN_OP_AVGPOOL;
  // Each averaging weight is one over the window's area: a 3 by 2 window gives 1/6, and a
  // quantized range up to 255/6 = 42.5. The product is taken in double, where large window sides
  // cannot overflow an int.
  const float scale = average ? static_cast<float>(1.0 / (double(kx) * double(ky))) : 1.0f;
  zor_nn_factory* factory = zor_nn_factory::get();
  if (factory == nullptr) return ZOR_NN_ERR_INVALID;
  // Maximum pooling creates this tensor as well, since get_npu_padding takes the window from its
  // shape. It is kept when configuration runs again.
  if (mCoeff == nullptr) {
    const zor_nn_quant q(ZOR_NN_QUANT_TF8, 0.0f, 255.0f * scale, false, 0, scale, false);
    mCoeff = factory->create_tensor("avgpool_coeff", ZOR_NN_DATA_UINT8,
                                    {1, ky, kx, input->shape()[3]}, q);
    if (mCoeff == nullptr) return ZOR_NN_ERR_ALLOC;
  }
  r = config_data(kernel, NPU_DATA_WEIGHT, mCoeff);
  if (mInputConstant) {
    if (mConstInput == nullptr) {
      mConstInput = factory->create_tensor("input_const", input->data_type(), input->shape(),
                                           input->quantization());
      if (mConstInput == nullptr) return ZOR_NN_ERR_ALLOC;
    }
    // Replaces the graph tensor as the kernel's input with the private copy, whose storage
    // setup_hw_tensors later lays out for the chosen kernel.
    r = config_data(kernel, NPU_DATA_INPUT, mConstInput);
  }
  if (r != 0) return r;
  int pad_x = 0, pad_y = 0, padding_type = 0;
  const unsigned int p = get_npu_padding(input->shape(), mCoeff->shape(), output->shape(), props,
                                         sx, sy, pad_x, pad_y, padding_type);
  // Maximum pooling keeps the computed pad amounts but always uses the custom padding type.
  if (!average) padding_type = NPU_PADDING_CUSTOM;
  // Pads are applied only when they could be computed; otherwise the error still reaches the
  // caller through status.
  if (p == 0) {
    tiled.configure_padding(static_cast<uint32_t>(pad_x), static_cast<uint32_t>(pad_y),
                            static_cast<npu_padding_type>(padding_type));
  }
  const unsigned int a =
      static_cast<unsigned int>(kernel.accumulator_info(mAccumulatorBits, mAccumulatorScale));
  const unsigned int s = setup_activation(kernel);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
  unsigned int status = a | p | s;
  // A constant input is excluded because the kernel reads the copy, not the graph tensor whose
  // layout is tested here.
  if (!input->storage().layout.empty() && !mInputConstant) status |= setup_input_layout(kernel, 0);
  return status;
}

unsigned int zor_nn_target_pool::setup_hw_tensors() {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int r = setup_output_tensor(*mKernel, 0);
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  uint64_t static_size = 0;
  npu_data_layout_descriptor layout;
  // Only averaging reserves network-buffer space for weights.
  if (mNode.op_type() == ZOR_NN_OP_AVGPOOL && mCoeff != nullptr) {
    if (mKernel->get_data_layout(NPU_DATA_WEIGHT, layout) != 0) return ZOR_NN_ERR_INVALID;
    r |= setup_tensor_storage(mCoeff, layout);
    static_size = align(mCoeff->storage().size);
  }
  if (mInputConstant && mConstInput != nullptr) {
    if (mKernel->get_data_layout(NPU_DATA_INPUT, layout) != 0) return ZOR_NN_ERR_INVALID;
    r |= setup_tensor_storage(mConstInput, layout);
    static_size += align(mConstInput->storage().size);
  }
  // Sizes are stored only after all storage was set up and both totals fit 32 bits, so an error
  // leaves the previous values in place.
  if (r != 0) return r;
  const uint64_t dynamic_size = align(output->storage().size);
  if (static_size > 0xFFFFFFFFu || dynamic_size > 0xFFFFFFFFu) return ZOR_NN_ERR_INVALID;
  mStaticSize = static_cast<uint32_t>(static_size);
  mDynamicSize = static_cast<uint32_t>(dynamic_size);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_pool::set_static_base_addr(unsigned char* base) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  unsigned int r = 0;
  uint32_t coeff_span = 0;
  if (mCoeff != nullptr) {
    mCoeff->storage().data = base + mStaticOffset;
    r |= config_mem(*mKernel, NPU_DATA_WEIGHT, mCoeff, mStaticOffset, 0);
    coeff_span = static_cast<uint32_t>(align(mCoeff->storage().size));
  }
  if (mInputConstant && mConstInput != nullptr) {
    // The copy follows the aligned weights. With mStaticOffset 128 and a weight span of 64 it
    // starts at 192.
    mConstInput->storage().data = base + mStaticOffset + coeff_span;
    r |= config_mem(*mKernel, NPU_DATA_INPUT, mConstInput, mStaticOffset + coeff_span,
                    NETWORK_BUFFER_ID);
  }
  return r;
}

unsigned int zor_nn_target_pool::set_dynamic_base_addr(unsigned char* base, unsigned int offset,
                                                       int mode) {
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  const bool held = mInputConstant && mConstInput != nullptr;
  // A held constant was already bound to the network buffer by set_static_base_addr. Mode 1 limits
  // the base to the output, so that binding is not replaced by the graph tensor's address.
  return zor_nn_target_base::set_dynamic_base_addr(base, offset, held ? 1 : mode);
}

unsigned int zor_nn_target_pool::generate_data() {
  unsigned int r = 0;
  if (mNode.op_type() == ZOR_NN_OP_AVGPOOL) {
    // The weight buffer has an address only after set_static_base_addr, so calling this earlier
    // ends here with an error.
    if (mCoeff == nullptr || mCoeff->storage().data == nullptr || mCoeff->storage().size == 0 ||
        mKernel == nullptr) {
      return ZOR_NN_ERR_INVALID;
    }
    std::lock_guard<std::mutex> lock(mKernelMutex);
    // The kernel writes the weights straight into the placed buffer while the lock is held. The
    // cast matches the type do_process creates for average pooling.
    r = static_cast<unsigned int>(static_cast<npu_ti_kernel_avg_pool*>(mKernel)->customize_weights(
        mCoeff->storage().data + mCoeff->storage().offset));
  }
  // Maximum pooling with a computed input has no data to write and returns success here.
  if (!mInputConstant) return r;
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  // Both ends of the conversion must have memory: the source from the graph, the copy from static
  // placement.
  if (input == nullptr || mConstInput == nullptr || input->storage().data == nullptr ||
      input->storage().size == 0 || mConstInput->storage().data == nullptr ||
      mConstInput->storage().size == 0) {
    return ZOR_NN_ERR_INVALID;
  }
  return static_cast<unsigned int>(zor_nn_tensor_util::convert(*input, *mConstInput));
}
