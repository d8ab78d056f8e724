/*
 * Holds a node's parameters behind a set of enabled property ids. The property setters all go
 * through store(), which refuses an id that is not in the set, so a node kind must enable its
 * properties before values are set or loaded. serialize() writes a count and then an id and a
 * value per enabled property; deserialize() reads such pairs back and passes the values through
 * the same setters. write_value() and read_value() are mirror switches, so a change to a record
 * form in one must be made in the other.
 */
#include "zor_nn_prop_container_base.h"

#include <istream>
#include <ostream>

#include "zor_nn_status.h"

namespace {

// Qualifies the calls below, since a plain serialize or deserialize inside the class would find
// the container's own stream members first.
typedef zor_nn_serializer codec;

// Highest id accepted when writing and when reading. A property added after it is rejected until
// this bound and both switches are extended.
constexpr unsigned int LAST_PROP = ZOR_NN_PROP_CONSTFILL_CONFIG;

}  // namespace

zor_nn_prop_container_base::zor_nn_prop_container_base() {
  // The quantisation property starts with a zero range rather than the record's unset one.
  mQuant.min = 0.0f;
  mQuant.max = 0.0f;
  // With min above max (1 and -1) the default is an inverted range, which cannot be mistaken for a
  // set range whose min is at most its max.
  mCubicRange.min = 1.0f;
  mCubicRange.max = -1.0f;
}

zor_nn_prop_container_base::~zor_nn_prop_container_base() {}

// One shared instance, built on the first call. The reference is not const, so a change made
// through it is seen by every other caller.
zor_nn_prop_container_base& zor_nn_prop_container_base::empty_container() {
  static zor_nn_prop_container_base shared;
  return shared;
}

// Assigns the whole object instead of using the setters, so no property is refused on the way. The
// cast is unchecked: other must really be a zor_nn_prop_container_base.
unsigned int zor_nn_prop_container_base::clone(const zor_nn_prop_container& other) {
  *this = static_cast<const zor_nn_prop_container_base&>(other);
  return ZOR_NN_OK;
}

bool zor_nn_prop_container_base::is_supported(zor_nn_op_prop prop) const {
  return mEnabled.count(prop) != 0;
}

// Common body of the property setters. On refusal the field keeps its old value and the caller
// gets ZOR_NN_ERR_NOT_SUPPORTED.
template <typename T>
unsigned int zor_nn_prop_container_base::store(zor_nn_op_prop prop, T& field, const T& value) {
  // Through the virtual slot, as the interface promises.
  if (!is_supported(prop)) return ZOR_NN_ERR_NOT_SUPPORTED;
  // When the caller passes the stored field itself, there is nothing to copy and self-assignment
  // is avoided.
  if (&field != &value) field = value;
  return ZOR_NN_OK;
}

// The setters from here on differ only in the id and the field they pair. The pairing matters:
// with a wrong id, the field would be accepted or refused according to some other property.
unsigned int zor_nn_prop_container_base::set_stride(const zor_nn_dims_info& v) {
  return store(ZOR_NN_PROP_STRIDE, mStride, v);
}
unsigned int zor_nn_prop_container_base::set_padding(const zor_nn_padding& v) {
  return store(ZOR_NN_PROP_PADDING, mPadding, v);
}
unsigned int zor_nn_prop_container_base::set_pooling(const zor_nn_dims_info& v) {
  return store(ZOR_NN_PROP_POOLING_SIZE, mPooling, v);
}
unsigned int zor_nn_prop_container_base::set_softmax_beta(float v) {
  return store(ZOR_NN_PROP_SOFTMAX_BETA, mSoftmaxBeta, v);
}
unsigned int zor_nn_prop_container_base::set_elementwise_coefficient(
    const zor_nn_multi_scalars& v) {
  return store(ZOR_NN_PROP_ELEMENTWISE_COEFFICIENT, mCoefficient, v);
}
unsigned int zor_nn_prop_container_base::set_reshape(const zor_nn_dims_info& v) {
  return store(ZOR_NN_PROP_RESHAPE, mReshape, v);
}
unsigned int zor_nn_prop_container_base::set_axis(int v) {
  return store(ZOR_NN_PROP_WORKING_AXIS, mAxis, v);
}
// Takes a non-const reference, unlike the other setters, so callers need a named object; store()
// only reads it.
unsigned int zor_nn_prop_container_base::set_multi_axis(zor_nn_multi_axis& v) {
  return store(ZOR_NN_PROP_MULTI_AXES, mMultiAxis, v);
}
unsigned int zor_nn_prop_container_base::set_fused_activation(zor_nn_fused_activation v) {
  return store(ZOR_NN_PROP_FUSED_ACTIVATION, mActivation, v);
}
unsigned int zor_nn_prop_container_base::set_quantization(const zor_nn_quant& v) {
  return store(ZOR_NN_PROP_QUANTIZATION, mQuant, v);
}
unsigned int zor_nn_prop_container_base::set_resize(const zor_nn_resize& v) {
  return store(ZOR_NN_PROP_RESIZE, mResize, v);
}
// The IO node enables this property in its constructor, for graph inputs and outputs alike.
unsigned int zor_nn_prop_container_base::set_io_info(const zor_nn_io_prop& v) {
  return store(ZOR_NN_PROP_IO, mIo, v);
}
unsigned int zor_nn_prop_container_base::set_dilation(const zor_nn_dims_info& v) {
  return store(ZOR_NN_PROP_DILATION, mDilation, v);
}
unsigned int zor_nn_prop_container_base::set_group(int v) {
  return store(ZOR_NN_PROP_GROUP, mGroup, v);
}
unsigned int zor_nn_prop_container_base::set_channel_multiplier(int v) {
  return store(ZOR_NN_PROP_CHANNEL_MULTIPLIER, mChannelMultiplier, v);
}
unsigned int zor_nn_prop_container_base::set_include_padding(bool v) {
  return store(ZOR_NN_PROP_INCLUDE_PADDING, mIncludePadding, v);
}
unsigned int zor_nn_prop_container_base::set_cubic_input_range(const zor_nn_float_range& v) {
  return store(ZOR_NN_PROP_CUBIC_INPUT_RANGE, mCubicRange, v);
}
unsigned int zor_nn_prop_container_base::set_permute_order(const zor_nn_permute_order& v) {
  return store(ZOR_NN_PROP_PERMUTE_ORDER, mPermute, v);
}
unsigned int zor_nn_prop_container_base::set_leakyrelu_alpha(float v) {
  return store(ZOR_NN_PROP_LEAKYRELU_ALPHA, mLeakyAlpha, v);
}
unsigned int zor_nn_prop_container_base::set_reduce_type(zor_nn_reduce_type v) {
  return store(ZOR_NN_PROP_REDUCE_TYPE, mReduceType, v);
}
unsigned int zor_nn_prop_container_base::set_slice_vectors(const zor_nn_slice_vectors& v) {
  return store(ZOR_NN_PROP_SLICE_VECTORS, mSlice, v);
}
unsigned int zor_nn_prop_container_base::set_rnn_config(const zor_nn_rnn_config& v) {
  return store(ZOR_NN_PROP_RNN_CONFIG, mRnn, v);
}
unsigned int zor_nn_prop_container_base::set_framer_config(const zor_nn_framer_config& v) {
  return store(ZOR_NN_PROP_FRAMER_CONFIG, mFramer, v);
}
unsigned int zor_nn_prop_container_base::set_clip_range(const zor_nn_int_range& v) {
  return store(ZOR_NN_PROP_CLIP_RANGE, mClip, v);
}
unsigned int zor_nn_prop_container_base::set_hardtanh_range(const zor_nn_int_range& v) {
  return store(ZOR_NN_PROP_HARDTANH_RANGE, mHardtanh, v);
}
unsigned int zor_nn_prop_container_base::set_constfill_config(const zor_nn_constfill_config& v) {
  return store(ZOR_NN_PROP_CONSTFILL_CONFIG, mConstfill, v);
}

// Not tied to a property id, so it succeeds for each node kind. serialize() does not write the
// version, so it does not survive a round trip through the stream.
unsigned int zor_nn_prop_container_base::set_node_version(unsigned int version) {
  mNodeVersion = version;
  return ZOR_NN_OK;
}

// Record layout: a 32-bit count, then for each enabled property a 32-bit id and its value.
// Properties left at their defaults are written too, because being enabled is what decides. Status
// codes are combined with |, so the result is zero only if each step succeeded, but a nonzero
// result may mix several codes.
unsigned int zor_nn_prop_container_base::serialize(std::ostream& os) {
  unsigned int st = codec::serialize(os, static_cast<unsigned int>(mEnabled.size()));
  for (zor_nn_op_prop prop : mEnabled) {
    st |= codec::serialize(os, static_cast<unsigned int>(prop));
    // An id above the bound has no record form. Writing stops here, after the count and this id
    // have already gone out, so the stream must be discarded on error.
    if (static_cast<unsigned int>(prop) > LAST_PROP) return st | 5;
    st |= write_value(os, prop);
  }
  return st;
}

// Values are taken through the getters so that a kind overriding one writes what it answers.
unsigned int zor_nn_prop_container_base::write_value(std::ostream& os, zor_nn_op_prop prop) {
  // The type passed to the codec fixes the width on the stream, so the casts below are part of the
  // format and must match what read_value() reads.
  switch (prop) {
    case ZOR_NN_PROP_STRIDE:
      return codec::serialize(os, stride());
    case ZOR_NN_PROP_PADDING: {
      const zor_nn_padding& p = padding();
      unsigned int st = codec::serialize(os, static_cast<int>(p.type));
      // The custom record follows only for the custom type; other types take just the 4-byte type
      // word. The reader makes the same test on the type it has read.
      if (p.type == ZOR_NN_PADDING_CUSTOM) st |= codec::serialize(os, p.custom);
      return st;
    }
    case ZOR_NN_PROP_POOLING_SIZE:
      return codec::serialize(os, pooling());
    case ZOR_NN_PROP_WORKING_AXIS:
      return codec::serialize(os, axis());
    case ZOR_NN_PROP_SOFTMAX_BETA:
      return codec::serialize(os, softmax_beta());
    case ZOR_NN_PROP_ELEMENTWISE_COEFFICIENT:
      return codec::serialize(os, elementwise_coefficient());
    case ZOR_NN_PROP_RESHAPE:
      return codec::serialize(os, reshape());
    case ZOR_NN_PROP_FUSED_ACTIVATION:
      return codec::serialize(os, static_cast<int>(fused_activation()));
    case ZOR_NN_PROP_QUANTIZATION:
      // The v1 form leaves out qmin, qmax and the per-channel lists, so these do not travel with
      // the property.
      return codec::serialize_v1(os, quantization());
    case ZOR_NN_PROP_RESIZE:
      // Each resize flag takes a full 32-bit word, matching read_flag(), while the include-padding
      // flag further down takes a single byte.
      return codec::serialize(os, static_cast<unsigned int>(resize().same_scale)) |
             codec::serialize(os, static_cast<unsigned int>(resize().align_corners));
    case ZOR_NN_PROP_IO:
      return codec::serialize(os, io_info().role) | codec::serialize(os, io_info().value);
    case ZOR_NN_PROP_DILATION:
      return codec::serialize(os, dilation());
    case ZOR_NN_PROP_GROUP:
      // The cast keeps the bit pattern, so a group of -1 is stored as 0xFFFFFFFF and comes back as
      // -1.
      return codec::serialize(os, static_cast<unsigned int>(group()));
    case ZOR_NN_PROP_CHANNEL_MULTIPLIER:
      return codec::serialize(os, static_cast<unsigned int>(channel_multiplier()));
    case ZOR_NN_PROP_INCLUDE_PADDING:
      return codec::serialize(os, static_cast<unsigned char>(include_padding() ? 1 : 0));
    case ZOR_NN_PROP_CUBIC_INPUT_RANGE:
      return codec::serialize(os, cubic_input_range().min) |
             codec::serialize(os, cubic_input_range().max);
    case ZOR_NN_PROP_PERMUTE_ORDER:
      return codec::serialize(os, permute_order());
    case ZOR_NN_PROP_LEAKYRELU_ALPHA:
      return codec::serialize(os, leakyrelu_alpha());
    case ZOR_NN_PROP_MULTI_AXES:
      return codec::serialize(os, multi_axis());
    case ZOR_NN_PROP_REDUCE_TYPE:
      // One byte holds the reduce type, so its enumerators must stay below 256.
      return codec::serialize(os, static_cast<unsigned char>(reduce_type()));
    case ZOR_NN_PROP_SLICE_VECTORS: {
      const zor_nn_slice_vectors& s = slice_vectors();
      return codec::serialize(os, s.begin) | codec::serialize(os, s.end) |
             codec::serialize(os, s.step) | codec::serialize(os, s.axes);
    }
    case ZOR_NN_PROP_RNN_CONFIG:
      return codec::serialize(os, rnn_config());
    case ZOR_NN_PROP_FRAMER_CONFIG:
      return codec::serialize(os, framer_config());
    case ZOR_NN_PROP_CLIP_RANGE:
      return codec::serialize(os, clip_range().min) | codec::serialize(os, clip_range().max);
    case ZOR_NN_PROP_HARDTANH_RANGE:
      return codec::serialize(os, hardtanh_range().min) |
             codec::serialize(os, hardtanh_range().max);
    case ZOR_NN_PROP_CONSTFILL_CONFIG:
      return codec::serialize(os, constfill_config());
    // Reached by an id within the bound that has no case above; no value is written for it.
    default:
      return ZOR_NN_ERR_INVALID;
  }
}

// Reads what serialize() wrote. The enabled set is not changed: the stream can only fill
// properties that this node kind already supports. If an id occurs twice, the later value replaces
// the earlier one.
unsigned int zor_nn_prop_container_base::deserialize(std::istream& is) {
  int count = 0;
  unsigned int st = codec::deserialize(is, count);
  // Covers an empty container, a failed read that left the initial 0, and a count whose top bit
  // makes it negative as an int.
  if (count < 1) return st;
  for (int i = 0; i < count; ++i) {
    unsigned int id = 0;
    st |= codec::deserialize(is, id);
    // Compared as unsigned: a negative id on file must not pass as a small one.
    if (id > LAST_PROP) return st | 5;
    // A refused property has still had its value read in full, so the next id is found at the
    // right place. That is why refusal only adds to the status, while an id above the bound, whose
    // value length is unknown, ends the loop.
    st |= read_value(is, static_cast<zor_nn_op_prop>(id));
    // A truncated record would otherwise spin through the rest of a forged count.
    if (!is) return st | 3;
  }
  return st;
}

namespace {

// Any nonzero word counts as true. A word that cannot be read at all stays 0 and gives false, with
// the error in the status.
unsigned int read_flag(std::istream& is, bool& flag) {
  unsigned int word = 0;
  unsigned int st = codec::deserialize(is, word);
  flag = word != 0;
  return st;
}

// The two overloads let float and integer ranges share one call form; the type of min and max
// selects the decoding.
unsigned int read_ranges(std::istream& is, float& a, float& b) {
  return codec::deserialize(is, a) | codec::deserialize(is, b);
}

unsigned int read_ranges(std::istream& is, int32_t& a, int32_t& b) {
  return codec::deserialize(is, a) | codec::deserialize(is, b);
}

}  // namespace

// Reads one value in its record form and hands it to the property's setter (which refuses, with
// ZOR_NN_ERR_NOT_SUPPORTED, a property the node kind has not enabled; reading goes on).
unsigned int zor_nn_prop_container_base::read_value(std::istream& is, zor_nn_op_prop prop) {
  unsigned int st = ZOR_NN_OK;
  // Each case decodes into a fresh local, so what is handed to the setter never mixes with the
  // value held before. The setter runs even when decoding failed, so after an error status the
  // property may hold a partial or default value.
  switch (prop) {
    case ZOR_NN_PROP_STRIDE:
    case ZOR_NN_PROP_POOLING_SIZE:
    case ZOR_NN_PROP_RESHAPE:
    case ZOR_NN_PROP_DILATION: {
      // Four properties share the dims record, a count followed by the elements, and only the
      // setter differs. The last return serves dilation, so a new label added to this group needs
      // its own test before it.
      zor_nn_dims_info v;
      st = codec::deserialize_pod_vec(is, v);
      if (prop == ZOR_NN_PROP_STRIDE) return st | set_stride(v);
      if (prop == ZOR_NN_PROP_POOLING_SIZE) return st | set_pooling(v);
      if (prop == ZOR_NN_PROP_RESHAPE) return st | set_reshape(v);
      return st | set_dilation(v);
    }
    case ZOR_NN_PROP_PADDING: {
      zor_nn_padding v;
      // Starts at 0 because a short read leaves the missing bytes as they were, and the type is
      // tested just below.
      int type = 0;
      st = codec::deserialize(is, type);
      v.type = static_cast<zor_nn_padding_type>(type);
      if (v.type == ZOR_NN_PADDING_CUSTOM) st |= codec::deserialize(is, v.custom);
      return st | set_padding(v);
    }
    case ZOR_NN_PROP_WORKING_AXIS: {
      int v = 0;
      st = codec::deserialize(is, v);
      return st | set_axis(v);
    }
    case ZOR_NN_PROP_SOFTMAX_BETA: {
      float v = 0.0f;
      st = codec::deserialize(is, v);
      return st | set_softmax_beta(v);
    }
    case ZOR_NN_PROP_ELEMENTWISE_COEFFICIENT: {
      zor_nn_multi_scalars v;
      st = codec::deserialize_pod_vec(is, v);
      return st | set_elementwise_coefficient(v);
    }
    case ZOR_NN_PROP_FUSED_ACTIVATION: {
      int v = 0;
      st = codec::deserialize(is, v);
      return st | set_fused_activation(static_cast<zor_nn_fused_activation>(v));
    }
    case ZOR_NN_PROP_QUANTIZATION: {
      zor_nn_quant v;
      st = codec::deserialize_v1(is, v);
      return st | set_quantization(v);
    }
    case ZOR_NN_PROP_RESIZE: {
      zor_nn_resize v;
      st = read_flag(is, v.same_scale) | read_flag(is, v.align_corners);
      return st | set_resize(v);
    }
    case ZOR_NN_PROP_IO: {
      zor_nn_io_prop v;
      st = codec::deserialize(is, v.role) | codec::deserialize(is, v.value);
      return st | set_io_info(v);
    }
    case ZOR_NN_PROP_GROUP:
    case ZOR_NN_PROP_CHANNEL_MULTIPLIER: {
      // Read as unsigned to match the writer, then cast back to int for the setters.
      unsigned int v = 0;
      st = codec::deserialize(is, v);
      const int value = static_cast<int>(v);
      return st | (prop == ZOR_NN_PROP_GROUP ? set_group(value) : set_channel_multiplier(value));
    }
    case ZOR_NN_PROP_INCLUDE_PADDING: {
      // One byte, as written; read_flag() would take four and shift all that follows.
      unsigned char v = 0;
      st = codec::deserialize(is, v);
      return st | set_include_padding(v != 0);
    }
    case ZOR_NN_PROP_CUBIC_INPUT_RANGE: {
      zor_nn_float_range v;
      st = read_ranges(is, v.min, v.max);
      return st | set_cubic_input_range(v);
    }
    case ZOR_NN_PROP_PERMUTE_ORDER: {
      zor_nn_permute_order v;
      st = codec::deserialize_pod_vec(is, v);
      return st | set_permute_order(v);
    }
    case ZOR_NN_PROP_LEAKYRELU_ALPHA: {
      float v = 0.0f;
      st = codec::deserialize(is, v);
      return st | set_leakyrelu_alpha(v);
    }
    case ZOR_NN_PROP_MULTI_AXES: {
      zor_nn_multi_axis v;
      st = codec::deserialize_pod_vec(is, v);
      return st | set_multi_axis(v);
    }
    case ZOR_NN_PROP_REDUCE_TYPE: {
      unsigned char v = 0;
      st = codec::deserialize(is, v);
      return st | set_reduce_type(static_cast<zor_nn_reduce_type>(v));
    }
    case ZOR_NN_PROP_SLICE_VECTORS: {
      zor_nn_slice_vectors v;
      // Four separate lists, each with its own count, so their lengths may differ; nothing here
      // compares them.
      st = codec::deserialize_pod_vec(is, v.begin) | codec::deserialize_pod_vec(is, v.end) |
           codec::deserialize_pod_vec(is, v.step) | codec::deserialize_pod_vec(is, v.axes);
      return st | set_slice_vectors(v);
    }
    case ZOR_NN_PROP_RNN_CONFIG: {
      zor_nn_rnn_config v;
      st = codec::deserialize(is, v);
      return st | set_rnn_config(v);
    }
    case ZOR_NN_PROP_FRAMER_CONFIG: {
      zor_nn_framer_config v;
      st = codec::deserialize(is, v);
      return st | set_framer_config(v);
    }
    case ZOR_NN_PROP_CLIP_RANGE:
    case ZOR_NN_PROP_HARDTANH_RANGE: {
      // Clip and hardtanh share the integer range form; the id alone decides which field receives
      // it.
      zor_nn_int_range v;
      st = read_ranges(is, v.min, v.max);
      return st | (prop == ZOR_NN_PROP_CLIP_RANGE ? set_clip_range(v) : set_hardtanh_range(v));
    }
    case ZOR_NN_PROP_CONSTFILL_CONFIG: {
      zor_nn_constfill_config v;
      st = codec::deserialize(is, v);
      return st | set_constfill_config(v);
    }
    default:
      // Returns without taking anything from the stream, because the length of such a value is not
      // known.
      return ZOR_NN_ERR_INVALID;
  }
}
