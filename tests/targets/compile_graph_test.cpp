/*
 * Builds small graphs and a MobileNet-shaped network, compiles them for generations 0 and 1, and
 * checks the object bytes that come out. Most tests take one path: a builder fills a small_graph,
 * a compiled turns it into an object, and expect_driver_reads parses that object with the host_ubo
 * reader. The remaining tests compare compiles with each other, once for identical bytes after
 * unrelated compiles and once with and without the info dump. The dump test works in a temporary
 * current directory because the assembly text is read from a relative path.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compile_graphs.h"
#include "host_ubo.h"
#include "npu_kernel.h"
#include "zor_nn_compiler_base.h"
#include "zor_nn_target_base.h"
#include "zor_nn_status.h"

namespace {

// The top byte is widened before the shift, since a promoted int would have 0x80 << 24 land in its
// sign bit. Bytes 00 00 00 80 give 0x80000000, on a host of either byte order and at any
// alignment.
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// What the driver does with an object before it loads it: header, container, every chunk, and
// an extern behind every symbol.
void expect_driver_reads(std::vector<uint8_t> bytes) {
  // A fatal assertion returns from this helper only, so the calling test goes on with its next
  // graph. The size check comes first because the header check gets a bare pointer with no length.
  ASSERT_GE(bytes.size(), HOST_UBO_HEADER_SIZE);
  EXPECT_EQ(0, host_ubo_verify_header(bytes.data()));
  host_ubo_container_t c;
  ASSERT_EQ(0, host_ubo_init_container(&c, bytes.data(), static_cast<uint32_t>(bytes.size())));
  // Chunks end where the first table begins, or at the container's end when there is no table.
  // With a size of 1000, symbols at 800 and externs at 900, the result is 800.
  uint32_t end_of_chunks = c.size;
  for (const uint8_t* table : {c.symbols, c.externs}) {
    if (table != nullptr)
      end_of_chunks = std::min(end_of_chunks, static_cast<uint32_t>(table - bytes.data()));
  }
  // The first chunk follows the header directly. Each chunk holds at byte 4 the offset of the next
  // one, counted from the start of the object, and 0 marks the last.
  uint32_t start = HOST_UBO_HEADER_SIZE;
  int chunks = 0;
  while (start != 0 && chunks < 100000) {
    ASSERT_LE(start + HOST_UBO_CHUNK_HEADER_SIZE, end_of_chunks);
    const uint32_t next = rd32(bytes.data() + start + 4);
    // A chunk's length is the distance to its successor, and the last one reaches up to the
    // tables. A chunk at 100 whose next is 300 is opened with 200 bytes. Requiring end > start
    // makes the offsets strictly increase, so the list cannot loop back.
    const uint32_t end = next != 0 ? next : end_of_chunks;
    ASSERT_GT(end, start);
    host_ubo_chunk_ctx_t ctx;
    EXPECT_EQ(0, host_ubo_init_chunk(&ctx, bytes.data() + start, end - start)) << start;
    ++chunks;
    start = next;
  }
  EXPECT_GT(chunks, 0);
  for (uint32_t i = 0; i < c.num_symbols; ++i) {
    // An entry starts with a 16-bit extern index, and its name follows at byte 2, which is what a
    // failure prints.
    const uint8_t* e = c.symbols + static_cast<size_t>(i) * HOST_UBO_SYMBOL_ENTRY_SIZE;
    EXPECT_NE(nullptr, host_ubo_get_extern_entry(&c, rd16(e)))
        << reinterpret_cast<const char*>(e + 2);
  }
}

TEST(CompileGraph, ConvolutionCompilesIntoAnObjectTheDriverOpens) {
  // Generation 0 is the hardware labelled 1.1 in the traces further down, and 1 is 2.0. Graph and
  // compiler are new for each, so nothing carries over between the two.
  for (unsigned int generation : {0u, 1u}) {
    small_graph t;
    conv_graph(t, 16, 32, 8);
    compiled c;
    ASSERT_EQ(ZOR_NN_OK, c.compile(t, generation)) << c.log;
    expect_driver_reads(c.object());
  }
}

TEST(CompileGraph, CustomOpCompilesIntoAnObjectTheDriverOpens) {
  for (unsigned int generation : {0u, 1u}) {
    small_graph t;
    custom_graph(t);
    compiled c;
    // This has to be set before compile, as custom_graph itself only adds an ARGMAX node and
    // leaves the choice of a custom op to the compiler.
    c.c->set_custom_op(ZOR_NN_OP_ARGMAX, true);
    ASSERT_EQ(ZOR_NN_OK, c.compile(t, generation)) << c.log;
    expect_driver_reads(c.object());
  }
}

TEST(CompileGraph, MultiplyByAConstantCompilesIntoAnObjectTheDriverOpens) {
  for (unsigned int generation : {0u, 1u}) {
    small_graph t;
    mul_graph(t);
    compiled c;
    ASSERT_EQ(ZOR_NN_OK, c.compile(t, generation)) << c.log;
    expect_driver_reads(c.object());
  }
}

TEST(CompileGraph, SameGraphSameBytesWhateverRanBefore) {
  small_graph t;
  conv_graph(t, 16, 32, 8);
  compiled c;
  ASSERT_EQ(ZOR_NN_OK, c.compile(t, 0)) << c.log;
  const std::vector<uint8_t> first = c.object();
  {
    // A second-generation compile with compression raises the data alignment.
    small_graph other;
    conv_graph(other, 16, 32, 8);
    compiled d;
    d.c->set_property(ZOR_NN_COMPILE_DLBC, 1);
    ASSERT_EQ(ZOR_NN_OK, d.compile(other, 1)) << d.log;
  }
  {
    // A custom op raises every size's alignment for its own compilation.
    small_graph other;
    custom_graph(other);
    compiled d;
    d.c->set_custom_op(ZOR_NN_OP_ARGMAX, true);
    ASSERT_EQ(ZOR_NN_OK, d.compile(other, 0)) << d.log;
  }
  // The same compiler and the same graph are used again, so this also catches state that the first
  // compile left in either of them.
  ASSERT_EQ(ZOR_NN_OK, c.compile(t, 0)) << c.log;
  // object() returns an empty vector when there is no object, and two empty vectors would compare
  // equal.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, c.object());
}

TEST(CompileGraph, EveryLoweredOpKindOnBothGenerations) {
  for (zor_nn_op_type op :
       {ZOR_NN_OP_DEPTHWISE_CONV2D, ZOR_NN_OP_FULLY_CONNECTED, ZOR_NN_OP_DECONV, ZOR_NN_OP_AVGPOOL,
        ZOR_NN_OP_MAXPOOL, ZOR_NN_OP_CONCAT, ZOR_NN_OP_ELEMENTWISE_ADD, ZOR_NN_OP_ELEMENTWISE_SUB,
        ZOR_NN_OP_PRELU, ZOR_NN_OP_RESIZE_BILINEAR, ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR}) {
    for (unsigned int generation : {0u, 1u}) {
      small_graph t;
      op_graph(t, op);
      compiled c;
      ASSERT_EQ(ZOR_NN_OK, c.compile(t, generation)) << op << " " << generation << c.log;
      expect_driver_reads(c.object());
    }
  }
}

TEST(CompileGraph, AveragePoolLeavingOutItsPaddingOnBothGenerations) {
  for (unsigned int generation : {0u, 1u}) {
    small_graph t;
    // op_graph has already set include_padding to true, so the returned node is used to override
    // it. The 3x3 SAME windows at the border of the 16x16 input reach into padding, which makes
    // the setting matter.
    op_graph(t, ZOR_NN_OP_AVGPOOL)->prop_container().set_include_padding(false);
    compiled c;
    ASSERT_EQ(ZOR_NN_OK, c.compile(t, generation)) << generation << c.log;
    expect_driver_reads(c.object());
  }
}

}  // namespace

namespace {

// One convolution layer (3x3 or 1x1, SAME, relu) or depthwise layer after `in`, with its
// constants; the output extent is the input's divided by the stride, rounded up.
zor_nn_node_base* chain_layer(small_graph& t, zor_nn_node_base* in, zor_nn_op_type op, int out_c,
                              int k, int stride, unsigned int id) {
  const zor_nn_tensor_shape s = small_graph::out_tensor(in)->shape();
  const bool dw = op == ZOR_NN_OP_DEPTHWISE_CONV2D;
  // A depthwise layer keeps its input's channel count and ignores out_c, which is why callers may
  // pass 0.
  if (dw) out_c = s[3];
  const std::string name = "l" + std::to_string(id);
  // A depthwise filter sees one input channel, a normal one sees all of them. With 3x3 kernels, 32
  // depthwise channels take 32 * 9 = 288 bytes, while 8 channels onto 8 take 8 * 9 * 8 = 576.
  std::vector<uint8_t> w(static_cast<size_t>(out_c) * k * k * (dw ? 1 : s[3]));
  // The multiplier is odd, so the bytes run through all 256 values before repeating. The id shifts
  // the start, giving neighbouring layers different weights: layer 10 begins 10, 47, 84.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 37 + id);
  zor_nn_node_base* wn = t.constant(name + "_w", {out_c, k, k, dw ? 1 : s[3]}, ZOR_NN_DATA_UINT8,
                                    small_graph::tf8(-1, 1), w);
  zor_nn_node_base* bn = t.constant_of<int32_t>(name + "_b", {1, 1, 1, out_c}, ZOR_NN_DATA_INT32,
                                                kBiasQuant, std::vector<int32_t>(out_c, 5));
  // Adding stride - 1 before the integer division rounds up: 224 with stride 2 gives 225 / 2 =
  // 112, and 7 with stride 1 stays 7.
  zor_nn_node_base* n = t.op(op, name, {in, wn, bn},
                             {1, (s[1] + stride - 1) / stride, (s[2] + stride - 1) / stride, out_c},
                             ZOR_NN_DATA_UINT8, small_graph::tf8(0, 6), id);
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  n->prop_container().set_stride({1, stride, stride, 1});
  n->prop_container().set_padding(same);
  n->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_RELU);
  return n;
}

void three_convolutions(small_graph& t) {
  zor_nn_node_base* n = t.input("in", {1, 16, 16, 8});
  for (unsigned int id = 10; id < 13; ++id) n = chain_layer(t, n, ZOR_NN_OP_CONV2D, 8, 3, 1, id);
  t.output("out", n);
}

// 224x224x3, a 3x3/2 convolution, 13 depthwise 3x3 + pointwise pairs down to 7x7x1024, a 7x7
// average pool and a fully connected layer of 1000.
void mobilenet_shaped(small_graph& t) {
  const int pointwise[13] = {64, 128, 128, 256, 256, 512, 512, 512, 512, 512, 512, 1024, 1024};
  const int stride[13] = {1, 2, 1, 2, 1, 2, 1, 1, 1, 1, 1, 2, 1};
  unsigned int id = 10;
  zor_nn_node_base* n = t.input("in", {1, 224, 224, 3});
  n = chain_layer(t, n, ZOR_NN_OP_CONV2D, 32, 3, 2, id++);
  // Strides apply to the depthwise half and channel counts to the pointwise half of a pair. The
  // first convolution leaves 112, and the four strides of 2 take that to 56, 28, 14 and 7.
  for (int i = 0; i < 13; ++i) {
    n = chain_layer(t, n, ZOR_NN_OP_DEPTHWISE_CONV2D, 0, 3, stride[i], id++);
    n = chain_layer(t, n, ZOR_NN_OP_CONV2D, pointwise[i], 1, 1, id++);
  }
  zor_nn_node_base* pool = t.op(ZOR_NN_OP_AVGPOOL, "pool", {n}, {1, 1, 1, 1024}, ZOR_NN_DATA_UINT8,
                                small_graph::tf8(0, 6), id++);
  zor_nn_padding valid;
  valid.type = ZOR_NN_PADDING_VALID;
  pool->prop_container().set_stride({1, 1, 1, 1});
  pool->prop_container().set_padding(valid);
  // The window covers the whole 7x7 extent, so without padding there is exactly one position and
  // the output is 1x1x1024, matching the 1024 inputs of each fully connected row.
  pool->prop_container().set_pooling({1, 7, 7, 1});
  pool->prop_container().set_include_padding(true);
  std::vector<uint8_t> w(1000 * 1024);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 29 + 3);
  zor_nn_node_base* wn =
      t.constant("fc_w", {1000, 1, 1, 1024}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), w);
  zor_nn_node_base* bn = t.constant_of<int32_t>("fc_b", {1, 1, 1, 1000}, ZOR_NN_DATA_INT32,
                                                kBiasQuant, std::vector<int32_t>(1000, 5));
  zor_nn_node_base* fc = t.op(ZOR_NN_OP_FULLY_CONNECTED, "fc", {pool, wn, bn}, {1, 1, 1, 1000},
                              ZOR_NN_DATA_UINT8, small_graph::tf8(-10, 10), id++);
  fc->prop_container().set_stride({1, 1, 1, 1});
  t.output("out", fc);
}

TEST(CompileGraph, LayerChainsOnBothGenerations) {
  const struct {
    const char* name;
    void (*build)(small_graph&);
  } chains[] = {{"three 8-channel convolutions", three_convolutions},
                {"MobileNet-shaped", mobilenet_shaped}};
  for (const auto& chain : chains) {
    for (unsigned int generation : {0u, 1u}) {
      small_graph t;
      chain.build(t);
      compiled c;
      ASSERT_EQ(ZOR_NN_OK, c.compile(t, generation)) << chain.name << " " << generation << c.log;
      expect_driver_reads(c.object());
    }
  }
}

// What a compile leaves of its layers' code: the object, the configuration texts, which op
// targets' kernels still hold sections, and the assembly text the info dump wrote.
struct code_left {
  std::vector<uint8_t> object;
  std::vector<std::string> configs;
  int with_sections = 0, without_sections = 0;
  std::string ilm;  // the assembly text's lines other than comments
};

// Failures here are recorded with EXPECT because gtest's ASSERT macros need a function returning
// void. The function therefore carries on and returns whatever it could collect.
code_left compile_and_look(void (*build)(small_graph&), unsigned int generation, bool dump) {
  code_left left;
  small_graph t;
  build(t);
  // Two calls build separate graphs whose tensors would otherwise get different ids from the
  // counter, and their objects and texts could not be compared. It must run after build, when all
  // tensors exist, and before compile.
  fix_tensor_ids(t);
  // The graph's name decides the file name of the dump, which is read back below as net.ilm.
  t.g->set_name("net");
  compiled c;
  c.c->set_custom_op(ZOR_NN_OP_ARGMAX, true);
  c.c->set_property(ZOR_NN_COMPILE_CONFIG, 1);
  c.c->set_property(ZOR_NN_COMPILE_DUMP, dump ? 1 : 0);
  EXPECT_EQ(ZOR_NN_OK, c.compile(t, generation)) << c.log;
  left.object = c.object();
  zor_nn_config_info info;
  EXPECT_EQ(ZOR_NN_OK, c.c->get_model_config(info));
  left.configs = info.configs;
  zor_nn_compiler_base& base = dynamic_cast<zor_nn_compiler_base&>(*c.c);
  for (zor_nn_node_base* node : *base.get_graph_traverser()) {
    // Only op nodes that have a target with a kernel are counted. Others fall into neither
    // counter.
    zor_nn_target_base* target = base.get_target(node);
    if (node->type() != ZOR_NN_NODE_OP || target == nullptr || target->get_kernel() == nullptr)
      continue;
    npu_bin_obj obj;
    target->get_kernel()->get_npu_obj(obj);
    ++(obj.cpc_section != nullptr ? left.with_sections : left.without_sections);
  }
  // Without a dump the file does not exist, the first getline fails and ilm stays empty.
  std::ifstream f("net.ilm");
  for (std::string line; std::getline(f, line);) {
    if (line.compare(0, 2, "//") != 0) left.ilm += line + "\n";
  }
  return left;
}

// Once the object is written nothing but the info dump reads a layer's sections: without the
// dump they are gone after the compile, with it every kernel keeps them for the assembly text;
// the object and the configuration texts are the same either way.
TEST(CompileGraph, SectionsGoOnceWrittenUnlessTheInfoDumpPrintsThem) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("NPU_TEST_TMP");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/sections_XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // pattern holds the real directory name afterwards.
  ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
  const fs::path saved = fs::current_path();
  fs::current_path(pattern);
  const struct {
    const char* name;
    void (*build)(small_graph&);
  } graphs[] = {
      {"MobileNet-shaped", mobilenet_shaped},
      {"element-wise add", [](small_graph& t) { op_graph(t, ZOR_NN_OP_ELEMENTWISE_ADD); }},
      {"custom op", custom_graph}};
  for (const auto& g : graphs) {
    for (unsigned int generation : {0u, 1u}) {
      SCOPED_TRACE(std::string(g.name) + (generation ? " on 2.0" : " on 1.1"));
      // The previous round's dump would otherwise be read as output of the run without a dump.
      fs::remove("net.ilm");
      const code_left released = compile_and_look(g.build, generation, false);
      EXPECT_EQ(0, released.with_sections);
      EXPECT_GT(released.without_sections, 0);
      EXPECT_TRUE(released.ilm.empty());
      const code_left kept = compile_and_look(g.build, generation, true);
      EXPECT_EQ(0, kept.without_sections);
      // Equal counts show that the same number of kernels was looked at in both runs, so the zero
      // above does not come from kernels that went missing.
      EXPECT_EQ(released.without_sections, kept.with_sections);
      EXPECT_FALSE(kept.ilm.empty());
      EXPECT_FALSE(released.object.empty());
      EXPECT_EQ(released.object, kept.object);
      EXPECT_EQ(released.configs, kept.configs);
    }
  }
  // The directory is left before it is deleted, so that later tests do not run in a current
  // directory that no longer exists.
  fs::current_path(saved);
  fs::remove_all(pattern);
}

}  // namespace
