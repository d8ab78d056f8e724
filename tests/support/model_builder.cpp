/*
 * Serialises model structures into bytes through the chainable writer, with variable-length data
 * led by a count. build_model emits the graph, build_blob puts a header before it, and build_lut
 * makes a table record that can be set as a model's lut. Fields are written in strict sequence
 * with no offsets, so one added, dropped or reordered shifts everything after it.
 */
#include "model_builder.h"

#include <cstring>

namespace model_test {

bytes& bytes::u8(uint8_t v) {
  mBytes.push_back(v);
  return *this;
}

bytes& bytes::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) mBytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

bytes& bytes::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) mBytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

bytes& bytes::f32(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u32(u);
}

// The stored length counts the NUL: "in" becomes 3, 'i', 'n', 0.
bytes& bytes::str(const std::string& s) {
  u32(static_cast<uint32_t>(s.size() + 1));
  mBytes.insert(mBytes.end(), s.begin(), s.end());
  return u8(0);
}

bytes& bytes::list(const std::vector<int32_t>& v) {
  u32(static_cast<uint32_t>(v.size()));
  for (int32_t x : v) i32(x);
  return *this;
}

bytes& bytes::raw(const std::vector<uint8_t>& v) {
  mBytes.insert(mBytes.end(), v.begin(), v.end());
  return *this;
}

namespace {

void put_tensor(bytes& b, const tensor_rec& t, uint32_t version) {
  b.str(t.name).u32(t.id).u32(t.data_type).list(t.shape);
  b.u32(t.quant_type).f32(t.min).f32(t.max).u32(t.is_signed).i32(t.offset).f32(t.scale);
  // Versions above 102 carry 24 more bytes here; the rank further down has its own threshold.
  if (version > 102)
    b.u64(static_cast<uint64_t>(t.qmin)).u64(static_cast<uint64_t>(t.qmax)).u32(0).u32(0);
  b.u32(t.flag).u32(t.kind).u32(t.storage_offset);
  // The count is in records of four words, so eight words write 2. The layout length should be a
  // multiple of four, or the words left over are written but not counted.
  b.u32(static_cast<uint32_t>(t.layout.size() / 4));
  for (uint32_t w : t.layout) b.u32(w);
  if (version >= 104) b.i32(t.rank);
  b.u8(t.has_data ? 1 : 0);
  // The data size word is absent, not zero, when the flag byte is 0.
  if (t.has_data) b.u32(static_cast<uint32_t>(t.data.size())).raw(t.data);
  b.u32(static_cast<uint32_t>(t.ports.size()));
  for (uint32_t p : t.ports) b.u32(p);
}

}  // namespace

std::vector<uint8_t> build_model(const model& m) {
  bytes b;
  b.u32(m.version).str(m.name);
  b.u32(static_cast<uint32_t>(m.nodes.size()));
  for (const node_rec& n : m.nodes) {
    b.i32(n.type).i32(n.op).u32(n.version).str(n.name).u32(n.id).u32(n.inputs).u32(n.outputs);
    b.raw(n.props);
  }
  b.u32(static_cast<uint32_t>(m.tensors.size()));
  for (const tensor_rec& t : m.tensors) put_tensor(b, t, m.version);
  b.u32(static_cast<uint32_t>(m.edges.size()));
  for (const auto& e : m.edges) b.u32(e.first).u32(e.second);
  // Later versions append to the end, so a version 100 model stops after its edges, while 105 has
  // all three parts.
  if (m.version >= 101) b.raw(m.lut);
  if (m.version >= 102) b.u32(m.flags);
  if (m.version >= 105) {
    b.u32(static_cast<uint32_t>(m.output_ids.size()));
    for (uint32_t id : m.output_ids) b.u32(id);
  }
  return b.data();
}

model two_node_model() {
  model m;
  node_rec in;
  in.type = 0;
  in.name = "in";
  in.outputs = 1;
  // Input and output nodes enable the IO property: its record is u32 buffer id, i32 value.
  in.props = bytes().u32(1).u32(10).u32(0).i32(0).data();
  // The copy takes over the property record too, so the output count has to be reset for this node
  // to have just an input port.
  node_rec out = in;
  out.type = 1;
  out.name = "out";
  out.outputs = 0;
  out.inputs = 1;
  m.nodes = {in, out};
  tensor_rec t;
  t.name = "x";
  t.id = 1;
  t.flag = 2;  // the output node's port marks it a graph output
  t.ports = {0, 1};
  m.tensors = {t};
  m.edges = {{0, 1}};
  return m;
}

std::vector<uint8_t> build_blob(const std::vector<uint8_t>& graph, uint32_t pad) {
  // Padding counts as graph bytes. A 100-byte graph with pad 4 gives g = 104, so word 2, the whole
  // blob size, is 260 and word 7 is 104.
  const uint32_t g = static_cast<uint32_t>(graph.size()) + pad;
  bytes b;
  for (uint32_t w = 0; w < BLOB_HEADER / 4; ++w) {
    uint32_t v = 0;
    if (w == 0 || w == 8) v = 0x20000;
    if (w == 2) v = static_cast<uint32_t>(BLOB_HEADER) + g;
    if (w == 7) v = g;
    if (w == 10) v = g + 0x20000;
    b.u32(v);
  }
  b.raw(graph);
  b.raw(std::vector<uint8_t>(pad, 0));
  return b.data();
}

std::vector<uint8_t> build_lut(const std::vector<lut_entry>& entries, uint32_t platform,
                               bool with_platform) {
  bytes b;
  b.u32(static_cast<uint32_t>(entries.size()));
  // An empty table is the count word alone, without a platform, which matches the model's default
  // lut of four zero bytes.
  if (entries.empty()) return b.data();
  if (with_platform) b.u32(platform);
  auto words = [&b](const std::vector<uint32_t>& v) {
    b.u32(static_cast<uint32_t>(v.size()));
    for (uint32_t x : v) b.u32(x);
  };
  for (const lut_entry& e : entries) {
    b.u32(e.op);
    // Each array carries its own count, so entries vary in length. The default entry takes 168
    // bytes, 76 of them for the counted values.
    words(e.input);
    words(e.output);
    words(e.weight);
    words(e.stride);
    words(e.padding);
    b.u64(e.quant_bits).i32(e.impl).list(e.values);
  }
  return b.data();
}

}  // namespace model_test
