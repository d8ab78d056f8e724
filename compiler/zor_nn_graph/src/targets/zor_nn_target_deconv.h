#ifndef ZOR_NN_TARGET_DECONV_H
#define ZOR_NN_TARGET_DECONV_H

#include <cstdint>
#include <utility>
#include <vector>

#include "npu_export.h"
#include "zor_nn_target_base.h"

class zor_nn_node;

// Lowering of DECONV and DEPTHWISE_DECONV nodes through per-phase sub-kernels: one stride-1
// convolution per stride phase over rearranged weights; the real output is a window of an
// expected output whose extents are multiples of the strides. The network buffer holds the
// converted bias, then the converted weights.
class NPU_EXPORT zor_nn_target_deconv : public zor_nn_target_base {
 public:
  // Where the phases' convolution reads and writes.
  struct geometry {
    int sub_pad_x = 0, sub_pad_y = 0;  // padding of the stride-1 sub-convolutions
    int expected_x = 0, expected_y = 0;
    int align_x = 0, align_y = 0;  // the window's first column and row
    int lead_x = 0, lead_y = 0;    // leading padding over the stride-dilated input
  };

  zor_nn_target_deconv(npu_perf_model& perf, zor_nn_node_base& node,
                       zor_nn_compiler_internal& compiler);
  ~zor_nn_target_deconv() override;

  // Leaves no kernel on failure.
  unsigned int do_process() override;
  unsigned int set_static_base_addr(unsigned char* base) override;
  // Converts the bias and the sub-kernels; property 7 dumps five files.
  unsigned int generate_data() override;

  unsigned int config_kernel(std::vector<npu_kernel*>& candidates);
  unsigned int setup_hw_tensors();
  // The weights rearranged per stride phase, reversed and padded in front with zero taps.
  unsigned int create_subkernel_tensor();
  // One layout entry per (dimension index, size), owned zeroed data of the product's size.
  static unsigned int setup_subkernel_storage(
      zor_nn_tensor* tensor, const std::vector<std::pair<uint32_t, uint32_t>>& dims);
  // Channels innermost, then x, y and n in the first four layout entries.
  static bool is_velka_weights(const zor_nn_tensor& tensor);
  // ZOR_NN_ERR_NOT_SUPPORTED when the padding leaves no leading row or column (ex or ey below 0).
  unsigned int get_subkernel_geomertry(const zor_nn_tensor_shape& weights,
                                       const zor_nn_tensor_shape& output, int sx, int sy, int pad_x,
                                       int pad_y, geometry& g) const;
  zor_nn_tensor* get_subkernel_tensor() const { return mSubkernels; }

  // A group count below 2.
  static bool is_supported_deconv(zor_nn_node& node);
  // Whether the output the accelerator computes (a multiple of the strides) is larger than the
  // node's output and must be cropped. ZOR_NN_ERR_INVALID for a missing input, weight or output
  // tensor, a shape
  // that is not four-dimensional, strides of fewer than three entries or below 1, or an
  // accelerator output smaller than the node's; the padding's status when it fails.
  static unsigned int is_cropping_required(zor_nn_node_base& node, bool& required);

 private:
  zor_nn_tensor* mHwWeights = nullptr;
  zor_nn_tensor* mHwBias = nullptr;
  zor_nn_tensor* mSubkernels = nullptr;
  zor_nn_tensor* mExpected = nullptr;
  bool mSinglePixel = false;
};

#endif
