/*
 * Reads and writes whole graph files and compares them with bytes assembled from a plain
 * description of the model. `build_model` turns a description into bytes, `read` loads them into a
 * graph and returns the status, and `written` saves a graph to a string. Refusal tests change a
 * field of the two-node model or damage its bytes, then expect a particular status or a failure.
 * Each test ends by resetting the reserved id of the factory, which is reached through a global
 * accessor and so outlives the graphs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compiler_log_capture.h"
#include "graph_fixture.h"
#include "model_builder.h"
#include "zor_nn_lut_base.h"
#include "zor_nn_status.h"

namespace {

using model_test::build_model;
using model_test::model;

// Keeps zero bytes, so the result can be compared with the content of a string stream.
std::string str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The factory hands out a raw pointer of the interface type; the smart pointer takes ownership of
// it, so each loaded graph is freed with its nodes' test.
std::unique_ptr<zor_nn_graph_base> fresh() {
  return std::unique_ptr<zor_nn_graph_base>(
      static_cast<zor_nn_graph_base*>(zor_nn_factory::get()->create_graph("")));
}

// The status is carried out of the logging lambda and returned, so that callers can use it in
// their own expectations with a label.
unsigned int read(zor_nn_graph_base& g, const std::vector<uint8_t>& bytes) {
  std::istringstream is(str(bytes));
  unsigned int st = 0;
  compiler_log_of([&] { st = g.deserialize(is); }, 0);
  return st;
}

// A failed write is reported here but does not stop the test, so the caller may then compare a
// partial string.
std::string written(zor_nn_graph_base& g, bool with_data = true) {
  std::ostringstream os;
  EXPECT_EQ(ZOR_NN_OK, g.serialize(os, with_data));
  return os.str();
}

}  // namespace

TEST(ModelFile, SmallGraphsMatchHandBuiltBytesBothWays) {
  // An empty graph: header, three zero counts and the twelve-byte metadata record.
  graph_fixture empty;
  model none;
  // The name is part of the file, so it has to equal that of the fixture's graph for the bytes to
  // match.
  none.name = "g";
  EXPECT_EQ(str(build_model(none)), written(*empty.g));

  graph_fixture f;
  zor_nn_node_base* in = f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
  zor_nn_node_base* out = f.add(ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP, "out");
  zor_nn_tensor_base* t = f.output_tensor(in);
  // Ids are written to the file, so this one is fixed to the number in the description instead of
  // left as assigned.
  t->set_id(1);
  // An unsigned range from 0 to 1 over the 255 steps of eight bits gives a scale of 1/255 and an
  // upper bound of 255. These values have to agree with the description to the last bit, since the
  // comparison is by bytes.
  zor_nn_quant q;
  q.type = ZOR_NN_QUANT_TF8;
  q.min = 0.0f;
  q.max = 1.0f;
  q.is_signed = false;
  q.tf.scale = 1.0f / 255;
  q.tf.qmax = 255;
  t->set_quantization(q);
  static_cast<zor_nn_tensor_base*>(t)->shape() = {1, 1, 1, 4};
  ASSERT_EQ(ZOR_NN_OK, f.g->add_edge(in->get_port(ZOR_NN_PORT_OUTPUT, 0),
                                     out->get_port(ZOR_NN_PORT_INPUT, 0)));
  model m = model_test::two_node_model();
  m.tensors[0].name = "in_t";
  const std::string expected = str(build_model(m));
  EXPECT_EQ(expected, written(*f.g));

  auto back = fresh();
  // Loading and saving again must reproduce the same bytes, which catches a field that is read but
  // lost or changed on the way out.
  ASSERT_EQ(ZOR_NN_OK, read(*back, build_model(m)));
  EXPECT_EQ("g", back->name());
  EXPECT_EQ(expected, written(*back));
  std::vector<zor_nn_node*> outs;
  back->get_output_nodes(outs);
  // Finding tensor 1 at the input port of the output node shows that loading joined the two nodes,
  // not just that both exist.
  ASSERT_EQ(1u, outs.size());
  EXPECT_EQ(
      1u, static_cast<zor_nn_node_base*>(outs[0])->get_port(ZOR_NN_PORT_INPUT, 0)->tensor()->id());
  zor_nn_factory::get()->reset_reserved_id();
}

TEST(ModelFile, TensorDataIsWrittenFromItsFirstElement) {
  graph_fixture f;
  zor_nn_node_base* k = f.add(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, "k");
  zor_nn_node_base* a = f.op("a", 1, ZOR_NN_OP_CONV2D);
  zor_nn_node_base* in = f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
  f.connect(in, a);
  zor_nn_tensor_base* w = f.output_tensor(k);
  // The useful data is the last four of six bytes: offset 2 skips both nines. `data` points at the
  // start of the array because the tensor takes ownership of the whole block.
  uint8_t* block = new uint8_t[6]{9, 9, 1, 2, 3, 4};
  w->storage().data = block;
  w->storage().offset = 2;
  w->storage().size = 4;
  w->set_data_ownership(true);
  // Marks the tensor as a weight, a role whose bytes are left out when the graph is written
  // without data, as the second half of the test expects.
  w->set_flag(ZOR_NN_TENSOR_WEIGHT);
  f.connect(k, a, 1);

  auto back = fresh();
  std::istringstream is(written(*f.g));
  ASSERT_EQ(ZOR_NN_OK, back->deserialize(is));
  std::vector<zor_nn_node*> consts;
  back->get_constant_nodes(consts);
  ASSERT_EQ(1u, consts.size());
  zor_nn_tensor* r =
      static_cast<zor_nn_node_base*>(consts[0])->get_port(ZOR_NN_PORT_OUTPUT, 0)->tensor();
  ASSERT_EQ(4u, r->storage().size);
  // The offset is not carried over: the file holds just the four bytes, so the loaded tensor
  // starts at 0 and the nines are gone.
  EXPECT_EQ(0u, r->storage().offset);
  EXPECT_EQ(std::string("\1\2\3\4", 4), std::string(reinterpret_cast<char*>(r->storage().data), 4));

  // Without data only constant-data tensors (role 5) carry bytes.
  auto blobbed = fresh();
  std::istringstream no_weights(written(*f.g, false));
  ASSERT_EQ(ZOR_NN_OK, blobbed->deserialize(no_weights));
  // Cleared so that index 0 is the node of the second graph and not the one found in the first.
  consts.clear();
  blobbed->get_constant_nodes(consts);
  EXPECT_EQ(nullptr, static_cast<zor_nn_node_base*>(consts[0])
                         ->get_port(ZOR_NN_PORT_OUTPUT, 0)
                         ->tensor()
                         ->storage()
                         .data);
  zor_nn_factory::get()->reset_reserved_id();
}

TEST(ModelFile, OlderVersionsReadWithTheFieldsTheyHad) {
  for (uint32_t v : {100u, 101u, 102u, 103u, 104u}) {
    model m = model_test::two_node_model();
    m.version = v;
    // These settings make the versions tell themselves apart. A signed eight-bit kind must give
    // -128 to 127 where the bounds are not in the file, and rank 3 comes back as 4 before version
    // 104.
    m.tensors[0].is_signed = 1;
    m.tensors[0].rank = 3;
    m.flags = 1;
    // Output ids are given for each version but must come back empty, since none of these versions
    // carries them.
    m.output_ids = {7};
    if (v == 101) m.lut = model_test::build_lut({model_test::lut_entry()}, 0, false);
    // A graph remembers the version it was read from and can refuse a newer file afterwards, so
    // each version gets its own graph.
    auto g = fresh();
    ASSERT_EQ(ZOR_NN_OK, read(*g, build_model(m))) << v;
    EXPECT_EQ(v, g->version());
    std::vector<zor_nn_node*> ins;
    g->get_input_nodes(ins);
    zor_nn_tensor* t =
        static_cast<zor_nn_node_base*>(ins[0])->get_port(ZOR_NN_PORT_OUTPUT, 0)->tensor();
    EXPECT_EQ(v >= 104 ? 3 : 4, t->rank()) << v;
    if (v <= 102) {
      EXPECT_EQ(-128, t->quantization().tf.qmin) << v;  // from the kind and signedness
      EXPECT_EQ(127, t->quantization().tf.qmax) << v;
    }
    EXPECT_EQ(v >= 102, g->get_transfomed_flag()) << v;
    EXPECT_TRUE(g->get_graph_output_ids().empty()) << v;
    // The table was added to the description for version 101 alone, so that is where one entry is
    // expected; the other versions must still hold a table, though an empty one.
    EXPECT_EQ(v == 101 ? 1u : 0u, g->meta().held_lut()->lut_size()) << v;
  }
  zor_nn_factory::get()->reset_reserved_id();
}

TEST(ModelFile, NewerVersionsTrailingBytesAndBadIndicesAreRefused) {
  model newer = model_test::two_node_model();
  // One above the newest version the reader accepts, 105.
  newer.version = 106;
  auto g = fresh();
  std::istringstream is(str(build_model(newer)));
  std::string log =
      compiler_log_of([&] { EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, g->deserialize(is)); }, 1);
  EXPECT_NE(std::string::npos,
            log.find("current compiler graph version [105] < input graph version [106]"));

  model node_v = model_test::two_node_model();
  // Nodes have a version of their own, checked apart from that of the graph: the file is a current
  // one, but a single node at 101 is enough to refuse it.
  node_v.nodes[1].version = 101;
  std::istringstream nv(str(build_model(node_v)));
  log = compiler_log_of([&] { EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, g->deserialize(nv)); }, 1);
  EXPECT_NE(std::string::npos, log.find("input node version [101]"));

  std::vector<uint8_t> trailing = build_model(model_test::two_node_model());
  trailing.push_back(0);
  // The graph itself is complete here; the one byte left over after it is what causes the failure.
  EXPECT_EQ(4u, read(*g, trailing));

  // A graph a 101 file was read into refuses a 105 file.
  model old = model_test::two_node_model();
  old.version = 101;
  ASSERT_EQ(ZOR_NN_OK, read(*g, build_model(old)));
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, read(*g, build_model(model_test::two_node_model())));
  zor_nn_factory::get()->reset_reserved_id();
}

TEST(ModelFile, MalformedFilesAreRefusedWithAStatus) {
  // Each edit is applied to a new two-node model, so changes do not pile up from row to row. The
  // edits capture nothing, which is what allows them to convert to a plain function pointer.
  auto with = [](void (*edit)(model&)) {
    model m = model_test::two_node_model();
    edit(m);
    return build_model(m);
  };
  const std::vector<uint8_t> good = build_model(model_test::two_node_model());
  struct row {
    const char* what;
    std::vector<uint8_t> bytes;
    unsigned int status;
  } rows[] = {
      {"tensor names port 9", with([](model& m) {
         // Ports are numbered across the whole file: 0 is the output of the first node and 1 the
         // input of the second. Port 9 here and port 2 in the next row therefore do not exist.
         m.tensors[0].ports = {0, 9};
       }),
       ZOR_NN_ERR_INVALID},
      {"edge names port 2", with([](model& m) {
         m.edges = {{0, 2}};
       }),
       ZOR_NN_ERR_INVALID},
      {"edge from an input port", with([](model& m) {
         // Both ports exist, but the direction is reversed: port 1 is an input and cannot be the
         // start of an edge.
         m.edges = {{1, 0}};
       }),
       4},
      {"tensor on no port", with([](model& m) { m.tensors[0].ports = {}; }), ZOR_NN_OK},
      {"unknown node type", with([](model& m) { m.nodes[0].type = 4; }), ZOR_NN_ERR_ALLOC},
      {"unknown op type", with([](model& m) {
         // The node is first made an operation, so that the op number is what gets refused.
         m.nodes[0].type = 2;
         m.nodes[0].op = 78;
       }),
       ZOR_NN_ERR_ALLOC},
      {"input with two outputs", with([](model& m) { m.nodes[0].outputs = 2; }),
       ZOR_NN_ERR_INVALID},
      {"port count beyond the file", with([](model& m) {
         // The count must be refused before ports are made for it, or a few bytes of input would
         // demand about two billion ports.
         m.nodes[0].type = 2;
         m.nodes[0].op = 0;
         m.nodes[0].outputs = 0x7fffffff;
       }),
       ZOR_NN_ERR_INVALID},
      {"property id 26",
       with([](model& m) { m.nodes[0].props = model_test::bytes().u32(1).u32(26).data(); }),
       ZOR_NN_ERR_INVALID},
      {"data at an offset", with([](model& m) {
         // Writing always stores data from its first element, so a record with bytes and a nonzero
         // offset is refused.
         m.tensors[0].has_data = true;
         m.tensors[0].data = {1, 2};
         m.tensors[0].storage_offset = 1;
       }),
       ZOR_NN_ERR_INVALID},
      {"platform 3",
       with([](model& m) { m.lut = model_test::build_lut({model_test::lut_entry()}, 3); }),
       ZOR_NN_ERR_STREAM},
  };
  for (const row& r : rows) {
    auto g = fresh();
    EXPECT_EQ(r.status, read(*g, r.bytes)) << r.what;
  }
  // Every truncation of a valid file fails with a status.
  for (size_t n = 0; n < good.size(); ++n) {
    // The lengths run from 0 to one less than the full size, so the empty file is included and the
    // valid one is not.
    auto g = fresh();
    EXPECT_NE(ZOR_NN_OK, read(*g, std::vector<uint8_t>(good.begin(), good.begin() + n))) << n;
  }
  // A data block that claims 4 GiB.
  model m = model_test::two_node_model();
  m.tensors[0].has_data = true;
  m.tensors[0].data = {7};
  std::vector<uint8_t> huge = build_model(m);
  // Counted from the end: nine 32-bit words follow the tensor data, before them is the one data
  // byte, and before that the size itself. The size therefore starts 36 + 1 + 4 = 41 bytes from
  // the end. A change to what follows the tensors in the file moves this position.
  const size_t block = huge.size() - 4 * 9 - 1 - 4;  // u32 size just before the one data byte
  for (int i = 0; i < 4; ++i) huge[block + i] = 0xff;
  auto g = fresh();
  EXPECT_EQ(ZOR_NN_ERR_STREAM, read(*g, huge));
  zor_nn_factory::get()->reset_reserved_id();
}
