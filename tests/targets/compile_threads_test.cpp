// Compilations of multi-layer graphs on both generations. Under ThreadSanitizer this shows state
// the data-and-code stage's workers share (compilations side by side: driver/compile_side_by_side).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../driver/compile_fixture.h"
#include "capped_allocator.h"
#include "compiler_globals_kept.h"
#include "zor_nn_compiler.h"
#include "zor_nn_status.h"

namespace {

// in -> conv -> conv -> conv -> out; the object's bytes, empty when the compile failed.
std::vector<uint8_t> compile_layers(unsigned int generation, unsigned int* status) {
  small_graph t;
  zor_nn_node_base* n = t.input("in", {1, 8, 8, 16});
  for (unsigned int i = 0; i < 3; ++i)
    n = compile_test::conv(t, "conv" + std::to_string(i), n, 10 + i, 32);
  t.output("out", n);
  compiler_globals_kept globals;
  capped_allocator allocator(64ull << 20);
  std::unique_ptr<zor_nn_compiler> c(zor_nn_factory::get()->create_compiler());
  c->set_property(ZOR_NN_COMPILE_LOG_LEVEL, 0);
  c->set_property(ZOR_NN_COMPILE_HW_GENERATION, generation);
  *status = c->init(allocator);
  if (*status == 0) *status = c->compile(*t.g);
  std::vector<zor_nn_bin_item_info> bins;
  if (*status != 0 || c->get_object(ZOR_NN_OBJ_BIN, &bins) != 0) return {};
  for (const zor_nn_bin_item_info& i : bins) {
    if (i.type == ZOR_NN_BIN_UBO) {
      const uint8_t* bytes = static_cast<capped_buffer*>(i.buffer)->bytes;
      return std::vector<uint8_t>(bytes, bytes + i.size);
    }
  }
  return {};
}

// The data-and-code stage writes each layer's code and data on worker threads.
TEST(CompileThreads, LayersOfBothGenerations) {
  for (unsigned int generation : {0u, 1u}) {
    SCOPED_TRACE(generation);
    unsigned int status = 99;
    const std::vector<uint8_t> first = compile_layers(generation, &status);
    ASSERT_EQ(ZOR_NN_OK, status);
    ASSERT_FALSE(first.empty());
    // Symbols are named after tensor ids, which every new graph takes afresh from the factory.
    EXPECT_EQ(first.size(), compile_layers(generation, &status).size());
    EXPECT_EQ(ZOR_NN_OK, status);
  }
}

}  // namespace
