#ifndef TESTS_SUPPORT_LEGACY_BUILDER_H
#define TESTS_SUPPORT_LEGACY_BUILDER_H

// Writes older precompiled networks byte by byte for tests and fuzzers: the blob header, the
// metadata block with its descriptor chain, and the object behind it. Every descriptor is a
// zeroed byte array of its own size whose fields a test sets by offset; the blob reports where
// each descriptor landed so that a test can corrupt exactly one field.

#include <cstdint>
#include <string>
#include <vector>

namespace legacy_test {

// 32 bytes of quantisation parameters.
struct quant {
  uint32_t code = 0;
  float scale = 0.0f;
  int32_t offset = 0;
  float max = 0.0f;
  float min = 0.0f;
  uint32_t fixed20 = 0;
  uint32_t fixed24 = 0;
  uint32_t is_signed = 0;
};

quant make_quant(uint32_t code, float scale, int32_t offset);
inline quant tf8(float scale, int32_t offset) { return make_quant(1025, scale, offset); }

struct dim {
  uint32_t type;  // 1 width, 2 height, 3 channel
  uint32_t size;
};

struct desc {
  std::vector<uint8_t> bytes;
  desc(uint16_t type, uint32_t size);
  desc& u32(uint32_t offset, uint32_t value);
  desc& f32(uint32_t offset, float value);
  desc& u8(uint32_t offset, uint8_t value);
  desc& text(uint32_t offset, const std::string& s);  // at most the bytes up to the end
  desc& q(uint32_t offset, const quant& v);
  desc& size(uint32_t declared);  // the header's size word only
};

// Descriptor factories with the fields the driver reads.
desc network(uint32_t layers, uint32_t data_size, uint32_t network_size = 0);
// io: bit 0 network input layer, bit 1 network output layer; low: the flags word's low half.
desc layer(const std::string& name, uint8_t io = 0, uint16_t low = 0);
desc buffer(const std::string& name, uint32_t flags, uint32_t size, uint32_t offset, const quant& q,
            const std::vector<dim>& dims);
desc kernel(uint32_t size, uint32_t offset, const quant& q, uint32_t format,
            const std::vector<uint32_t>& dims,
            const std::vector<std::pair<uint32_t, uint32_t>>& pairs = {}, uint32_t groups = 0);
desc bias(uint32_t size, uint32_t offset, const quant& q);
desc scale(uint32_t size, uint32_t offset, uint32_t present, uint16_t value);
desc slope(uint32_t size, uint32_t offset, uint32_t count, float factor, uint32_t element_size);
desc resize(uint32_t size, uint32_t offset, const std::vector<uint8_t>& table);
desc tensor(const std::string& name, uint32_t cls, uint32_t size, uint32_t offset);
desc build_info(const std::string& revision, const std::string& branch, const std::string& stamp,
                const std::string& host);
// Type 128: bias sub-descriptor at 16, scale sub-descriptor at 200.
desc bias_scale(uint32_t value, uint8_t scale0, uint8_t scale1, const desc& bias_sub,
                const desc& scale_sub);

struct layout {
  uint32_t meta_offset = 0;
  uint32_t chain_offset = 0;
  std::vector<uint32_t> desc_offsets;  // blob offsets, in chain order
  uint32_t ubo_offset = 0;
};

class blob {
 public:
  blob& version(uint32_t v);  // metadata version, default 2.8.0
  blob& add(const desc& d);
  blob& ubo(std::vector<uint8_t> object);
  std::vector<uint8_t> build(layout* where = nullptr) const;

 private:
  uint32_t version_ = 0x020800;
  std::vector<desc> chain_;
  std::vector<uint8_t> ubo_;
};

}  // namespace legacy_test

#endif
