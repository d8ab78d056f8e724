#ifndef ZOR_NN_TARGET_CONV2D_H
#define ZOR_NN_TARGET_CONV2D_H

#include <vector>

#include "npu_export.h"
#include "zor_nn_target_base.h"

class zor_nn_node;
class zor_nn_node_base;

// Lowering of CONV2D and FULLY_CONNECTED nodes onto the convolution kernels (txtn for a
// few-channel image input, tnti otherwise). The network buffer holds the hardware bias, then the
// hardware weights. The static predicates answer the graph transformations and the partitioner
// before any target exists; they only read the graph.
class NPU_EXPORT zor_nn_target_conv2d : public zor_nn_target_base {
 public:
  zor_nn_target_conv2d(npu_perf_model& perf, zor_nn_node_base& node,
                       zor_nn_compiler_internal& compiler);
  // Deletes the hardware tensors.
  ~zor_nn_target_conv2d() override;

  unsigned int do_process() override;
  unsigned int set_static_base_addr(unsigned char* base) override;
  // Converts bias and weights into their hardware copies; property 7 dumps all four.
  unsigned int generate_data() override;

  // Gives every candidate the tensors, stride, padding and activation; makes the hardware
  // tensors once.
  unsigned int config_kernel(std::vector<npu_kernel*>& candidates);
  // Storage of the hardware tensors and the output from the chosen kernel, then the sizes.
  unsigned int setup_hw_tensors();

  // Whether the lowering will put the node on the txtn convolution kernel (the kernel that reads
  // a few-channel graph input in image-major order). False for other op kinds and when the
  // weight or output tensor is missing or not four-dimensional.
  static bool will_use_txtn_kernel(zor_nn_node_base& node);
  // Whether the producer of input 0 feeds more than one node.
  static bool parent_has_multiple_consumer(zor_nn_node_base& node);
  // Unit dilation, weights whose extent exceeds the input's by at most the DMA padding limit,
  // at most one group and weights that fit TCM 0.
  static bool is_supported_conv(zor_nn_node& node);
  // Unit vertical and horizontal dilation and weights that fit TCM 0.
  static bool is_supported_fully_connected(zor_nn_node& node);

 protected:
  // The candidates do_process would make, in order; ZOR_NN_ERR_ALLOC when one cannot be made.
  unsigned int make_candidates(std::vector<npu_kernel*>& candidates);
  // Candidates, configuration, choice, hardware tensors; every candidate but the chosen one is
  // deleted on any path.
  unsigned int lower(std::vector<npu_kernel*>& candidates);

  zor_nn_tensor* mHwWeights = nullptr;
  zor_nn_tensor* mHwBias = nullptr;
};

#endif
