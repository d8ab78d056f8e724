/*
 * Checks where graph inputs, graph outputs and concatenations get their memory, with targets built
 * by hand over a small graph instead of a whole compile. An input takes its layout from a
 * consumer's kernel, while a concat pushes addresses and strides back into its producers so that
 * their results land side by side in one buffer. Calls follow the order placement needs: lowering,
 * sizes, offsets, then base addresses. Tensor storage is the shared state in which the outcome is
 * read.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "../graph/compiler_log_capture.h"
#include "target_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_target_concat.h"
#include "zor_nn_target_io.h"
#include "zor_nn_tensor_base.h"

namespace {

TEST(TargetIo, InputIsLaidOutByItsFirstConsumer) {
  for (unsigned int placed : {0u, 1u}) {
    small_graph s;
    fake_internal internal;
    perf_fixture perf;
    internal.props[ZOR_NN_COMPILE_IO_IN_MEMORY] = placed;
    zor_nn_node_base* in = s.input("in", {1, 4, 4, 32});
    zor_nn_node_base* a = s.op(ZOR_NN_OP_MAXPOOL, "a", {in}, {1, 4, 4, 32});
    zor_nn_node_base* b = s.op(ZOR_NN_OP_MAXPOOL, "b", {in}, {1, 4, 4, 32});
    // Declared after the graph, compiler and model it is built on, so it is destroyed before them.
    zor_nn_target_io io(perf.model, *in, internal);
    ASSERT_EQ(ZOR_NN_OK, io.process());
    // Both sizes start at 9, so a zero seen later must have been written by the call.
    unsigned int st = 9, dy = 9;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, io.get_data_size(st, dy));  // the consumer has no target yet
    internal.add_target<probe_target>(a)->adopt(
        kernel_with_layout("ka", NPU_DATA_INPUT, blocked_layout(32, 4, 1, 4)));
    internal.add_target<probe_target>(b);  // would refuse: it has no kernel
    std::string log;
    log = compiler_log_of([&] { EXPECT_EQ(ZOR_NN_OK, io.get_data_size(st, dy)); }, 3);
    EXPECT_EQ(1,
              count_of(log, "Same input feed to multiple ops: check tensor layout compatbility"));
    EXPECT_EQ(ZOR_NN_OK, st);
    // The layout of a's kernel gives 32 x 4 x 1 x 4 = 512 bytes. An input kept out of memory
    // reserves nothing, yet its tensor still receives the four layout records.
    EXPECT_EQ(placed ? 512u : 0u, dy);
    EXPECT_EQ(4u, small_graph::out_tensor(in)->storage().layout.size());

    uint8_t buffer[8];
    io.set_data_offset(0, 64);
    EXPECT_EQ(ZOR_NN_OK, io.set_dynamic_base_addr(buffer, 16, 0));
    EXPECT_EQ(placed ? buffer : nullptr, small_graph::out_tensor(in)->storage().data);
    // The base offset 16 and the target's own offset 64 add up to 80. Without placement the
    // storage keeps a null pointer and offset 0.
    EXPECT_EQ(placed ? 80u : 0u, small_graph::out_tensor(in)->storage().offset);
  }
}

TEST(TargetIo, OutputsAndLoneInputs) {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  internal.props[ZOR_NN_COMPILE_IO_IN_MEMORY] = 1;
  zor_nn_node_base* lone = s.input("lone", {1, 4, 4, 8});
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* out = s.output("out", in);
  zor_nn_target_io lone_io(perf.model, *lone, internal);
  zor_nn_target_io out_io(perf.model, *out, internal);
  unsigned int st = 9, dy = 9;
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, lone_io.get_data_size(st, dy));
  // st is a byte count, so ZOR_NN_OK stands for plain zero here. The size is cleared even though
  // the call fails for want of a consumer.
  EXPECT_EQ(ZOR_NN_OK, st);
  EXPECT_EQ(ZOR_NN_OK, out_io.get_data_size(st, dy));
  ASSERT_EQ(ZOR_NN_OK, out_io.process());
  out_io.set_data_offset(0, 64);
  uint8_t buffer[8];
  EXPECT_EQ(ZOR_NN_OK, out_io.set_dynamic_base_addr(buffer, 0, 2));
  EXPECT_FALSE(out_io.can_generate_code());
  npu_bin_obj obj;
  // An output has no code to give, so asking for its object is an error and not an empty success.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, out_io.get_npu_object(obj));
}

// Producers of 32 and 64 channels at width 10 and heights 5 and 7, in blocks of 32.
struct concat_case {
  // Default member initialisers run in declaration order: s must stay above the nodes made from
  // it, and a and b above cat.
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* in = s.input("in", {1, 8, 10, 32});
  zor_nn_node_base* a = s.op(ZOR_NN_OP_MAXPOOL, "a", {in}, {1, 5, 10, 32});
  zor_nn_node_base* b = s.op(ZOR_NN_OP_MAXPOOL, "b", {in}, {1, 7, 10, 64});
  zor_nn_node_base* cat = s.op(ZOR_NN_OP_CONCAT, "cat", {a, b}, {1, 7, 10, 96});
  concat_case() {
    // Shapes are batch, height, width, channels, so axis 3 joins channels: 32 + 64 = 96.
    cat->prop_container().set_axis(3);
    zor_nn_target_base::setup_tensor_storage(small_graph::out_tensor(a),
                                             *new_layout(blocked_layout(32, 10, 1, 5)));
    zor_nn_target_base::setup_tensor_storage(small_graph::out_tensor(b),
                                             *new_layout(blocked_layout(32, 10, 2, 7)));
  }
  npu_data_layout_descriptor* new_layout(const npu_data_layout_descriptor& d) {
    kept.push_back(d);
    return &kept.back();
  }
  // A list keeps its elements in place as it grows, so pointers handed out by new_layout() stay
  // valid.
  std::list<npu_data_layout_descriptor> kept;
};

TEST(TargetConcat, InputsBecomeSlicesOfTheOutput) {
  concat_case c;
  zor_nn_target_concat t(c.perf.model, *c.cat, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.process());
  // A row of a takes 32 x 10 x 1 = 320 bytes and a row of b 32 x 10 x 2 = 640. So b starts at 320,
  // and the closing entry, 960, is the length of a whole output row.
  EXPECT_EQ((std::vector<uint32_t>{0, 320, 960}), t.input_offsets());
  const zor_nn_data_layout& out = small_graph::out_tensor(c.cat)->storage().layout;
  ASSERT_EQ(4u, out.size());
  EXPECT_EQ(32u, out[0].valid_size);
  EXPECT_EQ(10u, out[1].valid_size);
  EXPECT_EQ(3u, out[2].valid_size);
  EXPECT_EQ(7u, out[3].valid_size);  // the taller input
  unsigned int st = 9, dy = 9;
  ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
  EXPECT_EQ(ZOR_NN_OK, st);
  EXPECT_EQ(zor_nn_target_base::align(32 * 10 * 3 * 7), dy);
  EXPECT_FALSE(t.can_generate_code());

  fake_target* pa = c.internal.add_target(c.a);
  fake_target* pb = c.internal.add_target(c.b);
  t.set_data_offset(0, 4096);
  uint8_t buffer[8];
  EXPECT_EQ(ZOR_NN_OK, t.set_dynamic_base_addr(buffer, 0, 2));
  EXPECT_EQ(4096u, small_graph::out_tensor(c.cat)->storage().offset);
  EXPECT_EQ(4096u, pa->dynamic_offset());
  EXPECT_EQ(4096u + 320u, pb->dynamic_offset());
  // Both producers record mode 1 although the concat itself was placed with 2.
  EXPECT_EQ(1, pa->record.mode);
  EXPECT_EQ(1, pb->record.mode);
  // Each input's block record now strides over all three output blocks. Row h of a therefore
  // starts at 4096 + 960h and row h of b at 4416 + 960h, which interleaves the two without
  // overlap.
  EXPECT_EQ(3u, small_graph::out_tensor(c.a)->storage().layout[2].stride);
  EXPECT_EQ(3u, small_graph::out_tensor(c.b)->storage().layout[2].stride);
  // Inputs inside the output name its buffer.
  EXPECT_EQ(small_graph::out_tensor(c.cat),
            dynamic_cast<zor_nn_tensor_base*>(small_graph::out_tensor(c.a))->ref_tensor());
}

// Works on its own copy; record 1 is the width record in blocked_layout().
npu_data_layout_descriptor padded_x(npu_data_layout_descriptor d) {
  d.dims[1].pad_before = 1;
  return d;
}

TEST(TargetConcat, RefusedInputs) {
  struct {
    const char* what;
    npu_data_layout_descriptor first;
    npu_data_layout_descriptor second;
    int axis;
    unsigned int status;
  } cases[] = {
      {"widths differ", blocked_layout(32, 10, 1, 5), blocked_layout(32, 12, 2, 5), 3,
       ZOR_NN_ERR_INVALID},
      {"x padding differs", blocked_layout(32, 10, 1, 5), padded_x(blocked_layout(32, 10, 2, 5)), 3,
       ZOR_NN_ERR_INVALID},
      {"width axis", blocked_layout(32, 10, 1, 5), blocked_layout(32, 10, 2, 5), 2,
       ZOR_NN_ERR_NOT_SUPPORTED},
  };
  for (const auto& k : cases) {
    concat_case c;
    c.cat->prop_container().set_axis(k.axis);
    npu_data_layout_descriptor first = k.first, second = k.second;
    // Replaces the storage that the concat_case constructor set up with valid layouts.
    zor_nn_target_base::setup_tensor_storage(small_graph::out_tensor(c.a), first);
    zor_nn_target_base::setup_tensor_storage(small_graph::out_tensor(c.b), second);
    zor_nn_target_concat t(c.perf.model, *c.cat, c.internal);
    EXPECT_EQ(k.status, t.process()) << k.what;
  }
  // A first input that is not in four records is refused before its records are read.
  concat_case c;
  small_graph::out_tensor(c.a)->storage().layout.resize(2);
  zor_nn_target_concat t(c.perf.model, *c.cat, c.internal);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.process());
}

TEST(TargetConcat, LogicalShapeAndLayoutMatch) {
  zor_nn_data_storage s;
  s.layout = {{ZOR_NN_DIM_C, 0, 32, 32},
              {ZOR_NN_DIM_W, 0, 10, 10},
              {ZOR_NN_DIM_C, 0, 2, 2},
              {ZOR_NN_DIM_H, 0, 7, 7}};
  zor_nn_tensor_shape shape;
  // The two channel records multiply, 32 x 2 = 64, and the batch is filled in as 1.
  EXPECT_EQ(ZOR_NN_OK, zor_nn_target_concat::get_logical_shape(s, shape));
  EXPECT_EQ((zor_nn_tensor_shape{1, 7, 10, 64}), shape);
  zor_nn_data_layout other = s.layout;
  other[2].valid_size = 5;  // channel blocks and heights may differ
  other[3].stride = 9;
  EXPECT_TRUE(zor_nn_target_concat::layout_match(s.layout, other));
  // Padding in the width record shifts the bytes within a row, so this difference does count.
  other[1].left_pad = 1;
  EXPECT_FALSE(zor_nn_target_concat::layout_match(s.layout, other));
  // The shape has four entries, 0 to 3, so an index of 4 has no place in it.
  s.layout[0].dim_index = 4;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_target_concat::get_logical_shape(s, shape));
}

}  // namespace
