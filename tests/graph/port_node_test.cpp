/*
 * Tests the building blocks of a graph one at a time: ports, the kinds of node, the node record
 * and the property container. Ports share tensors by reference count, while nodes hold the ports
 * and, for some kinds, create them when they are asked for. Cloning, reading, converting and
 * dumping a node all work through those ports. Tensors that count their deletions show when the
 * last holder lets go.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "graph_objects_fixture.h"
#include "zor_nn_factory.h"
#include "zor_nn_node_elementwise_op.h"
#include "zor_nn_node_io.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_serializer.h"
#include "zor_nn_status.h"

namespace {

typedef zor_nn_serializer codec;

// The op type matters for operation nodes, so the other kinds leave it at the default. The
// returned pointer owns the node and, through it, the node's ports.
std::unique_ptr<zor_nn_node_base> make(zor_nn_node_type type, zor_nn_op_type op = ZOR_NN_OP_NOP) {
  return std::unique_ptr<zor_nn_node_base>(
      static_cast<zor_nn_node_base*>(zor_nn_factory::get()->create_node(type, op)));
}

TEST(Port, SharedTensorIsDeletedOnceWithTheLastPort) {
  int deletions = 0;
  // A new tensor carries no reference for its creator: three ports give a count of 3, and the test
  // must not delete it itself.
  counted_tensor* t = new counted_tensor(&deletions);
  // The ports are on the heap so that the test can choose the order in which they go.
  auto* out = new zor_nn_port_base(ZOR_NN_PORT_OUTPUT, nullptr);
  auto* in1 = new zor_nn_port_base(ZOR_NN_PORT_INPUT, nullptr);
  auto* in2 = new zor_nn_port_base(ZOR_NN_PORT_INPUT, nullptr);
  EXPECT_EQ(ZOR_NN_OK, out->set_tensor(t));
  EXPECT_EQ(ZOR_NN_OK, in1->set_tensor(t));
  EXPECT_EQ(ZOR_NN_OK, in2->set_tensor(t));
  EXPECT_EQ(ZOR_NN_OK, in2->set_tensor(t));  // re-setting the held tensor keeps it alive
  // Four calls but three holders: setting the same tensor again must not add a reference, or the
  // tensor would never be deleted.
  EXPECT_EQ(3, t->ref_count());
  // The output port goes second, with an input port still holding the tensor, which shows that the
  // producing side has no special claim on it.
  delete in1;
  delete out;
  EXPECT_EQ(0, deletions);
  delete in2;
  EXPECT_EQ(1, deletions);
}

TEST(Port, ReplacingTheOnlyTensorDeletesIt) {
  // Declared before the port so that they outlive it: the second tensor is deleted when the port
  // leaves scope and still has its counter to write to.
  int first = 0, second = 0;
  zor_nn_port_base p(ZOR_NN_PORT_INPUT, nullptr);
  p.set_tensor(new counted_tensor(&first));
  p.set_tensor(new counted_tensor(&second));
  EXPECT_EQ(1, first);
  EXPECT_EQ(0, second);
  // Null cannot be used to detach a tensor; the call fails and the port keeps what it holds.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, p.set_tensor(nullptr));
  EXPECT_NE(nullptr, p.tensor());
}

TEST(Port, NamesPairsAndRoleFlags) {
  EXPECT_EQ("Input", zor_nn_port_base(ZOR_NN_PORT_INPUT, nullptr).name());
  EXPECT_EQ("Output", zor_nn_port_base(ZOR_NN_PORT_OUTPUT, nullptr).name());
  // The name tells input from everything else, so even an invalid type reads as "Output".
  EXPECT_EQ("Output", zor_nn_port_base(ZOR_NN_PORT_INVALID, nullptr).name());

  zor_nn_port_base a(ZOR_NN_PORT_OUTPUT, nullptr), b(ZOR_NN_PORT_INPUT, nullptr);
  a.add_pair_port(&b);
  // Pairs are not made unique: adding the same port twice counts as two, and each removal takes
  // away one, so the third removal finds nothing.
  a.add_pair_port(&b);
  EXPECT_EQ(2, a.pair_count());
  // Valid indices are 0 and 1 here, and both sides of that range give null.
  EXPECT_EQ(nullptr, a.pair_port(-1));
  EXPECT_EQ(nullptr, a.pair_port(2));
  EXPECT_EQ(ZOR_NN_OK, a.remove_pair_port(&b));
  EXPECT_EQ(ZOR_NN_OK, a.remove_pair_port(&b));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, a.remove_pair_port(&b));

  auto input = make(ZOR_NN_NODE_INPUT), output = make(ZOR_NN_NODE_OUTPUT);
  auto relu = make(ZOR_NN_NODE_OP, ZOR_NN_OP_RELU);
  int d = 0;
  // Each tensor starts with flag 4, and attaching it sets the role by the kind of the node: 1 for
  // a graph input, 2 for a graph output and 4 for an operation. The input node has no input port,
  // so its tensor goes on the output side.
  for (auto& c : {std::make_pair(input.get(), 1u), std::make_pair(output.get(), 2u),
                  std::make_pair(relu.get(), 4u)}) {
    counted_tensor* t = new counted_tensor(&d);
    t->set_flag(4);
    zor_nn_port_type dir = c.first == input.get() ? ZOR_NN_PORT_OUTPUT : ZOR_NN_PORT_INPUT;
    c.first->port(dir, 0)->set_tensor(t);
    EXPECT_EQ(c.second, t->flag());
  }
}

TEST(NodeKinds, PortsOfTheKinds) {
  auto in = make(ZOR_NN_NODE_INPUT);
  EXPECT_EQ(0, in->port_count(ZOR_NN_PORT_INPUT));
  EXPECT_EQ("Output", in->port(ZOR_NN_PORT_OUTPUT, 0)->name());
  EXPECT_EQ(0u, static_cast<zor_nn_node_io*>(in.get())->get_buffer_id());
  EXPECT_EQ(1u, static_cast<zor_nn_node_io*>(in.get())->get_batch_num());
  auto out = make(ZOR_NN_NODE_OUTPUT);
  EXPECT_EQ("Input", out->port(ZOR_NN_PORT_INPUT, 0)->name());
  EXPECT_EQ(0, out->port_count(ZOR_NN_PORT_OUTPUT));

  auto conv = make(ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D);
  EXPECT_EQ("Weight", conv->port(ZOR_NN_PORT_INPUT, 1)->name());
  EXPECT_EQ("Bias", conv->port(ZOR_NN_PORT_INPUT, 2)->name());
  // This kind has a fixed set of ports, so an index past the end gives null instead of creating a
  // port, unlike the concat node in the next test.
  EXPECT_EQ(nullptr, conv->port(ZOR_NN_PORT_INPUT, 3));
  EXPECT_EQ(nullptr, conv->port(ZOR_NN_PORT_INPUT, -1));
  EXPECT_EQ(nullptr, conv->port(ZOR_NN_PORT_INVALID, 0));
  EXPECT_EQ("aux", make(ZOR_NN_NODE_OP, ZOR_NN_OP_PRELU)->port(ZOR_NN_PORT_INPUT, 1)->name());

  auto matmul = make(ZOR_NN_NODE_OP, ZOR_NN_OP_MATMUL);
  EXPECT_EQ("Input", matmul->port(ZOR_NN_PORT_INPUT, 1)->name());
  // Ports made by the factory know their node, whereas the free-standing ports in the tests above
  // have none.
  EXPECT_EQ(matmul.get(), matmul->port(ZOR_NN_PORT_INPUT, 1)->owner());

  auto lstm = make(ZOR_NN_NODE_OP, ZOR_NN_OP_LSTM);
  EXPECT_EQ("bias_recurrent", lstm->port(ZOR_NN_PORT_INPUT, 4)->name());
  EXPECT_EQ("output", lstm->port(ZOR_NN_PORT_OUTPUT, 0)->name());
  // The five inputs have indices 0 to 4, so 5 is the first one that does not exist.
  EXPECT_EQ(nullptr, lstm->port(ZOR_NN_PORT_INPUT, 5));
  auto uni = make(ZOR_NN_NODE_OP, ZOR_NN_OP_UNISEQ_LSTM);
  EXPECT_EQ("activation_state", uni->port(ZOR_NN_PORT_INPUT, 18)->name());
  EXPECT_EQ("cell_state", uni->port(ZOR_NN_PORT_INPUT, 19)->name());
  // Held in a variable because `gru` below refers into the node's properties, which must stay
  // alive while it is checked.
  auto gru_node = make(ZOR_NN_NODE_OP, ZOR_NN_OP_GRU);
  const zor_nn_rnn_config& gru = gru_node->prop_container().rnn_config();
  EXPECT_EQ((std::vector<zor_nn_fused_activation>{
                ZOR_NN_ACTIVATION_SIGMOID, ZOR_NN_ACTIVATION_SIGMOID, ZOR_NN_ACTIVATION_TANH}),
            gru.activations);
  // The three unsigned fields are added so that one check against zero covers them.
  EXPECT_EQ(0u, gru.hidden_size + gru.sequence_length + gru.flags);
}

TEST(NodeKinds, OnDemandPorts) {
  auto concat = make(ZOR_NN_NODE_OP, ZOR_NN_OP_CONCAT);
  EXPECT_EQ(0, concat->port_count(ZOR_NN_PORT_INPUT));
  // The node starts without inputs, and asking for index 2 creates 0 and 1 as well, hence three
  // ports. Code that just wants to look must check `port_count` first, since a lookup can change
  // the node.
  zor_nn_port_base* third = concat->port(ZOR_NN_PORT_INPUT, 2);
  ASSERT_NE(nullptr, third);
  EXPECT_EQ(3, concat->port_count(ZOR_NN_PORT_INPUT));
  EXPECT_EQ(third, concat->port(ZOR_NN_PORT_INPUT, 2));
  EXPECT_EQ(2, concat->get_port_index(*third, ZOR_NN_PORT_INPUT));
  // Index 1 was filled in along with index 2, so this request finds it and the count stays at 3.
  concat->port(ZOR_NN_PORT_INPUT, 1);
  EXPECT_EQ(3, concat->port_count(ZOR_NN_PORT_INPUT));
  // A negative index is refused even by a kind that creates ports on request.
  EXPECT_EQ(nullptr, concat->port(ZOR_NN_PORT_INPUT, -1));

  auto add = make(ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_ADD);
  auto* elt = static_cast<zor_nn_node_elementwise_op*>(add.get());
  EXPECT_EQ(1, add->port_count(ZOR_NN_PORT_OUTPUT));
  // For this kind the inputs grow on demand but the outputs do not: there is one, and asking for
  // another gives null.
  EXPECT_EQ(nullptr, add->port(ZOR_NN_PORT_OUTPUT, 1));
  zor_nn_port_base* second = add->port(ZOR_NN_PORT_INPUT, 1);
  EXPECT_EQ(2, add->port_count(ZOR_NN_PORT_INPUT));
  // Removal closes the gap: the port that was at index 1 moves to 0, so a stored index is stale
  // afterwards while the pointer stays good. Index 1 is then out of range, and the failed removal
  // leaves the count at 1.
  EXPECT_EQ(ZOR_NN_OK, elt->remove_input_port(0));
  EXPECT_EQ(second, add->port(ZOR_NN_PORT_INPUT, 0));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, elt->remove_input_port(1));
  EXPECT_EQ(1, add->port_count(ZOR_NN_PORT_INPUT));
}

// A model record asks for an element-wise node's ports one index at a time; the list must grow by
// doubling, not move whole for each port (65,536 ports took seconds).
TEST(NodeKinds, OnDemandElementwisePortsGrowTheListByDoubling) {
  // Derives from the node to expose the capacity of its input list, which is what reveals a
  // reallocation. The node is built directly and not by the factory, so `init()` is called by
  // hand.
  struct probe : zor_nn_node_elementwise_op {
    probe() : zor_nn_node_elementwise_op(ZOR_NN_OP_ELEMENTWISE_ADD) {}
    size_t room() const { return port_list(ZOR_NN_PORT_INPUT)->capacity(); }
  } node;
  ASSERT_EQ(ZOR_NN_OK, node.init());
  size_t moves = 0, room = node.room();
  for (int i = 0; i < 65536; ++i) {
    ASSERT_NE(nullptr, node.port(ZOR_NN_PORT_INPUT, i));
    // A changed capacity means that the list was moved to new storage.
    if (node.room() != room) ++moves, room = node.room();
  }
  EXPECT_EQ(65536, node.port_count(ZOR_NN_PORT_INPUT));
  // Doubling from 1 to 65536 takes 17 changes of capacity, and the limit of 20 leaves a little
  // slack. Growing by one port at a time would take tens of thousands.
  EXPECT_LE(moves, 20u);
}

TEST(Node, ParentsChildrenAndIds) {
  auto a = make(ZOR_NN_NODE_OP, ZOR_NN_OP_RELU), b = make(ZOR_NN_NODE_OUTPUT);
  EXPECT_EQ(100u, a->version());
  EXPECT_EQ(0xFFFFFFFFu, a->id());
  EXPECT_EQ(0xFFFFFFFFu, a->unique_id());
  a->add_child(b.get());
  // Children are kept unique, so the second call adds nothing and one removal is enough; pair
  // ports, by contrast, keep duplicates.
  a->add_child(b.get());
  EXPECT_EQ(1u, a->children().size());
  EXPECT_TRUE(a->has_node_in_children(ZOR_NN_NODE_OUTPUT));
  // `b` was added as a child, which does not make it a parent of `a`, so there is nothing to
  // remove.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, a->remove_parent(b.get()));
  EXPECT_EQ(ZOR_NN_OK, a->remove_child(b.get()));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, a->remove_child(b.get()));
}

TEST(Node, CloneSharesOutputDataAndMapsPorts) {
  auto conv = make(ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D);
  conv->set_name("conv1");
  conv->set_id(7);
  conv->prop_container().set_stride(zor_nn_dims_info{1, 2, 2, 1});
  zor_nn_tensor_base* t = make_u8_tensor({1, 1, 1, 4}, {1, 2, 3, 4}, 0.5f, 0);
  t->set_id(42);
  conv->port(ZOR_NN_PORT_OUTPUT, 0)->set_tensor(t);

  // Cloning records the source's ports against those of the copy here, so that a caller can
  // rebuild connections afterwards.
  zor_nn_port_map map;
  std::unique_ptr<zor_nn_node> copy(conv->clone(&map));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ("conv1", copy->name());
  EXPECT_EQ(7u, copy->id());
  EXPECT_EQ((zor_nn_dims_info{1, 2, 2, 1}), copy->prop_container().stride());
  EXPECT_EQ(4u, map.size());  // one output and three inputs
  zor_nn_tensor* ct = copy->port(ZOR_NN_PORT_OUTPUT, 0)->tensor();
  ASSERT_NE(nullptr, ct);
  // The output tensor is a new object over the same buffer, and it does not own that buffer. The
  // copy's data is therefore usable just while the source tensor keeps it.
  EXPECT_NE(t, ct);
  EXPECT_EQ(t->storage().data, ct->storage().data);
  EXPECT_EQ(42u, ct->id());
  EXPECT_FALSE(ct->data_ownership());
  EXPECT_EQ(nullptr, copy->port(ZOR_NN_PORT_INPUT, 0)->tensor());
  // Destroying the copy first shows that it does not free the shared buffer; the read below would
  // otherwise touch freed memory.
  copy.reset();
  EXPECT_EQ(1, t->storage().data[0]);  // still the source's buffer

  auto cat = make(ZOR_NN_NODE_OP, ZOR_NN_OP_CONCAT);
  cat->port(ZOR_NN_PORT_INPUT, 1);
  cat->port(ZOR_NN_PORT_OUTPUT, 0);
  // Emptied so that the count below covers the second clone alone: two inputs and one output, each
  // of which was created on request in the source.
  map.clear();
  std::unique_ptr<zor_nn_node> cat_copy(cat->clone(&map));
  EXPECT_EQ(2, cat_copy->port_count(ZOR_NN_PORT_INPUT));
  EXPECT_EQ(3u, map.size());
}

// The node part of a record: version, name, id, port counts, then an empty property record.
std::string node_record(unsigned int version, unsigned int n_in, unsigned int n_out) {
  // The node type and op are not part of this text, because the caller has to create the right
  // kind of node before reading it. The name "n" and id 5 are what the serialization test sets on
  // its own node, so one layout is checked in both directions.
  std::ostringstream os;
  codec::serialize(os, version);
  codec::serialize(os, std::string("n"));
  codec::serialize(os, 5u);
  codec::serialize(os, n_in);
  codec::serialize(os, n_out);
  codec::serialize(os, 0u);
  return os.str();
}

TEST(Node, DeserializeChecksVersionAndPorts) {
  // Version 99 is accepted and kept, 101 is refused. For kinds with fixed ports the counts must
  // fit the node: an LSTM has five inputs, so 6 is invalid. Concat grows to the 4 it is asked for.
  struct {
    zor_nn_node_type type;
    zor_nn_op_type op;
    unsigned int version, n_in, n_out, status;
  } cases[] = {
      {ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D, 100, 3, 1, ZOR_NN_OK},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D, 99, 3, 1, ZOR_NN_OK},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D, 101, 3, 1, ZOR_NN_ERR_NOT_SUPPORTED},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_POW, 100, 3, 1, ZOR_NN_ERR_INVALID},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_LSTM, 100, 6, 1, ZOR_NN_ERR_INVALID},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_CONCAT, 100, 4, 1, ZOR_NN_OK},
      // A forged count must not make an on-demand kind create billions of ports.
      {ZOR_NN_NODE_OP, ZOR_NN_OP_CONCAT, 100, 0xFFFFFFF0u, 1, 5},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_ADD, 100, 0x7FFFFFFFu, 1, ZOR_NN_ERR_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + " v" + std::to_string(c.version));
    auto n = make(c.type, c.op);
    std::istringstream is(node_record(c.version, c.n_in, c.n_out));
    // Captured anew for each row and collected before the next one, since the framework allows one
    // capture of standard output at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.status, n->deserialize(is));
    const std::string log = testing::internal::GetCapturedStdout();
    if (c.status == ZOR_NN_ERR_NOT_SUPPORTED) {
      EXPECT_EQ(
          "Error: failed to deserialize node due to version mismatch, current compiler node "
          "version [100] < input node version [101]\n",
          log);
    }
    // The content is examined after success alone; a refused record makes no promise about the
    // node's fields.
    if (c.status == 0) {
      EXPECT_EQ(c.version, n->version());
      EXPECT_EQ("n", n->name());
      EXPECT_EQ(static_cast<int>(c.n_in), n->port_count(ZOR_NN_PORT_INPUT));
    }
  }
}

TEST(Node, SerializeWritesTheNodePartOfTheRecord) {
  auto n = make(ZOR_NN_NODE_OP, ZOR_NN_OP_MATMUL);
  n->set_name("n");
  n->set_id(5);
  std::ostringstream os;
  EXPECT_EQ(ZOR_NN_OK, n->serialize(os));
  // A matmul node has two inputs and one output, and with no properties set its property record is
  // a single zero.
  EXPECT_EQ(node_record(100, 2, 1), os.str());
}

TEST(Node, ConvertTurnsConstantOutputsAsWeights) {
  auto cst = make(ZOR_NN_NODE_CONSTANT_DATA);
  zor_nn_tensor_base* w = make_u8_tensor({1, 1, 1, 2}, {10, 20}, 1.0f, 0);
  cst->port(ZOR_NN_PORT_OUTPUT, 0)->set_tensor(w);
  // The output of a constant is converted as a weight, so the W8 to W16 part applies: two one-byte
  // elements become two of two bytes, 4 in all.
  EXPECT_EQ(ZOR_NN_OK, cst->convert(ZOR_NN_CONVERT_W8A8_TO_W16A16));
  EXPECT_EQ(ZOR_NN_DATA_UINT16, w->data_type());
  EXPECT_EQ(4u, w->storage().size);  // the data was requantised too
  auto out = make(ZOR_NN_NODE_OUTPUT);
  // The node has no tensor attached, so there is nothing to convert and the call succeeds.
  EXPECT_EQ(ZOR_NN_OK, out->convert(7));
}

TEST(Node, DumpListsIdentityPortsAndProperties) {
  auto pool = make(ZOR_NN_NODE_OP, ZOR_NN_OP_MAXPOOL);
  pool->set_name("p");
  // The id is dumped in hexadecimal without a prefix, so 0x1f appears as "1f".
  pool->set_id(0x1f);
  pool->prop_container().set_stride(zor_nn_dims_info{1, 2, 2, 1});
  std::ostringstream os;
  EXPECT_EQ(ZOR_NN_OK, pool->dump(os));
  // Ports without a tensor still get a line, and so do properties that were never set. The line
  // starting with 0 shows the stride set above; the rest are defaults. Any change to spacing or
  // order breaks this exact comparison.
  EXPECT_EQ(
      "Name: p\nID: 1f\nOP: MAXPOOL\nParents: None\nInput\n\tno tensor defined!\nOutput\n"
      "\tno tensor defined!\n0:[1,2,2,1]\n1:[0]\n2:[]\n7:[0]\n15:\n17:\n\n",
      os.str());
}

TEST(PropContainer, SharedEmptyContainerRefusesEverySetter) {
  auto cst = make(ZOR_NN_NODE_CONSTANT_DATA);
  // A constant node has no properties of its own and is given the shared container. A setter that
  // took effect would change what other such nodes read, so each one must refuse.
  zor_nn_prop_container& p = cst->prop_container();
  zor_nn_multi_axis axes{1};
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED,
            p.set_axis(1) | p.set_stride({1}) | p.set_include_padding(false));
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, p.set_multi_axis(axes));
  // Still the default although `set_axis(1)` was called above; likewise the padding flag stays
  // true after the attempt to clear it.
  EXPECT_EQ(3, p.axis());
  EXPECT_EQ(ZOR_NN_REDUCE_UNSET, p.reduce_type());
  EXPECT_TRUE(p.include_padding());
  // The default minimum lies above the maximum, so the range contains no value.
  EXPECT_EQ(1.0f, p.cubic_input_range().min);
  EXPECT_EQ(-1.0f, p.cubic_input_range().max);
  EXPECT_TRUE(p.resize().same_scale && p.resize().align_corners);
  EXPECT_EQ(0.0f, p.leakyrelu_alpha());
  EXPECT_EQ(0.0f, p.quantization().min);
  // Unlike the property setters, this call reports success, so a node can pass on its version
  // without knowing which container it has.
  EXPECT_EQ(ZOR_NN_OK, p.set_node_version(99));
}

}  // namespace
