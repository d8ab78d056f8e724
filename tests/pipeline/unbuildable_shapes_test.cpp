// Shapes a model may state but no accelerator buffer can hold are refused where the compiler
// first meets the graph: the partitioner before it transforms its clone, the compiler in its
// first stage, each with 5 and an error line.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "../graph/compiler_log_capture.h"
#include "capped_allocator.h"
#include "compiler_globals_kept.h"
#include "model_builder.h"
#include "small_graph.h"
#include "zor_nn_compiler.h"
#include "zor_nn_partition.h"
#include "zor_nn_status.h"

namespace {

constexpr unsigned int SKIP = ~0u;

unsigned int partition_status(zor_nn_graph& g, std::string* log = nullptr) {
  std::unique_ptr<zor_nn_partition> part(zor_nn_factory::get()->create_partition());
  unsigned int r = SKIP;
  const std::string text = compiler_log_of([&] { r = part->init(g); }, zor_nn_logging::LEVEL_ERROR);
  if (log != nullptr) *log = text;
  return r;
}

unsigned int compile_status(zor_nn_graph& g, std::string* log = nullptr) {
  compiler_globals_kept globals;
  capped_allocator allocator(64ull << 20);
  std::unique_ptr<zor_nn_compiler> compiler(zor_nn_factory::get()->create_compiler());
  compiler->set_property(ZOR_NN_COMPILE_LOG_LEVEL, zor_nn_logging::LEVEL_ERROR);
  if (compiler->init(allocator) != 0) return SKIP;
  unsigned int r = SKIP;
  const std::string text =
      compiler_log_of([&] { r = compiler->compile(g); }, zor_nn_logging::LEVEL_ERROR);
  if (log != nullptr) *log = text;
  return r;
}

// in [1, 8, 8, 8] -> conv 3 x 3 (weights [16, 3, 3, 8]) -> [1, 8, 8, 16] -> out, each shape
// replaceable; weights of zero or negative extents get no data.
struct conv_shapes {
  zor_nn_tensor_shape in{1, 8, 8, 8}, weights{16, 3, 3, 8}, out{1, 8, 8, 16};
  zor_nn_data_type in_type = ZOR_NN_DATA_UINT8;
  bool weight_data = true;
};

void build_conv(small_graph& f, const conv_shapes& c) {
  zor_nn_node_base* in = f.input("in", c.in, c.in_type);
  zor_nn_node_base* w = nullptr;
  if (c.weight_data) {
    w = f.constant("w", c.weights);
  } else {
    w = f.node(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, "w", zor_nn_node_base::NO_ID);
    f.produce(w, c.weights, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1));
  }
  zor_nn_node_base* conv = f.op(ZOR_NN_OP_CONV2D, "conv", {in, w}, c.out);
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  conv->prop_container().set_padding(same);
  conv->prop_container().set_stride({1, 1, 1, 1});
  f.output("out", conv);
}

TEST(UnbuildableShapes, RefusedByThePartitionerAndTheCompiler) {
  const struct {
    const char* what;
    std::function<void(conv_shapes&)> change;
    unsigned int partition, compile;  // SKIP: not run
    const char* message;              // expected in the log of both, when refused
  } cases[] = {
      {"the graph as it stands", [](conv_shapes&) {}, 0, 0, nullptr},
      {"an output still to be inferred",
       [](conv_shapes& c) {
         c.out = {0, 0, 0, 0};
       },
       0, 0, nullptr},
      {"no output channels in the weights", [](conv_shapes& c) { c.weights[0] = 0; }, 5, 5,
       "extent 0 of dimension 0 is below 1"},
      {"a negative kernel height", [](conv_shapes& c) { c.weights[1] = -3; }, 5, 5,
       "extent -3 of dimension 1 is below 1"},
      {"an input without rows", [](conv_shapes& c) { c.in[1] = 0; }, 5, 5,
       "extent 0 of dimension 1 is below 1"},
      {"a negative output width", [](conv_shapes& c) { c.out[2] = -8; }, 5, 5,
       "extent -8 of dimension 2 is below 1"},
      {"a zero shape on a graph input",
       [](conv_shapes& c) {
         c.in = {0, 0, 0, 0};
       },
       5, 5, "is below 1"},
      {"an input of 2^32 bytes",
       [](conv_shapes& c) {
         c.in = {1, 1 << 16, 1 << 16, 1};
       },
       5, 5, "its size passes 32 bits"},
      {"float elements count four bytes each",
       [](conv_shapes& c) {
         c.in = {1, 1, 1, 1 << 30};
         c.in_type = ZOR_NN_DATA_FLOAT32;
       },
       5, 5, "its size passes 32 bits"},
      {"one element short of 32 bits",
       [](conv_shapes& c) {
         c.in = {1, 1, 1, (1 << 30) - 1};
         c.in_type = ZOR_NN_DATA_FLOAT32;
       },
       0, SKIP, nullptr},
      {"weights without data", [](conv_shapes& c) { c.weight_data = false; }, 5, 5,
       "Weights w_t of node conv have no data"},
  };
  for (const auto& c : cases) {
    conv_shapes shapes;
    c.change(shapes);
    small_graph f;
    build_conv(f, shapes);
    std::string log;
    EXPECT_EQ(c.partition, partition_status(*f.g, &log)) << c.what;
    if (c.message != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.message)) << c.what << "\n" << log;
    }
    if (c.compile == SKIP) continue;
    EXPECT_EQ(c.compile, compile_status(*f.g, &log)) << c.what;
    if (c.message != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.message)) << c.what << "\n" << log;
    }
  }
}

// A reshape whose property holds a zero extent passes the partitioner as a placeholder and is
// refused once the compiler has inferred its shape.
TEST(UnbuildableShapes, AnInferredZeroExtentIsRefusedAfterInference) {
  small_graph f;
  zor_nn_node_base* in = f.input("in", {1, 8, 8, 32});
  zor_nn_node_base* r = f.op(ZOR_NN_OP_RESHAPE, "reshape", {in}, {0, 0, 0, 0});
  r->prop_container().set_reshape({1, 0, 64, 32});
  zor_nn_node_base* pool = f.op(ZOR_NN_OP_MAXPOOL, "pool", {r}, {1, 8, 8, 32}, ZOR_NN_DATA_UINT8,
                                small_graph::tf8(), 11);
  f.output("out", pool);
  EXPECT_EQ(ZOR_NN_OK, partition_status(*f.g));
  std::string log;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, compile_status(*f.g, &log));
  EXPECT_NE(std::string::npos, log.find("reshape_t: extent 0 of dimension 1 is below 1")) << log;
}

// Found by the compile fuzzer (a hang in the convolution kernel's tiling search): a convolution
// with output 1140 x 25072 whose kernel is 4096 x 1530324580 over one input channel and no
// output channel, read from a model file. The file may as well give such a kernel one output
// channel and a data block of a few bytes; both are refused before any stage that searches.
TEST(UnbuildableShapes, FuzzedConvolutionOfAHugeKernelIsRefusedAtOnce) {
  using namespace model_test;
  const struct {
    int32_t no, out_c;  // output channels of the weights and of the output
    size_t data_bytes;
    const char* message;
  } cases[] = {
      {0, 1, 0, "k: extent 0 of dimension 0 is below 1"},
      {1, 1, 16, "k: its size passes 32 bits"},
  };
  for (const auto& c : cases) {
    model m;
    node_rec in;
    in.type = 0;
    in.name = "in";
    in.id = 1;
    in.outputs = 1;
    in.props = bytes().u32(1).u32(10).u32(0).i32(0).data();  // IO property
    node_rec w;
    w.type = 3;
    w.name = "w";
    w.outputs = 1;
    node_rec conv;
    conv.type = 2;
    conv.op = 2;  // CONV2D: input, weight and bias ports
    conv.name = "conv";
    conv.id = 2;
    conv.inputs = 3;
    conv.outputs = 1;
    node_rec out = in;
    out.type = 1;
    out.name = "out";
    out.id = 3;
    out.inputs = 1;
    out.outputs = 0;
    m.nodes = {in, w, conv, out};
    // Flat ports: in 0; w 1; conv inputs 2, 3, 4 and output 5; out 6.
    tensor_rec x;
    x.name = "x";
    x.id = 1;
    x.shape = {1, 8, 8, 1};
    x.ports = {0, 2};
    tensor_rec k;
    k.name = "k";
    k.id = 2;
    k.shape = {c.no, 4096, 1530324580, 1};
    k.flag = 3;
    k.has_data = c.data_bytes != 0;
    k.data.assign(c.data_bytes, 0);
    k.ports = {1, 3};
    tensor_rec y;
    y.name = "y";
    y.id = 3;
    y.shape = {1, 1140, 25072, c.out_c};
    y.ports = {5, 6};
    m.tensors = {x, k, y};
    m.edges = {{0, 2}, {1, 3}, {5, 6}};
    const std::vector<uint8_t> file = build_model(m);

    std::unique_ptr<zor_nn_graph_base> g(
        static_cast<zor_nn_graph_base*>(zor_nn_factory::get()->create_graph("")));
    std::istringstream is(std::string(file.begin(), file.end()));
    ASSERT_EQ(ZOR_NN_OK, g->deserialize(is)) << c.message;
    std::string log;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, partition_status(*g, &log)) << c.message;
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, compile_status(*g, &log)) << c.message;
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
  }
}

}  // namespace
