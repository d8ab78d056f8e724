/*
 * Checks what the factory builds for each op code and node type, and how it numbers tensors. A
 * table with one row per op code drives the main test, which compares the class, port counts and
 * supported properties of a new node with its row. Further tests look at initial property values,
 * refused codes and tensor ids. The id tests use a factory of their own, because the shared one
 * keeps its counter between tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <typeinfo>

#include "zor_nn_factory_base.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_activation.h"
#include "zor_nn_node_conv2d.h"
#include "zor_nn_node_dynamic.h"
#include "zor_nn_node_elementwise_op.h"
#include "zor_nn_node_generic.h"
#include "zor_nn_node_gru.h"
#include "zor_nn_node_input.h"
#include "zor_nn_node_lstm.h"
#include "zor_nn_node_one_aux.h"
#include "zor_nn_node_const.h"
#include "zor_nn_node_output.h"
#include "zor_nn_node_pool.h"
#include "zor_nn_node_reshape.h"
#include "zor_nn_node_rnn.h"
#include "zor_nn_node_uniseq_lstm.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

// Stands for the node class a row expects; is_kind turns it into a type check, so a new kind needs
// a case there too.
enum kind { DYN, GEN, CONV, POOL, ELT, RESH, ACT, AUX, RNN, GRU, LSTM, ULSTM };

struct op_case {
  // Must equal the row's index in OP_CASES.
  int op;
  kind k;
  int n_in;  // ports after init (-1: created on demand)
  // Raw zor_nn_op_prop numbers, compared as a complete set.
  std::set<unsigned int> props;
};

// Every op type with the class the factory must make and every property it must allow.
const std::set<unsigned int> CONV_P = {0, 1, 7, 11, 15, 17};
const std::set<unsigned int> POOL_P = {0, 1, 2, 7, 15, 17};
const std::set<unsigned int> ELT_P = {5, 7, 15, 17};
// Rows copy the shared sets during initialisation, which runs top to bottom within a file, so the
// sets must stay above this array. Row 2, for example, expects a convolution node with 3 inputs
// and the CONV_P properties plus 12.
const op_case OP_CASES[] = {
    {0, DYN, -1, {}},
    {1, GEN, 1, {}},
    {2, CONV, 3, {0, 1, 7, 11, 12, 15, 17}},
    {3, CONV, 3, {0, 1, 7, 11, 13, 15, 17}},
    {4, CONV, 3, {0, 1, 7, 11, 12, 15, 17}},
    {5, CONV, 3, CONV_P},
    {6, POOL, 1, {0, 1, 2, 7, 14, 15, 17}},
    {7, POOL, 1, POOL_P},
    {8, DYN, -1, {3}},
    {9, ELT, -1, ELT_P},
    {10, ELT, -1, ELT_P},
    {11, ELT, -1, ELT_P},
    {12, CONV, 3, CONV_P},
    {13, GEN, 1, {1, 9}},
    {14, RESH, 1, {6}},
    {15, ACT, 1, {}},
    {16, AUX, 2, {7}},
    {17, GEN, 1, {3, 4}},
    {18, GEN, 1, {}},
    {19, GEN, 1, {8}},
    {20, GEN, 1, {}},
    {21, AUX, 2, {}},
    {22, GEN, 1, {1}},
    {23, GEN, 1, {}},
    {24, GEN, 1, {}},
    {25, GEN, 1, {}},
    {26, GEN, 1, {8}},
    {27, GEN, 3, {}},
    {28, GEN, 1, {1, 9}},
    {29, ACT, 1, {}},
    {30, ACT, 1, {}},
    {31, ACT, 1, {}},
    {32, ACT, 1, {}},
    {33, ACT, 1, {}},
    {34, GEN, 1, {16}},
    {35, GEN, 1, {3}},
    {36, GEN, 1, {3}},
    {37, ACT, 1, {17}},
    {38, GEN, 1, {18, 19}},
    {39, GEN, 1, {}},
    {40, GEN, 1, {}},
    {41, GEN, 2, {}},
    {42, GEN, 1, {}},
    {43, GEN, 1, {}},
    {44, GEN, 1, {1, 18}},
    {45, GEN, 1, {20}},
    {46, RNN, 5, {21}},
    {47, GEN, 1, {1, 18}},
    {48, GRU, 5, {21}},
    {49, ELT, -1, ELT_P},
    {50, GEN, 1, {18}},
    {51, LSTM, 5, {21}},
    {52, GEN, 2, {}},
    {53, GEN, 3, {}},
    {54, GEN, 1, {}},
    {55, GEN, 1, {3, 4}},
    {56, ULSTM, 20, {21}},
    {57, ACT, 1, {24}},
    {58, GEN, 1, {}},
    {59, GEN, 1, {22}},
    {60, GEN, 2, {1, 3}},
    {61, GEN, 1, {}},
    {62, GEN, 1, {}},
    {63, GEN, 1, {}},
    {64, GEN, 1, {}},
    {65, GEN, 1, {}},
    {66, GEN, 1, {}},
    {67, GEN, 1, {}},
    {68, CONV, 3, CONV_P},
    {69, GEN, 1, {23}},
    {70, GEN, 1, {}},
    {71, GEN, 1, {1, 25}},
    {72, GEN, 1, {}},
    {73, GEN, 1, {}},
    {74, GEN, 1, {}},
    {75, GEN, 1, {}},
    {76, GEN, 1, {}},
    {77, POOL, 1, POOL_P},
};

bool is_kind(zor_nn_node* n, kind k) {
  // Compares the exact dynamic type, so a class derived from the expected one does not pass. The
  // pointer must not be null, since typeid on a dereferenced null pointer throws.
  const std::type_info& t = typeid(*n);
  switch (k) {
    case DYN:
      return t == typeid(zor_nn_node_dynamic);
    case GEN:
      return t == typeid(zor_nn_node_generic);
    case CONV:
      return t == typeid(zor_nn_node_conv2d);
    case POOL:
      return t == typeid(zor_nn_node_pool);
    case ELT:
      return t == typeid(zor_nn_node_elementwise_op);
    case RESH:
      return t == typeid(zor_nn_node_reshape);
    case ACT:
      return t == typeid(zor_nn_node_activation);
    case AUX:
      return t == typeid(zor_nn_node_one_aux);
    case RNN:
      return t == typeid(zor_nn_node_rnn);
    case GRU:
      return t == typeid(zor_nn_node_gru);
    case LSTM:
      return t == typeid(zor_nn_node_lstm);
    case ULSTM:
      return t == typeid(zor_nn_node_uniseq_lstm);
  }
  return false;
}

TEST(Factory, EveryOpTypeGetsItsKindPortsAndProperties) {
  // Ties the table to the op codes 0 to 77; a new op needs a row and a new count.
  ASSERT_EQ(78u, sizeof(OP_CASES) / sizeof(OP_CASES[0]));
  for (const op_case& c : OP_CASES) {
    SCOPED_TRACE("op " + std::to_string(c.op));
    // The pointer difference is the row index. Stopping here keeps a missing or swapped row from
    // being reported as a factory error.
    ASSERT_EQ(c.op, &c - OP_CASES);
    std::unique_ptr<zor_nn_node> n(
        zor_nn_factory::get()->create_node(ZOR_NN_NODE_OP, static_cast<zor_nn_op_type>(c.op)));
    // Has to stop the test, because the checks below dereference the node.
    ASSERT_NE(nullptr, n);
    EXPECT_TRUE(is_kind(n.get(), c.k));
    EXPECT_EQ(ZOR_NN_NODE_OP, n->type());
    EXPECT_EQ(static_cast<zor_nn_op_type>(c.op), n->op_type());
    // A row with -1 expects no input ports yet, as those ports appear on demand.
    EXPECT_EQ(c.n_in < 0 ? 0 : c.n_in, n->port_count(ZOR_NN_PORT_INPUT));
    // Elementwise nodes start without inputs but do have their output; only the dynamic kind
    // starts with neither.
    EXPECT_EQ(c.k == DYN ? 0 : 1, n->port_count(ZOR_NN_PORT_OUTPUT));
    std::set<unsigned int> allowed;
    // Probes ids 0 to 26. No row lists 26, so an id just past the last named property must come
    // back as unsupported.
    for (unsigned int id = 0; id < 27; ++id) {
      if (n->prop_container().is_supported(static_cast<zor_nn_op_prop>(id))) allowed.insert(id);
    }
    // Set equality catches a property wrongly allowed as well as one that is missing.
    EXPECT_EQ(c.props, allowed);
  }
}

TEST(Factory, CreationSetsTabledValues) {
  zor_nn_factory* f = zor_nn_factory::get();
  // The caller owns each created node. In the chained calls below, the temporary unique_ptr lives
  // until the end of the full expression, so the property container is still there when the values
  // are compared.
  auto make = [f](zor_nn_op_type op) {
    return std::unique_ptr<zor_nn_node>(f->create_node(ZOR_NN_NODE_OP, op));
  };
  auto conv = make(ZOR_NN_OP_CONV2D);
  EXPECT_EQ((zor_nn_dims_info{1, 1, 1, 1}), conv->prop_container().dilation());
  EXPECT_EQ(1, conv->prop_container().group());
  EXPECT_EQ(1, make(ZOR_NN_OP_DEPTHWISE_CONV2D)->prop_container().channel_multiplier());
  EXPECT_EQ((zor_nn_dims_info{1, 1, 1, 1}),
            make(ZOR_NN_OP_FULLY_CONNECTED)->prop_container().dilation());
  EXPECT_EQ(ZOR_NN_ACTIVATION_PRELU, make(ZOR_NN_OP_PRELU)->prop_container().fused_activation());
  // Setting a property the kind has not enabled is refused and changes nothing.
  auto maxpool = make(ZOR_NN_OP_MAXPOOL);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, maxpool->prop_container().set_include_padding(false));
  // Still true after the attempt to store false, which shows that the refused call left the value
  // alone.
  EXPECT_TRUE(maxpool->prop_container().include_padding());
  EXPECT_EQ(ZOR_NN_OK, make(ZOR_NN_OP_AVGPOOL)->prop_container().set_include_padding(false));
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, make(ZOR_NN_OP_NOP)->prop_container().set_axis(1));
}

TEST(Factory, NodeTypesAndRefusedCodes) {
  zor_nn_factory* f = zor_nn_factory::get();
  // The op code is irrelevant for these node types: CONV2D is passed, yet the input node reports
  // NOP below.
  std::unique_ptr<zor_nn_node> in(f->create_node(ZOR_NN_NODE_INPUT, ZOR_NN_OP_CONV2D));
  std::unique_ptr<zor_nn_node> out(f->create_node(ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_CONV2D));
  std::unique_ptr<zor_nn_node> cst(f->create_node(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_CONV2D));
  EXPECT_EQ(typeid(zor_nn_node_input), typeid(*in));
  EXPECT_EQ(typeid(zor_nn_node_output), typeid(*out));
  EXPECT_EQ(typeid(zor_nn_node_const), typeid(*cst));
  EXPECT_EQ(ZOR_NN_OP_NOP, in->op_type());
  // VARIABLE_DATA is a named enumerator, but the factory creates nothing for it.
  EXPECT_EQ(nullptr, f->create_node(ZOR_NN_NODE_VARIABLE_DATA, ZOR_NN_OP_NOP));
  EXPECT_EQ(nullptr, f->create_node(static_cast<zor_nn_node_type>(0xFFFFFFFFu), ZOR_NN_OP_NOP));

  // An op code read as -1 must not index the table.
  for (uint32_t op : {78u, 0xFFFFFFFFu, 0x80000000u}) {
    // Capturing inside the loop makes every code print its own message. The codes are the first
    // one past the table, -1 as a signed int, and the lowest signed int.
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, f->create_node(ZOR_NN_NODE_OP, static_cast<zor_nn_op_type>(op)));
    EXPECT_EQ("not supported op code\n", testing::internal::GetCapturedStdout());
  }
}

// A factory of its own, so the id counter can be placed near the wrap.
class test_factory : public zor_nn_factory_base {
 public:
  // Null is enough for these overrides, because the tests using this factory create only tensors.
  zor_nn_compiler* create_compiler() override { return nullptr; }
  zor_nn_partition* create_partition() override { return nullptr; }
  zor_nn_blob* create_blob() override { return nullptr; }
  zor_nn_lut* create_lut() override { return nullptr; }
  zor_nn_graph_resize* create_graph_resize() override { return nullptr; }
  // Sets the last id handed out, so the next attempt is v + 1.
  void set_counter(uint32_t v) { mTensorId = v; }
  // The tensor is freed on return, but its id is not given back: the next call moves on.
  unsigned int new_id() {
    std::unique_ptr<zor_nn_tensor> t(
        create_tensor("t", ZOR_NN_DATA_UINT8, zor_nn_tensor_shape{1}, zor_nn_quant()));
    return t->id();
  }
};

TEST(Factory, TensorIdsStartAtOneAndSkipReservedIds) {
  test_factory f;
  EXPECT_EQ(1u, f.new_id());
  EXPECT_EQ(2u, f.new_id());
  f.add_reserve_id(3);
  EXPECT_FALSE(f.is_valid_id(3));
  // The counter stood at 2, so the next candidate was the reserved 3, and the factory went on to
  // 4.
  EXPECT_EQ(4u, f.new_id());
  EXPECT_EQ(5u, f.new_id());
  EXPECT_EQ(6u, f.next_tensor_id());  // the counter moves without the reserved-id test
  f.reset_reserved_id();
  EXPECT_TRUE(f.is_valid_id(3));
}

TEST(Factory, TensorIdsWrapBeforeTheReservedValues) {
  test_factory f;
  f.set_counter(0xFFFFFFFCu);
  // The last id before the wrap: the counter goes from 0xFFFFFFFC to 0xFFFFFFFD.
  EXPECT_EQ(0xFFFFFFFDu, f.new_id());
  testing::internal::CaptureStdout();
  // The next step would give 0xFFFFFFFE, so numbering restarts. It restarts at 0, although a new
  // factory begins at 1.
  EXPECT_EQ(0u, f.new_id());
  EXPECT_EQ(1u, f.new_id());
  // Captured over both calls, so the wrap is reported once and the following id is silent.
  EXPECT_EQ("Tensor Id wrapped around\n\n", testing::internal::GetCapturedStdout());
}

}  // namespace
