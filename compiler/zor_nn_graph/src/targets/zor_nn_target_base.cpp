#include "zor_nn_target_base.h"

#include <limits>

#include "npu_hw.h"
#include "zor_nn_helper.h"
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
