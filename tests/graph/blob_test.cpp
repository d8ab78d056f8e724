/*
 * Writes graphs into blobs, reads them back and checks which headers, files and layer records are
 * refused. A blob is a header of 39 words, or 156 bytes, followed by the serialized graph and zero
 * padding up to the size hint. The tests damage single header words or cut the graph short, and
 * conv_graph supplies a small network whose weights and biases are replaced by layer records while
 * the blob is read. Graphs come back as owned pointers, and tests that read them reset the
 * factory's reserved ids at their end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compiler_log_capture.h"
#include "graph_fixture.h"
#include "model_builder.h"
#include "zor_nn_blob_base.h"
#include "zor_nn_status.h"

namespace {

uint32_t word(const uint8_t* b, int i) {
  uint32_t v;
  // Copying the bytes avoids reading a word through a pointer that may not be aligned for it.
  std::memcpy(&v, b + 4 * i, 4);
  return v;
}

std::unique_ptr<zor_nn_blob_base> blob() {
  return std::unique_ptr<zor_nn_blob_base>(
      static_cast<zor_nn_blob_base*>(zor_nn_factory::get()->create_blob()));
}

// in -> conv "Conv 1/A" -> out, with weight and bias constants of float data type.
struct conv_graph : graph_fixture {
  // The initialisers run in this order, after the base fixture is built and before the constructor
  // body connects the nodes.
  zor_nn_node_base* in = add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
  // weight_of finds this node by its id 3, and layer records find it by its name, so both values
  // must stay in step with the tests.
  zor_nn_node_base* conv = op("conv_1_a", 3, ZOR_NN_OP_CONV2D);
  zor_nn_node_base* relu = op("relu", 4, ZOR_NN_OP_RELU);
  zor_nn_node_base* out = add(ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP, "out");
  zor_nn_node_base* w = add(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, "w");
  zor_nn_node_base* b = add(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, "b");
  conv_graph(zor_nn_quant_type weight_quant, zor_nn_data_type weight_type) {
    connect(in, conv);
    connect(conv, relu);
    connect(relu, out);
    // Weights and biases get the same type and layout. Each holds eight elements, which makes 8
    // bytes as UINT8 and 32 as FLOAT32.
    for (zor_nn_node_base* k : {w, b}) {
      zor_nn_tensor_base* t = output_tensor(k);
      t->set_data_type(weight_type);
      t->quantization().type = weight_quant;
      t->storage().layout = {{3, 0, 8, 8}};
    }
    // Weights go to input port 1 and biases to port 2, the numbers later passed to weight_of.
    connect(w, conv, 1);
    connect(b, conv, 2);
  }
  std::vector<uint8_t> as_blob(uint32_t hint = 0) {
    zor_nn_blob_buf_info info;
    auto writer = blob();
    EXPECT_EQ(ZOR_NN_OK, writer->populate_to_blob(*g, hint, info));
    // The bytes are copied while the writer still exists, so the result does not depend on how
    // long info.buffer lives.
    return std::vector<uint8_t>(info.buffer, info.buffer + info.size);
  }
};

zor_nn_layer_info layer(const std::string& name, std::vector<zor_nn_layer_data> data) {
  zor_nn_layer_info l;
  l.name = name;
  l.data = std::move(data);
  return l;
}

// The record keeps a pointer into bytes, so that vector must outlive the record and a graph that
// uses its data directly.
zor_nn_layer_data block(uint32_t kind, zor_nn_quant_type type, std::vector<uint8_t>& bytes,
                        int offset = 0, float scale = 1.0f) {
  zor_nn_layer_data d;
  d.kind = kind;
  d.quant.type = type;
  d.quant.tf.offset = offset;
  d.quant.tf.scale = scale;
  d.data = bytes.data();
  d.size = static_cast<uint32_t>(bytes.size());
  return d;
}

// The port decides which constant comes back: 1 for the weights, 2 for the biases.
zor_nn_tensor* weight_of(zor_nn_graph* g, int port) {
  auto* conv =
      static_cast<zor_nn_node_base*>(static_cast<zor_nn_graph_base*>(g)->get_node_by_id(3));
  return conv->get_port(ZOR_NN_PORT_INPUT, port)->tensor();
}

}  // namespace

TEST(Blob, HeaderWordsAndSizeHint) {
  graph_fixture f;
  f.g->set_name(std::string(967, 'n'));  // a 1000-byte model file
  std::ostringstream os;
  ASSERT_EQ(ZOR_NN_OK, f.g->serialize(os, false));
  ASSERT_EQ(1000u, os.str().size());
  zor_nn_blob_buf_info info;
  auto b = blob();
  ASSERT_EQ(ZOR_NN_OK, b->populate_to_blob(*f.g, 4096, info));
  ASSERT_EQ(4252u, info.size);
  // Word 2 is the whole size, 156 + 4096 = 4252. Word 7 is the graph size with its padding, and
  // word 10 is word 7 plus 0x20000. The entries not listed are zero and are compared too.
  const uint32_t expected[39] = {0x20000, 0, 4252, 0, 0, 0, 0, 4096, 0x20000, 0, 4096 + 0x20000};
  for (int i = 0; i < 39; ++i) EXPECT_EQ(expected[i], word(info.buffer, i)) << i;
  EXPECT_EQ(0, std::memcmp(info.buffer + 156, os.str().data(), 1000));
  // 4252 - 1156 leaves 3096 bytes of padding, which must be zero.
  EXPECT_EQ(std::vector<uint8_t>(3096, 0),
            std::vector<uint8_t>(info.buffer + 1156, info.buffer + 4252));
  std::unique_ptr<zor_nn_graph> back(b->get_graph(info.buffer, info.size));
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(std::string(967, 'n'), back->name());

  ASSERT_EQ(ZOR_NN_OK, b->populate_to_blob(*f.g, 0, info));
  // A hint of 0 adds no padding, so the size is 156 + 1000.
  EXPECT_EQ(1156u, info.size);
  EXPECT_EQ(1000u, word(info.buffer, 7));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, b->populate_to_blob(*f.g, 0x80000000u, info));
}

TEST(Blob, HeadersThatDoNotFitTheirBytesAreRefused) {
  const std::vector<uint8_t> graph = model_test::build_model(model_test::two_node_model());
  const std::vector<uint8_t> good = model_test::build_blob(graph);
  auto b = blob();
  std::unique_ptr<zor_nn_graph> ok(b->get_graph(good.data(), good.size()));
  ASSERT_NE(nullptr, ok);
  // Gives a copy of the valid blob with one header word replaced, so a row differs from it in that
  // word only.
  auto set = [&](int w, uint32_t v) {
    std::vector<uint8_t> bad = good;
    std::memcpy(bad.data() + 4 * w, &v, 4);
    return bad;
  };
  const uint32_t g = static_cast<uint32_t>(graph.size());
  // The length is kept apart from the bytes so that a row can claim less than it holds. In the
  // wrapping row, 0xFFFFFFFF + 0x20000 comes to 0x1FFFF in 32 bits, so a sum taken in 32 bits
  // could seem small enough.
  struct row {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t length;
  } rows[] = {
      {"word 10 not word 7 + 0x20000", set(10, g + 0x20001), good.size()},
      {"word 7 beyond word 2 - 156", set(7, g + 1), good.size()},
      {"word 7 wraps word 10", set(7, 0xFFFFFFFFu), good.size()},
      {"version", set(0, 0x10000), good.size()},
      {"word 8", set(8, 0), good.size()},
      {"size 0", set(2, 0), good.size()},
      {"graph size 0", set(7, 0), good.size()},
      {"size past the bytes", good, good.size() - 1},
      {"shorter than the header", good, 100},
  };
  for (const row& r : rows) {
    std::string log = compiler_log_of(
        [&] { EXPECT_EQ(nullptr, b->get_graph(r.bytes.data(), r.length)) << r.what; });
    // With the full length, a bad header word is refused without a message; for the shortened rows
    // the log is left unchecked.
    if (r.length == good.size()) {
      EXPECT_EQ("", log) << r.what;
    }
  }
  std::vector<uint8_t> padded = model_test::build_blob(graph, 64);
  std::unique_ptr<zor_nn_graph> with_pad(b->get_graph(padded.data(), padded.size()));
  EXPECT_NE(nullptr, with_pad);  // zero bytes after the model file are not trailing data
  EXPECT_EQ(nullptr, b->get_graph(nullptr, 0));
  // Every truncated graph inside a consistent header fails with the message.
  for (size_t n = 1; n < graph.size(); ++n) {
    std::vector<uint8_t> cut =
        model_test::build_blob(std::vector<uint8_t>(graph.begin(), graph.begin() + n));
    std::string log =
        compiler_log_of([&] { EXPECT_EQ(nullptr, b->get_graph(cut.data(), cut.size())) << n; }, 1);
    EXPECT_NE(std::string::npos, log.find("Fail to serialize the blob")) << n;
  }
  // The factory is shared between tests, so ids reserved by the graphs read here must not carry
  // over.
  zor_nn_factory::get()->reset_reserved_id();
}

TEST(Blob, FilesAreCheckedAgainstTheirSizeBeforeReading) {
  const std::string dir = std::getenv("NPU_TEST_TMP") ? std::getenv("NPU_TEST_TMP") : "/tmp";
  const std::string path = dir + "/blob_test.bin";
  const std::vector<uint8_t> good =
      model_test::build_blob(model_test::build_model(model_test::two_node_model()));
  auto write = [&](const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  auto b = blob();
  write(good);
  std::unique_ptr<zor_nn_graph> g(b->get_graph(path));
  EXPECT_NE(nullptr, g);
  std::vector<uint8_t> huge = good;
  const uint32_t big = 0xFFFFFF00u;
  // Byte 8 is header word 2, the whole size. It now claims almost 4 GiB for a small file.
  std::memcpy(huge.data() + 8, &big, 4);
  write(huge);
  compiler_log_of([&] { EXPECT_EQ(nullptr, b->get_graph(path)); });
  // Twenty bytes end inside the header, before the graph size in word 7.
  write(std::vector<uint8_t>(good.begin(), good.begin() + 20));
  EXPECT_EQ(nullptr, b->get_graph(path));
  std::remove(path.c_str());
  // With the file removed, the same call must return null for a path that cannot be opened.
  EXPECT_EQ(nullptr, b->get_graph(path));
  zor_nn_factory::get()->reset_reserved_id();
}

TEST(Blob, LayerRecordsFillWeightsAndBiases) {
  EXPECT_EQ("conv_1_a", zor_nn_blob_base::normalize_string("Conv 1/A"));
  std::vector<uint8_t> w8 = {0, 1, 2, 3, 4, 5, 6, 255};
  std::vector<uint8_t> b8(8, 128);
  {
    // Float tensors receive dequantised TF8 values and own them.
    conv_graph f(ZOR_NN_QUANT_NONE, ZOR_NN_DATA_FLOAT32);
    const std::vector<uint8_t> bytes = f.as_blob();
    auto b = blob();
    // "Conv 1/A" reaches the node conv_1_a through the normalised name. The RELU record matches a
    // node without constants, which is only logged, and the graph is still returned.
    std::vector<zor_nn_layer_info> layers = {
        layer("Conv 1/A", {block(2, ZOR_NN_QUANT_TF8, w8, -128, 0.5f),
                           block(3, ZOR_NN_QUANT_TF8, b8, -128, 0.5f)}),
        layer("RELU", {block(2, ZOR_NN_QUANT_TF8, w8)})};
    std::unique_ptr<zor_nn_graph> g;
    const std::string log =
        compiler_log_of([&] { g.reset(b->get_graph(bytes.data(), bytes.size(), layers)); });
    ASSERT_NE(nullptr, g);
    EXPECT_NE(std::string::npos, log.find("does not expect constant data: RELU"));
    zor_nn_tensor* w = weight_of(g.get(), 1);
    // Eight one-byte codes have become eight floats of four bytes.
    ASSERT_EQ(32u, w->storage().size);
    EXPECT_TRUE(w->data_ownership());
    const float* v = reinterpret_cast<const float*>(w->storage().data);
    // (0 - 128) x 0.5 = -64 and (255 - 128) x 0.5 = 63.5; the bias code 128 gives exactly 0.
    EXPECT_EQ(-64.0f, v[0]);
    EXPECT_EQ(63.5f, v[7]);
    EXPECT_EQ(0.0f, reinterpret_cast<const float*>(weight_of(g.get(), 2)->storage().data)[3]);
  }
  {
    // Same quantisation: the tensor points at the record's bytes without owning them.
    conv_graph f(ZOR_NN_QUANT_TF8, ZOR_NN_DATA_UINT8);
    const std::vector<uint8_t> bytes = f.as_blob();
    auto b = blob();
    std::unique_ptr<zor_nn_graph> g(b->get_graph(
        bytes.data(), bytes.size(),
        {layer("conv_1_a", {block(2, ZOR_NN_QUANT_TF8, w8), block(3, ZOR_NN_QUANT_TF8, b8)})}));
    ASSERT_NE(nullptr, g);
    // Equal addresses show that nothing was copied, so w8 has to outlive the graph.
    EXPECT_EQ(w8.data(), weight_of(g.get(), 1)->storage().data);
    EXPECT_FALSE(weight_of(g.get(), 1)->data_ownership());
  }
  zor_nn_factory::get()->reset_reserved_id();
}

TEST(Blob, LayerRecordsThatDoNotFitAreRefused) {
  std::vector<uint8_t> w8(8, 1);
  // One byte short of the eight elements in the tensor.
  std::vector<uint8_t> short8(7, 1);
  // Enough for eight 32-bit values. In the last row only the weights, with 8 bytes, are too short.
  std::vector<uint8_t> w32(32, 1);
  // A null graph alone would not show which rule refused the record, so each row also names a part
  // of the expected message.
  struct row {
    const char* what;
    zor_nn_quant_type tensor_quant;
    zor_nn_data_type tensor_type;
    zor_nn_layer_info info;
    const char* message;
  } rows[] = {
      {"no kind 3", ZOR_NN_QUANT_TF8, ZOR_NN_DATA_UINT8,
       layer("conv_1_a", {block(2, ZOR_NN_QUANT_TF8, w8)}), "no tensor type"},
      {"unknown layer", ZOR_NN_QUANT_TF8, ZOR_NN_DATA_UINT8, layer("in", {}),
       "fail to find the layer: in"},
      {"size", ZOR_NN_QUANT_TF8, ZOR_NN_DATA_UINT8,
       layer("conv_1_a", {block(2, ZOR_NN_QUANT_TF8, short8), block(3, ZOR_NN_QUANT_TF8, w8)}),
       "expected size:8 actual size: 7"},
      {"tf16 tensor", ZOR_NN_QUANT_TF16, ZOR_NN_DATA_UINT16,
       layer("conv_1_a", {block(2, ZOR_NN_QUANT_TF8, w8), block(3, ZOR_NN_QUANT_TF8, w8)}),
       "Unsupported quantization type"},
      {"float path into bytes", ZOR_NN_QUANT_NONE, ZOR_NN_DATA_UINT8,
       layer("conv_1_a", {block(2, ZOR_NN_QUANT_TF8, w8), block(3, ZOR_NN_QUANT_TF8, w8)}),
       "Unsupported quantization type"},
      {"tf32 too short", ZOR_NN_QUANT_NONE, ZOR_NN_DATA_FLOAT32,
       layer("conv_1_a", {block(2, ZOR_NN_QUANT_TF32, w8), block(3, ZOR_NN_QUANT_TF32, w32)}),
       "Unsupported quantization type"},
  };
  for (row& r : rows) {
    conv_graph f(r.tensor_quant, r.tensor_type);
    const std::vector<uint8_t> bytes = f.as_blob();
    auto b = blob();
    std::unique_ptr<zor_nn_graph> g;
    const std::string log =
        compiler_log_of([&] { g.reset(b->get_graph(bytes.data(), bytes.size(), {r.info})); }, 1);
    EXPECT_EQ(nullptr, g) << r.what;
    EXPECT_NE(std::string::npos, log.find(r.message)) << r.what << ": " << log;
  }
  zor_nn_factory::get()->reset_reserved_id();
}
