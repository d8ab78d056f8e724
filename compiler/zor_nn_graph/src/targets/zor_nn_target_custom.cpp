/*
 * Turns one graph node into a single custom-operation kernel. do_process makes the kernel and lets
 * config_kernel fill it while a unique_ptr still holds it, then moves it to mKernel, which
 * setup_hw_tensors uses to lay out the output. Only after that does configure_custom_info pass
 * input 0 and output 0 to the kernel, because it reads their storage layout and size as they stand
 * at that moment.
 */
#include "zor_nn_target_custom.h"

#include <memory>
#include <new>

#include "custom/npu_custom_kernel.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_tensor.h"

zor_nn_target_custom::zor_nn_target_custom(npu_perf_model& perf, zor_nn_node_base& node,
                                           zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

unsigned int zor_nn_target_custom::do_process() {
  if (zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0) == nullptr) return ZOR_NN_ERR_INVALID;
  // Held until the target keeps it: configuring may run out of memory and unwind.
  std::unique_ptr<npu_custom_kernel> made(
      new (std::nothrow) npu_custom_kernel(mName, static_cast<uint32_t>(mNode.op_type())));
  if (made == nullptr) return ZOR_NN_ERR_ALLOC;
  const unsigned int r = config_kernel(*made);
  if (r != 0) return r;
  // From here the target owns the kernel, so a failure below leaves it in mKernel instead of
  // freeing it. A kernel kept from an earlier run is deleted first.
  npu_custom_kernel* kernel = made.release();
  delete mKernel;
  mKernel = kernel;
  const unsigned int s = setup_hw_tensors();
  if (s != 0) return s;
  return configure_custom_info(*kernel);
}

unsigned int zor_nn_target_custom::config_kernel(npu_custom_kernel& kernel) {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  // Status codes are merged instead of returned at once, so the layout steps below still run after
  // a failure here. The result can mix several codes and is only good for a test against zero.
  unsigned int status =
      setup_in_out(kernel) | static_cast<unsigned int>(kernel.setup_data_layout());
  // An input that already has a layout keeps it; only one without takes the layout the kernel
  // worked out in setup_data_layout.
  if (input->storage().layout.empty()) {
    npu_data_layout_descriptor layout;
    if (kernel.get_data_layout(NPU_DATA_INPUT, layout) != 0) return ZOR_NN_ERR_INVALID;
    status |= setup_tensor_storage(input, layout);
  }
  return status | setup_input_layout(kernel, 0);
}

unsigned int zor_nn_target_custom::setup_hw_tensors() {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  const unsigned int r = setup_output_tensor(*mKernel, 0);
  return r != 0 ? r : update_dynamic_size();
}

unsigned int zor_nn_target_custom::configure_tensor(const zor_nn_tensor& tensor,
                                                    npu_custom_kernel& kernel, npu_data_type port) {
  npu_custom_tensor t;
  t.tensor_id = static_cast<int32_t>(tensor.id());
  t.valid = 1;
  t.tensor_type = port;
  for (int d : tensor.shape()) t.shape.push_back(static_cast<uint32_t>(d));
  const zor_nn_quant& q = tensor.quantization();
  t.quant_type = q.type;
  t.quant_offset = q.tf.offset;
  t.quant_scale = q.tf.scale;
  // Entries keep the tensor's order. A tensor without storage records gives the kernel an empty
  // layout list.
  for (const zor_nn_layout_per_dim& r : tensor.storage().layout) {
    npu_custom_layout_per_dim l;
    l.dim_index = r.dim_index;
    l.left_pad = r.left_pad;
    l.valid_size = r.valid_size;
    l.stride = r.stride;
    t.layout.push_back(l);
  }
  t.mem_size = tensor.storage().size;
  kernel.configure_tensor(port, t);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_custom::configure_custom_info(npu_custom_kernel& kernel) {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  configure_tensor(*input, kernel, NPU_DATA_INPUT);
  configure_tensor(*output, kernel, NPU_DATA_OUTPUT);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_custom::configure_op_params(npu_custom_kernel& kernel,
                                                       std::vector<uint32_t>& params) {
  return static_cast<unsigned int>(kernel.configure_op_params(params));
}
