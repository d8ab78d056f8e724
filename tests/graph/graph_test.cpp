/*
 * Tests the graph container: adding and removing nodes, joining ports, lookup by id and name,
 * cloning and data type conversion. Each test builds a small graph with the fixture and then
 * inspects node lists, ports and tensors. A recurring point is that removal leaves an empty slot
 * in a node list and empties the lookup maps, so later walks and lookups have to cope with both.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compiler_log_capture.h"
#include "graph_fixture.h"
#include "zor_nn_lut_base.h"
#include "zor_nn_status.h"

TEST(Graph, ListsKeepEmptySlotsWhereNodesWereRemoved) {
  graph_fixture f;
  zor_nn_node_base* a = f.op("a", 1);
  zor_nn_node_base* b = f.op("b", 2);
  zor_nn_node_base* c = f.op("c", 3);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, f.g->add_node(nullptr));
  // Equal name addresses prove that the lookup returned b itself and not a copy. The lookup also
  // comes before the removal, so a stale map entry would show up further down.
  EXPECT_EQ(&b->name(), &static_cast<zor_nn_node_base*>(f.g->get_node_by_id(2))->name());
  EXPECT_EQ(ZOR_NN_OK, f.g->remove_node(b));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, f.g->remove_node(b));  // its index entry is -1 now
  EXPECT_EQ(ZOR_NN_ERR_INVALID, f.g->remove_node(nullptr));
  std::vector<zor_nn_node*> ops;
  EXPECT_EQ(ZOR_NN_OK, f.g->get_op_nodes(ops, ZOR_NN_OP_NOP));
  EXPECT_EQ((std::vector<zor_nn_node*>{a, c}), ops);
  EXPECT_EQ(3u, f.g->op_lists()[ZOR_NN_OP_NOP].size());
  // The list does not close up: the slots are a, null, c. So c keeps index 2, and code walking
  // op_lists() has to skip nulls.
  EXPECT_EQ(nullptr, f.g->op_lists()[ZOR_NN_OP_NOP][1]);
  EXPECT_EQ(c, f.g->get_node_by_id(3));  // maps refilled without the removed node
  EXPECT_EQ(nullptr, f.g->get_node_by_id(2));
  EXPECT_EQ(ZOR_NN_OK, f.g->get_op_nodes(ops, static_cast<zor_nn_op_type>(78)));
  EXPECT_EQ(2u, ops.size());
  // Runs over the list that still holds the empty slot, which must not make the conversion fail.
  EXPECT_EQ(ZOR_NN_OK, f.g->convert(ZOR_NN_CONVERT_W8A8_TO_W16A16));
}

TEST(Graph, EdgesCheckPortDirectionsAndKeepNeighbourListsInStep) {
  graph_fixture f;
  zor_nn_node_base* a = f.op("a");
  zor_nn_node_base* b = f.op("b");
  zor_nn_port_base* out = a->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_port_base* in = b->get_port(ZOR_NN_PORT_INPUT, 0);
  EXPECT_EQ(4u, f.g->add_edge(in, in));
  EXPECT_EQ(4u, f.g->add_edge(in, out));
  // The refused edges left no neighbour entry behind.
  EXPECT_TRUE(a->children().empty());
  // Its direction is right for a source, but it is built with a null second argument and belongs
  // to no node of the graph.
  zor_nn_port_base orphan(ZOR_NN_PORT_OUTPUT, nullptr);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, f.g->add_edge(&orphan, in));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, f.g->add_edge(nullptr, in));

  zor_nn_tensor_base* t = f.output_tensor(a);
  EXPECT_EQ(ZOR_NN_OK, f.g->add_edge(out, in));
  // Adding the same edge again is accepted. It adds a second pair entry to the port, while
  // children and parents still list the neighbour once.
  EXPECT_EQ(ZOR_NN_OK, f.g->add_edge(out, in));
  EXPECT_EQ(t, in->tensor());
  EXPECT_EQ(1u, a->children().size());
  EXPECT_EQ(1u, b->parents().size());
  EXPECT_EQ(2, out->pair_count());
  // Each removal takes away one pair entry, so two adds need two removals and the third call is
  // refused.
  EXPECT_EQ(ZOR_NN_OK, f.g->remove_edge(out, in));
  EXPECT_EQ(1, out->pair_count());
  EXPECT_EQ(ZOR_NN_OK, f.g->remove_edge(out, in));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, f.g->remove_edge(out, in));
  EXPECT_EQ(t, in->tensor());  // the input keeps its tensor
}

TEST(Graph, LookupsCoverOpNodesAndRefuseDuplicates) {
  graph_fixture f;
  f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in", 5);
  zor_nn_node_base* a = f.op("a", 7);
  // The node with id 5 is in the graph, but it is an input node and these lookups search op nodes
  // only.
  EXPECT_EQ(nullptr, f.g->get_node_by_id(5));
  EXPECT_EQ(nullptr, f.g->get_node_by_name("in"));
  EXPECT_EQ(a, f.g->get_node_by_name("a"));
  f.op("b");
  f.op("c");                      // two unset ids are no duplicate
  f.g->remove_node(f.op("tmp"));  // empties the maps
  // Makes the maps fill again with b and c present. If unset ids counted as duplicates, this
  // lookup would fail.
  EXPECT_EQ(a, f.g->get_node_by_id(7));
  // Repeats both the name and the id of the first node; the removal after it forces the maps to be
  // rebuilt with the clash.
  f.op("a", 7);
  f.g->remove_node(f.op("tmp2"));
  // A duplicate makes the lookup return null instead of picking one of the two nodes. The message
  // still shows at level 1, where warnings are hidden.
  std::string log = compiler_log_of([&] { EXPECT_EQ(nullptr, f.g->get_node_by_id(7)); }, 1);
  EXPECT_NE(std::string::npos, log.find("Duplicated node id: 7"));
  log = compiler_log_of([&] { EXPECT_EQ(nullptr, f.g->get_node_by_name("a")); }, 1);
  EXPECT_NE(std::string::npos, log.find("a"));

  graph_fixture t;
  zor_nn_node_base* x = t.op("x", 1);
  t.g->set_transformed_flag(true);
  // A transformed graph still answers the lookup, but logs a message about it at level 2.
  log = compiler_log_of([&] { EXPECT_EQ(x, t.g->get_node_by_id(1)); });
  EXPECT_NE(std::string::npos, log.find("Graph has been transformed"));
}

TEST(Graph, CloneCopiesConstantsPerConsumerAndCarriesTableAndFlag) {
  graph_fixture f;
  zor_nn_node_base* in = f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
  zor_nn_node_base* c1 = f.op("c1", 1, ZOR_NN_OP_CONV2D);
  zor_nn_node_base* c2 = f.op("c2", 2, ZOR_NN_OP_CONV2D);
  zor_nn_node_base* k = f.add(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, "k");
  f.connect(in, c1);
  f.connect(c1, c2);
  // The one constant k feeds input 1 of both convolutions, which is what makes the clone create
  // two constants.
  f.connect(k, c1, 1);
  f.connect(k, c2, 1);
  // Any recognisable non-null address serves here, as the test only compares the pointer and does
  // not read through it.
  f.output_tensor(k)->storage().data = reinterpret_cast<uint8_t*>(&f);
  zor_nn_lut_base* lut = static_cast<zor_nn_lut_base*>(zor_nn_factory::get()->create_lut());
  std::string line = "l,1,x,y,0,1,1,1,1,1,1,1,1,1,1,1,1,0,0,0,1";
  for (int i = 0; i < 18; ++i) line += ",0";
  // Stops the test if the table line is rejected, before the reference counts are checked.
  ASSERT_EQ(ZOR_NN_OK, lut->init({line}));
  f.g->set_zor_lut(*lut);
  // Drops the creator's reference, leaving the graph as the only holder. Cloning then brings the
  // count to 2, and the raw pointer stays usable while the graph lives.
  lut->rm_ref();
  f.g->set_transformed_flag(true);
  f.g->set_graph_output_ids({4});

  std::unique_ptr<zor_nn_graph_base> copy(f.g->clone());
  ASSERT_NE(nullptr, copy);
  std::vector<zor_nn_node*> consts;
  copy->get_constant_nodes(consts);
  ASSERT_EQ(2u, consts.size());
  EXPECT_NE(consts[0], consts[1]);
  auto* copy_c2 = static_cast<zor_nn_node_base*>(copy->get_node_by_id(2));
  ASSERT_NE(nullptr, copy_c2);
  zor_nn_tensor* w = copy_c2->get_port(ZOR_NN_PORT_INPUT, 1)->tensor();
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(f.output_tensor(k)->storage().data, w->storage().data);  // shared, not owned
  EXPECT_FALSE(w->data_ownership());
  EXPECT_EQ(lut, copy->zor_lut(ZOR_NN_PLATFORM_ANY));
  EXPECT_EQ(2u, lut->ref_count());  // the graph and its copy
  EXPECT_TRUE(copy->get_transfomed_flag());
  // The output ids set above are not carried over, unlike the flag and the table.
  EXPECT_TRUE(copy->get_graph_output_ids().empty());
  // Takes the borrowed address out again before the fixture is destroyed.
  f.output_tensor(k)->storage().data = nullptr;
}

TEST(Graph, CloneSkipsAPairPortThatTheCopyDoesNotHold) {
  graph_fixture f;
  zor_nn_node_base* in = f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
  zor_nn_node_base* sum = f.op("sum", 1, ZOR_NN_OP_ELEMENTWISE_ADD);
  zor_nn_node_base* island = f.op("island", 2);  // reached by nothing: not copied
  f.connect(in, sum, 0);
  // An edge from the island that leaves sum's readiness alone: the island is no parent.
  zor_nn_port_base* from = island->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_port_base* to = sum->port(ZOR_NN_PORT_INPUT, 1);
  // A pair link is stored at both ends, so both calls are needed. Using add_edge would also list
  // the island as a parent of sum.
  from->add_pair_port(to);
  to->add_pair_port(from);
  std::unique_ptr<zor_nn_graph_base> copy(f.g->clone());
  ASSERT_NE(nullptr, copy);
  auto* s = static_cast<zor_nn_node_base*>(copy->get_node_by_id(1));
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(1, s->get_port(ZOR_NN_PORT_INPUT, 0)->pair_count());
  zor_nn_port_base* second = s->get_port(ZOR_NN_PORT_INPUT, 1);
  // The copy may lack the second input or have it unlinked; either way no link was made for the
  // island.
  EXPECT_TRUE(second == nullptr || second->pair_count() == 0);
  EXPECT_EQ(nullptr, copy->get_node_by_id(2));
}

TEST(Graph, ConvertVisitsEveryListButOpTypeZeroAndSkipsEmptySlots) {
  graph_fixture f;
  const zor_nn_quant q(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, false, false);
  zor_nn_node_base* nodes[] = {
      f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in"),
      f.add(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, "k"),
      f.add(ZOR_NN_NODE_OP, ZOR_NN_OP_UNKNOWN, "unknown"),
      f.op("gone"),
      f.op("relu", zor_nn_node_base::NO_ID, ZOR_NN_OP_RELU),
  };
  for (zor_nn_node_base* n : nodes) {
    // Uses port() because the node of op type 0 starts without an output port and needs one
    // created.
    n->port(ZOR_NN_PORT_OUTPUT, 0)
        ->set_tensor(
            zor_nn_factory::get()->create_tensor(n->name(), ZOR_NN_DATA_UINT8, {1, 1, 1, 4}, q));
  }
  // Leaves an empty slot in the NOP list for the conversion to step over.
  ASSERT_EQ(ZOR_NN_OK, f.g->remove_node(nodes[3]));
  ASSERT_EQ(ZOR_NN_OK, f.g->convert(ZOR_NN_CONVERT_W8A8_TO_W16A16));
  auto type_of = [](zor_nn_node_base* n) {
    return n->port(ZOR_NN_PORT_OUTPUT, 0)->tensor()->data_type();
  };
  EXPECT_EQ(ZOR_NN_DATA_UINT16, type_of(nodes[0]));
  EXPECT_EQ(ZOR_NN_DATA_UINT16, type_of(nodes[1]));
  EXPECT_EQ(ZOR_NN_DATA_UINT8, type_of(nodes[2]));  // op type 0 is never visited
  EXPECT_EQ(ZOR_NN_DATA_UINT16, type_of(nodes[4]));
}
