/*
 * Lowers a depthwise convolution onto one tiled kernel, with no choice among candidates.
 * do_process checks the geometry and the dilation before config_kernel indexes them, and passes
 * the making, configuring and storage steps to lower_on_one_kernel as callbacks. Later,
 * generate_data has the convolution base class convert the data and then adjusts the bias in
 * place, so it needs the kernel and the bias tensor that lowering left behind.
 */
#include "zor_nn_target_depthwise_conv.h"

#include <mutex>
#include <new>
#include <vector>

#include "tiled/npu_ti_kernel_depthwise_conv.h"
#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"

bool zor_nn_target_depthwise_conv::is_supported_depthwise_conv(zor_nn_node& node) {
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  if (weights == nullptr) return false;
  const zor_nn_tensor_shape& shape = weights->shape();
  return shape.size() == 4 && shape[3] == 1;
}

zor_nn_target_depthwise_conv::zor_nn_target_depthwise_conv(npu_perf_model& perf,
                                                           zor_nn_node_base& node,
                                                           zor_nn_compiler_internal& compiler)
    : zor_nn_target_conv2d(perf, node, compiler) {}

unsigned int zor_nn_target_depthwise_conv::do_process() {
  unsigned int r = check_conv_geometry(true);
  if (r != 0) return r;
  zor_nn_prop_container& props = mNode.prop_container();
  if (props.is_supported(ZOR_NN_PROP_DILATION)) {
    // Entry 1 is used for y and entry 2 for x; entry 0 is ignored. config_kernel reads both
    // without testing them again.
    const zor_nn_dims_info& d = props.dilation();
    if (d.size() < 3 || d[1] < 1 || d[2] < 1) return ZOR_NN_ERR_INVALID;
  }
  return lower_on_one_kernel([&] { return new (std::nothrow) npu_ti_kernel_depthwise_conv(mName); },
                             [&](npu_kernel& kernel) { return config_kernel(&kernel); },
                             [&] { return setup_hw_tensors(); });
}

unsigned int zor_nn_target_depthwise_conv::config_kernel(npu_kernel* kernel) {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* bias = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 2);
  if (kernel == nullptr || input == nullptr || output == nullptr || weights == nullptr ||
      bias == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  // The cast requires a tiled kernel, which do_process guarantees by making an
  // npu_ti_kernel_depthwise_conv.
  npu_ti_kernel* tiled = static_cast<npu_ti_kernel*>(kernel);
  unsigned int reduction = 0;
  if (mHwWeights == nullptr) {
    const unsigned int r = make_hw_weights(*weights, weights->name(), mHwWeights, reduction);
    if (r != 0) return r;
  }
  // reduction is a second status from make_hw_weights beside its return value. It stays 0 when the
  // weights of an earlier run are reused.
  unsigned int status =
      setup_in_out(*kernel) | reduction | config_data(*kernel, NPU_DATA_WEIGHT, mHwWeights);
  if (status != 0) return status;
  const unsigned int a =
      static_cast<unsigned int>(kernel->accumulator_info(mAccumulatorBits, mAccumulatorScale));
  if (mHwBias == nullptr) {
    // customize_biases later takes the bias as int32_t values, so no other accumulator width fits.
    // The width was filled in by accumulator_info just above, which therefore has to come before
    // the bias is made.
    if (mAccumulatorBits != 32) return ZOR_NN_ERR_INVALID;
    const unsigned int r = make_hw_bias(*bias, mHwBias);
    if (r != 0) return r;
  }
  status = a | config_data(*kernel, NPU_DATA_BIAS, mHwBias);
  if (status != 0) return status;
  zor_nn_prop_container& props = mNode.prop_container();
  const zor_nn_dims_info& stride = props.stride();
  // The property lists y before x, while the kernel takes x first; dilation and padding follow the
  // same order. Without the dilation property the kernel's dilation is left untouched.
  tiled->configure_stride(static_cast<uint32_t>(stride[2]), static_cast<uint32_t>(stride[1]));
  if (props.is_supported(ZOR_NN_PROP_DILATION)) {
    const zor_nn_dims_info& d = props.dilation();
    tiled->configure_dilation(static_cast<uint32_t>(d[2]), static_cast<uint32_t>(d[1]));
  }
  int pad_x = 0, pad_y = 0, padding_type = 0;
  const unsigned int p = get_npu_padding(input->shape(), weights->shape(), output->shape(), props,
                                         stride[2], stride[1], pad_x, pad_y, padding_type);
  if (p != 0) return p;
  tiled->configure_padding(static_cast<uint32_t>(pad_x), static_cast<uint32_t>(pad_y),
                           static_cast<npu_padding_type>(padding_type));
  // The shared helper takes a list of candidates, so the one kernel is wrapped in a local list
  // that does not own it.
  std::vector<npu_kernel*> one = {kernel};
  return setup_activation_and_layout(one);
}

unsigned int zor_nn_target_depthwise_conv::generate_data() {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  if (input == nullptr || mHwBias == nullptr || mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  // Has to run first, because the scaling below works in place on the converted bias. A failure is
  // kept in r and merged into the result, and does not stop the scaling as long as the bias has
  // data.
  const unsigned int r = zor_nn_target_conv2d::generate_data();
  zor_nn_data_storage& s = mHwBias->storage();
  if (s.data == nullptr) return r | ZOR_NN_ERR_INVALID;
  // The code thread may be initialising this kernel in full while this worker scales.
  std::lock_guard<std::mutex> lock(mKernelMutex);
  // The cast relies on do_process having made this kernel type. The values start at the storage's
  // offset, not at the beginning of its data.
  const int32_t c = static_cast<npu_ti_kernel_depthwise_conv*>(mKernel)->customize_biases(
      reinterpret_cast<int32_t*>(s.data + s.offset));
  return r | static_cast<unsigned int>(c);
}
