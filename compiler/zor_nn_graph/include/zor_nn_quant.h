#ifndef ZOR_NN_QUANT_H
#define ZOR_NN_QUANT_H

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "npu_export.h"
#include "zor_nn_enums.h"

// Quiet NaN (bits 0x7FC00000): a range or scale that has not been set yet.
constexpr float ZOR_NN_QUANT_UNSET = std::numeric_limits<float>::quiet_NaN();

// Whole-tensor (or one channel's) affine encoding: real = scale * (q + offset).
struct NPU_EXPORT zor_nn_quant_tf {
  int32_t offset = 0;
  float scale = ZOR_NN_QUANT_UNSET;
  int64_t qmin = 0;
  int64_t qmax = 0;
};

// Per-channel encodings and the real range of each channel.
struct NPU_EXPORT zor_nn_quant_tf_pc {
  std::vector<zor_nn_quant_tf> channel_tf;
  std::vector<std::pair<float, float>> channel_range;

  zor_nn_quant_tf_pc() = default;
  zor_nn_quant_tf_pc(const zor_nn_quant_tf_pc& other) = default;
  zor_nn_quant_tf_pc& operator=(const zor_nn_quant_tf_pc& other) = default;
};

// How the integers stored in a tensor map to real values. Copies are deep.
class NPU_EXPORT zor_nn_quant {
 public:
  zor_nn_quant_type type = ZOR_NN_QUANT_NONE;
  float min = ZOR_NN_QUANT_UNSET;
  float max = ZOR_NN_QUANT_UNSET;
  bool is_signed = true;
  zor_nn_quant_tf tf;
  zor_nn_quant_tf_pc pc;

  zor_nn_quant() = default;
  // Derives offset, scale and (where the kind has one) the integer range from [min, max]; the
  // status of that derivation is not reported.
  zor_nn_quant(zor_nn_quant_type type, float min, float max, bool is_signed, bool symmetric);
  // Signedness from the element type.
  zor_nn_quant(zor_nn_quant_type type, float min, float max, zor_nn_data_type data_type,
               bool symmetric);
  // Keeps the given offset and scale; derives only the integer range.
  zor_nn_quant(zor_nn_quant_type type, float min, float max, bool is_signed, int offset,
               float scale, bool symmetric);
  zor_nn_quant(const zor_nn_quant& other) = default;
  zor_nn_quant& operator=(const zor_nn_quant& other) = default;

  bool is_per_channel_quant() const;
  bool is_qmn_quant() const;
  bool is_tf_quant() const;
  bool is_symmetric_quant() const;
};

#endif
