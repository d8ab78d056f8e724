/*
 * Estimates the multiply-accumulate work of each node in a traversal order, once from logical
 * shapes and once from the extents in the storage layouts. analyze hands each node to count_node,
 * which picks a handler by op type; the handlers read shapes through dims_of and layouts through
 * allocated, and return both counts by reference. Items and totals gather in the record passed to
 * the constructor. Layouts must be filled in before the walk, since an empty one multiplies out to
 * 1.
 */
#include "zor_nn_macc.h"

#include <new>

#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

// Dimension kinds of the allocated products, one bit per zor_nn_tensor_shape_dim.
constexpr uint32_t H = 1u << ZOR_NN_DIM_H;
constexpr uint32_t W = 1u << ZOR_NN_DIM_W;
constexpr uint32_t C = 1u << ZOR_NN_DIM_C;
// The batch has no bit here, so its layout records never enter a hardware count.
constexpr uint32_t HWC = H | W | C;

// Logical extents of a four-dimensional tensor, widened so that products of them are formed in
// 64 bits (unsigned, so that a model's extreme values wrap instead of overflowing).
struct dims {
  uint64_t n, h, w, c;
};

// The tensor of a port with a four-entry shape; false when there is none.
bool dims_of(zor_nn_node& node, zor_nn_port_type type, int index, dims& d,
             const zor_nn_tensor** tensor = nullptr) {
  const zor_nn_tensor* t = zor_nn_helper::get_tensor(node, type, index);
  if (t == nullptr) return false;
  int w = 0, h = 0, c = 0, n = 0;
  // The helper takes its results in the order w, h, c, n, while the fields of dims run n, h, w, c;
  // the call and the assignment below must each keep their own order.
  if (zor_nn_helper::get_tensor_dims(*t, w, h, c, n) != 0) return false;
  // A negative extent is sign-extended, so deconv_counts gets the same number back when it casts a
  // kernel extent to int64_t.
  d = {static_cast<uint64_t>(int64_t{n}), static_cast<uint64_t>(int64_t{h}),
       static_cast<uint64_t>(int64_t{w}), static_cast<uint64_t>(int64_t{c})};
  if (tensor != nullptr) *tensor = t;
  return true;
}

// Product of the allocated extents of the layout records of the kinds in `kinds`; 1 when none
// qualifies. A channel-blocked C thus counts 32 times its blocks.
uint64_t allocated(const zor_nn_tensor& t, uint32_t kinds) {
  uint64_t product = 1;
  // Several records of one dimension multiply: 40 channels in blocks of 32 are stored as 2 blocks
  // of 32 and count as 64.
  for (const zor_nn_layout_per_dim& r : t.storage().layout) {
    // The index is tested before the shift, because shifting a 32-bit value by 32 or more is
    // undefined.
    if (r.dim_index < 32 && (kinds & (1u << r.dim_index)) != 0) product *= r.stride;
  }
  return product;
}

// Vertical and horizontal entries of a stride or pooling vector.
bool vertical_horizontal(const zor_nn_dims_info& v, int64_t& vertical, int64_t& horizontal) {
  if (v.size() < 3) return false;
  vertical = v[1];
  horizontal = v[2];
  return true;
}

// The stride becomes a divisor in taps, so 0 must be refused here. The pooling window is only
// multiplied and goes through vertical_horizontal alone.
bool positive_stride(zor_nn_node& node, int64_t& sH, int64_t& sW) {
  return vertical_horizontal(node.prop_container().stride(), sH, sW) && sH >= 1 && sW >= 1;
}

// Kernel taps per output element along one dimension: the kernel extent rounded up to a
// multiple of the stride, divided by it (the helper's rounding, in 64 bits).
uint64_t taps(int64_t kernel, int64_t stride) {
  // Kernel 3 with stride 2: the sum 5 leaves 1, so the kernel rounds to 4 and gives 2 taps. Kernel
  // 4 with stride 2: the sum 6 leaves nothing, so 4 stays and again gives 2.
  const int64_t sum = kernel + stride;
  const int64_t rounded = sum % stride == 0 ? kernel : sum - sum % stride;
  return static_cast<uint64_t>(rounded / stride);
}

}  // namespace

// The record is held by reference and must outlive this object.
zor_nn_macc::zor_nn_macc(zor_nn_macc_info& info) : mInfo(info) {}

zor_nn_macc::~zor_nn_macc() {}

unsigned int zor_nn_macc::analyze(zor_nn_graph_traverser_base* order) {
  // Only the totals restart. Items already in the record stay, so after a second call the totals
  // cover just the items that call appended.
  mInfo.total = 0;
  mInfo.hw_total = 0;
  if (order == nullptr) return ZOR_NN_ERR_INVALID;
  try {
    for (auto it = order->begin(); it != order->end(); ++it) {
      zor_nn_node_base* node = *it;
      if (node == nullptr) return ZOR_NN_ERR_INVALID;
      zor_nn_macc_item_info item;
      item.node_id = node->id();
      item.op_type = node->op_type();
      item.name = node->name();
      const unsigned int status = count_node(*node, item.count, item.hw_count);
      // Recorded before the status is looked at, so a failing node is the last item and its counts
      // are part of the totals.
      mInfo.items.push_back(item);
      mInfo.total += item.count;
      mInfo.hw_total += item.hw_count;
      if (status != 0) return status;
    }
  } catch (const std::bad_alloc&) {
    // Items and totals gathered before memory ran out stay in the record.
    return ZOR_NN_ERR_ALLOC;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_macc::count_node(zor_nn_node& node, uint64_t& count, uint64_t& hw_count) {
  switch (node.op_type()) {
    case ZOR_NN_OP_CONV2D:
      return handle_conv2d(node, count, hw_count);
    case ZOR_NN_OP_DEPTHWISE_CONV2D:
      return handle_depthwise_conv2d(node, count, hw_count);
    case ZOR_NN_OP_DECONV:
      return handle_deconv(node, count, hw_count);
    case ZOR_NN_OP_DEPTHWISE_DECONV:
      return handle_depthwise_deconv(node, count, hw_count);
    case ZOR_NN_OP_AVGPOOL:
    case ZOR_NN_OP_MAXPOOL:
      return handle_pool(node, count, hw_count);
    case ZOR_NN_OP_ELEMENTWISE_ADD:
    case ZOR_NN_OP_ELEMENTWISE_SUB:
    case ZOR_NN_OP_ELEMENTWISE_MUL:
      return handle_elementwise_op(node, count, hw_count);
    case ZOR_NN_OP_FULLY_CONNECTED:
      return handle_fully_connected(node, count, hw_count);
    case ZOR_NN_OP_RESIZE_BILINEAR:
    case ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR:
      return handle_scaling(node, count, hw_count);
    case ZOR_NN_OP_BATCHNORM:
      return handle_batchnorm(node, count, hw_count);
    default:
      // An op type without a handler is no failure, and its counts keep the values they came in
      // with; concatenations, reshapes and activations pass this way.
      return ZOR_NN_OK;
  }
}

namespace {

// Convolution rows: output channels are O.C, not K.N; a depthwise kernel has no channel factor.
unsigned int conv_counts(zor_nn_node& node, bool depthwise, uint64_t& count, uint64_t& hw_count) {
  dims o, k;
  const zor_nn_tensor *ot = nullptr, *kt = nullptr;
  if (!dims_of(node, ZOR_NN_PORT_OUTPUT, 0, o, &ot) ||
      !dims_of(node, ZOR_NN_PORT_INPUT, 1, k, &kt)) {
    return ZOR_NN_ERR_INVALID;
  }
  // A 3x3 kernel over 16 channels with an 8x8x32 output gives 3 x 3 x 16 x 32 x 8 x 8 = 294912.
  // Depthwise with an 8x8x16 output gives 3 x 3 x 16 x 8 x 8 = 9216.
  count = k.w * k.h * (depthwise ? 1 : k.c) * o.c * o.w * o.h;
  // A depthwise kernel's channel records are masked out, since the output's channel extent already
  // covers them.
  hw_count = allocated(*kt, depthwise ? (H | W) : HWC) * allocated(*ot, HWC);
  return ZOR_NN_OK;
}

// Deconvolution rows: the channel factor is I.C, not K.C, and none for a depthwise kernel.
unsigned int deconv_counts(zor_nn_node& node, bool depthwise, uint64_t& count, uint64_t& hw_count) {
  dims i, k, o;
  const zor_nn_tensor* ot = nullptr;
  int64_t sH = 0, sW = 0;
  if (!dims_of(node, ZOR_NN_PORT_INPUT, 0, i) || !dims_of(node, ZOR_NN_PORT_INPUT, 1, k) ||
      !dims_of(node, ZOR_NN_PORT_OUTPUT, 0, o, &ot) || !positive_stride(node, sH, sW)) {
    return ZOR_NN_ERR_INVALID;
  }
  const uint64_t channels = depthwise ? 1 : i.c;
  // The logical count spreads a whole kernel over each input pixel, while the hardware count
  // gathers taps for each output element. With a 4x4 kernel, stride 2, an 8x8 input and a 16x16
  // output, both give 1024 per channel pair: 16 x 64 and 4 x 256.
  count = k.h * k.w * channels * k.n * i.w * i.h;
  hw_count = allocated(*ot, HWC) * taps(static_cast<int64_t>(k.w), sW) *
             taps(static_cast<int64_t>(k.h), sH) * channels;
  return ZOR_NN_OK;
}

}  // namespace

unsigned int zor_nn_macc::handle_conv2d(zor_nn_node& node, uint64_t& count, uint64_t& hw_count) {
  return conv_counts(node, false, count, hw_count);
}

unsigned int zor_nn_macc::handle_depthwise_conv2d(zor_nn_node& node, uint64_t& count,
                                                  uint64_t& hw_count) {
  return conv_counts(node, true, count, hw_count);
}

unsigned int zor_nn_macc::handle_deconv(zor_nn_node& node, uint64_t& count, uint64_t& hw_count) {
  return deconv_counts(node, false, count, hw_count);
}

unsigned int zor_nn_macc::handle_depthwise_deconv(zor_nn_node& node, uint64_t& count,
                                                  uint64_t& hw_count) {
  return deconv_counts(node, true, count, hw_count);
}

unsigned int zor_nn_macc::handle_pool(zor_nn_node& node, uint64_t& count, uint64_t& hw_count) {
  dims o;
  const zor_nn_tensor* ot = nullptr;
  int64_t pH = 0, pW = 0;
  if (!dims_of(node, ZOR_NN_PORT_OUTPUT, 0, o, &ot) ||
      !vertical_horizontal(node.prop_container().pooling(), pH, pW)) {
    return ZOR_NN_ERR_INVALID;
  }
  // One operation per window pixel, for maximum as for average pooling: a 2x2 window and an 8x8x16
  // output give 4 x 1024 = 4096.
  const uint64_t window = static_cast<uint64_t>(pH) * static_cast<uint64_t>(pW);
  count = window * o.c * o.w * o.h;
  hw_count = allocated(*ot, HWC) * window;
  return ZOR_NN_OK;
}

unsigned int zor_nn_macc::handle_fully_connected(zor_nn_node& node, uint64_t& count,
                                                 uint64_t& hw_count) {
  dims i, o;
  const zor_nn_tensor *it = nullptr, *ot = nullptr;
  if (!dims_of(node, ZOR_NN_PORT_INPUT, 0, i, &it) ||
      !dims_of(node, ZOR_NN_PORT_OUTPUT, 0, o, &ot)) {
    return ZOR_NN_ERR_INVALID;
  }
  // Height and width do not enter, so the input's values are expected to lie along its channels:
  // 1024 in and 10 out give 10240.
  count = i.c * o.c;
  hw_count = allocated(*it, C) * allocated(*ot, C);
  return ZOR_NN_OK;
}

unsigned int zor_nn_macc::handle_elementwise_op(zor_nn_node& node, uint64_t& count,
                                                uint64_t& hw_count) {
  dims o;
  const zor_nn_tensor* ot = nullptr;
  if (!dims_of(node, ZOR_NN_PORT_OUTPUT, 0, o, &ot)) return ZOR_NN_ERR_INVALID;
  // Counted on the output, so a broadcast input costs as much as a full one.
  count = o.w * o.h * o.c;
  hw_count = allocated(*ot, HWC);
  return ZOR_NN_OK;
}

unsigned int zor_nn_macc::handle_scaling(zor_nn_node& node, uint64_t& count, uint64_t& hw_count) {
  dims o;
  const zor_nn_tensor* ot = nullptr;
  if (!dims_of(node, ZOR_NN_PORT_OUTPUT, 0, o, &ot)) return ZOR_NN_ERR_INVALID;
  count = o.w * o.h * o.c;
  hw_count = allocated(*ot, HWC);
  if (node.op_type() == ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR) return ZOR_NN_OK;
  // count_node sends just the two resize types here; this case serves direct callers, as the
  // method is public.
  if (node.op_type() != ZOR_NN_OP_RESIZE_BILINEAR) return ZOR_NN_ERR_NOT_SUPPORTED;
  // Four source pixels per output element.
  count <<= 2;
  hw_count <<= 2;
  return ZOR_NN_OK;
}

unsigned int zor_nn_macc::handle_batchnorm(zor_nn_node& node, uint64_t& count, uint64_t& hw_count) {
  dims i;
  const zor_nn_tensor* it = nullptr;
  if (!dims_of(node, ZOR_NN_PORT_INPUT, 0, i, &it)) return ZOR_NN_ERR_INVALID;
  // One operation per element of input 0; the output's shape is not consulted.
  count = i.w * i.h * i.c;
  hw_count = allocated(*it, HWC);
  return ZOR_NN_OK;
}
