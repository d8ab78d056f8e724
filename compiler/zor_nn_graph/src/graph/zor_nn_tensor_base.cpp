/*
 * Holds a tensor's type, shape, quantisation and bytes, and copies, saves, loads and converts
 * them. The elements are the `size` bytes that start at data + offset, and mOwnsData tells whether
 * the buffer is freed with the tensor or merely let go. Buffers made here come in through
 * adopt_buffer, which frees the old one, so reads of the old bytes must finish first. Loading
 * needs set_graph_version beforehand, since the version picks the quantisation encoding and
 * whether a rank is present. Saving and loading OR their status values together, so nonzero tells
 * that a step failed but not which.
 */
#include "zor_nn_tensor_base.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <memory>
#include <new>
#include <ostream>

#include "zor_nn_factory.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"

namespace {

typedef zor_nn_serializer codec;

// The tolerance is absolute, not relative: range ends of 0.5 and 0.50000006 match, while 6.0 and
// 6.0001 do not.
constexpr float FLT_EPS = 1.1920929e-07f;

}  // namespace

zor_nn_tensor_base::zor_nn_tensor_base(const std::string& name, zor_nn_data_type data_type,
                                       const zor_nn_tensor_shape& shape, const zor_nn_quant& quant)
    : mName(name), mDataType(data_type), mShape(shape), mQuant(quant) {}

zor_nn_tensor_base::~zor_nn_tensor_base() { release_data(); }

// Size and offset stay as they were, so a size left beside null data reads as a planned size;
// deserialize_data clears it for that reason.
void zor_nn_tensor_base::release_data() {
  // A borrowed buffer, as in a shallow clone, belongs to another tensor and must not be freed
  // here.
  if (mOwnsData && mStorage.data != nullptr) delete[] mStorage.data;
  mStorage.data = nullptr;
}

// Takes ownership of `buffer`, which must come from new[] because release_data uses delete[]. It
// must not be the tensor's current buffer when that one is owned, as it would be freed before
// being stored.
void zor_nn_tensor_base::adopt_buffer(uint8_t* buffer, uint32_t size) {
  release_data();
  mStorage.data = buffer;
  mStorage.offset = 0;
  mStorage.size = size;
  mOwnsData = true;
}

int zor_nn_tensor_base::element_size_of(zor_nn_data_type type) {
  switch (type) {
    case ZOR_NN_DATA_FLOAT32:
    case ZOR_NN_DATA_INT32:
    case ZOR_NN_DATA_UINT32:
      return 4;
    case ZOR_NN_DATA_FLOAT16:
    case ZOR_NN_DATA_UINT16:
    case ZOR_NN_DATA_INT16:
      return 2;
    case ZOR_NN_DATA_UINT8:
    case ZOR_NN_DATA_INT8:
      return 1;
    case ZOR_NN_DATA_8BYTE:
      return 8;
    default:
      // Callers must test for -1 before multiplying by an element count.
      return -1;
  }
}

unsigned int zor_nn_tensor_base::set_quantization(const zor_nn_quant& quant) {
  if (&quant != &mQuant) mQuant = quant;
  return ZOR_NN_OK;
}

unsigned int zor_nn_tensor_base::set_data_type(zor_nn_data_type type) {
  mDataType = type;
  return ZOR_NN_OK;
}

unsigned int zor_nn_tensor_base::set_rank(int rank) {
  // A refused rank leaves the previous one in place; MAX_RANK itself is accepted.
  if (rank > MAX_RANK) return ZOR_NN_ERR_NOT_SUPPORTED;
  mRank = rank;
  return ZOR_NN_OK;
}

unsigned int zor_nn_tensor_base::set_id(unsigned int id) {
  mId = id;
  return ZOR_NN_OK;
}

unsigned int zor_nn_tensor_base::set_graph_version(unsigned int version) {
  mGraphVersion = version;
  return ZOR_NN_OK;
}

// Compares descriptions, not contents: name, id, storage and the tf scale and offset play no part,
// and per-channel records are compared by their number alone.
bool zor_nn_tensor_base::same_tensor(const zor_nn_tensor& other) const {
  const zor_nn_quant& a = mQuant;
  const zor_nn_quant& b = other.quantization();
  // Written so that a NaN range on either side fails the comparison.
  return mDataType == other.data_type() && mShape == other.shape() && a.type == b.type &&
         a.is_signed == b.is_signed && std::fabs(a.min - b.min) < FLT_EPS &&
         std::fabs(a.max - b.max) < FLT_EPS && a.pc.channel_tf.size() == b.pc.channel_tf.size() &&
         a.pc.channel_range.size() == b.pc.channel_range.size();
}

zor_nn_tensor_layout zor_nn_tensor_base::layout() const {
  zor_nn_tensor_layout out;
  out.reserve(mStorage.layout.size());
  for (const zor_nn_layout_per_dim& d : mStorage.layout) {
    // An index beyond ZOR_NN_DIM_C becomes ZOR_NN_DIM_NONE instead of being dropped, so the result
    // keeps the length and order of the stored layout.
    out.push_back(d.dim_index <= ZOR_NN_DIM_C ? static_cast<zor_nn_tensor_shape_dim>(d.dim_index)
                                              : ZOR_NN_DIM_NONE);
  }
  return out;
}

// A shallow clone borrows the source's buffer, so the source must keep it alive and in place for
// as long as the clone uses it. A deep clone copies just the element bytes: offset 16 and size 64
// become a 64-byte buffer at offset 0. Null means the factory or the allocation failed.
zor_nn_tensor* zor_nn_tensor_base::clone(bool shallow) {
  zor_nn_tensor* made = zor_nn_factory::get()->create_tensor(mName, mDataType, mShape, mQuant);
  if (made == nullptr) return nullptr;
  // Held until returned, so that unwinding frees it.
  std::unique_ptr<zor_nn_tensor_base> copy(static_cast<zor_nn_tensor_base*>(made));
  copy->set_id(mId);
  zor_nn_data_storage& dst = copy->mStorage;
  dst.kind = mStorage.kind;
  dst.layout = mStorage.layout;
  if (shallow) {
    dst.data = mStorage.data;
    dst.offset = mStorage.offset;
    dst.size = mStorage.size;
    // Without this both tensors could free the same buffer.
    copy->mOwnsData = false;
    return copy.release();
  }
  // A planned size without data stays a planned size: there are no bytes to copy.
  dst.size = mStorage.size;
  // Returning here also keeps memcpy away from a null source.
  if (mStorage.data == nullptr || mStorage.size == 0) return copy.release();
  uint8_t* buffer = new (std::nothrow) uint8_t[mStorage.size];
  if (buffer == nullptr) return nullptr;
  std::memcpy(buffer, mStorage.data + mStorage.offset, mStorage.size);
  copy->adopt_buffer(buffer, mStorage.size);
  return copy.release();
}

unsigned int zor_nn_tensor_base::serialize(std::ostream& os) { return serialize(os, true); }

// Writes the newest record form whatever mGraphVersion says: v2 quantisation and a rank. The field
// order must match deserialize, because the fields are read back purely by position.
unsigned int zor_nn_tensor_base::serialize(std::ostream& os, bool with_data) {
  // Constant tensors keep their data even when the caller asks for none.
  const bool has_data = with_data || mFlag == ZOR_NN_TENSOR_CONSTANT;
  unsigned int st = codec::serialize(os, mName);
  st |= codec::serialize(os, mId);
  st |= codec::serialize(os, static_cast<unsigned int>(mDataType));
  st |= codec::serialize(os, mShape);
  st |= codec::serialize_v2(os, mQuant);
  st |= codec::serialize(os, mFlag);
  st |= codec::serialize(os, mStorage.kind);
  // Written data starts at the first element, so its block carries storage offset 0.
  const bool writes_block = has_data && mStorage.data != nullptr;
  st |= codec::serialize(os, writes_block ? 0u : mStorage.offset);
  st |= codec::serialize(os, mStorage.layout);
  st |= codec::serialize(os, mRank);
  // This byte records that a block follows, not that the tensor had a buffer: with has_data set
  // and null data, a block with a null pointer is still passed on.
  st |= codec::serialize(os, static_cast<unsigned char>(has_data ? 1 : 0));
  // The block holds the `size` bytes of the elements, from data + offset.
  if (has_data) {
    st |= codec::serialize(os, writes_block ? mStorage.data + mStorage.offset : nullptr,
                           mStorage.size);
  }
  return st;
}

unsigned int zor_nn_tensor_base::deserialize_quant(std::istream& is) {
  // Version 102 and older use the v1 encoding, which needs the set_quantized_range step after it.
  // Version 103 reads v2 without a rank, and 104 reads v2 with one.
  if (mGraphVersion > 102) return codec::deserialize_v2(is, mQuant);
  const unsigned int st = codec::deserialize_v1(is, mQuant);
  zor_nn_helper::set_quantized_range(mQuant.tf, mQuant.type, mQuant.is_signed, false);
  return st;
}

// The old buffer goes before the new block is read, so a failed or absent block leaves the tensor
// with null data and size 0. A planned size is therefore not restored from a record without data.
unsigned int zor_nn_tensor_base::deserialize_data(std::istream& is) {
  unsigned char has_data = 0;
  unsigned int st = codec::deserialize(is, has_data);
  release_data();
  mStorage.size = 0;
  if (st != 0 || has_data == 0) return st;
  unsigned char* block = nullptr;
  unsigned int size = 0;
  st |= codec::deserialize(is, block, &size);
  if (block == nullptr) return st;
  // The block is adopted even when st reports an error, so that it has an owner and is freed
  // later.
  adopt_buffer(block, size);
  return st;
}

// Reads the fields in the order serialize writes them and carries on after a failed one, so the
// tensor may be partly filled when the result is nonzero.
unsigned int zor_nn_tensor_base::deserialize(std::istream& is) {
  unsigned int st = codec::deserialize(is, mName);
  unsigned int id = NO_ID;
  st |= codec::deserialize(is, id);
  mId = id;
  // The loaded id is passed to the factory as well as kept in mId.
  st |= zor_nn_factory::get()->add_reserve_id(id);
  unsigned int type = ZOR_NN_DATA_INVALID;
  st |= codec::deserialize(is, type);
  mDataType = static_cast<zor_nn_data_type>(type);
  st |= codec::deserialize_pod_vec(is, mShape);
  st |= deserialize_quant(is);
  st |= codec::deserialize(is, mFlag);
  st |= codec::deserialize(is, mStorage.kind);
  unsigned int offset = 0;
  st |= codec::deserialize(is, offset);
  st |= codec::deserialize(is, mStorage.layout);
  if (mGraphVersion >= 104) st |= codec::deserialize(is, mRank);
  st |= deserialize_data(is);
  // The block holds `size` bytes from its start, so data placed at an offset would be read
  // past its end.
  if (offset != 0 && mStorage.data != nullptr) {
    zor_nn_logging::error("Error: tensor %s: data at storage offset %u is not supported",
                          mName.c_str(), offset);
    // OR-ing in a nonzero constant makes the result an error even when the reads before it
    // succeeded.
    return st | 5;
  }
  mStorage.offset = offset;
  return st;
}

unsigned int zor_nn_tensor_base::dump_data(const std::string& path) const {
  if (mStorage.data == nullptr || mStorage.size == 0) return ZOR_NN_ERR_INVALID;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return ZOR_NN_OK;
  out.write(reinterpret_cast<const char*>(mStorage.data + mStorage.offset), mStorage.size);
  return ZOR_NN_OK;
}

unsigned int zor_nn_tensor_base::dump_meta_info(std::ostream& os) const {
  os << " ID:" << mId << " DT:" << static_cast<unsigned int>(mDataType) << " Shape:";
  zor_nn_helper::dump_vector(mShape, os);
  os << " Storage:";
  zor_nn_helper::dump_tensor_layout(mStorage.layout, os, 12);
  os << " Quantization:" << mQuant.type << ":[" << mQuant.min << "," << mQuant.max << "]"
     << ":[" << mQuant.tf.offset << "," << mQuant.tf.scale << "]";
  return ZOR_NN_OK;
}

// `is_weight` separates weights from activations, because the mixed W8A16 modes change one of the
// two and leave the other alone.
unsigned int zor_nn_tensor_base::convert(bool is_weight, unsigned int mode) {
  switch (mode) {
    case ZOR_NN_CONVERT_W8A8_TO_W16A16:
      return convert_w8a8_to_w16a16(is_weight);
    case ZOR_NN_CONVERT_W8A8_TO_W8A16:
      if (!is_weight) convert_w8a8_to_w8a16(false);
      return ZOR_NN_OK;
    case ZOR_NN_CONVERT_W16A16_TO_W8A16:
      return convert_w16a16_to_w8a16(is_weight);
    case ZOR_NN_CONVERT_W16A16_TO_W8A8:
      return convert_w16a16_to_w8a8(is_weight);
    default:
      return ZOR_NN_ERR_NOT_SUPPORTED;
  }
}

unsigned int zor_nn_tensor_base::convert_w8a8_to_w16a16(bool is_weight) {
  // A tensor of another type or encoding is left alone with ZOR_NN_OK, so a whole graph can be
  // passed through and a second call does nothing.
  if (mDataType != ZOR_NN_DATA_UINT8 || mQuant.type != ZOR_NN_QUANT_TF8) return ZOR_NN_OK;
  // The new encoding is built in a copy, so an incomplete range returns with the tensor unchanged
  // and requant_data still sees the old record beside the new one.
  zor_nn_quant wide = mQuant;
  wide.type = ZOR_NN_QUANT_TF16;
  if (!zor_nn_helper::is_quant_complete(wide)) return ZOR_NN_ERR_INVALID;
  unsigned int st = zor_nn_helper::re_quantization(wide, wide.min, wide.max, false);
  // Activations, and weights without bytes, change their description alone.
  if (is_weight && mStorage.data != nullptr && mStorage.size != 0) {
    st |= static_cast<unsigned int>(zor_nn_helper::requant_data<uint8_t, uint16_t>(*this, wide));
  }
  mQuant = wide;
  mDataType = ZOR_NN_DATA_UINT16;
  return st;
}

// Mirror of convert_w8a8_to_w16a16: the range is kept, its encoding is recomputed for 8 bits, and
// weight bytes are requantised before mQuant is replaced.
unsigned int zor_nn_tensor_base::convert_w16a16_to_w8a8(bool is_weight) {
  if (mDataType != ZOR_NN_DATA_UINT16 || mQuant.type != ZOR_NN_QUANT_TF16) return ZOR_NN_OK;
  zor_nn_quant narrow = mQuant;
  narrow.type = ZOR_NN_QUANT_TF8;
  if (!zor_nn_helper::is_quant_complete(narrow)) return ZOR_NN_ERR_INVALID;
  unsigned int st = zor_nn_helper::re_quantization(narrow, narrow.min, narrow.max, false);
  if (is_weight && mStorage.data != nullptr && mStorage.size != 0) {
    st |= static_cast<unsigned int>(zor_nn_helper::requant_data<uint16_t, uint8_t>(*this, narrow));
  }
  mQuant = narrow;
  mDataType = ZOR_NN_DATA_UINT8;
  return st;
}

unsigned int zor_nn_tensor_base::convert_w8a8_to_w8a16(bool is_weight) {
  if (is_weight || mDataType != ZOR_NN_DATA_UINT8 || mQuant.type != ZOR_NN_QUANT_TF8)
    return ZOR_NN_OK;
  mQuant.type = ZOR_NN_QUANT_TF16;
  mDataType = ZOR_NN_DATA_UINT16;
  // Unlike the two conversions above, an incomplete range is no error here: type and encoding kind
  // still change, and just the recomputation is left out.
  if (zor_nn_helper::is_quant_complete(mQuant)) {
    zor_nn_helper::re_quantization(mQuant, mQuant.min, mQuant.max, false);
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_tensor_base::convert_w16a16_to_w8a16(bool is_weight) {
  // Activations are 16-bit in both modes, so the weights alone are narrowed.
  return is_weight ? convert_w16a16_to_w8a8(true) : ZOR_NN_OK;
}

// Passes the bytes and the caller's record to requant_data; unlike the convert functions, it does
// not itself assign mQuant or mDataType.
unsigned int zor_nn_tensor_base::requantize_to_16(zor_nn_quant& quant) {
  if (mStorage.data == nullptr || mStorage.size == 0) return ZOR_NN_ERR_INVALID;
  return static_cast<unsigned int>(zor_nn_helper::requant_data<uint8_t, uint16_t>(*this, quant));
}

unsigned int zor_nn_tensor_base::requantize_to_8(zor_nn_quant& quant) {
  if (mStorage.data == nullptr || mStorage.size == 0) return ZOR_NN_ERR_INVALID;
  return static_cast<unsigned int>(zor_nn_helper::requant_data<uint16_t, uint8_t>(*this, quant));
}

// Widens bytes without rescaling: 0xAB is stored as AB 00, which read as little-endian is still
// 171. Type and quantisation are not touched.
unsigned int zor_nn_tensor_base::convert_to_16() {
  if (mStorage.data == nullptr || mStorage.size == 0) return ZOR_NN_ERR_INVALID;
  // The doubled size must still fit the 32-bit storage size.
  const uint64_t wide_size = uint64_t{2} * mStorage.size;
  // This limit also keeps the 32-bit index 2 * i + 1 below from wrapping.
  if (wide_size > std::numeric_limits<uint32_t>::max()) return ZOR_NN_ERR_INVALID;
  uint8_t* buffer = new (std::nothrow) uint8_t[wide_size];
  if (buffer == nullptr) return ZOR_NN_ERR_ALLOC;
  const uint8_t* src = mStorage.data + mStorage.offset;
  for (uint32_t i = 0; i < mStorage.size; ++i) {
    buffer[2 * i] = src[i];
    buffer[2 * i + 1] = 0;
  }
  // Must come after the loop, since it may free the buffer that src points into.
  adopt_buffer(buffer, static_cast<uint32_t>(wide_size));
  return ZOR_NN_OK;
}

// Keeps the second byte of each pair, the high one in little-endian order: 0x1234, stored as 34
// 12, becomes 0x12. That divides by 256 without rounding, so it is not the inverse of
// convert_to_16. An odd last byte is dropped.
unsigned int zor_nn_tensor_base::convert_to_8() {
  if (mStorage.data == nullptr || mStorage.size == 0) return ZOR_NN_ERR_INVALID;
  const uint32_t narrow_size = mStorage.size / 2;
  // A size of 1 halves to 0; the tensor then ends with a one-byte buffer and size 0.
  uint8_t* buffer = new (std::nothrow) uint8_t[narrow_size == 0 ? 1 : narrow_size];
  if (buffer == nullptr) return ZOR_NN_ERR_ALLOC;
  const uint8_t* src = mStorage.data + mStorage.offset;
  for (uint32_t i = 0; i < narrow_size; ++i) buffer[i] = src[2 * i + 1];
  adopt_buffer(buffer, narrow_size);
  return ZOR_NN_OK;
}
