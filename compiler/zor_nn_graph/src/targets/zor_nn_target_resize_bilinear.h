#ifndef ZOR_NN_TARGET_RESIZE_BILINEAR_H
#define ZOR_NN_TARGET_RESIZE_BILINEAR_H

#include <cstdint>

#include "npu_export.h"
#include "zor_nn_target_base.h"

class npu_ti_kernel_resize;
class zor_nn_node;
class zor_nn_node_base;
class zor_nn_tensor;

// Lowering of bilinear and nearest-neighbour resizes as polyphase convolutions: one weight
// window per output phase (rate mode) or per output position (edge-aligned mode).
class NPU_EXPORT zor_nn_target_resize_bilinear : public zor_nn_target_base {
 public:
  zor_nn_target_resize_bilinear(npu_perf_model& perf, zor_nn_node_base& node,
                                zor_nn_compiler_internal& compiler);
  // Deletes the weights and the sub-kernel tensor.
  ~zor_nn_target_resize_bilinear() override;

  unsigned int do_process() override;
  unsigned int set_static_base_addr(unsigned char* base) override;
  // The sub-kernels into the hardware weights; property 7 dumps them.
  unsigned int generate_data() override;

  // Scale and window geometry. ZOR_NN_ERR_NOT_SUPPORTED for data not quantised TF8 or TF16, a
  // scale below 1 or an edge-aligned output extent of 1; ZOR_NN_ERR_INVALID for a missing tensor
  // or an extent below 1.
  unsigned int initialize();
  // The weight windows; ZOR_NN_ERR_NOT_SUPPORTED for a nearest window that would fall outside its
  // 3 x 3 block.
  unsigned int create_subkernel_tensor();
  unsigned int config_kernel(npu_ti_kernel_resize& kernel);
  unsigned int setup_hw_tensors();
  unsigned int get_scaling_padding(int& pad_x, int& pad_y, int& type);
  zor_nn_tensor* get_subkernel_tensor() const { return mSubkernels; }
  zor_nn_tensor* get_hw_weights() const { return mWeights; }
  unsigned int get_subkernel_size(int& x_count, int& y_count, int& sub_x, int& sub_y) const;

  // Whole-number scale factors; with the edge-aligned flag also outputs one short of the rounded
  // factor times the input. Four-dimensional input and output, input extents at least 1.
  static bool is_supported_bilinear_resize(zor_nn_node& node);
  // Whether the edge-aligned resize computes more rows or columns than its output holds (input
  // extent times the rounded ratio). Without that flag only the tensor dimensions are checked.
  // ZOR_NN_ERR_INVALID for a missing tensor, an input extent below 1 or a computed size short of
  // the output.
  static unsigned int is_cropping_required(zor_nn_node_base& node, bool& required);

 private:
  bool edge_aligned() const;
  bool unit_input() const;

  zor_nn_tensor* mWeights = nullptr;
  zor_nn_tensor* mSubkernels = nullptr;
  uint32_t mSubX = 0, mSubY = 0, mCountX = 0, mCountY = 0;
  int32_t mScaleX = 0, mScaleY = 0;
};

#endif
