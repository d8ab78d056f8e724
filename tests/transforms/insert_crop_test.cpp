#include <gtest/gtest.h>

#include "pass_fixture.h"
#include "zor_nn_graph_insert_crop.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_target_resize_bilinear.h"

namespace {

zor_nn_node_base* resize(small_graph& f, zor_nn_node_base* from, const zor_nn_tensor_shape& out,
                         bool edge_aligned) {
  zor_nn_node_base* r = f.op(ZOR_NN_OP_RESIZE_BILINEAR, "resize", {from}, out);
  zor_nn_resize flags;
  flags.align_corners = edge_aligned;
  r->prop_container().set_resize(flags);
  return r;
}

// A 4 x 4 input, stride 2, VALID padding; a 3 x 3 kernel computes one row and column more than a
// 9 x 9 output holds, a 2 x 2 kernel exactly an 8 x 8 one.
zor_nn_node_base* deconv(small_graph& f, zor_nn_node_base* from, int kernel, int out,
                         const zor_nn_dims_info& stride = {1, 2, 2, 1}) {
  zor_nn_node_base* w = f.constant("w", {4, kernel, kernel, 4});
  zor_nn_node_base* d = f.op(ZOR_NN_OP_DECONV, "deconv", {from, w}, {1, out, out, 4});
  zor_nn_padding valid;
  valid.type = ZOR_NN_PADDING_VALID;
  d->prop_container().set_padding(valid);
  d->prop_container().set_stride(stride);
  return d;
}

pass_result insert(small_graph& f) {
  zor_nn_graph_insert_crop pass(*zor_nn_factory::get());
  return run_pass(pass, f);
}

}  // namespace

TEST(ResizeCropping, ComparesTheRoundedScaleWithTheOutput) {
  struct row {
    zor_nn_tensor_shape in, out;
    bool edge_aligned;
    unsigned int status;
    bool required;
  } rows[] = {
      {{1, 4, 4, 4}, {1, 7, 7, 4}, true, ZOR_NN_OK, true},
      {{1, 4, 4, 4}, {1, 8, 7, 4}, true, ZOR_NN_OK, true},
      {{1, 4, 4, 4}, {1, 8, 8, 4}, true, ZOR_NN_OK, false},
      {{1, 4, 4, 4},
       {1, 9, 9, 4},
       true,
       ZOR_NN_ERR_INVALID,
       false},                                        // computed size short of the output
      {{1, 4, 4, 4}, {1, 7, 7, 4}, false, 0, false},  // only the dimensions are read
      {{1, 4, 4}, {1, 7, 7, 4}, false, 5, false},
      {{1, 0, 4, 4},
       {1, 7, 7, 4},
       true,
       ZOR_NN_ERR_INVALID,
       false},  // an extent the ratio cannot divide by
      {{1, 4, 0, 4}, {1, 7, 7, 4}, true, 5, false},
  };
  for (const row& r : rows) {
    small_graph f;
    zor_nn_node_base* n = resize(f, f.input("in", r.in), r.out, r.edge_aligned);
    bool required = true;
    EXPECT_EQ(r.status, zor_nn_target_resize_bilinear::is_cropping_required(*n, required));
    EXPECT_EQ(r.required, required);
  }
  small_graph f;
  zor_nn_node_base* lone = f.node(ZOR_NN_NODE_OP, ZOR_NN_OP_RESIZE_BILINEAR, "lone", 3);
  bool required = true;
  EXPECT_EQ(ZOR_NN_ERR_INVALID,
            zor_nn_target_resize_bilinear::is_cropping_required(*lone, required));
  EXPECT_FALSE(required);
}

TEST(InsertCrop, PutsAPoolBehindCroppedOutputsThatFeedWholeTensorReaders) {
  // A resize that needs cropping but feeds only a convolution: nothing.
  {
    small_graph f;
    zor_nn_node_base* r = resize(f, f.input("in", {1, 4, 4, 4}), {1, 7, 7, 4}, true);
    zor_nn_node_base* conv = f.op(ZOR_NN_OP_CONV2D, "conv", {r}, {1, 7, 7, 4});
    const pass_result res = insert(f);
    EXPECT_EQ(ZOR_NN_OK, res.status);
    EXPECT_FALSE(res.changed);
    EXPECT_EQ(r, f.producer(conv));
  }
  // A deconvolution that needs cropping, feeding a convolution and an addition: one pool.
  {
    small_graph f;
    zor_nn_node_base* in = f.input("in", {1, 4, 4, 4});
    zor_nn_node_base* d = deconv(f, in, 3, 9);
    zor_nn_node_base* conv = f.op(ZOR_NN_OP_CONV2D, "conv", {d}, {1, 9, 9, 4});
    zor_nn_node_base* add = f.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {d, conv}, {1, 9, 9, 4});
    const pass_result res = insert(f);
    EXPECT_EQ(ZOR_NN_OK, res.status);
    EXPECT_TRUE(res.changed);
    ASSERT_EQ(1u, f.ops(ZOR_NN_OP_MAXPOOL).size());
    zor_nn_node_base* pool = f.ops(ZOR_NN_OP_MAXPOOL)[0];
    EXPECT_EQ(pool, f.producer(conv));
    EXPECT_EQ(pool, f.producer(add, 0));
    EXPECT_EQ(d, f.producer(pool));
    EXPECT_EQ(f.out_tensor(d)->shape(), f.out_tensor(pool)->shape());
  }
  // Feeding a graph output without needing a crop: nothing.
  {
    small_graph f;
    zor_nn_node_base* d = deconv(f, f.input("in", {1, 4, 4, 4}), 2, 8);
    zor_nn_node_base* out = f.output("out", d);
    const pass_result res = insert(f);
    EXPECT_EQ(ZOR_NN_OK, res.status);
    EXPECT_FALSE(res.changed);
    EXPECT_EQ(d, f.producer(out));
  }
  // A geometry the predicate refuses ends the pass with its status.
  {
    small_graph f;
    zor_nn_node_base* d = deconv(f, f.input("in", {1, 4, 4, 4}), 3, 9, {1, 0, 0, 1});
    f.output("out", d);
    EXPECT_EQ(ZOR_NN_ERR_INVALID, insert(f).status);
  }
}
