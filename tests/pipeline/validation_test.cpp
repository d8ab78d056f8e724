/*
 * Runs the compiler's validation stage on its own over small graphs and checks what it leaves
 * behind. The stage works on the graph in place: after a success the tests read back node names,
 * tensor flags, tensor ids and batch numbers, and after a refusal they look at the status and the
 * captured log. Each graph is built through small_graph and handed to validate(), which sets up a
 * new stage per call. Two tests validate one graph twice, adding nodes in between, so the second
 * call starts from names and ids the first one has already settled.
 */
#include <gtest/gtest.h>

#include <string>

#include "../graph/compiler_log_capture.h"
#include "pipeline_fixture.h"
#include "zor_nn_compiler_validation.h"
#include "zor_nn_node_io.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

// The stage lives for this one call, so nothing but the graph carries over to the next. The log
// text is captured in any case and copied out when the caller passes a string, replacing what it
// held.
unsigned int validate(small_graph& s, std::string* log = nullptr) {
  fake_internal internal;
  zor_nn_compiler_validation stage(internal);
  unsigned int r = 0;
  const std::string text = compiler_log_of([&] { r = stage.compile(*s.g); });
  if (log != nullptr) *log = text;
  return r;
}

// Upper case becomes lower case, and characters outside letters, digits and underscore become
// underscores. A dollar sign survives in first place alone: "$tmp.1" gives "$tmp_1", but "a$b"
// gives "a_b". An empty name is made from the id in hexadecimal, so 26 gives "_1a"; without an id
// it is a dollar sign and a running number.
TEST(Validation, NamesAreNormalised) {
  struct {
    const char* name;
    unsigned int id;
    const char* expected;
  } cases[] = {{"Conv2D/Relu-6", 5, "conv2d_relu_6"},
               {"$tmp.1", 6, "$tmp_1"},
               {"a$b", 7, "a_b"},
               {"conv_1", 8, "conv_1"},
               {"$a", 9, "$a"},
               {"ok_2$", 10, "ok_2_"},
               {"", 26, "_1a"},
               {"", zor_nn_node_base::NO_ID, "$0"}};
  small_graph s;
  zor_nn_node_base* in = s.input("In", {1, 4, 4, 8});
  zor_nn_node_base* prev = in;
  std::vector<zor_nn_node_base*> nodes;
  for (const auto& k : cases) {
    // Each node consumes the one before it, which puts all the cases into one connected graph and
    // one run of the stage.
    prev = s.op(ZOR_NN_OP_RELU, k.name, {prev}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(),
                k.id);
    nodes.push_back(prev);
  }
  // A second node with neither name nor id shows that the running number advances: the last case
  // takes "$0" and this one "$1".
  zor_nn_node_base* unnamed = s.op(ZOR_NN_OP_RELU, "", {prev}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8,
                                   small_graph::tf8(), zor_nn_node_base::NO_ID);
  s.output("out", unnamed);
  ASSERT_EQ(ZOR_NN_OK, validate(s));
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(cases[i].expected, nodes[i]->name());
  EXPECT_EQ("$1", unnamed->name());
  // Input nodes are renamed by the same rules: "In" was given above.
  EXPECT_EQ("in", in->name());
}

TEST(Validation, DuplicateIds) {
  {
    small_graph s;  // two inputs may share an id
    zor_nn_node_base* a = s.input("a", {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 1);
    zor_nn_node_base* b = s.input("b", {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 1);
    zor_nn_node_base* add = s.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {a, b}, {1, 4, 4, 8});
    s.output("out", add);
    EXPECT_EQ(ZOR_NN_OK, validate(s));
  }
  {
    small_graph s;  // an input and an op node may not
    zor_nn_node_base* a = s.input("a", {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 7);
    zor_nn_node_base* relu =
        s.op(ZOR_NN_OP_RELU, "r", {a}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 7);
    s.output("out", relu);
    std::string log;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, validate(s, &log));
    EXPECT_NE(std::string::npos, log.find("Duplicate node id: 7"));
  }
  {
    small_graph s;  // output tensors sharing an id, except one feeding a graph output
    zor_nn_node_base* a = s.input("a", {1, 4, 4, 8});
    zor_nn_node_base* r1 =
        s.op(ZOR_NN_OP_RELU, "r1", {a}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 10);
    zor_nn_node_base* r2 =
        s.op(ZOR_NN_OP_RELU, "r2", {r1}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 11);
    s.output("out", r2);
    // The tensor of r2 goes straight to a graph output, so it may carry the id of r1's tensor.
    dynamic_cast<zor_nn_tensor_base*>(small_graph::out_tensor(r2))
        ->set_id(small_graph::out_tensor(r1)->id());
    EXPECT_EQ(ZOR_NN_OK, validate(s));
    // r4 stands between r3 and the new output, which makes r3's tensor an inner one that the
    // exception does not cover.
    zor_nn_node_base* r3 =
        s.op(ZOR_NN_OP_RELU, "r3", {r1}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 12);
    zor_nn_node_base* r4 =
        s.op(ZOR_NN_OP_RELU, "r4", {r3}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 13);
    s.output("out4", r4, 97);
    // This is the same id copy as for r2 above; what differs is the consumer, an op node instead
    // of a graph output.
    dynamic_cast<zor_nn_tensor_base*>(small_graph::out_tensor(r3))
        ->set_id(small_graph::out_tensor(r1)->id());
    std::string log;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, validate(s, &log));
    EXPECT_NE(std::string::npos, log.find("Duplicate tensor id:"));
  }
}

// Checks what the stage derives from the position of a tensor in the graph. The flags come out as
// 1 for the tensor of a graph input, 2 for one feeding a graph output, 3 for weights and 4 for the
// bias. Buffer ids set on the input and output nodes, 40 and 41, become the ids of the tensors
// attached to them.
TEST(Validation, RolesIdsAndBatch) {
  small_graph s;
  zor_nn_node_base* in = s.input("in", {2, 8, 8, 3});
  static_cast<zor_nn_node_io*>(in)->set_buffer_id(40);
  zor_nn_node_base* w = s.constant("w", {16, 3, 3, 3});
  zor_nn_node_base* b = s.constant("b", {1, 1, 1, 16});
  zor_nn_node_base* conv = s.op(ZOR_NN_OP_CONV2D, "conv", {in, w, b}, {2, 8, 8, 16});
  zor_nn_node_base* out = s.output("out", conv);
  static_cast<zor_nn_node_io*>(out)->set_buffer_id(41);
  ASSERT_EQ(ZOR_NN_OK, validate(s));
  EXPECT_EQ(1u, small_graph::out_tensor(in)->flag());
  EXPECT_EQ(40u, small_graph::out_tensor(in)->id());
  EXPECT_EQ(3u, small_graph::in_tensor(conv, 1)->flag());
  EXPECT_EQ(4u, small_graph::in_tensor(conv, 2)->flag());
  EXPECT_EQ(2u, small_graph::out_tensor(conv)->flag());
  EXPECT_EQ(41u, small_graph::out_tensor(conv)->id());
  // The batch number is the first extent of the activations, 2 in {2, 8, 8, 3}.
  EXPECT_EQ(2u, static_cast<zor_nn_node_io*>(in)->get_batch_num());
  EXPECT_EQ(2u, static_cast<zor_nn_node_io*>(out)->get_batch_num());

  // An activation of another batch fails; weights of another N (16) did not.
  {
    zor_nn_node_base* other =
        s.input("other", {1, 8, 8, 16}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2);
    zor_nn_node_base* add = s.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {conv, other}, {2, 8, 8, 16},
                                 ZOR_NN_DATA_UINT8, small_graph::tf8(), 12);
    s.output("out2", add, 98);
  }
  // The graph passed before the add was attached, so the refusal comes from batch 1 meeting batch
  // 2 there.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, validate(s));
}

TEST(Validation, BrokenConnectionIsLoggedWithTheNode) {
  small_graph s;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* relu = s.op(ZOR_NN_OP_RELU, "relu", {in}, {1, 4, 4, 8});
  s.output("out", relu);
  // The consumer's port carries another tensor than its producer's.
  relu->port(ZOR_NN_PORT_INPUT, 0)
      ->set_tensor(zor_nn_factory::get()->create_tensor("stray", ZOR_NN_DATA_UINT8, {1, 4, 4, 8},
                                                        small_graph::tf8()));
  // The stray tensor has the shape of the real one, so comparing extents would not reveal the
  // swap; both ends of a connection must hold the same tensor.
  std::string log;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, validate(s, &log));
  EXPECT_NE(std::string::npos, log.find("Validation failed in node:\n"));
}

}  // namespace
