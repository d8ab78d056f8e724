#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "compile_graphs.h"
#include "one_core.h"
#include "zor_nn_status.h"

namespace {

uint64_t fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, v);
  return text;
}

// The object and the constant data of every graph, on hardware 1.1 and 2.0, are the same on every
// build (the host and the 32-bit ARM one): a compilation depends on the graph, its properties and
// the hardware only. Cubic activations are left out: their tables come from the C library's exp
// and tanh.
void expect_golden_objects() {
  const auto op = [](zor_nn_op_type kind) {
    return [kind](small_graph& t, compiled&) { op_graph(t, kind); };
  };
  struct golden {
    const char* name;
    std::function<void(small_graph&, compiled&)> build;
    uint64_t sum[2];  // hardware 1.1, 2.0
  } cases[] = {
      {"conv2d",
       [](small_graph& t, compiled&) { conv_graph(t, 16, 32, 8); },
       {0x03fdf642169aae0full, 0x586e79d45b85e1c2ull}},
      {"custom",
       [](small_graph& t, compiled& c) {
         custom_graph(t);
         c.c->set_custom_op(ZOR_NN_OP_ARGMAX, true);
       },
       {0x08a8b2b45611b701ull, 0x0486146c2d35fec1ull}},
      {"mul",
       [](small_graph& t, compiled&) { mul_graph(t); },
       {0xe6a007ff2581e6caull, 0x1e5c08dcd9ed4be4ull}},
      {"depthwise", op(ZOR_NN_OP_DEPTHWISE_CONV2D), {0xc3ef15ad4267a687ull, 0xccddf3fec337da73ull}},
      {"fully connected",
       op(ZOR_NN_OP_FULLY_CONNECTED),
       {0x22d87849fc17adfaull, 0x50df2a79ddf0f74eull}},
      {"deconv", op(ZOR_NN_OP_DECONV), {0xa218373ab5d0b1d3ull, 0x2abbf0e9e55ac54dull}},
      {"avgpool", op(ZOR_NN_OP_AVGPOOL), {0x008d66ae9b4fc294ull, 0xd885b2158a3b878eull}},
      {"avgpool without padding",
       [](small_graph& t, compiled&) {
         op_graph(t, ZOR_NN_OP_AVGPOOL)->prop_container().set_include_padding(false);
       },
       {0x450ce63146db7198ull, 0x0509468b85ca555aull}},
      {"maxpool", op(ZOR_NN_OP_MAXPOOL), {0x70b3a3dad2e56380ull, 0xb5b85835a9745683ull}},
      {"concat", op(ZOR_NN_OP_CONCAT), {0xe080f843876e0056ull, 0xbb290a99485ca95cull}},
      {"add", op(ZOR_NN_OP_ELEMENTWISE_ADD), {0x984b23f6568d1d27ull, 0x83742b2825fa361aull}},
      {"sub", op(ZOR_NN_OP_ELEMENTWISE_SUB), {0x0374f6bcb78330cfull, 0x564a053aa7ba6f1dull}},
      {"prelu", op(ZOR_NN_OP_PRELU), {0x38c78e69a53d8432ull, 0xbbbfdde2db97f5f6ull}},
      {"bilinear", op(ZOR_NN_OP_RESIZE_BILINEAR), {0x3524724dd663a522ull, 0xd0acb4b4c14051e2ull}},
      {"nearest",
       op(ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR),
       {0x7f0016cc8beb9eceull, 0x9a4c224300c5f5aeull}},
  };
  for (const golden& g : cases) {
    for (unsigned int generation : {0u, 1u}) {
      // The object, then the converted constants it runs on; from buffers that held two
      // different patterns before the compiler wrote them.
      std::vector<uint8_t> bytes[2];
      for (uint8_t fill : {0xEE, 0x11}) {
        small_graph t;
        compiled c;
        c.allocator.fill = fill;
        g.build(t, c);
        fix_tensor_ids(t);
        ASSERT_EQ(ZOR_NN_OK, c.compile(t, generation)) << g.name << " " << generation << c.log;
        const std::vector<uint8_t> object = c.object(), data = c.bin(ZOR_NN_BIN_NETWORK);
        ASSERT_FALSE(object.empty()) << g.name;
        std::vector<uint8_t>& all = bytes[fill == 0x11];
        all = object;
        all.insert(all.end(), data.begin(), data.end());
      }
      EXPECT_EQ(bytes[0], bytes[1]) << g.name << ": a byte the compiler did not write";
      EXPECT_EQ(hex(g.sum[generation]), hex(fnv1a64(bytes[0])))
          << g.name << " on " << (generation ? "2.0" : "1.1") << ", " << bytes[0].size()
          << " bytes";
    }
  }
}

TEST(GoldenChecksum, ObjectsAreTheSameOnEveryBuild) { expect_golden_objects(); }

#if defined(__linux__)
// On one usable core the compile starts no threads and runs its data and code work in turn.
TEST(GoldenChecksum, ObjectsAreTheSameOnOneUsableCore) {
  const one_core pin;
  ASSERT_TRUE(pin.pinned);
  expect_golden_objects();
}
#endif

}  // namespace
