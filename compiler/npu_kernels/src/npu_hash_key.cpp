/*
 * Packs an operation's shape, strides, padding and quantization into eight 32-bit words, which
 * operator< compares as 64-bit values. Fields are cut to fixed widths, 16 bits for a size and 4
 * for a stride or padding, so sizes 65536 apart give equal keys.
 */
#include "npu_hash_key.h"

npu_hash_key::npu_hash_key(const npu_op_info& o) {
  // Sizes 224 and 64 give 0x00E00040.
  m_words[0] = (o.input[1] << 16) | (o.input[2] & 0xFFFFu);
  m_words[1] = (o.input[0] & 0xFFFFu) | ((static_cast<uint32_t>(o.op) & 0xFFu) << 16) |
               ((o.padding[1] & 15u) << 24) | (o.padding[0] << 28);
  m_words[2] = (o.weight[2] << 16) | (o.weight[3] & 0xFFFFu);
  m_words[3] = (o.weight[0] << 16) | (o.weight[1] & 0xFFFFu);
  m_words[4] = (o.output[1] << 16) | (o.output[2] & 0xFFFFu);
  m_words[5] = (o.output[0] & 0xFFFFu) | ((o.stride[1] & 15u) << 16) | ((o.stride[0] & 15u) << 24);
  m_words[6] = static_cast<uint32_t>(o.quant_bits);
  m_words[7] = static_cast<uint32_t>(o.quant_bits >> 32);
}

// Low half first: v0 becomes words 0 and 1.
npu_hash_key::npu_hash_key(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) {
  const uint64_t v[4] = {v0, v1, v2, v3};
  for (int i = 0; i < 4; ++i) {
    m_words[2 * i] = static_cast<uint32_t>(v[i]);
    m_words[2 * i + 1] = static_cast<uint32_t>(v[i] >> 32);
  }
}

// The first differing value decides; equal keys compare false both ways, as an ordered lookup
// needs.
bool npu_hash_key::operator<(const npu_hash_key& other) const {
  for (uint32_t i = 0; i < 4; ++i) {
    const uint64_t a = value(i), b = other.value(i);
    if (a != b) return a < b;
  }
  return false;
}
