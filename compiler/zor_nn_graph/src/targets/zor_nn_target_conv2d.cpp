/*
 * Maps convolutions and fully connected nodes onto one convolution kernel, picked from a short
 * list of candidates. Lowering makes the candidates, configures them alike, keeps the best and
 * sizes the hardware tensors; placement then gives bias and weights their addresses, and only
 * after that can data generation convert into them. The two hardware tensors are shared by all
 * candidates and live as long as the target. The static predicates work from the graph alone, and
 * one of them also decides which kernel family lowering tries.
 */
#include "zor_nn_target_conv2d.h"

#include <cstdint>
#include <vector>

#include <new>

#include "npu_hw.h"
#include "conv/npu_kernel_conv.h"
#include "conv/npu_kernel_conv_loopb_tnti.h"
#include "conv/npu_kernel_conv_loopc_tnti_kxky.h"
#include "conv/npu_kernel_conv_loopc_txtn.h"
#include "conv/npu_kernel_conv_loopc_txtn_xtiling.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"

namespace {

// The txtn kernel reads at most this many input channels and horizontal strides.
constexpr int64_t kTxtnMaxInputChannels = 15;
constexpr int64_t kTxtnMaxStrideX = 3;

// Rounds up for n of at least 0 and positive d: 33 over 32 gives 2, 32 gives 1 and 0 gives 0.
int64_t ceil_div(int64_t n, int64_t d) { return (n + d - 1) / d; }

}  // namespace

zor_nn_target_conv2d::zor_nn_target_conv2d(npu_perf_model& perf, zor_nn_node_base& node,
                                           zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

// Both pointers start as null, so a target that was never lowered deletes nothing.
zor_nn_target_conv2d::~zor_nn_target_conv2d() {
  delete mHwWeights;
  delete mHwBias;
}

// The txtn family is tried only when every consumer of the producer would take it, because they
// all read the same input tensor and so depend on one layout. A single sibling that does not
// qualify sends this node to tnti as well.
unsigned int zor_nn_target_conv2d::make_candidates(std::vector<npu_kernel*>& candidates) {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_node* producer = zor_nn_helper::get_connected_node(mNode, ZOR_NN_PORT_INPUT, 0);
  if (input == nullptr || producer == nullptr) return ZOR_NN_ERR_INVALID;
  const unsigned int families = mCompiler.get_compiling_option(ZOR_NN_COMPILE_CONV_KERNELS);
  std::vector<zor_nn_node*> children;
  producer->get_children(children);
  bool all_txtn = true;
  for (zor_nn_node* child : children) {
    zor_nn_node_base* c = static_cast<zor_nn_node_base*>(child);
    if (c == nullptr || !will_use_txtn_kernel(*c)) all_txtn = false;
  }
  const zor_nn_data_layout& layout = input->storage().layout;
  // An input without a layout yet still counts as an image. Once its first record is a channel
  // block, the txtn kernels are ruled out.
  const bool image_like = layout.empty() || layout[0].dim_index != ZOR_NN_DIM_C;
  if (image_like && families != 0 && all_txtn) {
    if (families & 1) candidates.push_back(new (std::nothrow) npu_kernel_conv_loopc_txtn(mName));
    // The x-tiling variant also needs the producer to have no other consumer.
    if ((families & 2) && children.size() <= 1) {
      candidates.push_back(new (std::nothrow) npu_kernel_conv_loopc_txtn_xtiling(mName));
    }
  }
  // An empty txtn family (x tiling alone under a shared producer) falls back to tnti.
  if (candidates.empty()) {
    candidates.push_back(new (std::nothrow) npu_kernel_conv_loopb_tnti(mName));
    candidates.push_back(new (std::nothrow) npu_kernel_conv_loopc_tnti_kxky(mName));
  }
  // A failed nothrow allocation leaves a null in the list. It is caught here, before anything
  // dereferences it, and lower disposes of the others.
  for (npu_kernel* k : candidates) {
    if (k == nullptr) return ZOR_NN_ERR_ALLOC;
  }
  return ZOR_NN_OK;
}

// Each step runs only if the one before it returned 0, and all of them work on the same list.
unsigned int zor_nn_target_conv2d::lower(std::vector<npu_kernel*>& candidates) {
  unsigned int r = 0;
  try {
    // Room first: a kernel made but not yet listed would be lost when memory runs out.
    candidates.reserve(2);
    r = make_candidates(candidates);
    if (r == 0) r = config_kernel(candidates);
    if (r == 0) r = find_best_kernel(candidates);
    if (r == 0) r = setup_hw_tensors();
  } catch (const std::bad_alloc&) {
    r = ZOR_NN_ERR_ALLOC;
  }
  drop_candidates(candidates);
  return r;
}

unsigned int zor_nn_target_conv2d::do_process() {
  // The geometry is checked before anything is allocated, so returning here leaves nothing to
  // release.
  const unsigned int g = check_conv_geometry(false);
  if (g != 0) return g;
  std::vector<npu_kernel*> candidates;
  return lower(candidates);
}

// The order matters: inputs, output and weights go to the kernels first, then the accumulator
// format is read, and only then can the bias be made in that format.
unsigned int zor_nn_target_conv2d::config_kernel(std::vector<npu_kernel*>& candidates) {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* bias = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 2);
  if (candidates.empty() || candidates[0] == nullptr || input == nullptr || output == nullptr ||
      weights == nullptr || bias == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  unsigned int status = 0;
  // A second call reuses the existing tensor instead of leaking it; the same holds for the bias
  // below.
  if (mHwWeights == nullptr) {
    const unsigned int r = make_hw_weights(*weights, weights->name(), mHwWeights, status);
    if (r != 0) return r;
  }
  for (npu_kernel* k : candidates) {
    // The OR also brings in a failure that make_hw_weights left in status, so a failed reduction
    // of per-channel scales ends the loop at the first candidate.
    status |= setup_in_out(*k) | config_data(*k, NPU_DATA_WEIGHT, mHwWeights);
    if (status != 0) return status;
  }
  // The first candidate answers for all of them, since they share one bias tensor. Plain
  // assignment loses nothing, as status is 0 whenever this line is reached.
  status = static_cast<unsigned int>(
      candidates[0]->accumulator_info(mAccumulatorBits, mAccumulatorScale));
  if (mHwBias == nullptr) {
    const unsigned int r = make_hw_bias(*bias, mHwBias);
    if (r != 0) return r;
  }
  for (npu_kernel* k : candidates) {
    status |= config_data(*k, NPU_DATA_BIAS, mHwBias);
    if (status != 0) return status;
  }
  zor_nn_prop_container& props = mNode.prop_container();
  // The entries follow the N, H, W, C order, so index 1 is vertical and index 2 horizontal; fewer
  // than three cannot be read.
  const zor_nn_dims_info& stride = props.stride();
  if (stride.size() < 3) return ZOR_NN_ERR_INVALID;
  const int sx = stride[2];
  const int sy = stride[1];
  // The cast is unchecked and relies on make_candidates listing convolution kernels only. Another
  // kind of kernel added there would break this line and the padding loop.
  for (npu_kernel* k : candidates) static_cast<npu_kernel_conv*>(k)->configure_stride(sx, sy);
  int pad_x = 0, pad_y = 0, padding_type = 0;
  // Padding is worked out once from the graph's shapes and strides, then handed unchanged to every
  // candidate.
  const unsigned int p = get_npu_padding(input->shape(), weights->shape(), output->shape(), props,
                                         sx, sy, pad_x, pad_y, padding_type);
  if (p != 0) return p;
  for (npu_kernel* k : candidates) {
    static_cast<npu_kernel_conv*>(k)->configure_padding(pad_x, pad_y, padding_type);
  }
  return status | setup_activation_and_layout(candidates);
}

unsigned int zor_nn_target_conv2d::setup_hw_tensors() {
  return setup_weighted_storage(mHwWeights, mHwBias);
}

// Before config_kernel has made both tensors this returns ZOR_NN_ERR_INVALID, as the helper
// refuses null.
unsigned int zor_nn_target_conv2d::set_static_base_addr(unsigned char* base) {
  return place_bias_and_weights(base, mHwBias, mHwWeights);
}

unsigned int zor_nn_target_conv2d::generate_data() {
  // Input 1 is passed as it stands, so no rearranging happens before the conversion. The addresses
  // must have been set by set_static_base_addr.
  return convert_bias_and_weights(zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1),
                                  mHwWeights, mHwBias);
}

bool zor_nn_target_conv2d::parent_has_multiple_consumer(zor_nn_node_base& node) {
  zor_nn_node* producer = zor_nn_helper::get_connected_node(node, ZOR_NN_PORT_INPUT, 0);
  // An unconnected input counts as not shared.
  if (producer == nullptr) return false;
  std::vector<zor_nn_node*> children;
  producer->get_children(children);
  return children.size() > 1;
}

// make_candidates asks this of every consumer of a producer, so a change here can switch the
// kernels of sibling nodes too. Each test can only rule the kernel out; the sole way to true is
// the parent loop at the end.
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
  // Weights are ordered output channels, height, width, input channels.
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
  // Only the horizontal stride is limited. Three input channels at stride 2 pass, while 16
  // channels fail at any stride.
  if (ni > kTxtnMaxInputChannels || stride[2] > kTxtnMaxStrideX) return false;

  // Output channels are rounded up to groups of 32: a 3 by 3 kernel with 3 input and 40 output
  // channels gives 27 * 2 * 64 = 3456.
  const int64_t weight_bytes = kw * kh * ni * ceil_div(no, 32) * 64;
  // One parent that is a graph input is enough, provided the weights fit TCM 2; a node fed only by
  // other operations gets false.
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
  // A kernel of 5 over an input of 3 exceeds it by 2. A kernel smaller than the input gives a
  // negative difference and passes, and the 64-bit subtraction cannot wrap.
  if (int64_t{k[1]} - in[1] > npu_hw::DMA_PADDING_LIMIT) return false;
  if (int64_t{k[2]} - in[2] > npu_hw::DMA_PADDING_LIMIT) return false;
  if (node.prop_container().group() > 1) return false;
  return is_supported_data_size(*weights, NPU_TCM_0);
}

// Looser than the convolution test: neither the input tensor, the rank of the weights nor the
// group count is examined, and just the two spatial dilations have to be 1.
bool zor_nn_target_conv2d::is_supported_fully_connected(zor_nn_node& node) {
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  if (weights == nullptr) return false;
  const zor_nn_dims_info& dilation = node.prop_container().dilation();
  if (dilation.size() < 3 || dilation[2] != 1 || dilation[1] != 1) return false;
  return is_supported_data_size(*weights, NPU_TCM_0);
}
