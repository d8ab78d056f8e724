/*
 * Assembles old-format networks in two stages. The factories fill fixed-offset fields in separate
 * descriptors through chainable setters, and blob::build then joins these into a chain, adds the
 * metadata and object, and fills in the header offsets. Setters drop writes that start past a
 * descriptor's end instead of growing it, so a descriptor keeps the size it was constructed with.
 * Multi-byte fields are little-endian.
 */
#include "legacy_builder.h"

#include <cstring>

namespace legacy_test {

namespace {

// Grows the vector when the word does not fit, which build relies on to append the metadata
// header; the desc setters check the range first so that they do not grow.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (at + 4 > b.size()) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t bits(float f) {
  uint32_t w;
  std::memcpy(&w, &f, sizeof(w));
  return w;
}

}  // namespace

quant make_quant(uint32_t code, float scale, int32_t offset) {
  quant q;
  q.code = code;
  q.scale = scale;
  q.offset = offset;
  return q;
}

// Sizes under 8 are raised to 8 so the type and the size word at offset 4 fit. The size word
// starts out equal to the real length.
desc::desc(uint16_t type, uint32_t size) : bytes(size < 8 ? 8 : size, 0) {
  bytes[0] = static_cast<uint8_t>(type);
  bytes[1] = static_cast<uint8_t>(type >> 8);
  put32(bytes, 4, static_cast<uint32_t>(bytes.size()));
}

desc& desc::u32(uint32_t offset, uint32_t value) {
  if (offset + 4 <= bytes.size()) put32(bytes, offset, value);
  return *this;
}

desc& desc::f32(uint32_t offset, float value) { return u32(offset, bits(value)); }

desc& desc::u8(uint32_t offset, uint8_t value) {
  if (offset < bytes.size()) bytes[offset] = value;
  return *this;
}

// Clips at the end of the descriptor, not at the end of the text field, and writes no terminator;
// a shorter string is ended by the zeroed bytes after it. The factories write names first, so
// fields set later win over a name that runs long.
desc& desc::text(uint32_t offset, const std::string& s) {
  for (size_t i = 0; i < s.size() && offset + i < bytes.size(); ++i)
    bytes[offset + i] = static_cast<uint8_t>(s[i]);
  return *this;
}

desc& desc::q(uint32_t offset, const quant& v) {
  return u32(offset, v.code)
      .f32(offset + 4, v.scale)
      .u32(offset + 8, static_cast<uint32_t>(v.offset))
      .f32(offset + 12, v.max)
      .f32(offset + 16, v.min)
      .u32(offset + 20, v.fixed20)
      .u32(offset + 24, v.fixed24)
      .u32(offset + 28, v.is_signed);
}

// The byte array keeps its length, so the declared size can disagree with the bytes present, and
// build still places the next descriptor by the real length.
desc& desc::size(uint32_t declared) {
  put32(bytes, 4, declared);
  return *this;
}

desc network(uint32_t layers, uint32_t data_size, uint32_t network_size) {
  return desc(1, 20).u32(8, layers).u32(12, data_size).u32(16, network_size);
}

// The io byte is the third byte of the word at 136, so it must be set after that word. With low 5
// and io 2 the bytes are 05 00 02 00; the reverse order would clear io.
desc layer(const std::string& name, uint8_t io, uint16_t low) {
  desc d(2, 200);
  d.text(8, name).u32(136, low).u8(138, io);
  return d;
}

desc buffer(const std::string& name, uint32_t flags, uint32_t size, uint32_t offset, const quant& q,
            const std::vector<dim>& dims) {
  desc d(32, 292);
  d.text(8, name)
      .u32(136, flags)
      .u32(140, size)
      .u32(148, offset)
      .q(160, q)
      .u32(192, static_cast<uint32_t>(dims.size()));
  // At most four dimensions fit between 196 and 228, but the count at 192 is the full one: five
  // dimensions store the count 5 and four entries.
  for (size_t i = 0; i < dims.size() && i < 4; ++i)
    d.u32(196 + 8 * i, dims[i].type).u32(200 + 8 * i, dims[i].size);
  return d;
}

desc kernel(uint32_t size, uint32_t offset, const quant& q, uint32_t format,
            const std::vector<uint32_t>& dims,
            const std::vector<std::pair<uint32_t, uint32_t>>& pairs, uint32_t groups) {
  // A nonzero group count selects type 5, whose extra field at 192 moves the arrays to 200.
  // Without groups, four dims and two pairs give 192 + 16 + 16 = 224 bytes.
  const uint32_t params = groups != 0 ? 200 : 192;
  desc d(groups != 0 ? 5 : 4, params + static_cast<uint32_t>(4 * dims.size() + 8 * pairs.size()));
  d.u32(136, size)
      .u32(144, offset)
      .q(148, q)
      .u32(180, format)
      .u32(184, static_cast<uint32_t>(dims.size()));
  d.u32(188, static_cast<uint32_t>(pairs.size()));
  if (groups != 0) d.u32(192, groups);
  uint32_t at = params;
  for (uint32_t v : dims) d.u32(at, v), at += 4;
  for (const auto& p : pairs) d.u32(at, p.first).u32(at + 4, p.second), at += 8;
  return d;
}

desc bias(uint32_t size, uint32_t offset, const quant& q) {
  return desc(8, 184).u32(136, size).u32(144, offset).q(152, q);
}

desc scale(uint32_t size, uint32_t offset, uint32_t present, uint16_t value) {
  return desc(16, 156).u32(136, size).u32(144, offset).u32(148, present).u32(152, value);
}

desc slope(uint32_t size, uint32_t offset, uint32_t count, float factor, uint32_t element_size) {
  return desc(64, 160)
      .u32(136, size)
      .u32(144, offset)
      .u32(148, count)
      .f32(152, factor)
      .u32(156, element_size);
}

desc resize(uint32_t size, uint32_t offset, const std::vector<uint8_t>& table) {
  desc d(1024, 188 + static_cast<uint32_t>(table.size()));
  d.u32(136, size).u32(140, static_cast<uint32_t>(table.size())).u32(148, offset);
  for (size_t i = 0; i < table.size(); ++i) d.u8(static_cast<uint32_t>(188 + i), table[i]);
  return d;
}

desc tensor(const std::string& name, uint32_t cls, uint32_t size, uint32_t offset) {
  return desc(512, 152).text(8, name).u32(136, cls << 16).u32(140, size).u32(148, offset);
}

// Each string has a 32-byte slot; cutting it to 31 characters leaves a zero byte at the end and
// keeps it out of the next slot.
desc build_info(const std::string& revision, const std::string& branch, const std::string& stamp,
                const std::string& host) {
  return desc(256, 136)
      .text(8, revision.substr(0, 31))
      .text(40, branch.substr(0, 31))
      .text(72, stamp.substr(0, 31))
      .text(104, host.substr(0, 31));
}

desc bias_scale(uint32_t value, uint8_t scale0, uint8_t scale1, const desc& bias_sub,
                const desc& scale_sub) {
  desc d(128, 200 + static_cast<uint32_t>(scale_sub.bytes.size()));
  d.u32(8, value).u8(12, scale0).u8(13, scale1);
  // Bytes 16 to 199 hold 184 bytes, exactly what bias() produces; a longer sub-descriptor is cut
  // so it cannot run into the scale part.
  for (size_t i = 0; i < bias_sub.bytes.size() && 16 + i < 200; ++i)
    d.bytes[16 + i] = bias_sub.bytes[i];
  for (size_t i = 0; i < scale_sub.bytes.size(); ++i) d.bytes[200 + i] = scale_sub.bytes[i];
  return d;
}

blob& blob::version(uint32_t v) {
  version_ = v;
  return *this;
}

blob& blob::add(const desc& d) {
  chain_.push_back(d);
  return *this;
}

blob& blob::ubo(std::vector<uint8_t> object) {
  ubo_ = std::move(object);
  return *this;
}

std::vector<uint8_t> blob::build(layout* where) const {
  constexpr uint32_t kHeader = 28;
  std::vector<uint8_t> out(kHeader, 0);
  put32(out, 0, 1);  // below the version-2 road's first word
  const uint32_t meta = kHeader;
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> chain;
  for (const desc& d : chain_) {
    // Offsets are relative to the blob, past the 28-byte header and 12 metadata bytes: the first
    // descriptor lands at 40, and one after a 20-byte network descriptor at 60.
    offsets.push_back(meta + 12 + static_cast<uint32_t>(chain.size()));
    chain.insert(chain.end(), d.bytes.begin(), d.bytes.end());
  }
  put32(out, meta, version_);
  put32(out, meta + 4, 0);
  put32(out, meta + 8, static_cast<uint32_t>(chain.size()));
  out.insert(out.end(), chain.begin(), chain.end());
  while (out.size() % 16 != 0) out.push_back(0);
  // Taken after padding, so the object starts on a multiple of 16: a chain ending at 60 puts it at
  // 64.
  const uint32_t ubo_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), ubo_.begin(), ubo_.end());
  // The total is known once the object has been appended.
  put32(out, 8, static_cast<uint32_t>(out.size()));
  put32(out, 12, meta);
  put32(out, 20, ubo_offset);
  put32(out, 24, static_cast<uint32_t>(ubo_.size()));
  if (where != nullptr) {
    where->meta_offset = meta;
    where->chain_offset = meta + 12;
    where->desc_offsets = offsets;
    where->ubo_offset = ubo_offset;
  }
  return out;
}

}  // namespace legacy_test
