#include "zor_nn_target_base.h"

#include <cmath>
#include <limits>

#include "npu_hw.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"

namespace {

constexpr uint64_t U32_MAX = std::numeric_limits<uint32_t>::max();

// Layout kind to logical dimension: 1 x is W, 2 y is H, 3 channel is C, 4 the outer one is N;
// none and unknown kinds index no dimension.
uint32_t dim_index_of(uint32_t kind) {
  switch (kind) {
    case NPU_LAYOUT_DIM_X:
      return ZOR_NN_DIM_W;
    case NPU_LAYOUT_DIM_Y:
      return ZOR_NN_DIM_H;
    case NPU_LAYOUT_DIM_CHANNEL:
      return ZOR_NN_DIM_C;
    case NPU_LAYOUT_DIM_OUTER:
      return ZOR_NN_DIM_N;
    default:
      return ZOR_NN_DIM_NONE;
  }
}

}  // namespace

unsigned int zor_nn_target_base::setup_tensor_storage(zor_nn_tensor* tensor,
                                                      npu_data_layout_descriptor& descriptor) {
  if (tensor == nullptr) return 5;
  const int element_size = tensor->element_size();
  if (element_size < 1) return 5;
  if (descriptor.num_dims < 0 || descriptor.num_dims > npu_data_layout_descriptor::MAX_DIMS) {
    return 5;
  }
  zor_nn_data_layout layout;
  for (int i = 0; i < descriptor.num_dims; ++i) {
    const npu_data_layout_dim& d = descriptor.dims[i];
    const uint64_t stride = uint64_t{d.size} + d.pad_before + d.pad_after;
    if (stride > U32_MAX) return 5;
    layout.push_back({dim_index_of(d.dim), d.pad_before, d.size, static_cast<uint32_t>(stride)});
  }
  const uint64_t size = descriptor.get_size_info(static_cast<uint32_t>(element_size), true);
  if (size > U32_MAX) return 5;
  zor_nn_data_storage& storage = tensor->storage();
  storage.layout.swap(layout);
  storage.size = static_cast<uint32_t>(size);
  return 0;
}

bool zor_nn_target_base::is_supported_data_size(zor_nn_tensor& tensor, int tcm) {
  const zor_nn_tensor_shape& shape = tensor.shape();
  if (shape.size() != 4) return false;
  const zor_nn_quant& quant = tensor.quantization();
  if (!zor_nn_helper::is_quant_complete(quant)) return false;
  if (tcm != 0) return true;
  const int64_t bytes_per_unit = quant.type == ZOR_NN_QUANT_TF16 ? 2 : 1;
  return int64_t{npu_hw::tcm_size(NPU_TCM_0)} >= int64_t{shape[2]} * bytes_per_unit * 1024;
}

zor_nn_target_base::zor_nn_target_base(zor_nn_node_base& node, zor_nn_compiler_internal& compiler)
    : zor_nn_target(node, compiler),
      mAddressBase(compiler.get_compiling_option(ZOR_NN_COMPILE_BASE_ADDRESS)) {}

zor_nn_target_base::~zor_nn_target_base() {}

unsigned int zor_nn_target_base::get_data_size(unsigned int& static_size,
                                               unsigned int& dynamic_size) {
  if (mStatus != ZOR_NN_TARGET_DONE) return 7;
  static_size = mStaticSize;
  dynamic_size = mDynamicSize;
  return 0;
}

unsigned int zor_nn_target_base::set_static_base_addr(unsigned char*) {
  return mStatus == ZOR_NN_TARGET_DONE ? 0 : 7;
}

unsigned int zor_nn_target_base::set_data_offset(unsigned int static_offset,
                                                 unsigned int dynamic_offset) {
  mStaticOffset = static_offset;
  mDynamicOffset = dynamic_offset;
  return 0;
}

unsigned int zor_nn_target_base::get_data_offset(unsigned int& static_offset,
                                                 unsigned int& dynamic_offset) const {
  static_offset = mStaticOffset;
  dynamic_offset = mDynamicOffset;
  return 0;
}

unsigned int zor_nn_target_base::enable_xtiling(bool on) {
  mXTiling = on;
  return 0;
}

unsigned int zor_nn_target_base::get_npu_padding(const zor_nn_tensor_shape& in,
                                                 const zor_nn_tensor_shape& kernel,
                                                 const zor_nn_tensor_shape& out,
                                                 const zor_nn_prop_container& props,
                                                 int stride_x, int stride_y, int& pad_x,
                                                 int& pad_y, int& padding_type) {
  if (in.size() < 3 || kernel.size() < 3 || out.size() < 3) return 5;
  int dx = 1;
  int dy = 1;
  if (props.is_supported(ZOR_NN_PROP_DILATION)) {
    const zor_nn_dims_info& dilation = props.dilation();
    if (dilation.size() < 3) return 5;
    dy = dilation[1];
    dx = dilation[2];
  }
  const zor_nn_padding& padding = props.padding();
  bool custom = false;
  int64_t after_x = 0;
  int64_t after_y = 0;
  switch (padding.type) {
    case ZOR_NN_PADDING_NONE:
    case ZOR_NN_PADDING_VALID:
      pad_x = 0;
      pad_y = 0;
      padding_type = 0;
      break;
    case ZOR_NN_PADDING_SAME:
    case ZOR_NN_PADDING_CAFFE_SAME: {
      const int tx = zor_nn_helper::calculate_same_padding(kernel[2], in[2], out[2], stride_x, dx);
      const int ty = zor_nn_helper::calculate_same_padding(kernel[1], in[1], out[1], stride_y, dy);
      const bool caffe = padding.type == ZOR_NN_PADDING_CAFFE_SAME;
      pad_x = caffe ? tx - tx / 2 : tx / 2;
      pad_y = caffe ? ty - ty / 2 : ty / 2;
      padding_type = 0;
      break;
    }
    case ZOR_NN_PADDING_CUSTOM: {
      const auto& pads = padding.custom.pads;
      if (pads.size() < 3) return 5;
      pad_x = static_cast<int32_t>(pads[2].first);
      pad_y = static_cast<int32_t>(pads[1].first);
      after_x = static_cast<int32_t>(pads[2].second);
      after_y = static_cast<int32_t>(pads[1].second);
      custom = true;
      if (padding.custom.mode == 1) {
        padding_type = 1;
      } else if (padding.custom.mode == 0) {
        if (std::fabs(padding.custom.value) > 1.1920929e-7f) return 2;
        padding_type = 0;
      }
      break;
    }
    default:
      padding_type = 2;
      return 5;
  }
  const int64_t needed_x = (int64_t{out[2]} - 1) * stride_x + kernel[2];
  const int64_t needed_y = (int64_t{out[1]} - 1) * stride_y + kernel[1];
  const int64_t provided_x = custom ? int64_t{in[2]} + pad_x + after_x : in[2] + 2 * int64_t{pad_x};
  const int64_t provided_y = custom ? int64_t{in[1]} + pad_y + after_y : in[1] + 2 * int64_t{pad_y};
  if (needed_x - provided_x > 1 || needed_y - provided_y > 1) return 5;
  if (needed_x - provided_x == 1 || needed_y - provided_y == 1) {
    zor_nn_logging::warn("Warning: Detected asymmetric padding.");
  }
  return 0;
}
