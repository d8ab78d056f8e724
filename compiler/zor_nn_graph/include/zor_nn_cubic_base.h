#ifndef ZOR_NN_CUBIC_BASE_H
#define ZOR_NN_CUBIC_BASE_H

#include <cstdint>
#include <vector>

#include "zor_nn_cubic_descriptor.h"

enum zor_nn_cubic_type : uint32_t {
  ZOR_NN_CUBIC_SIGMOID = 0,
  ZOR_NN_CUBIC_TANH = 1,
  ZOR_NN_CUBIC_SWISH = 2,
  ZOR_NN_CUBIC_HSWISH = 3,
  ZOR_NN_CUBIC_LEAKYRELU = 4,
};

// One activation evaluated by the accelerator's piecewise-cubic table: derives the integer
// parameters applied around the table from the input and output quantisation, has the table
// fitted and packs it into the hardware's 64-bit LUT1 entries.
// Statuses: ZOR_NN_OK, ZOR_NN_ERR_INVALID (bad argument or fitting failed), 6 (input width not
// supported).
class zor_nn_cubic_base {
 public:
  // A QMN pair describes a signed fixed-point field of 1 + M + N bits with N fraction bits.
  static constexpr int APPROXIMATION_INPUT_BITLEN_SAVO = 21;
  static constexpr int APPROXIMATION_INPUT_BITLEN_LUMO = 22;
  static constexpr int LUT0_ITEM_NUM_SAVO = 16;
  static constexpr int LUT0_ITEM_NUM_LUMO = 16;
  static constexpr int LUT1_ITEM_NUM_SAVO = 32;
  static constexpr int LUT1_ITEM_NUM_LUMO = 64;
  static constexpr int LUT0_ITEM_BITLEN = 16;
  static constexpr int LUT1_ITEM_BITLEN = 64;
  static constexpr int LUT0_BYTESIZE_SAVO = 32;
  static constexpr int LUT0_BYTESIZE_LUMO = 32;
  static constexpr int LUT1_BYTESIZE_SAVO = 256;
  static constexpr int LUT1_BYTESIZE_LUMO = 512;
  static constexpr int ALPHA_QMN_M = 1, ALPHA_QMN_N = 14;
  static constexpr int K_QMN_M = 1, K_QMN_N = 14;
  static constexpr int COEFF0_QMN_M = 0, COEFF0_QMN_N = 17;
  static constexpr int COEFF1_QMN_M = 0, COEFF1_QMN_N = 15;
  static constexpr int COEFF2_QMN_M = -1, COEFF2_QMN_N = 15;
  static constexpr int COEFF3_QMN_M = -1, COEFF3_QMN_N = 15;
  static constexpr float COEFF0_LOWER = -1.0f, COEFF0_UPPER = 1.0f;
  static constexpr float COEFF1_LOWER = -1.0f, COEFF1_UPPER = 1.0f;
  static constexpr float COEFF2_LOWER = -0.5f, COEFF2_UPPER = 0.5f;
  static constexpr float COEFF3_LOWER = -0.5f, COEFF3_UPPER = 0.5f;

  // Process-wide: every constructor sets them from npu_hw::VERSION, so the object built last
  // decides the generation every generate() uses.
  static int APPROXIMATION_INPUT_BITLEN;
  static int LUT0_ITEM_NUM;
  static int LUT1_ITEM_NUM;
  static int LUT0_BYTESIZE;
  static int LUT1_BYTESIZE;

  explicit zor_nn_cubic_base(zor_nn_cubic_type type);
  virtual ~zor_nn_cubic_base();

  // Writes an input range that the output quantisation can represent; ZOR_NN_OK or
  // ZOR_NN_ERR_INVALID.
  virtual unsigned speculate_input_range(float* min, float* max);
  virtual zor_nn_cubic_type get_func_type() const;
  virtual float original_func(float x) const = 0;
  virtual float inverse_func(float y) = 0;

  void set_output_info(float min, float max, float scale, int offset, int bits, bool is_signed);
  void set_input_info(float min, float max, float scale, int bits);
  // Needs both infos; recomputes everything and rebuilds the tables.
  unsigned generate();

  unsigned get_npu_cubic_descriptor(npu_cubic_descriptor* out) const;
  unsigned get_cref_cubic_descriptor(cref_cubic_descriptor* out) const;
  unsigned get_m_p_k(int* m, int* p, int* k) const;

  // The table's target: the activation mapped from the output range onto [-1, 1].
  float get_target_val(float x) const;

  unsigned init_func();
  unsigned preprocess_input_info();
  unsigned preprocess_output_info();
  unsigned reset_luts();

 protected:
  friend class zor_nn_cubic_lut1_gen;

  unsigned pack_lut1();
  // Narrows [*min, *max] to at most [lo, hi]; an end is never widened.
  static void narrow_range(float lo, float hi, float* min, float* max);
  template <typename D>
  void fill_descriptor(D* out) const;

  float mInputMin = 0.0f;
  float mInputMax = 0.0f;
  float mInputScale = 0.0f;
  int32_t mInputBits = 0;
  float mApproxMin = 0.0f;
  float mApproxMax = 0.0f;
  float mApproxStep = 0.0f;
  float mOutputMin = 0.0f;
  float mOutputMax = 0.0f;
  float mOutputScale = 0.0f;
  int32_t mOutputOffset = 0;
  int32_t mOutputBits = 0;
  bool mOutputSigned = false;
  float mCenter = 0.0f;
  float mNorm = 0.0f;
  uint32_t mFuncType;
  bool mGen2;
  bool mGen1;
  std::vector<float> mCoeff0;
  std::vector<float> mCoeff1;
  std::vector<float> mCoeff2;
  std::vector<float> mCoeff3;
  int32_t mInputShift = 0;
  int32_t mInputMultiplier = 0;
  int32_t mReserved = 0;
  int32_t mOutputMultiplier = 0;
  int32_t mOutputShift = 0;
  int32_t mOutputHwOffset = 0;
  std::vector<uint8_t> mLut0;
  std::vector<uint8_t> mLut1;
};

#endif
