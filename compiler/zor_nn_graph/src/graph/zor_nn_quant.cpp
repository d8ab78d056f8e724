/*
 * Builds quantisation parameters from a value range and classifies them by type. Two constructors
 * give the range to re_quantization, the third takes a ready offset and scale and has only the
 * quantised range set. The predicates read the stored type, or the sign and limits.
 */
#include "zor_nn_quant.h"

#include "zor_nn_helper.h"

namespace {
// Float element types count as signed.
bool is_signed_data_type(zor_nn_data_type data_type) {
  switch (data_type) {
    case ZOR_NN_DATA_FLOAT32:
    case ZOR_NN_DATA_FLOAT16:
    case ZOR_NN_DATA_INT32:
    case ZOR_NN_DATA_INT8:
    case ZOR_NN_DATA_INT16:
      return true;
    default:
      return false;
  }
}
}  // namespace

zor_nn_quant::zor_nn_quant(zor_nn_quant_type type_, float min_, float max_, bool is_signed_,
                           bool symmetric)
    : type(type_), min(min_), max(max_), is_signed(is_signed_) {
  zor_nn_helper::re_quantization(*this, min_, max_, symmetric);
}

// Reduces the element type to its signedness and delegates, so the type itself is not kept.
zor_nn_quant::zor_nn_quant(zor_nn_quant_type type_, float min_, float max_,
                           zor_nn_data_type data_type, bool symmetric)
    : zor_nn_quant(type_, min_, max_, is_signed_data_type(data_type), symmetric) {}

zor_nn_quant::zor_nn_quant(zor_nn_quant_type type_, float min_, float max_, bool is_signed_,
                           int offset, float scale, bool symmetric)
    : type(type_), min(min_), max(max_), is_signed(is_signed_) {
  tf.offset = offset;
  tf.scale = scale;
  zor_nn_helper::set_quantized_range(tf, type_, is_signed_, symmetric);
}

bool zor_nn_quant::is_per_channel_quant() const {
  return type == ZOR_NN_QUANT_TF8_PerChan || type == ZOR_NN_QUANT_TF16_PerChan ||
         type == ZOR_NN_QUANT_TF32_PerChan;
}

bool zor_nn_quant::is_qmn_quant() const {
  return type == ZOR_NN_QUANT_QMN8 || type == ZOR_NN_QUANT_QMN16;
}

// Per-channel types are excluded; a caller wanting both must also ask is_per_channel_quant().
bool zor_nn_quant::is_tf_quant() const {
  return type == ZOR_NN_QUANT_TF8 || type == ZOR_NN_QUANT_TF16 || type == ZOR_NN_QUANT_TF32;
}

// Limits of -127 and 127 qualify, while -128 and 127 do not, nor does an unsigned record.
bool zor_nn_quant::is_symmetric_quant() const { return is_signed && tf.qmax == -tf.qmin; }
