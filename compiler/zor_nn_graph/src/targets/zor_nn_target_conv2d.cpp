#include "zor_nn_target_conv2d.h"

#include <cstdint>
#include <vector>

#include "npu_hw.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"

namespace {

// The txtn kernel reads at most this many input channels and horizontal strides.
constexpr int64_t kTxtnMaxInputChannels = 15;
constexpr int64_t kTxtnMaxStrideX = 3;

int64_t ceil_div(int64_t n, int64_t d) { return (n + d - 1) / d; }

}  // namespace

bool zor_nn_target_conv2d::parent_has_multiple_consumer(zor_nn_node_base& node) {
  zor_nn_node* producer = zor_nn_helper::get_connected_node(node, ZOR_NN_PORT_INPUT, 0);
  if (producer == nullptr) return false;
  std::vector<zor_nn_node*> children;
  producer->get_children(children);
  return children.size() > 1;
}

bool zor_nn_target_conv2d::will_use_txtn_kernel(zor_nn_node_base& node) {
  if (node.type() != ZOR_NN_NODE_OP) return false;
  if (node.op_type() != ZOR_NN_OP_CONV2D && node.op_type() != ZOR_NN_OP_FULLY_CONNECTED) {
    return false;
  }
  const zor_nn_tensor* output = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  const zor_nn_tensor* weights = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  if (output == nullptr || weights == nullptr) return false;
  const zor_nn_tensor_shape& os = output->shape();
  const zor_nn_tensor_shape& ws = weights->shape();
  if (os.size() != 4 || ws.size() != 4) return false;

  // Model shapes are untrusted: every product is formed in 64 bits.
  const int64_t out_w = os[ZOR_NN_DIM_W];
  const int64_t no = ws[0];
  const int64_t kh = ws[1];
  const int64_t kw = ws[2];
  const int64_t ni = ws[3];

  if (parent_has_multiple_consumer(node)) {
    // The shared input stays resident in TCM 0 beside one output row per 32 columns.
    if (ceil_div(out_w, 32) * 1024 + no * 4 > npu_hw::tcm_size(NPU_TCM_0)) return false;
  }
  const zor_nn_dims_info& stride = node.prop_container().stride();
  if (stride.size() < 3) return false;
  if (ni > kTxtnMaxInputChannels || stride[2] > kTxtnMaxStrideX) return false;

  const int64_t weight_bytes = kw * kh * ni * ceil_div(no, 32) * 64;
  for (zor_nn_node_base* parent : node.parents()) {
    if (parent != nullptr && parent->type() == ZOR_NN_NODE_INPUT &&
        weight_bytes <= npu_hw::tcm_size(NPU_TCM_2)) {
      return true;
    }
  }
  return false;
}

bool zor_nn_target_conv2d::is_supported_conv(zor_nn_node& node) {
  const zor_nn_dims_info& dilation = node.prop_container().dilation();
  if (dilation.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (dilation[i] != 1) return false;
  }
  zor_nn_tensor* input = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  if (input == nullptr || weights == nullptr) return false;
  const zor_nn_tensor_shape& in = input->shape();
  const zor_nn_tensor_shape& k = weights->shape();
  if (in.size() != 4 || k.size() != 4) return false;
  if (int64_t{k[1]} - in[1] > npu_hw::DMA_PADDING_LIMIT) return false;
  if (int64_t{k[2]} - in[2] > npu_hw::DMA_PADDING_LIMIT) return false;
  if (node.prop_container().group() > 1) return false;
  return is_supported_data_size(*weights, 0);
}

bool zor_nn_target_conv2d::is_supported_fully_connected(zor_nn_node& node) {
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  if (weights == nullptr) return false;
  const zor_nn_dims_info& dilation = node.prop_container().dilation();
  if (dilation.size() < 3 || dilation[2] != 1 || dilation[1] != 1) return false;
  return is_supported_data_size(*weights, 0);
}
