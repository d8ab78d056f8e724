#ifndef TESTS_SUPPORT_MODEL_BUILDER_H
#define TESTS_SUPPORT_MODEL_BUILDER_H

// Writes model files, model blobs and measured lookup-table records byte by byte for tests and
// fuzzers, independently of the library's writers.

#include <cstdint>
#include <string>
#include <vector>

namespace model_test {

// Little-endian byte writer with the model file's field forms.
class bytes {
 public:
  bytes& u8(uint8_t v);
  bytes& u32(uint32_t v);
  bytes& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  bytes& u64(uint64_t v);
  bytes& f32(float v);
  bytes& str(const std::string& s);  // u32 (length + 1), characters, NUL
  bytes& list(const std::vector<int32_t>& v);
  bytes& raw(const std::vector<uint8_t>& v);
  const std::vector<uint8_t>& data() const { return mBytes; }
  size_t size() const { return mBytes.size(); }

 private:
  std::vector<uint8_t> mBytes;
};

struct node_rec {
  int32_t type = 0;  // 0 input, 1 output, 2 op, 3 constant data
  int32_t op = 1;    // NOP
  uint32_t version = 100;
  std::string name;
  uint32_t id = 0xFFFFFFFFu;
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  std::vector<uint8_t> props = {0, 0, 0, 0};  // property record; none enabled
};

struct tensor_rec {
  std::string name;
  uint32_t id = 0;
  uint32_t data_type = 2;  // unsigned 8-bit
  std::vector<int32_t> shape = {1, 1, 1, 4};
  uint32_t quant_type = 3;  // TF8
  float min = 0.0f;
  float max = 1.0f;
  uint32_t is_signed = 0;
  int32_t offset = 0;
  float scale = 1.0f / 255;
  int64_t qmin = 0;  // version-2 form only
  int64_t qmax = 255;
  uint32_t flag = 0;
  uint32_t kind = 0;
  uint32_t storage_offset = 0;
  std::vector<uint32_t> layout;  // four words per record
  int32_t rank = 4;              // from graph version 104 on
  bool has_data = false;
  std::vector<uint8_t> data;
  std::vector<uint32_t> ports;  // flat port indices
};

struct model {
  uint32_t version = 105;
  std::string name = "g";
  std::vector<node_rec> nodes;
  std::vector<tensor_rec> tensors;
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  std::vector<uint8_t> lut = {0, 0, 0, 0};  // lookup-table record; empty table
  uint32_t flags = 0;
  std::vector<uint32_t> output_ids;
};

// The model file, with the fields the version table gives to `m.version`.
std::vector<uint8_t> build_model(const model& m);

// An input node (output port 0 holding tensor id 1) connected to an output node (port 1).
model two_node_model();

// The version-2 blob header over `graph` (padded with `pad` zero bytes counted in G).
std::vector<uint8_t> build_blob(const std::vector<uint8_t>& graph, uint32_t pad = 0);
constexpr size_t BLOB_HEADER = 156;

// One measured entry: op type, the five arrays, quantisation bits, implementation id and
// eighteen values; array counts can be forged.
struct lut_entry {
  uint32_t op = 0;
  std::vector<uint32_t> input = {8, 8, 16};
  std::vector<uint32_t> output = {8, 8, 32};
  std::vector<uint32_t> weight = {3, 3, 16, 32};
  std::vector<uint32_t> stride = {1, 1};
  std::vector<uint32_t> padding = {1, 1};
  uint64_t quant_bits = 219;
  int32_t impl = 2;
  std::vector<int32_t> values = std::vector<int32_t>(18, -1);
};
// The lookup-table record: count, platform word (when with_platform and count non-zero), entries.
std::vector<uint8_t> build_lut(const std::vector<lut_entry>& entries, uint32_t platform,
                               bool with_platform = true);

}  // namespace model_test

#endif
