/*
 * Exercises the graph queries and conversions of zor_nn_helper on small graphs built in memory.
 * Most tests start from conv_graph, whose nodes carry ids 1 to 4 and whose tensors sit on output
 * ports, then call a helper and read data types and quantization records back through t().
 * Conversions change the graph in place, so table-driven tests build a new graph for each row.
 * Messages are checked by running the call under compiler_log_of. The last test writes a graph to
 * a temporary directory and reads it back, whole and cut short.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "../graph/graph_fixture.h"
#include "zor_nn_helper.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"

namespace {

zor_nn_quant tf(zor_nn_quant_type type, bool is_signed, float min, float max) {
  return zor_nn_quant(type, min, max, is_signed, false);
}

// in -> conv -> out, with a constant k on the conv's weight port; every tensor is set here.
struct conv_graph : graph_fixture {
  // These members are initialised in declaration order before the constructor body runs, so the
  // nodes exist when tensors and edges are attached. Tests that look nodes up by id rely on conv
  // being 3.
  zor_nn_node_base* in = add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in", 1);
  zor_nn_node_base* k = add(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, "k", 2);
  zor_nn_node_base* conv = op("conv", 3, ZOR_NN_OP_CONV2D);
  zor_nn_node_base* out = add(ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP, "out", 4);

  explicit conv_graph(const zor_nn_quant& act = tf(ZOR_NN_QUANT_TF8, false, -1.0f, 1.0f),
                      const zor_nn_quant& weight = tf(ZOR_NN_QUANT_TF8, false, -2.0f, 2.0f),
                      zor_nn_data_type act_type = ZOR_NN_DATA_UINT8) {
    give(in, act_type, act);
    // The data type stays UINT8 whatever record the caller passes for the weight, so a test that
    // needs a 16-bit weight must call give on k again.
    give(k, ZOR_NN_DATA_UINT8, weight);
    give(conv, act_type, act);
    connect(in, conv, 0);
    connect(k, conv, 1);
    connect(conv, out);
  }
  // Puts a new tensor on output port 0 of the node; a second call replaces the one set before. The
  // shape {1, 2, 2, 4} holds 16 elements, which is the number of weight bytes the save test
  // stores.
  void give(zor_nn_node_base* node, zor_nn_data_type type, const zor_nn_quant& q) {
    node->get_port(ZOR_NN_PORT_OUTPUT, 0)
        ->set_tensor(
            zor_nn_factory::get()->create_tensor(node->name() + "_t", type, {1, 2, 2, 4}, q));
  }
  zor_nn_tensor* t(zor_nn_node_base* node) {
    return zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_OUTPUT, 0);
  }
};

TEST(GraphHelper, PortLookupsAndConstantInputs) {
  conv_graph f;
  zor_nn_node_base* other = f.op("other", 5);
  f.connect(other, f.conv, 2);  // the bias port of conv, fed by an op node
  zor_nn_node_base* twice = f.op("twice", 6);
  f.connect(f.in, twice);
  f.connect(other, twice);  // two peers on one input port

  // The tensor hangs on the producer's output port, so asking for conv's input 0 must yield the
  // same pointer as asking for the output of in.
  EXPECT_EQ(f.t(f.in), zor_nn_helper::get_tensor(*f.conv, ZOR_NN_PORT_INPUT, 0));
  const int inputs = f.conv->port_count(ZOR_NN_PORT_INPUT);
  EXPECT_EQ(nullptr, zor_nn_helper::get_tensor(*f.conv, ZOR_NN_PORT_INPUT, inputs));
  EXPECT_EQ(nullptr, zor_nn_helper::get_tensor(*f.conv, ZOR_NN_PORT_INPUT, -1));
  EXPECT_EQ(f.k, zor_nn_helper::get_connected_node(*f.conv, ZOR_NN_PORT_INPUT, 1));
  EXPECT_EQ(f.out, zor_nn_helper::get_connected_node(*f.conv, ZOR_NN_PORT_OUTPUT, 0));
  // With two peers there is no single answer, so the lookup returns null instead of picking one.
  EXPECT_EQ(nullptr, zor_nn_helper::get_connected_node(*twice, ZOR_NN_PORT_INPUT, 0));
  EXPECT_EQ(nullptr, zor_nn_helper::get_connected_node(*f.conv, ZOR_NN_PORT_INPUT, inputs));

  struct Case {
    const char* what;
    zor_nn_node_base* node;
    zor_nn_port_type type;
    int index;
    unsigned int status;
    // Expected value of the output flag; it is false in every row that reports an error.
    bool constant;
  } cases[] = {
      {"op input fed by a constant", f.conv, ZOR_NN_PORT_INPUT, 1, ZOR_NN_OK, true},
      {"op input fed by an input node", f.conv, ZOR_NN_PORT_INPUT, 0, ZOR_NN_OK, false},
      {"op input fed by an op node", f.conv, ZOR_NN_PORT_INPUT, 2, ZOR_NN_OK, false},
      {"op input with two peers", twice, ZOR_NN_PORT_INPUT, 0, ZOR_NN_OK, false},
      {"op port beyond the count", f.conv, ZOR_NN_PORT_INPUT, inputs, ZOR_NN_ERR_INVALID, false},
      {"op output", f.conv, ZOR_NN_PORT_OUTPUT, 0, ZOR_NN_OK, false},
      {"constant output 0", f.k, ZOR_NN_PORT_OUTPUT, 0, ZOR_NN_OK, true},
      {"constant input port", f.k, ZOR_NN_PORT_INPUT, 0, ZOR_NN_ERR_INVALID, false},
      {"constant output 1", f.k, ZOR_NN_PORT_OUTPUT, 1, ZOR_NN_ERR_INVALID, false},
      {"input node", f.in, ZOR_NN_PORT_OUTPUT, 0, ZOR_NN_OK, false},
  };
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value makes the check fail if the call returns
    // without writing the flag.
    bool constant = !c.constant;
    EXPECT_EQ(c.status, zor_nn_helper::is_constant_tensor(*c.node, c.type, c.index, constant))
        << c.what;
    EXPECT_EQ(c.constant, constant) << c.what;
  }
  // An op input port without a tensor.
  zor_nn_node_base* bare = f.op("bare", 7, ZOR_NN_OP_CONV2D);
  bool constant = true;
  EXPECT_EQ(ZOR_NN_ERR_INVALID,
            zor_nn_helper::is_constant_tensor(*bare, ZOR_NN_PORT_INPUT, 0, constant));
  EXPECT_FALSE(constant);
}

// The element count is the product of the dimensions, 2 * 3 * 5 * 7 = 210, and must fit an int.
// 65536 * 65536 is 2^32 and the row starting with -1 gives -2^32, so both are refused, while a
// zero dimension is valid and counts 0 elements.
TEST(GraphHelper, ShapeQueriesNeedFourDimensionsThatFit) {
  struct Case {
    zor_nn_tensor_shape shape;
    unsigned int status;
    int elems;
  } cases[] = {
      {{2, 3, 5, 7}, ZOR_NN_OK, 210},
      {{1, 3, 5}, ZOR_NN_ERR_INVALID, -1},
      {{65536, 65536, 1, 1}, ZOR_NN_ERR_INVALID, -1},  // beyond int: refused, not overflowed
      {{-1, 65536, 65536, 1}, 5, -1},
      {{1, 0, 5, 7}, ZOR_NN_OK, 0},
  };
  for (const Case& c : cases) {
    zor_nn_tensor_base t("t", ZOR_NN_DATA_UINT8, c.shape, zor_nn_quant());
    int elems = -1;
    EXPECT_EQ(c.status, zor_nn_helper::get_tensor_elems(t, elems));
    EXPECT_EQ(c.elems, elems);
  }
  // Four different primes make any mix-up of axes visible: the shape is read as n, h, w, c, so
  // index 2 gives the width 5 and index 3 the channels 7.
  zor_nn_tensor_base t("t", ZOR_NN_DATA_UINT8, {2, 3, 5, 7}, zor_nn_quant());
  int w = 0, h = 0, c = 0, n = 0;
  ASSERT_EQ(ZOR_NN_OK, zor_nn_helper::get_tensor_dims(t, w, h, c, n));
  EXPECT_EQ(5, w);
  EXPECT_EQ(3, h);
  EXPECT_EQ(7, c);
  EXPECT_EQ(2, n);
}

// Global means that entries 1 and 2 of the window both equal the input plane, here 7 by 7. One
// full side is not enough, and neither a pool without an input nor an op that does not pool can
// qualify.
TEST(GraphHelper, GlobalPoolingNeedsAPoolWindowOverTheWholePlane) {
  struct Case {
    zor_nn_op_type op;
    zor_nn_dims_info window;
    bool with_input;
    bool global;
  } cases[] = {
      {ZOR_NN_OP_AVGPOOL, {1, 7, 7, 1}, true, true},
      {ZOR_NN_OP_MAXPOOL, {1, 7, 7, 1}, true, true},
      {ZOR_NN_OP_AVGPOOL, {1, 7, 3, 1}, true, false},
      {ZOR_NN_OP_AVGPOOL, {1, 3, 7, 1}, true, false},
      {ZOR_NN_OP_AVGPOOL, {1, 7, 7, 1}, false, false},
      {ZOR_NN_OP_CONV2D, {1, 7, 7, 1}, true, false},
  };
  for (const Case& c : cases) {
    graph_fixture f;
    zor_nn_node_base* in = f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
    in->get_port(ZOR_NN_PORT_OUTPUT, 0)
        ->set_tensor(zor_nn_factory::get()->create_tensor("x", ZOR_NN_DATA_UINT8, {1, 7, 7, 64},
                                                          zor_nn_quant()));
    zor_nn_node_base* pool = f.op("p", 1, c.op);
    if (c.with_input) f.connect(in, pool);
    if (c.op != ZOR_NN_OP_CONV2D) {
      ASSERT_EQ(ZOR_NN_OK, pool->prop_container().set_pooling(c.window));
    }
    EXPECT_EQ(c.global, zor_nn_helper::is_global_pooling(*pool)) << c.op;
  }
}

TEST(GraphHelper, FixedModelLooksAtTheFirstInput) {
  graph_fixture empty;
  EXPECT_FALSE(zor_nn_helper::is_fixed_model(*empty.g));
  conv_graph fixed;
  EXPECT_TRUE(zor_nn_helper::is_fixed_model(*fixed.g));
  // The weight stays quantized here, so the false answer has to come from the float input.
  conv_graph floating(zor_nn_quant(), tf(ZOR_NN_QUANT_TF8, false, -2.0f, 2.0f),
                      ZOR_NN_DATA_FLOAT32);
  EXPECT_FALSE(zor_nn_helper::is_fixed_model(*floating.g));
  graph_fixture bare;
  bare.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
  EXPECT_FALSE(zor_nn_helper::is_fixed_model(*bare.g));
}

// Builds a per-channel record by hand, without channel ranges. The lower bound marks symmetry:
// -127 to 127 is symmetric, -128 to 127 is not. The four channel entries match the last dimension
// of conv_graph's tensors and keep their default values.
zor_nn_quant per_channel(bool is_signed, bool symmetric) {
  zor_nn_quant q;
  q.type = ZOR_NN_QUANT_TF8_PerChan;
  q.is_signed = is_signed;
  q.tf.qmin = is_signed ? (symmetric ? -127 : -128) : 0;
  q.tf.qmax = is_signed ? 127 : 255;
  q.pc.channel_tf.resize(4);
  return q;
}

TEST(GraphHelper, SignednessSwitchesPerTensorRecordsOnly) {
  {
    conv_graph f;
    ASSERT_EQ(ZOR_NN_OK, zor_nn_helper::update_graph_signedness(*f.g, true));
    for (zor_nn_node_base* n : {f.in, f.k, f.conv}) {
      const zor_nn_quant& q = f.t(n)->quantization();
      EXPECT_TRUE(q.is_signed) << n->name();
      EXPECT_EQ(ZOR_NN_DATA_INT8, f.t(n)->data_type()) << n->name();
    }
    EXPECT_EQ(0, f.t(f.in)->quantization().tf.offset);  // [-1, 1] signed is centred
    EXPECT_EQ(-128, f.t(f.in)->quantization().tf.qmin);
    // And back; a second switch to the same signedness changes nothing.
    ASSERT_EQ(ZOR_NN_OK, zor_nn_helper::update_graph_signedness(*f.g, false));
    ASSERT_EQ(ZOR_NN_OK, zor_nn_helper::update_graph_signedness(*f.g, false));
    EXPECT_EQ(ZOR_NN_DATA_UINT8, f.t(f.conv)->data_type());
    EXPECT_FALSE(f.t(f.conv)->quantization().is_signed);
  }
  struct Case {
    const char* what;
    zor_nn_quant weight;
    bool to_signed;
    unsigned int status;
  } cases[] = {
      {"signed symmetric per-channel stays as it is", per_channel(true, true), false, ZOR_NN_OK},
      {"unsigned per-channel cannot become signed", per_channel(false, false), true,
       ZOR_NN_ERR_NOT_SUPPORTED},
      {"signed per-channel that is not symmetric", per_channel(true, false), false,
       ZOR_NN_ERR_NOT_SUPPORTED},
      {"wide records switch too", tf(ZOR_NN_QUANT_TF32, true, -4096.0f, 4096.0f), false, ZOR_NN_OK},
  };
  for (const Case& c : cases) {
    // The activations begin with the opposite of the target signedness, so a switched input can be
    // told from an untouched one.
    conv_graph f(tf(ZOR_NN_QUANT_TF16, !c.to_signed, -1.0f, 1.0f), c.weight,
                 c.to_signed ? ZOR_NN_DATA_UINT16 : ZOR_NN_DATA_INT16);
    const zor_nn_quant before = c.weight;
    EXPECT_EQ(c.status, zor_nn_helper::update_graph_signedness(*f.g, c.to_signed)) << c.what;
    const zor_nn_quant& w = f.t(f.k)->quantization();
    // Per-channel records are either accepted as they are or refused, so their signedness must not
    // change. The UINT8 is still the data type conv_graph gave the tensor.
    if (before.is_per_channel_quant()) {
      EXPECT_EQ(before.is_signed, w.is_signed) << c.what;
      EXPECT_EQ(ZOR_NN_DATA_UINT8, f.t(f.k)->data_type()) << c.what;
    } else {
      // The tensor was created as UINT8 with a TF32 record, so UINT32 here shows that the new data
      // type follows from the record's kind and signedness, not from the old data type.
      EXPECT_EQ(ZOR_NN_DATA_UINT32, f.t(f.k)->data_type()) << c.what;
    }
    // The input comes first in the walk and is switched even when a later node stops it.
    EXPECT_EQ(c.to_signed, f.t(f.in)->quantization().is_signed) << c.what;
    EXPECT_EQ(c.to_signed ? ZOR_NN_DATA_INT16 : ZOR_NN_DATA_UINT16, f.t(f.in)->data_type())
        << c.what;
  }
  // An op node without an output tensor stops the walk with 5.
  conv_graph f;
  zor_nn_node_base* dry = f.op("dry", 9);
  f.connect(f.in, dry);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_helper::update_graph_signedness(*f.g, true));
}

// The listed node takes the activation width of the conversion, and a constant feeding it takes
// the weight width. So W8A8 to W8A16 leaves k at UINT8, W8A8 to W16A16 widens both, and W16A16 to
// W8A8 narrows both.
TEST(GraphHelper, RequantNodeConvertsListedNodesAndForWideningTheirConstants) {
  struct Case {
    zor_nn_convert_quantization conversion;
    zor_nn_data_type from;
    zor_nn_data_type conv_after;
    zor_nn_data_type weight_after;
    int warnings;
  } cases[] = {
      {ZOR_NN_CONVERT_W8A8_TO_W8A16, ZOR_NN_DATA_UINT8, ZOR_NN_DATA_UINT16, ZOR_NN_DATA_UINT8, 0},
      {ZOR_NN_CONVERT_W8A8_TO_W16A16, ZOR_NN_DATA_UINT8, ZOR_NN_DATA_UINT16, ZOR_NN_DATA_UINT16, 1},
      {ZOR_NN_CONVERT_W16A16_TO_W8A8, ZOR_NN_DATA_UINT16, ZOR_NN_DATA_UINT8, ZOR_NN_DATA_UINT8, 0},
  };
  for (const Case& c : cases) {
    const zor_nn_quant_type qt = c.from == ZOR_NN_DATA_UINT8 ? ZOR_NN_QUANT_TF8 : ZOR_NN_QUANT_TF16;
    conv_graph f(tf(qt, false, -1.0f, 1.0f), tf(qt, false, -2.0f, 2.0f), c.from);
    // The constructor created k as UINT8, so the 16-bit starting case needs its weight tensor
    // replaced.
    f.give(f.k, c.from, tf(qt, false, -2.0f, 2.0f));
    // Only conv is listed; k is reached through conv's weight port, and in must stay as it is
    // although it feeds conv too.
    std::vector<zor_nn_node*> nodes = {f.conv};
    unsigned int st = 1;
    const std::string log =
        compiler_log_of([&] { st = zor_nn_helper::requant_node(nodes, c.conversion); });
    EXPECT_EQ(ZOR_NN_OK, st) << c.conversion;
    EXPECT_EQ(c.conv_after, f.t(f.conv)->data_type()) << c.conversion;
    EXPECT_EQ(c.weight_after, f.t(f.k)->data_type()) << c.conversion;
    EXPECT_EQ(c.from, f.t(f.in)->data_type()) << c.conversion;  // not a constant
    EXPECT_EQ(c.warnings,
              count_of(log, "Warn: node conv: potential saturation loss on 16-bit weight"))
        << c.conversion;
  }
  std::vector<zor_nn_node*> none;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_helper::requant_node(none, ZOR_NN_CONVERT_W8A8_TO_W8A16));
}

// Both lookups resolve the complete list before converting anything. That is why conv, a valid
// first entry, must still be UINT8 after a later entry fails; converting while resolving would
// leave the graph half changed.
TEST(GraphHelper, RequantByNameOrIdResolvesEveryEntryFirst) {
  conv_graph f;
  zor_nn_node_base* relu = f.op("relu", 8, ZOR_NN_OP_RELU);
  f.give(relu, ZOR_NN_DATA_UINT8, tf(ZOR_NN_QUANT_TF8, false, 0.0f, 1.0f));

  std::vector<std::string> names = {"conv", "missing", "relu"};
  unsigned int st = 0;
  std::string log = compiler_log_of(
      [&] { st = zor_nn_helper::requant_node_by_name(*f.g, names, ZOR_NN_CONVERT_W8A8_TO_W8A16); });
  EXPECT_EQ(ZOR_NN_ERR_INVALID, st);
  EXPECT_NE(std::string::npos, log.find("Error: Invalid node name: missing"));
  EXPECT_EQ(ZOR_NN_DATA_UINT8, f.t(f.conv)->data_type());

  std::vector<unsigned int> ids = {3, 42};
  log = compiler_log_of(
      [&] { st = zor_nn_helper::requant_node_by_id(*f.g, ids, ZOR_NN_CONVERT_W8A8_TO_W8A16); });
  EXPECT_EQ(ZOR_NN_ERR_INVALID, st);
  EXPECT_NE(std::string::npos, log.find("Error: Invalid node id: 42"));
  EXPECT_EQ(ZOR_NN_DATA_UINT8, f.t(f.conv)->data_type());

  std::vector<std::string> no_names;
  std::vector<unsigned int> no_ids;
  EXPECT_EQ(ZOR_NN_ERR_INVALID,
            zor_nn_helper::requant_node_by_name(*f.g, no_names, ZOR_NN_CONVERT_W8A8_TO_W8A16));
  EXPECT_EQ(ZOR_NN_ERR_INVALID,
            zor_nn_helper::requant_node_by_id(*f.g, no_ids, ZOR_NN_CONVERT_W8A8_TO_W8A16));

  names = {"relu"};
  ids = {3};
  EXPECT_EQ(ZOR_NN_OK,
            zor_nn_helper::requant_node_by_name(*f.g, names, ZOR_NN_CONVERT_W8A8_TO_W8A16));
  EXPECT_EQ(ZOR_NN_OK, zor_nn_helper::requant_node_by_id(*f.g, ids, ZOR_NN_CONVERT_W8A8_TO_W8A16));
  EXPECT_EQ(ZOR_NN_DATA_UINT16, f.t(relu)->data_type());
  EXPECT_EQ(ZOR_NN_DATA_UINT16, f.t(f.conv)->data_type());
}

// A fresh directory under the test's temporary area, removed with its files.
struct temp_dir {
  // Stays empty when the directory could not be created, so a test must check it before building
  // file names from it.
  std::string path;
  temp_dir() {
    const char* base = std::getenv("NPU_TEST_TMP");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/helper-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path = buf.data();
  }
  ~temp_dir() {
    // rmdir removes empty directories only, so the file goes first. model.zor is the one name
    // deleted here; a test that writes another file would leave the directory behind.
    std::remove((path + "/model.zor").c_str());
    rmdir(path.c_str());
  }
};

TEST(GraphHelper, SaveAndRestoreThroughAFile) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/model.zor";
  conv_graph f;
  zor_nn_tensor* w = f.t(f.k);
  // One byte for each of the 16 UINT8 elements. The ownership flag set below hands the buffer to
  // the tensor, so the test does not delete it and can still compare against it while f lives.
  uint8_t* bytes = new uint8_t[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i * 3);
  w->storage().data = bytes;
  w->storage().size = 16;
  w->set_data_ownership(true);
  ASSERT_TRUE(zor_nn_helper::save(*f.g, file));

  std::unique_ptr<zor_nn_graph> back(zor_nn_factory::get()->create_graph(""));
  ASSERT_TRUE(zor_nn_helper::restore(*back, file));
  EXPECT_EQ("g", back->name());
  zor_nn_node* conv = back->get_node_by_id(3);
  ASSERT_NE(nullptr, conv);
  // The weight data travels with a saved graph.
  const zor_nn_tensor* rw = zor_nn_helper::get_tensor(*conv, ZOR_NN_PORT_INPUT, 1);
  ASSERT_NE(nullptr, rw);
  ASSERT_EQ(16u, rw->storage().size);
  // The restored bytes begin at the storage offset, so data alone is not the address to compare.
  EXPECT_EQ(0, std::memcmp(bytes, rw->storage().data + rw->storage().offset, 16));

  // A file cut short does not restore.
  std::ifstream in(file, std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Drops the last byte. The temporary stream is destroyed at the end of the statement, which
  // flushes and closes the file before restore opens it.
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(whole.data(), whole.size() - 1);
  EXPECT_FALSE(zor_nn_helper::restore(*back, file));
  EXPECT_FALSE(zor_nn_helper::restore(*back, dir.path + "/absent.zor"));
}

}  // namespace
