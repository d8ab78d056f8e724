#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "compile_graphs.h"
#include "host_ubo.h"

namespace {

uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// What the driver does with an object before it loads it: header, container, every chunk, and
// an extern behind every symbol.
void expect_driver_reads(std::vector<uint8_t> bytes) {
  ASSERT_GE(bytes.size(), HOST_UBO_HEADER_SIZE);
  EXPECT_EQ(0, host_ubo_verify_header(bytes.data()));
  host_ubo_container_t c;
  ASSERT_EQ(0, host_ubo_init_container(&c, bytes.data(), static_cast<uint32_t>(bytes.size())));
  uint32_t end_of_chunks = c.size;
  for (const uint8_t* table : {c.symbols, c.externs}) {
    if (table != nullptr) end_of_chunks = std::min(end_of_chunks, static_cast<uint32_t>(table - bytes.data()));
  }
  uint32_t start = HOST_UBO_HEADER_SIZE;
  int chunks = 0;
  while (start != 0 && chunks < 100000) {
    ASSERT_LE(start + HOST_UBO_CHUNK_HEADER_SIZE, end_of_chunks);
    const uint32_t next = rd32(bytes.data() + start + 4);
    const uint32_t end = next != 0 ? next : end_of_chunks;
    ASSERT_GT(end, start);
    host_ubo_chunk_ctx_t ctx;
    EXPECT_EQ(0, host_ubo_init_chunk(&ctx, bytes.data() + start, end - start)) << start;
    ++chunks;
    start = next;
  }
  EXPECT_GT(chunks, 0);
  for (uint32_t i = 0; i < c.num_symbols; ++i) {
    const uint8_t* e = c.symbols + static_cast<size_t>(i) * HOST_UBO_SYMBOL_ENTRY_SIZE;
    EXPECT_NE(nullptr, host_ubo_get_extern_entry(&c, rd16(e)))
        << reinterpret_cast<const char*>(e + 2);
  }
}

TEST(CompileGraph, ConvolutionCompilesIntoAnObjectTheDriverOpens) {
  for (unsigned int generation : {0u, 1u}) {
    small_graph t;
    conv_graph(t, 16, 32, 8);
    compiled c;
    ASSERT_EQ(0u, c.compile(t, generation)) << c.log;
    expect_driver_reads(c.object());
  }
}

TEST(CompileGraph, CustomOpCompilesIntoAnObjectTheDriverOpens) {
  for (unsigned int generation : {0u, 1u}) {
    small_graph t;
    custom_graph(t);
    compiled c;
    c.c->set_custom_op(ZOR_NN_OP_ARGMAX, true);
    ASSERT_EQ(0u, c.compile(t, generation)) << c.log;
    expect_driver_reads(c.object());
  }
}

TEST(CompileGraph, MultiplyByAConstantCompilesIntoAnObjectTheDriverOpens) {
  for (unsigned int generation : {0u, 1u}) {
    small_graph t;
    mul_graph(t);
    compiled c;
    ASSERT_EQ(0u, c.compile(t, generation)) << c.log;
    expect_driver_reads(c.object());
  }
}

TEST(CompileGraph, SameGraphSameBytesWhateverRanBefore) {
  small_graph t;
  conv_graph(t, 16, 32, 8);
  compiled c;
  ASSERT_EQ(0u, c.compile(t, 0)) << c.log;
  const std::vector<uint8_t> first = c.object();
  {
    // A second-generation compile with compression raises the data alignment.
    small_graph other;
    conv_graph(other, 16, 32, 8);
    compiled d;
    d.c->set_property(ZOR_NN_COMPILE_DLBC, 1);
    ASSERT_EQ(0u, d.compile(other, 1)) << d.log;
  }
  {
    // A custom op raises every size's alignment for its own compilation.
    small_graph other;
    custom_graph(other);
    compiled d;
    d.c->set_custom_op(ZOR_NN_OP_ARGMAX, true);
    ASSERT_EQ(0u, d.compile(other, 0)) << d.log;
  }
  ASSERT_EQ(0u, c.compile(t, 0)) << c.log;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, c.object());
}

TEST(CompileGraph, EveryLoweredOpKindOnBothGenerations) {
  for (zor_nn_op_type op : {ZOR_NN_OP_DEPTHWISE_CONV2D, ZOR_NN_OP_FULLY_CONNECTED,
                            ZOR_NN_OP_DECONV, ZOR_NN_OP_AVGPOOL,
                            ZOR_NN_OP_MAXPOOL, ZOR_NN_OP_CONCAT, ZOR_NN_OP_ELEMENTWISE_ADD,
                            ZOR_NN_OP_ELEMENTWISE_SUB, ZOR_NN_OP_PRELU,
                            ZOR_NN_OP_RESIZE_BILINEAR, ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR}) {
    for (unsigned int generation : {0u, 1u}) {
      small_graph t;
      op_graph(t, op);
      compiled c;
      ASSERT_EQ(0u, c.compile(t, generation)) << op << " " << generation << c.log;
      expect_driver_reads(c.object());
    }
  }
}

TEST(CompileGraph, AveragePoolLeavingOutItsPaddingOnBothGenerations) {
  for (unsigned int generation : {0u, 1u}) {
    small_graph t;
    op_graph(t, ZOR_NN_OP_AVGPOOL)->prop_container().set_include_padding(false);
    compiled c;
    ASSERT_EQ(0u, c.compile(t, generation)) << generation << c.log;
    expect_driver_reads(c.object());
  }
}

}  // namespace
