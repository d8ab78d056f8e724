/*
 * Drives the partitioner over small graphs and checks how it cuts them into sub-graphs of
 * supported and unsupported runs. The usual path is to set properties or custom ops, call init on
 * the graph, ask supported for the verdict on the whole graph, and let partition fill a list of
 * items; judge wraps the middle two steps. Each step relies on the one before it, and the
 * traverser kind is read at init, so changing it needs a new init. The caller deletes the
 * sub-graphs, while their constants point into the source graph, which has to outlive them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "small_graph.h"
#include "zor_nn_partition_base.h"
#include "zor_nn_status.h"

namespace {

// A 3x3 convolution (or another op of the convolution family) with weights and bias.
zor_nn_node_base* conv(small_graph& t, const std::string& name, zor_nn_node_base* in,
                       unsigned int id, int channels = 8, zor_nn_op_type op = ZOR_NN_OP_CONV2D) {
  // The input needs four dimensions: the last one gives the depth of the kernels.
  const int ic = small_graph::out_tensor(in)->shape()[3];
  zor_nn_node_base* w = t.constant(name + "_w", {channels, 3, 3, ic});
  zor_nn_node_base* b = t.constant(name + "_b", {1, 1, 1, channels}, ZOR_NN_DATA_INT32,
                                   zor_nn_quant(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false));
  // The 8x8 output is right for an 8x8 input because the stride is 1 and the padding SAME, both
  // set below.
  zor_nn_node_base* c =
      t.op(op, name, {in, w, b}, {1, 8, 8, channels}, ZOR_NN_DATA_UINT8, small_graph::tf8(), id);
  c->prop_container().set_stride({1, 1, 1, 1});
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  c->prop_container().set_padding(same);
  return c;
}

// Adds an op with one input whose output has the shape of that input. Pooling gets a 1x1 window,
// stride 1 and SAME padding, so that this shape is really what it yields.
zor_nn_node_base* unary(small_graph& t, zor_nn_op_type op, const std::string& name,
                        zor_nn_node_base* in, unsigned int id) {
  zor_nn_node_base* n = t.op(op, name, {in}, small_graph::out_tensor(in)->shape(),
                             ZOR_NN_DATA_UINT8, small_graph::tf8(), id);
  if (op == ZOR_NN_OP_MAXPOOL || op == ZOR_NN_OP_AVGPOOL) {
    n->prop_container().set_stride({1, 1, 1, 1});
    n->prop_container().set_pooling({1, 1, 1, 1});
    zor_nn_padding same;
    same.type = ZOR_NN_PADDING_SAME;
    n->prop_container().set_padding(same);
  }
  return n;
}

// Live nodes of a graph of one node type, in list order.
std::vector<zor_nn_node_base*> nodes_of(zor_nn_graph* g, zor_nn_node_type type) {
  // One arm of the conditional below is a temporary, so its result is a temporary too, and the
  // const reference keeps it alive through the loop.
  std::vector<zor_nn_node_base*> out;
  // The lists are reached through zor_nn_graph_base, so g must really be one: static_cast does not
  // check it.
  auto* base = static_cast<zor_nn_graph_base*>(g);
  // Op nodes are listed by op type.
  const std::vector<zor_nn_node_list>& lists =
      type == ZOR_NN_NODE_OP ? base->op_lists()
                             : std::vector<zor_nn_node_list>{base->node_lists()[type]};
  for (const zor_nn_node_list& list : lists) {
    for (zor_nn_node_base* n : list) {
      if (n != nullptr) out.push_back(n);
    }
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<zor_nn_node_base*>& nodes) {
  std::vector<std::string> names;
  for (zor_nn_node_base* n : nodes) names.push_back(n->name());
  return names;
}

// A graph named "net" and a partitioner over it; the items it hands out are deleted here.
struct partitioned : testing::Test {
  // Declared first and so destroyed last: the partitioner works on this graph, and the constants
  // of the items point into it.
  small_graph t;
  std::unique_ptr<zor_nn_partition_base> part{new zor_nn_partition_base(*zor_nn_factory::get())};
  std::vector<zor_nn_partition_item> items;
  zor_nn_node_base* in = nullptr;

  void SetUp() override {
    t.g->set_name("net");
    in = t.input("in", {1, 8, 8, 8});
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the source graph is still there. A test that
    // deletes items itself must clear the vector, or the graphs would be deleted twice. An item
    // with a null graph does no harm.
    for (zor_nn_partition_item& item : items) delete item.graph;
  }
  // init and supported; the log of supported at information level.
  unsigned int judge(std::string* log = nullptr) {
    // A new init comes first, so changes to the graph or the properties since the last call count
    // in the verdict.
    EXPECT_EQ(ZOR_NN_OK, part->init(*t.g));
    // The verdicts expected in these tests are 0 and 1, so 99 shows that supported gave none.
    unsigned int r = 99;
    const std::string text = compiler_log_of([&] { r = part->supported(); }, 3);
    if (log != nullptr) *log = text;
    return r;
  }
  std::vector<bool> flags() const {
    std::vector<bool> f;
    for (const zor_nn_partition_item& item : items) f.push_back(item.supported);
    return f;
  }
};

// Convolution, relu and pooling are all accepted, so a single run covers them, with traverser kind
// 0 as with kind 1.
TEST_F(partitioned, ASupportedGraphIsOneItemWithItsBorderNodes) {
  zor_nn_node_base* c = conv(t, "conv", in, 10);
  zor_nn_node_base* r = unary(t, ZOR_NN_OP_RELU, "relu", c, 11);
  zor_nn_node_base* p = unary(t, ZOR_NN_OP_MAXPOOL, "pool", r, 12);
  t.output("out", p);
  for (unsigned int kind : {0u, 1u}) {
    ASSERT_EQ(ZOR_NN_OK, part->set_property(ZOR_NN_PARTITION_TRAVERSER, kind));
    EXPECT_EQ(1u, judge()) << kind;
    ASSERT_EQ(ZOR_NN_OK, part->partition(items)) << kind;
    ASSERT_EQ(1u, items.size()) << kind;
    EXPECT_TRUE(items[0].supported);
    zor_nn_graph* g = items[0].graph;
    EXPECT_EQ("net_sub0", g->name());
    // The relu folded into the convolution has no entry of its own: it counts as supported.
    const std::vector<zor_nn_node_base*> ops = nodes_of(g, ZOR_NN_NODE_OP);
    // Op nodes are listed by op type and not in the order of execution, so they are sorted before
    // the comparison.
    std::vector<std::string> names = names_of(ops);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"conv", "pool", "relu"}), names);
    for (zor_nn_node_base* op : ops) {
      // Nodes of the sub-graph keep the name and id of their source nodes, which lets a caller map
      // them back.
      EXPECT_EQ(t.g->get_node_by_name(op->name())->id(), op->id());
    }
    const std::vector<zor_nn_node_base*> inputs = nodes_of(g, ZOR_NN_NODE_INPUT);
    ASSERT_EQ(1u, inputs.size());
    EXPECT_EQ("in", inputs[0]->name());
    EXPECT_EQ(1u, small_graph::out_tensor(inputs[0])->flag());
    EXPECT_EQ(small_graph::out_tensor(in)->id(), small_graph::out_tensor(inputs[0])->id());
    // Constants refer to the source's bytes.
    const std::vector<zor_nn_node_base*> constants = nodes_of(g, ZOR_NN_NODE_CONSTANT_DATA);
    // The weights and the bias, conv_w and conv_b.
    ASSERT_EQ(2u, constants.size());
    for (zor_nn_node_base* k : constants) {
      zor_nn_tensor* copy = small_graph::out_tensor(k);
      EXPECT_EQ(5u, copy->flag());
      zor_nn_node_base* source = nullptr;
      // Finds the original by name to compare the data addresses. Equal pointers without ownership
      // mean that deleting the item leaves the source's bytes alone.
      for (zor_nn_node_base* n : t.g->node_lists()[ZOR_NN_NODE_CONSTANT_DATA]) {
        if (n != nullptr && n->name() == k->name()) source = n;
      }
      ASSERT_NE(nullptr, source);
      EXPECT_EQ(small_graph::out_tensor(source)->storage().data, copy->storage().data);
      EXPECT_FALSE(copy->data_ownership());
    }
    const std::vector<zor_nn_node_base*> outputs = nodes_of(g, ZOR_NN_NODE_OUTPUT);
    ASSERT_EQ(1u, outputs.size());
    EXPECT_EQ(2u, small_graph::in_tensor(outputs[0], 0)->flag());
    // The next kind must find an empty list for its count of one, and TearDown must not meet these
    // graphs again.
    for (zor_nn_partition_item& item : items) delete item.graph;
    items.clear();
  }
}

// The softmax in the middle splits the chain into three runs, numbered from net_sub0 in order. The
// border input of a run takes the name of the producer outside it, so the second sub-graph has an
// input node called conv and the third one called soft.
TEST_F(partitioned, RunsOfSupportAlternate) {
  zor_nn_node_base* c = conv(t, "conv", in, 10);
  zor_nn_node_base* s = unary(t, ZOR_NN_OP_SOFTMAX, "soft", c, 11);
  zor_nn_node_base* p = unary(t, ZOR_NN_OP_MAXPOOL, "pool", s, 12);
  t.output("out", p);
  std::string log;
  // One refused node makes the verdict on the whole graph 0. This does not stop partition, which
  // is there to separate that node from the rest.
  EXPECT_EQ(0u, judge(&log));
  // SOFTMAX is disabled by default: refused without a message.
  EXPECT_EQ(std::string::npos, log.find("is not supported")) << log;
  ASSERT_EQ(ZOR_NN_OK, part->partition(items));
  EXPECT_EQ((std::vector<bool>{true, false, true}), flags());
  const char* names[] = {"net_sub0", "net_sub1", "net_sub2"};
  const char* ops[] = {"conv", "soft", "pool"};
  const char* borders[] = {"in", "conv", "soft"};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(names[i], items[i].graph->name());
    EXPECT_EQ(std::vector<std::string>{ops[i]}, names_of(nodes_of(items[i].graph, ZOR_NN_NODE_OP)));
    EXPECT_EQ(std::vector<std::string>{borders[i]},
              names_of(nodes_of(items[i].graph, ZOR_NN_NODE_INPUT)));
    EXPECT_EQ(1u, nodes_of(items[i].graph, ZOR_NN_NODE_OUTPUT).size());
  }
}

// The dilated convolution is refused, and the relu folded into it goes along. The result is two
// runs, conv with relu and then pool, where judging relu by itself would have given another cut.
TEST_F(partitioned, NodesFoldedIntoAnUnsupportedNodeShareItsRun) {
  zor_nn_node_base* c = conv(t, "conv", in, 10);
  c->prop_container().set_dilation({1, 2, 2, 1});
  zor_nn_node_base* r = unary(t, ZOR_NN_OP_RELU, "relu", c, 11);
  zor_nn_node_base* p = unary(t, ZOR_NN_OP_MAXPOOL, "pool", r, 12);
  t.output("out", p);
  std::string log;
  EXPECT_EQ(0u, judge(&log));
  // The message comes once, for the convolution; the relu in the same run does not repeat it.
  EXPECT_EQ(1,
            count_of(log, "zor_nn_partition_base::is_supported: CONV2D OP (2) is not supported\n"));
  ASSERT_EQ(ZOR_NN_OK, part->partition(items));
  ASSERT_EQ((std::vector<bool>{false, true}), flags());
  std::vector<std::string> first = names_of(nodes_of(items[0].graph, ZOR_NN_NODE_OP));
  std::sort(first.begin(), first.end());
  EXPECT_EQ((std::vector<std::string>{"conv", "relu"}), first);
}

// A run that would pass but holds nothing except such trivial nodes is handed out as unsupported.
// The middle nodes sit between two refused softmax nodes and so form a run of their own. Demoting
// it does not merge it with its neighbours: the result is three unsupported items in a row.
TEST_F(partitioned, TrivialSupportedRunsAreDemoted) {
  const struct {
    const char* what;
    std::vector<zor_nn_op_type> middle;
  } cases[] = {{"a reshape declared custom", {ZOR_NN_OP_RESHAPE}},
               {"a removed no-op", {ZOR_NN_OP_NOP}},
               {"a removed dequantise, quantise pair", {ZOR_NN_OP_DEQUANTIZE, ZOR_NN_OP_QUANTIZE}}};
  for (const auto& c : cases) {
    small_graph g;
    g.g->set_name("net");
    zor_nn_node_base* n = unary(g, ZOR_NN_OP_SOFTMAX, "s0", g.input("in", {1, 8, 8, 8}), 10);
    unsigned int id = 11;
    // The comma operator raises id after the node is made. The middle nodes are named m11 and m12,
    // and the closing softmax gets the next free id.
    for (zor_nn_op_type op : c.middle) n = unary(g, op, "m" + std::to_string(id), n, id), ++id;
    g.output("out", unary(g, ZOR_NN_OP_SOFTMAX, "s1", n, id));
    zor_nn_partition_base p(*zor_nn_factory::get());
    ASSERT_EQ(ZOR_NN_OK, p.set_custom_op(ZOR_NN_OP_RESHAPE, true));
    ASSERT_EQ(ZOR_NN_OK, p.init(*g.g)) << c.what;
    compiler_log_of([&] { EXPECT_EQ(0u, p.supported()) << c.what; });
    std::vector<zor_nn_partition_item> parts;
    ASSERT_EQ(ZOR_NN_OK, p.partition(parts)) << c.what;
    ASSERT_EQ(3u, parts.size()) << c.what;
    // Nodes described as removed are still in the sub-graph: one for the no-op, two for the
    // dequantise and quantise pair.
    EXPECT_EQ(c.middle.size(), nodes_of(parts[1].graph, ZOR_NN_NODE_OP).size()) << c.what;
    for (const zor_nn_partition_item& item : parts) {
      EXPECT_FALSE(item.supported) << c.what << " " << item.graph->name();
      delete item.graph;
    }
  }
}

// The same graph is judged twice. With the reshape folded it is one supported run. Once its op
// type is disabled the reshape becomes a refused run of its own and cuts conv and pool apart,
// without a message.
TEST_F(partitioned, ADisabledReshapeIsNeitherFoldedNorSupported) {
  zor_nn_node_base* c = conv(t, "conv", in, 10);
  zor_nn_node_base* r = unary(t, ZOR_NN_OP_RESHAPE, "reshape", c, 11);
  t.output("out", unary(t, ZOR_NN_OP_MAXPOOL, "pool", r, 12));
  // A reshape that keeps its input's shape is folded away.
  EXPECT_EQ(1u, judge());
  ASSERT_EQ(ZOR_NN_OK, part->set_property(ZOR_NN_PARTITION_DISABLE_OP, ZOR_NN_OP_RESHAPE));
  std::string log;
  EXPECT_EQ(0u, judge(&log));
  EXPECT_EQ(std::string::npos, log.find("is not supported")) << log;
  ASSERT_EQ(ZOR_NN_OK, part->partition(items));
  EXPECT_EQ((std::vector<bool>{true, false, true}), flags());
}

// Two nodes of the same refused type give two messages, so the report goes by node and not by
// type. The softmax between them is disabled by default and adds none.
TEST_F(partitioned, EachUnsupportedNodeIsReportedOnce) {
  zor_nn_node_base* a = conv(t, "dd1", in, 10, 8, ZOR_NN_OP_DEPTHWISE_DECONV);
  zor_nn_node_base* s = unary(t, ZOR_NN_OP_SOFTMAX, "soft", a, 11);
  zor_nn_node_base* b = conv(t, "dd2", s, 12, 8, ZOR_NN_OP_DEPTHWISE_DECONV);
  t.output("out", b);
  std::string log;
  EXPECT_EQ(0u, judge(&log));
  EXPECT_EQ(2, count_of(log,
                        "zor_nn_partition_base::is_supported: DEPTHWISE_DECONV OP (5) is "
                        "not supported\n"))
      << log;
  EXPECT_EQ(0, count_of(log, "SOFTMAX")) << log;
}

// The steps share one partitioner, so what the table sets stays in force further down.
TEST_F(partitioned, PropertiesAndCustomOps) {
  const struct {
    unsigned int prop, value, status;
  } properties[] = {
      {4, 1, ZOR_NN_ERR_INVALID}, {99, 0, ZOR_NN_ERR_INVALID}, {0, 78, ZOR_NN_ERR_INVALID},
      {0, 77, ZOR_NN_OK},         {1, 2, ZOR_NN_OK},           {2, 1, ZOR_NN_OK},
      {3, 5, ZOR_NN_OK}};
  for (const auto& c : properties) {
    // The cast lets the table hold numbers that may lie outside the enum. Properties 4 and 99 are
    // refused whatever their value, while property 0 is refused for its value: 77 is taken and 78
    // is not.
    EXPECT_EQ(c.status, part->set_property(static_cast<zor_nn_partition_prop>(c.prop), c.value))
        << c.prop << " " << c.value;
  }
  // What the transformation stage reads of the two options.
  EXPECT_EQ(1u, part->get_compiling_option(ZOR_NN_COMPILE_HW_GENERATION));
  // Property 3 was given the value 5 above, yet neither option reads back as 5.
  EXPECT_EQ(1u, part->get_compiling_option(ZOR_NN_COMPILE_DYNAMIC_BROADCAST));
  EXPECT_EQ(0u, part->get_compiling_option(ZOR_NN_COMPILE_DUMP));

  const auto op = [](unsigned int v) { return static_cast<zor_nn_op_type>(v); };
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, part->set_custom_op(ZOR_NN_OP_CONV2D, true));
  EXPECT_FALSE(part->get_custom_op_status(ZOR_NN_OP_CONV2D));
  // Clearing and setting type 80 fail with different codes. Setting gives the same answer as for
  // CONV2D, so that code alone does not tell an unknown type from one that cannot be custom.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, part->set_custom_op(op(80), false));
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, part->set_custom_op(op(80), true));
  EXPECT_FALSE(part->get_custom_op_status(op(80)));

  // A transpose runs only as a custom operation.
  t.output("out", unary(t, ZOR_NN_OP_TRANSPOSE, "transpose", in, 10));
  // The table above changed properties of this partitioner, so the traverser is put back to a
  // known kind before judging.
  ASSERT_EQ(ZOR_NN_OK, part->set_property(ZOR_NN_PARTITION_TRAVERSER, 0));
  EXPECT_EQ(0u, judge());
  EXPECT_EQ(ZOR_NN_OK, part->set_custom_op(ZOR_NN_OP_TRANSPOSE, true));
  EXPECT_TRUE(part->get_custom_op_status(ZOR_NN_OP_TRANSPOSE));
  EXPECT_EQ(1u, judge());
  // Clearing the flag takes the permission back, so the verdict falls to 0 again at the next
  // judge.
  EXPECT_EQ(ZOR_NN_OK, part->set_custom_op(ZOR_NN_OP_TRANSPOSE, false));
  EXPECT_EQ(0u, judge());
  // A disabled op type is refused silently, its custom flag cleared.
  EXPECT_EQ(ZOR_NN_OK, part->set_custom_op(ZOR_NN_OP_TRANSPOSE, true));
  // The flag was set just before, so that its clearing by this call can be seen.
  ASSERT_EQ(ZOR_NN_OK, part->set_property(ZOR_NN_PARTITION_DISABLE_OP, ZOR_NN_OP_TRANSPOSE));
  EXPECT_FALSE(part->get_custom_op_status(ZOR_NN_OP_TRANSPOSE));
  std::string log;
  EXPECT_EQ(0u, judge(&log));
  EXPECT_EQ(std::string::npos, log.find("is not supported")) << log;
}

// partition needs both init and supported before it: after init alone it still answers
// ZOR_NN_ERR_NOT_READY.
TEST_F(partitioned, OrderOfCalls) {
  t.output("out", conv(t, "conv", in, 10));
  // Nothing prepared yet.
  EXPECT_EQ(0u, part->supported());
  // A marker with a null graph. It must still be the one item after both failed calls, which shows
  // that they leave the list as it was.
  items.push_back({true, nullptr});
  EXPECT_EQ(ZOR_NN_ERR_NOT_READY, part->partition(items));
  ASSERT_EQ(ZOR_NN_OK, part->init(*t.g));
  EXPECT_EQ(ZOR_NN_ERR_NOT_READY, part->partition(items));
  EXPECT_EQ(1u, items.size());
  items.clear();
  // An unknown traverser kind fails the next init, and supported then has nothing to judge.
  ASSERT_EQ(ZOR_NN_OK, part->set_property(ZOR_NN_PARTITION_TRAVERSER, 3));
  // set_property took kind 3 without complaint, and the failure comes out here as an allocation
  // error. The graph itself is fine, as the last part of the test shows, so the 0 from supported
  // stems from the failed init.
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, part->init(*t.g));
  EXPECT_EQ(0u, part->supported());
  // The kind is taken at init: changing it afterwards leaves the orders as they were made.
  ASSERT_EQ(ZOR_NN_OK, part->set_property(ZOR_NN_PARTITION_TRAVERSER, 0));
  ASSERT_EQ(ZOR_NN_OK, part->init(*t.g));
  ASSERT_EQ(ZOR_NN_OK, part->set_property(ZOR_NN_PARTITION_TRAVERSER, 2));
  EXPECT_EQ(1u, part->supported());
  ASSERT_EQ(ZOR_NN_OK, part->partition(items));
  EXPECT_EQ(1u, items.size());
}

// With traverser kind 2 the first input passes because it feeds conv, a listed op node. Adding
// in2, which goes straight to an output, is enough to turn the verdict to 0 although conv is still
// accepted.
TEST_F(partitioned, ByIdTheInputsMustFeedListedOpNodes) {
  t.output("out", conv(t, "conv", in, 10), 99);
  ASSERT_EQ(ZOR_NN_OK, part->set_property(ZOR_NN_PARTITION_TRAVERSER, 2));
  EXPECT_EQ(1u, judge());
  // A second input feeding an output directly: its child is not among the listed nodes.
  zor_nn_node_base* in2 = t.input("in2", {1, 8, 8, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2);
  t.output("out2", in2, 98);
  EXPECT_EQ(0u, judge());

  // No op or input node: no last node, nothing to check.
  small_graph empty;
  zor_nn_partition_base p(*zor_nn_factory::get());
  ASSERT_EQ(ZOR_NN_OK, p.set_property(ZOR_NN_PARTITION_TRAVERSER, 2));
  ASSERT_EQ(ZOR_NN_OK, p.init(*empty.g));
  EXPECT_EQ(1u, p.supported());
}

// The conv run comes first and is sound, but the softmax run behind it cannot be built. The caller
// then gets an error and an empty list, not the first item alone.
TEST_F(partitioned, ATrailingRunThatCannotBeBuiltFailsThePartition) {
  zor_nn_node_base* c = conv(t, "conv", in, 10);
  zor_nn_node_base* s = unary(t, ZOR_NN_OP_SOFTMAX, "soft", c, 11);
  zor_nn_node_base* out = t.output("out", s);
  EXPECT_EQ(0u, judge());
  // The trailing run's consumer port loses its owner.
  zor_nn_port_base* port = out->port(ZOR_NN_PORT_INPUT, 0);
  // Breaks the way from the softmax output to its consumer: with no owner, the port no longer
  // leads to the output node.
  port->set_owner(nullptr);
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, part->partition(items));
  // Put back before the graph is destroyed, so that it is taken down in its normal state.
  port->set_owner(out);
  EXPECT_TRUE(items.empty());
}

// Destroys the partitioner first and reads the items afterwards, so anything a sub-graph had
// merely borrowed from it would be gone by then. A memory checker makes such a read plain to see.
TEST_F(partitioned, SubGraphsOutliveThePartitioner) {
  zor_nn_node_base* c = conv(t, "conv", in, 10);
  zor_nn_node_base* s = unary(t, ZOR_NN_OP_SOFTMAX, "soft", c, 11);
  t.output("out", unary(t, ZOR_NN_OP_MAXPOOL, "pool", s, 12));
  EXPECT_EQ(0u, judge());
  ASSERT_EQ(ZOR_NN_OK, part->partition(items));
  ASSERT_EQ(3u, items.size());
  part.reset();
  // Everything an item holds is its own or the source graph's.
  size_t constants = 0;
  for (zor_nn_partition_item& item : items) {
    // Node types are numbered from 0, with ZOR_NN_NODE_INVALID as the end, so the walk goes
    // through inputs, constants and outputs as well as ops.
    for (unsigned int type = 0; type < ZOR_NN_NODE_INVALID; ++type) {
      for (zor_nn_node_base* n : nodes_of(item.graph, static_cast<zor_nn_node_type>(type))) {
        // Nodes without output ports are passed over, as they have no output tensor to read.
        for (int k = 0; k < n->port_count(ZOR_NN_PORT_OUTPUT); ++k) {
          zor_nn_tensor* tensor = small_graph::out_tensor(n);
          EXPECT_EQ(4u, tensor->shape().size());
          if (type == ZOR_NN_NODE_CONSTANT_DATA) {
            ++constants;
            // Reads the last byte to reach the end of the borrowed buffer; the constants made here
            // end in a zero byte. The buffer must not be empty, or the index would wrap around.
            EXPECT_EQ(0, tensor->storage().data[tensor->storage().size - 1]);
          }
        }
      }
    }
  }
  // Both belong to conv, its weights and its bias; softmax and pooling have no constants.
  EXPECT_EQ(2u, constants);
}

// Works through the interface type zor_nn_partition. The graph has no op, just an input feeding an
// output. With no traverser kind set it passes, whereas kind 2 gives 0 for such an input in the
// test by id above.
TEST(Partition, TheFactoryMakesPartitioners) {
  std::unique_ptr<zor_nn_partition> p(zor_nn_factory::get()->create_partition());
  ASSERT_NE(nullptr, p);
  small_graph t;
  t.output("out", t.input("in", {1, 4, 4, 8}));
  EXPECT_EQ(ZOR_NN_OK, p->init(*t.g));
  EXPECT_EQ(1u, p->supported());
}

}  // namespace
