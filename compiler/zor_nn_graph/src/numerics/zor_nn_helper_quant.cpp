// Quantisation arithmetic on zor_nn_quant records: real = scale * (q + offset).
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>

#include "zor_nn_float_cast.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util_data.h"

namespace {

// Bit width of the kinds that have an integer range, 0 for the others.
int range_bits(zor_nn_quant_type type) {
  switch (type) {
    case ZOR_NN_QUANT_TF8:
    case ZOR_NN_QUANT_TF8_PerChan:
      return 8;
    case ZOR_NN_QUANT_TF16:
    case ZOR_NN_QUANT_TF16_PerChan:
      return 16;
    case ZOR_NN_QUANT_TF32:
    case ZOR_NN_QUANT_TF32_PerChan:
      return 32;
    default:
      return 0;
  }
}

// offset = round(min / scale) - qmin, rounded half away from zero, truncated to 32 bits.
int32_t offset_for(float quotient, int64_t qmin) {
  return zor_nn_float_to_int<int32_t>(std::roundf(quotient) - static_cast<float>(qmin));
}

// Smallest channel minimum and largest channel maximum; the maximum starts at FLT_MIN, so a
// set of channels entirely at or below zero reports FLT_MIN.
void channel_extent(const zor_nn_quant& quant, float& lo, float& hi) {
  lo = FLT_MAX;
  hi = FLT_MIN;
  for (const auto& r : quant.pc.channel_range) {
    if (r.first < lo) lo = r.first;
    if (r.second > hi) hi = r.second;
  }
}

// Symmetric per-tensor encoding over the largest channel magnitude; drops out's channel ranges.
unsigned int symmetric_from_channels(zor_nn_quant& out) {
  if (out.pc.channel_range.empty()) return ZOR_NN_ERR_INVALID;
  float lo = 0.0f;
  float hi = 0.0f;
  channel_extent(out, lo, hi);
  const float m = std::fmax(std::fabs(lo), std::fabs(hi));
  out.tf.qmin = 0;
  out.tf.qmax = 0;
  const unsigned int status = zor_nn_helper::re_quantization(out, -m, m, true);
  out.pc.channel_range.clear();
  return status;
}

}  // namespace

unsigned int zor_nn_helper::set_quantized_range(zor_nn_quant_tf& tf, zor_nn_quant_type type,
                                                bool is_signed, bool symmetric) {
  const int bits = range_bits(type);
  unsigned int status = ZOR_NN_OK;
  if (bits > 0) {
    if (is_signed) {
      tf.qmin = -(int64_t{1} << (bits - 1));
      tf.qmax = (int64_t{1} << (bits - 1)) - 1;
    } else {
      tf.qmin = 0;
      tf.qmax = (int64_t{1} << bits) - 1;
    }
  } else if (type != ZOR_NN_QUANT_NONE) {
    status = ZOR_NN_ERR_NOT_SUPPORTED;
  }
  if (symmetric) {
    if (is_signed) {
      tf.qmin = -tf.qmax;
    } else {
      status = ZOR_NN_ERR_INVALID;  // the unsigned range stays written
    }
  }
  return status;
}

unsigned int zor_nn_helper::re_quantization(zor_nn_quant& quant, float min, float max,
                                            bool symmetric) {
  quant.min = min;
  quant.max = max;
  const unsigned int status = set_quantized_range(quant.tf, quant.type, quant.is_signed, symmetric);

  const float span = max - min;
  // In double: a kind without integer range keeps the model file's bounds, which may be extreme.
  const double steps = static_cast<double>(quant.tf.qmax) - static_cast<double>(quant.tf.qmin);
  const double exact_scale = static_cast<double>(span) / steps;
  quant.tf.scale = static_cast<float>(exact_scale);

  if (std::fabs(quant.tf.scale) < FLT_EPSILON) {
    quant.tf.offset = 0;
    zor_nn_logging::warn("Bad quantization: zero scale!");
    return status;
  }
  // min is divided by the unrounded double quotient, not by the stored float scale: dividing by
  // the float scale gives -127.49999 for an unsigned 8-bit [-1, 1] record and so offset -127 (and
  // +1 when signed), whereas -128 and 0 are the offsets the signedness update relies on. Checked
  // to leave every other case unchanged: the signed symmetric range (quotient exactly -127), the
  // zero-scale path, the 16- and 32-bit ranges and ranges not centred on zero.
  const float quotient = static_cast<float>(static_cast<double>(min) / exact_scale);
  quant.tf.offset = offset_for(quotient, quant.tf.qmin);
  if (symmetric && quant.tf.offset != 0) zor_nn_logging::warn("Bad symetric quantization!");
  return status;
}

unsigned int zor_nn_helper::re_quantization_delta_offset(zor_nn_quant& quant, float scale,
                                                         int offset, bool symmetric) {
  quant.tf.offset = offset;
  quant.tf.scale = scale;
  const unsigned int status = set_quantized_range(quant.tf, quant.type, quant.is_signed, symmetric);
  // In double, as above: the bounds of a kind without integer range may be extreme.
  quant.min = static_cast<float>(static_cast<double>(quant.tf.qmin) + offset) * scale;
  quant.max = static_cast<float>(static_cast<double>(quant.tf.qmax) + offset) * scale;
  if (symmetric && offset != 0) zor_nn_logging::warn("Bad symetric quantization");
  return status;
}

unsigned int zor_nn_helper::compute_per_channel_delta_offset(zor_nn_quant& quant, bool symmetric) {
  const auto& ranges = quant.pc.channel_range;
  auto& channels = quant.pc.channel_tf;
  zor_nn_quant_tf zero;
  zero.scale = 0.0f;
  channels.resize(ranges.size(), zero);
  for (size_t c = 0; c < ranges.size(); ++c) {
    zor_nn_quant_tf& tf = channels[c];
    set_quantized_range(tf, quant.type, quant.is_signed, false);
    if (quant.is_signed && symmetric) tf.qmin = -tf.qmax;
    const float ch_min = ranges[c].first;
    const float ch_max = ranges[c].second;
    tf.scale = (ch_max - ch_min) / static_cast<float>(tf.qmax - tf.qmin);
    tf.offset = symmetric ? 0 : offset_for(ch_min / tf.scale, tf.qmin);
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_helper::compute_global_quant(zor_nn_quant& quant, bool symmetric) {
  if (quant.pc.channel_range.empty()) return ZOR_NN_ERR_INVALID;
  float lo = 0.0f;
  float hi = 0.0f;
  channel_extent(quant, lo, hi);
  quant.tf.qmin = 0;
  quant.tf.qmax = 0;
  if (!symmetric) return re_quantization(quant, lo, hi, false);
  const float m = std::fmax(std::fabs(lo), std::fabs(hi));
  return re_quantization(quant, -m, m, true);
}

unsigned int zor_nn_helper::channel_to_tensor_quant(zor_nn_quant& in, zor_nn_quant& out,
                                                    bool force) {
  if (in.pc.channel_range.empty()) return ZOR_NN_ERR_INVALID;
  if (in.pc.channel_tf.empty()) compute_per_channel_delta_offset(in, true);
  const zor_nn_quant_type in_type = in.type;  // out may be in
  out.is_signed = in.is_signed;
  if (&out != &in) out.pc.channel_range = in.pc.channel_range;

  float smallest = FLT_MAX;
  float largest = FLT_MIN;
  for (const auto& tf : in.pc.channel_tf) {
    if (tf.scale < smallest) smallest = tf.scale;
    if (tf.scale > largest) largest = tf.scale;
  }
  const float ratio = largest / smallest;
  const bool spread = !(static_cast<double>(ratio) < 1.01);  // NaN counts as spread

  if (spread && !force) {
    if (in_type == ZOR_NN_QUANT_TF8_PerChan) {
      // 16 bits keep the accuracy one 8-bit scale would lose.
      out.type = ZOR_NN_QUANT_TF16;
      return symmetric_from_channels(out);
    }
    out.pc.channel_range.clear();
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }

  if (force && static_cast<double>(ratio) > 1.01)
    zor_nn_logging::warn("Forcing per-tensor quantization, may result in accuracy loss.");
  unsigned int partial = ZOR_NN_OK;
  if (force || in_type == ZOR_NN_QUANT_TF8_PerChan) {
    out.type = ZOR_NN_QUANT_TF8;
  } else if (in_type == ZOR_NN_QUANT_TF16_PerChan) {
    out.type = ZOR_NN_QUANT_TF16;
  } else {
    partial = ZOR_NN_ERR_NOT_SUPPORTED;
  }
  return symmetric_from_channels(out) | partial;
}

bool zor_nn_helper::is_quant_complete(const zor_nn_quant& quant) {
  switch (quant.type) {
    case ZOR_NN_QUANT_TF8:
    case ZOR_NN_QUANT_TF16:
    case ZOR_NN_QUANT_TF32:
      return !std::isnan(quant.min) && !std::isnan(quant.max) && !std::isnan(quant.tf.scale) &&
             !(quant.tf.qmin == 0 && quant.tf.qmax == 0);
    case ZOR_NN_QUANT_TF8_PerChan:
    case ZOR_NN_QUANT_TF16_PerChan:
    case ZOR_NN_QUANT_TF32_PerChan:
      return !quant.pc.channel_tf.empty() || !quant.pc.channel_range.empty();
    default:
      return true;
  }
}

bool zor_nn_helper::is_same_range(const zor_nn_quant& a, const zor_nn_quant& b) {
  if (a.is_signed != b.is_signed) return false;
  const bool a_complete = is_quant_complete(a);
  const bool b_complete = is_quant_complete(b);
  if (!a_complete || !b_complete) return a_complete == b_complete;
  return std::fabs(a.min - b.min) < FLT_EPSILON && std::fabs(a.max - b.max) < FLT_EPSILON;
}

unsigned int zor_nn_helper::calculate_mpk(const zor_nn_quant& a, const zor_nn_quant& b, int& M,
                                          int& P, int& K) {
  // A zero, negative or unset scale has no fixed-point ratio.
  if (!(b.tf.scale > 0.0f) || !(a.tf.scale > 0.0f)) return ZOR_NN_ERR_INVALID;

  int pre_shift = 0;
  if (a.type != ZOR_NN_QUANT_TF16) {
    float x = b.max / a.tf.scale;
    if (b.min < 0.0f) {
      const float neg = -b.min / a.tf.scale;
      if (neg > x) x = neg;
    }
    // An empty or unset output range would take log2 of zero or NaN.
    if (!(x > 0.0f)) return ZOR_NN_ERR_INVALID;
    const int e = zor_nn_float_to_int<int>(std::ceil(std::log2(x)));
    if (e >= 32) zor_nn_logging::warn("warning: overflow in accumulator detected");
    pre_shift = e - 15 > 0 ? e - 15 : 0;
  }

  const float r = a.tf.scale * std::ldexp(1.0f, pre_shift) / b.tf.scale;
  int best_p = 1;
  float best_error = 0.0f;
  for (int p = 1; p <= 15; ++p) {
    const double step = static_cast<double>(1 << p);  // exact, as ldexp(1.0, p)
    int m =
        zor_nn_float_to_int<int>(zor_nn_tensor_data::round_half_away(static_cast<float>(step * r)));
    if (m > 32767) m = 32767;
    const float error = std::fabs(static_cast<float>(m / step) - r);
    if (p == 1 || error < best_error) {
      best_error = error;
      best_p = p;
    }
  }
  int multiplier = zor_nn_float_to_int<int>(std::round(std::ldexp(1.0, best_p) * r));
  if (multiplier > 32767) multiplier = 32767;

  M = multiplier;
  P = best_p;
  K = pre_shift;
  return ZOR_NN_OK;
}

namespace {
template <typename T>
unsigned int quantise_one(const zor_nn_quant& quant, zor_nn_quant_type required, float value,
                          T& out) {
  if (quant.type != required) {
    out = 0;
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  const float q = std::roundf(value / quant.tf.scale) - static_cast<float>(quant.tf.offset);
  const int64_t v = zor_nn_float_to_int<int64_t>(q);
  const int64_t top = std::numeric_limits<T>::max();
  out = static_cast<T>(v < 0 ? 0 : (v > top ? top : v));
  return ZOR_NN_OK;
}
}  // namespace

unsigned int zor_nn_helper::float_to_tf_quant(const zor_nn_quant& quant, float value,
                                              uint8_t& out) {
  return quantise_one(quant, ZOR_NN_QUANT_TF8, value, out);
}

unsigned int zor_nn_helper::float_to_tf_quant(const zor_nn_quant& quant, float value,
                                              uint16_t& out) {
  return quantise_one(quant, ZOR_NN_QUANT_TF16, value, out);
}

unsigned int zor_nn_helper::is_valid_quant(const zor_nn_tensor* tensor) {
  if (!tensor) return ZOR_NN_OK;
  const zor_nn_quant& q = tensor->quantization();
  bool bad = !is_quant_complete(q);
  if (q.is_tf_quant()) {
    bad = bad || q.max - q.min < FLT_EPSILON || q.tf.scale < FLT_EPSILON;
  } else if (q.is_per_channel_quant()) {
    for (const auto& r : q.pc.channel_range) bad = bad || r.second - r.first < FLT_EPSILON;
  } else if (q.type != ZOR_NN_QUANT_NONE) {
    bad = true;  // QMN8, QMN16, TF64 and unknown kinds
  }
  if (bad)
    zor_nn_logging::warn("Check quantization on tensor with ID : " + std::to_string(tensor->id()));
  return ZOR_NN_OK;
}

unsigned int zor_nn_helper::get_quant_delta(const zor_nn_tensor* tensor, double& scale,
                                            zor_nn_quant_type type) {
  if (!tensor) return ZOR_NN_ERR_INVALID;
  const zor_nn_quant& q = tensor->quantization();
  if (type == ZOR_NN_QUANT_NONE) {
    if (q.is_tf_quant()) {
      scale = static_cast<double>(q.tf.scale);
      return ZOR_NN_OK;
    }
    if (q.type != ZOR_NN_QUANT_NONE) return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  zor_nn_quant_tf range;
  // A kind without integer range has no step count to divide by.
  if (set_quantized_range(range, type, true, false) != ZOR_NN_OK || range.qmax == range.qmin)
    return ZOR_NN_ERR_NOT_SUPPORTED;
  const float span = q.max - q.min;
  const float s =
      static_cast<float>(static_cast<double>(span) / static_cast<double>(range.qmax - range.qmin));
  if (std::fabs(s) < FLT_EPSILON) zor_nn_logging::warn("Bad quantization: zero scale!");
  scale = static_cast<double>(s);
  return ZOR_NN_OK;
}

unsigned int zor_nn_helper::set_default_jad_output_quantization(zor_nn_tensor* tensor) {
  if (!tensor) return ZOR_NN_ERR_INVALID;
  if (tensor->data_type() == ZOR_NN_DATA_INT32) return ZOR_NN_OK;
  tensor->set_data_type(ZOR_NN_DATA_INT32);
  zor_nn_quant& q = tensor->quantization();
  q.type = ZOR_NN_QUANT_TF32;
  q.min = -2048.0f;
  q.max = 2048.0f;
  q.is_signed = true;
  q.tf.offset = 0;
  q.tf.scale = 0x1p-20f;
  q.tf.qmin = std::numeric_limits<int32_t>::min();
  q.tf.qmax = std::numeric_limits<int32_t>::max();
  return ZOR_NN_OK;
}
