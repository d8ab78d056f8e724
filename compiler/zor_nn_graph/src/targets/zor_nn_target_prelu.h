#ifndef ZOR_NN_TARGET_PRELU_H
#define ZOR_NN_TARGET_PRELU_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

class npu_kernel_pool;
class zor_nn_node;
class zor_nn_tensor;

// Lowering of PRELU nodes on the pooling kernel run as a 1 x 1 max pool: the slopes reach the
// kernel's fused activation as one 16-bit fixed-point coefficient per channel, held in the
// network buffer.
class NPU_EXPORT zor_nn_target_prelu : public zor_nn_target_base {
 public:
  zor_nn_target_prelu(npu_perf_model& perf, zor_nn_node_base& node,
                      zor_nn_compiler_internal& compiler);
  // Deletes the coefficient tensor.
  ~zor_nn_target_prelu() override;

  unsigned int do_process() override;
  unsigned int set_static_base_addr(unsigned char* base) override;
  // Quantises the slopes into the coefficients; one shared slope fills every channel.
  unsigned int generate_data() override;
  // 0, the coefficient shift, 0 and the accumulator.
  unsigned int get_m_p_k(int& m, int& p, int& k, int& bits, float& scale) override;

  unsigned int config_kernel(npu_kernel_pool& kernel);
  unsigned int setup_hw_tensors();
  // One power-of-two scale for every slope: the largest magnitude fits signed 16 bits with the
  // most fraction bits. Past 2^15 (or a NaN) it warns and stores the slopes unscaled.
  static unsigned int calc_coeff_delta(const zor_nn_tensor& slope, float& scale, int& shift);

  // Slopes (input 1) with stored data, four dimensions and batch 1.
  static bool is_supported_prelu(zor_nn_node& node);

  zor_nn_tensor* coeff() const { return mCoeff; }
  int coeff_shift() const { return mCoeffShift; }

 private:
  zor_nn_tensor* mCoeff = nullptr;
  int mCoeffShift = 0;
};

#endif
