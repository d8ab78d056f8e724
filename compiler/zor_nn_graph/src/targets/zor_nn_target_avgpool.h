#ifndef ZOR_NN_TARGET_AVGPOOL_H
#define ZOR_NN_TARGET_AVGPOOL_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

class npu_kernel_pool;
class zor_nn_tensor;

// Lowering of AVGPOOL nodes whose padded border is left out of the average: the pooling kernel
// runs as a scaling with one window of weights per output position, each holding 1/k for the k
// input elements that window covers.
class NPU_EXPORT zor_nn_target_avgpool : public zor_nn_target_base {
 public:
  zor_nn_target_avgpool(npu_perf_model& perf, zor_nn_node_base& node,
                        zor_nn_compiler_internal& compiler);
  // Deletes the sub-kernel tensor and the hardware weights.
  ~zor_nn_target_avgpool() override;

  unsigned int do_process() override;
  unsigned int set_static_base_addr(unsigned char* base) override;
  // The sub-kernels into the hardware weights; property 7 dumps them.
  unsigned int generate_data() override;

  // Tensors, geometry and padding of the node. ZOR_NN_ERR_NOT_SUPPORTED for data not quantised
  // TF8 or TF16, ZOR_NN_ERR_INVALID for a missing tensor or an extent, window or stride below 1.
  unsigned int initialize();
  unsigned int create_subkernel_tensor();
  // Per output position the coefficient 1/k: exact multiples of 1/lcm while they fit the
  // element, else quantised over [1/largest k, 1/smallest k].
  unsigned int create_coefficients(zor_nn_tensor& tensor);
  unsigned int config_kernel(npu_kernel_pool& kernel);
  unsigned int setup_hw_tensors();

  zor_nn_tensor* get_subkernel_tensor() const { return mSubkernels; }
  zor_nn_tensor* get_hw_weights() const { return mWeights; }
  void get_subkernel_size(int& out_x, int& out_y, int& pool_x, int& pool_y) const;
  void get_scaling_padding(int& left, int& top, int& custom) const;
  void get_scaling_padding(int& left, int& right, int& top, int& bottom, int& custom) const;

 private:
  zor_nn_tensor* mSubkernels = nullptr;
  zor_nn_tensor* mWeights = nullptr;
  zor_nn_tensor* mInput = nullptr;
  zor_nn_tensor* mOutput = nullptr;
  int mPoolX = 0, mPoolY = 0, mOutX = 0, mOutY = 0, mInX = 0, mInY = 0;
  int mPadLeft = 0, mPadRight = 0, mPadTop = 0, mPadBottom = 0;
  int mStrideX = 0, mStrideY = 0;
  int mCustomPadding = 0;
};

// Euclid's algorithm on signed values; `a` when `b` is 0.
NPU_EXPORT int find_gcd(int a, int b);

#endif
