// Writes the seed corpora of the fuzzers from the tests' own byte builders:
//   fuzz_seed_corpus OUTDIR   ->  OUTDIR/<fuzzer>/seed_<n>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "image_builder.h"
#include "legacy_builder.h"
#include "model_builder.h"
#include "op_kind_graph.h"
#include "small_graph.h"
#include "ubo_builder.h"

namespace {

// Creates only the last level of dir, so the parent must already exist. The mkdir result is
// ignored because from the second seed of a corpus on the directory is already there; a directory
// that could not be made shows up as a failed fopen.
bool write_seed(const std::string& dir, int n, const std::vector<uint8_t>& bytes) {
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/seed_" + std::to_string(n);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing comes first in the test so that the stream is released even after a short write.
  // fclose also flushes buffered bytes, so a late write error is caught here.
  return std::fclose(f) == 0 && ok;
}

std::vector<std::vector<uint8_t>> ubo_seeds() {
  using namespace ubo_test;
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(ubo_builder().add_chunk(0, 64).build());
  // The symbol "ubo" is one of the names the fuzzer looks up, and buffer ids 0 and 1 fall in its
  // id loop of 0 to 3.
  seeds.push_back(ubo_builder()
                      .add_chunk(0, 96, {2, 3})
                      .add_chunk(1, 64)
                      .add_buffer(0, {word_at(0, 16), word_at(1, 20, 0x40)})
                      .add_buffer(1, {location{0, 2, 12, 4, 24, 0}})
                      .add_symbol(7, "ubo")
                      .build());
  // 4294967295 is the largest uint32_t; the fuzzer asks for the matching name "$_4294967295".
  seeds.push_back(ubo_builder()
                      .version(0x10000)
                      .add_chunk(0, 64)
                      .add_buffer(4294967295u, {word_at(0, 12)})
                      .build());
  // One below the version of the seed before, with two locations for a single buffer id.
  seeds.push_back(ubo_builder()
                      .version(0x0FFFF)
                      .add_chunk(0, 80)
                      .add_buffer(2, {word_at(0, 32), word_at(0, 36)})
                      .build());
  return seeds;
}

// Yields five files: one graph under four versions, then a fuller one. The fuller one must stay
// last, since blob_seeds picks it with back().
std::vector<std::vector<uint8_t>> model_seeds() {
  using namespace model_test;
  std::vector<std::vector<uint8_t>> seeds;
  for (uint32_t version : {100u, 102u, 104u, 105u}) {
    model m = two_node_model();
    m.version = version;
    seeds.push_back(build_model(m));
  }
  // Starts from a fresh model, so it keeps the version two_node_model gives it and not the 105 of
  // the last loop pass.
  model m = two_node_model();
  m.tensors[0].has_data = true;
  m.tensors[0].data = {1, 2, 3, 4};
  m.lut = build_lut({lut_entry{}}, 1);
  m.output_ids = {1};
  seeds.push_back(build_model(m));
  return seeds;
}

std::vector<std::vector<uint8_t>> blob_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& graph : model_seeds()) seeds.push_back(model_test::build_blob(graph));
  // Wraps the fuller model a second time with a different builder argument, making six blobs from
  // five models. The temporary vector lives until the end of the statement, so the reference from
  // back() stays valid during the call.
  seeds.push_back(model_test::build_blob(model_seeds().back(), 16));
  return seeds;
}

// First byte: the model-file version the record belongs to (100 + byte % 6).
std::vector<std::vector<uint8_t>> lut_seeds() {
  using namespace model_test;
  std::vector<std::vector<uint8_t>> seeds;
  // Byte 5 selects version 105 and byte 1 version 101. The last record has an empty entry list.
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> records = {
      {5, build_lut({lut_entry{}}, 1)},
      {5, build_lut({lut_entry{}, lut_entry{}}, 2)},
      {1, build_lut({lut_entry{}}, 0, false)},
      {5, build_lut({}, 1)},
  };
  for (const auto& r : records) {
    // Braces make a one-element vector holding the byte; parentheses would make a vector of that
    // many zero bytes.
    std::vector<uint8_t> s{r.first};
    s.insert(s.end(), r.second.begin(), r.second.end());
    seeds.push_back(s);
  }
  return seeds;
}

// One convolution layer that is the network's input and output layer, over an object that
// names its input, output, weight and bias buffers.
std::vector<std::vector<uint8_t>> legacy_seeds() {
  using namespace legacy_test;
  ubo_test::ubo_builder obj;
  obj.add_chunk(1, 128);
  const char* names[4] = {"in", "out", "w", "b"};
  // Locations come out at 16, 20, 24 and 28 for ids 0 to 3, so each name has its own word in chunk
  // 1. The same four names appear in the buffer, kernel and bias records below.
  for (uint16_t i = 0; i < 4; ++i)
    obj.add_symbol(i, names[i]).add_extern(i, 0, {ubo_test::word_at(1, 16 + 4u * i)});
  const std::vector<uint8_t> object = obj.build();
  quant q32;
  q32.code = 1028;
  q32.scale = 1;
  std::vector<std::vector<uint8_t>> seeds;
  // The two networks differ only in the format value handed to kernel. The layer is called "conv",
  // like the client descriptor the fuzzer supplies.
  for (uint32_t format : {0u, 12u}) {
    blob b;
    b.add(network(1, 96, 1234));
    b.add(layer("conv", 3).u32(164, 1).u32(168, 2).u32(184, 4).u32(188, 2).u32(192, 2).u32(196, 2));
    b.add(buffer("in", 0x10001, 16, 64, tf8(1, 0), {{1, 4}, {2, 2}, {3, 2}}));
    b.add(buffer("out", 0x20002, 8, 80, tf8(0.5f, -4), {{1, 2}, {2, 2}, {3, 2}}));
    b.add(kernel(2, 16, tf8(1, 0), format, {2, 1, 1, 1, 1, 1}).text(8, "w"));
    b.add(bias(8, 0, q32).text(8, "b"));
    b.ubo(object);
    seeds.push_back(b.build());
  }
  // A resize layer in place of the convolution, followed by the same object.
  blob r;
  r.add(network(1, 64, 0));
  r.add(layer("resize", 3));
  r.add(resize(8, 0, {0, 1, 2, 3, 4, 5, 6, 7}));
  r.ubo(object);
  seeds.push_back(r.build());
  // The object on its own, with no network records before it, covers the bare-object input that
  // the fuzzer also lets through.
  seeds.push_back(object);
  return seeds;
}

// A small graph of each op kind the targets lower, with its constant data, written by the
// library's own model-file writer behind the byte that selects the hardware generation.
std::vector<std::vector<uint8_t>> compile_seeds() {
  const zor_nn_op_type ops[] = {ZOR_NN_OP_CONV2D,          ZOR_NN_OP_DEPTHWISE_CONV2D,
                                ZOR_NN_OP_DECONV,          ZOR_NN_OP_AVGPOOL,
                                ZOR_NN_OP_MAXPOOL,         ZOR_NN_OP_CONCAT,
                                ZOR_NN_OP_ELEMENTWISE_ADD, ZOR_NN_OP_ELEMENTWISE_SUB,
                                ZOR_NN_OP_ELEMENTWISE_MUL, ZOR_NN_OP_RESIZE_BILINEAR,
                                ZOR_NN_OP_PRELU,           ZOR_NN_OP_RELU,
                                ZOR_NN_OP_SIGMOID,         ZOR_NN_OP_FULLY_CONNECTED};
  std::vector<std::vector<uint8_t>> seeds;
  for (zor_nn_op_type op : ops) {
    std::unique_ptr<small_graph> t = op_kind_graph(op);
    std::ostringstream os;
    // An op kind whose graph does not serialise is left out without an error, so main can still
    // return 0 with fewer seeds.
    if (t->g->serialize(os, true) != 0) continue;
    const std::string file = os.str();
    // Each file is stored twice, behind byte 0 and byte 1, because the fuzzer reads the generation
    // from bit 0 and the model from the next byte on. Fourteen op kinds give at most 28 seeds.
    for (uint8_t generation : {0, 1}) {
      std::vector<uint8_t> seed{generation};
      seed.insert(seed.end(), file.begin(), file.end());
      seeds.push_back(seed);
    }
  }
  return seeds;
}

// Serialised images of a few shapes; the fuzzer stamps the versions.
std::vector<std::vector<uint8_t>> image_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  image_test::image_shape small, bare, large;
  // The smallest shape: one layer and zero network and intermediate sizes. The shape called small
  // keeps the defaults of image_shape.
  bare.layers = 1, bare.network_bytes = 0, bare.intermediate_bytes = 0, bare.io_bytes = 16;
  large.layers = 10, large.network_bytes = 4096, large.intermediate_bytes = 8192,
  large.io_bytes = 1024;
  for (const image_test::image_shape& sh : {small, bare, large})
    seeds.push_back(image_test::build_image(sh));
  return seeds;
}

}  // namespace

// Exit status is 2 for wrong usage, 1 if some seed could not be written and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  // Must precede the loops, since write_seed does not create missing parents.
  mkdir(out.c_str(), 0755);
  // Shared by all corpora, so numbers run on across directories: the four UBO seeds are seed_0 to
  // seed_3 and the model files start at seed_4. Adding a seed or reordering the loops renumbers
  // what follows.
  int n = 0;
  bool ok = true;
  // write_seed stands left of && so that it runs even when ok is already false; swapped, the first
  // failure would stop all later writes.
  for (const auto& s : ubo_seeds()) ok = write_seed(out + "/fuzz_ubo_object", n++, s) && ok;
  for (const auto& s : model_seeds()) ok = write_seed(out + "/fuzz_model_file", n++, s) && ok;
  for (const auto& s : blob_seeds()) ok = write_seed(out + "/fuzz_model_blob", n++, s) && ok;
  for (const auto& s : legacy_seeds()) ok = write_seed(out + "/fuzz_legacy_network", n++, s) && ok;
  for (const auto& s : lut_seeds()) ok = write_seed(out + "/fuzz_lut_record", n++, s) && ok;
  for (const auto& s : image_seeds()) ok = write_seed(out + "/fuzz_network_image", n++, s) && ok;
  for (const auto& s : compile_seeds()) ok = write_seed(out + "/fuzz_compile_graph", n++, s) && ok;
  if (!ok) std::fprintf(stderr, "could not write every seed under %s\n", out.c_str());
  return ok ? 0 : 1;
}
