/*
 * Resizes a compiled model blob to new input extents through npu_resize_network_init and checks
 * both the rebuilt graph and the refusals. Each case fills its parameter block with request(),
 * which plants the address of a fixture member in new_model, so a test can tell whether the call
 * wrote that pointer. After a success, shape_of parses the returned blob and the shapes of named
 * nodes are compared. The blob is then given back through npu_resize_network_deinit, which works
 * on the same parameter block.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "compile_fixture.h"
#include "driver_fixture.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"

namespace {

class ResizeTest : public driver_test {
 protected:
  npu_resize_network_param_t request(const void* model, std::vector<int32_t> dims,
                                     uint32_t hint = 0) {
    npu_resize_network_param_t p;
    // Gives new_model_size the known 0 that the refusal cases compare against.
    std::memset(&p, 0, sizeof p);
    // The byte count comes from the destination array, so dims must hold at least that many
    // elements; a shorter vector would be read past its end.
    std::memcpy(p.dims, dims.data(), sizeof p.dims);
    p.model = model;
    p.size_hint = hint;
    p.new_model = &sentinel_;
    return p;
  }
  // Only its address matters, as a non-null value that no new blob can share.
  int sentinel_ = 0;
};

// The output shape of the named node of a graph read back from a blob.
zor_nn_tensor_shape shape_of(const uint8_t* blob, uint32_t size, zor_nn_node_type type,
                             const std::string& name) {
  std::unique_ptr<zor_nn_blob> reader(zor_nn_factory::get()->create_blob());
  std::unique_ptr<zor_nn_graph> g(reader->get_graph(blob, size));
  // An unreadable blob gives an empty shape, as does a name that is not found, so the caller's
  // comparison fails without a null graph being used.
  if (!g) return {};
  zor_nn_graph_base* base = static_cast<zor_nn_graph_base*>(g.get());
  for (const zor_nn_node_list& list :
       type == ZOR_NN_NODE_OP ? base->op_lists() : base->node_lists()) {
    for (zor_nn_node_base* n : list) {
      if (n != nullptr && n->type() == type && n->name() == name)
        return n->port(ZOR_NN_PORT_OUTPUT, 0)->tensor()->shape();
    }
  }
  return {};
}

TEST_F(ResizeTest, NewBlobCarriesTheNewExtentsThroughTheGraph) {
  compile_test::model m = compile_test::small_network(8, 8, 8);
  npu_resize_network_param_t p = request(m.blob.data(), {1, 16, 12, 8}, 8192);
  ASSERT_EQ(npu_resize_network_init(&p), NPU_STS_SUCCESS);
  ASSERT_NE(p.new_model, &sentinel_);
  ASSERT_NE(p.new_model, nullptr);
  // The 156 header bytes come on top of the hint: 8348 in total.
  EXPECT_EQ(p.new_model_size, 156u + 8192u);  // padded up to the hint
  const uint8_t* blob = static_cast<const uint8_t*>(p.new_model);
  EXPECT_EQ(shape_of(blob, p.new_model_size, ZOR_NN_NODE_INPUT, "in"),
            (zor_nn_tensor_shape{1, 16, 12, 8}));
  // The pool halves both middle extents, 16 to 8 and 12 to 6, so these values are right only if
  // the new input size was carried through the nodes.
  EXPECT_EQ(shape_of(blob, p.new_model_size, ZOR_NN_NODE_OP, "pool"),
            (zor_nn_tensor_shape{1, 8, 6, 8}));
  EXPECT_EQ(shape_of(blob, p.new_model_size, ZOR_NN_NODE_OP, "conv2"),
            (zor_nn_tensor_shape{1, 8, 6, 8}));
  // The source blob is untouched, and no driver was opened.
  EXPECT_EQ(shape_of(m.blob.data(), static_cast<uint32_t>(m.blob.size()), ZOR_NN_NODE_INPUT, "in"),
            (zor_nn_tensor_shape{1, 8, 8, 8}));
  EXPECT_EQ(g_npu_host.ctx, nullptr);
  // The first release clears new_model, which leaves the second call nothing to release, and it
  // reports failure.
  EXPECT_EQ(npu_resize_network_deinit(&p), NPU_STS_SUCCESS);
  EXPECT_EQ(p.new_model, nullptr);
  EXPECT_EQ(npu_resize_network_deinit(&p), NPU_STS_FAILURE);
  EXPECT_EQ(npu_resize_network_deinit(nullptr), NPU_STS_FAILURE);
}

TEST_F(ResizeTest, RefusalsLeaveTheClientsWordAlone) {
  compile_test::model m = compile_test::small_network(8, 8, 8);
  std::vector<uint8_t> legacy = m.blob;
  // The word 0x20000 is stored as bytes 00 00 02 00, so clearing byte 2 makes it 0.
  legacy[2] = 0;  // first word 0x0, below the version-2 blobs
  std::vector<uint8_t> broken = m.blob;
  broken[32] ^= 0xFF;  // graph version word
  const struct {
    const char* what;
    const void* model;
    std::vector<int32_t> dims;
    npu_sts_t status;
    const char* logged;
  } cases[] = {
      {"no model", nullptr, {1, 8, 8, 8}, NPU_STS_NOT_SUPPORTED, nullptr},
      {"an older model", legacy.data(), {1, 8, 8, 8}, NPU_STS_NOT_SUPPORTED, nullptr},
      {"a broken blob",
       broken.data(),
       {1, 8, 8, 8},
       NPU_STS_FAILURE,
       "npu_resize_graph: get_graph error"},
      {"a channel change",
       m.blob.data(),
       {1, 8, 8, 16},
       NPU_STS_FAILURE,
       "npu_resize_graph: graph resize failure"},
      {"a batch change",
       m.blob.data(),
       {2, 8, 8, 8},
       NPU_STS_FAILURE,
       "npu_resize_graph: graph resize failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two rows expect the same message, so one left from the row before would hide its absence.
    npu_sim_clear_log();
    npu_resize_network_param_t p = request(c.model, c.dims);
    EXPECT_EQ(npu_resize_network_init(&p), c.status);
    EXPECT_EQ(p.new_model, &sentinel_);
    EXPECT_EQ(p.new_model_size, 0u);
    if (c.logged != nullptr) {
      EXPECT_TRUE(sim_logged(c.logged));
    }
  }
  EXPECT_EQ(npu_resize_network_init(nullptr), NPU_STS_NOT_SUPPORTED);
}

}  // namespace
