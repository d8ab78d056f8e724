/*
 * Checks the target base class without a pipeline around it. The first test takes a target from
 * new to done or failed and looks at what it answers in each state. The second calls the static
 * padding function, which turns padding properties and layer sizes into pads, a type and a status.
 */
#include <gtest/gtest.h>

#include <string>

#include "../graph/compiler_log_capture.h"
#include "pipeline_fixture.h"
#include "zor_nn_prop_container_base.h"
#include "zor_nn_status.h"

namespace {

TEST(TargetBase, ProcessStatusObserverAndWhatIsServedBeforeDone) {
  small_graph s;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* n = s.op(ZOR_NN_OP_MAXPOOL, "pool", {in}, {1, 4, 4, 8});
  fake_internal internal;
  internal.props[ZOR_NN_COMPILE_BASE_ADDRESS] = 0x1000;
  struct watcher : zor_nn_target_observer {
    std::vector<unsigned int> seen;
    void notify(zor_nn_target&, unsigned int status) override { seen.push_back(status); }
  } w;
  for (unsigned int result : {0u, 2u}) {
    fake_behaviour behaviour;
    behaviour.process_status = result;
    behaviour.static_size = 3;
    // Built directly, since add_target would process it before its new state could be checked.
    fake_target t(*n, internal, behaviour);
    t.set_observer(w);
    EXPECT_EQ("pool", t.name());
    EXPECT_EQ(ZOR_NN_TARGET_NEW, t.status());
    unsigned int st = 77, dy = 77;
    EXPECT_EQ(ZOR_NN_ERR_NOT_READY, t.get_data_size(st, dy));
    EXPECT_EQ(77u, st);
    EXPECT_EQ(ZOR_NN_ERR_NOT_READY, t.set_static_base_addr(nullptr));
    t.get_data_offset(st, dy);
    EXPECT_EQ(zor_nn_target_base::NOT_PLACED, st);
    EXPECT_EQ(zor_nn_target_base::NOT_PLACED, dy);
    // get_data_offset has overwritten st, so the marker is set again to show whether the next size
    // query writes to it.
    st = 77;
    EXPECT_EQ(result, t.process());
    EXPECT_EQ(result ? ZOR_NN_TARGET_FAILED : ZOR_NN_TARGET_DONE, t.status());
    EXPECT_EQ(result ? ZOR_NN_ERR_NOT_READY : ZOR_NN_OK, t.get_data_size(st, dy));
    EXPECT_EQ(result ? 77u : 3u, st);
    // The qualified name skips the fake's override; the base version answers OK in both runs, even
    // after a failed process.
    EXPECT_EQ(ZOR_NN_OK, t.zor_nn_target_base::generate_data());
  }
  // One value per process call. The first is 3 although process returned 0, so the observer is
  // told something other than the return value.
  EXPECT_EQ((std::vector<unsigned int>{3, 2}), w.seen);
}

TEST(TargetBase, NpuPadding) {
  struct {
    zor_nn_padding_type type;
    int in, kernel, out, stride;
    unsigned int status;
    int pad;
    bool warns;
  } cases[] = {
      {ZOR_NN_PADDING_VALID, 8, 3, 6, 1, ZOR_NN_OK, 0, false},
      {ZOR_NN_PADDING_SAME, 8, 4, 8, 1, ZOR_NN_OK, 1, true},  // total 3: 1 before, one after short
      {ZOR_NN_PADDING_CAFFE_SAME, 8, 4, 8, 1, 0, 2, false},
      {ZOR_NN_PADDING_VALID, 8, 3, 7, 1, ZOR_NN_OK, 0, true},  // one row short: asymmetric
      {ZOR_NN_PADDING_VALID, 8, 3, 8, 1, 5, 0, false},         // two rows short
      {ZOR_NN_PADDING_UNKNOWN, 8, 3, 6, 1, 5, 0, false},
  };
  // The total padding is (out - 1) * stride + kernel - in. For the SAME row that is 7 + 4 - 8 = 3,
  // cut to a pad of 1, while CAFFE_SAME rounds 3 / 2 up to 2 and gives no warning. VALID expects a
  // total of 0: out = 7 needs 1, which warns and passes, and out = 8 needs 2, which is refused.
  for (const auto& k : cases) {
    zor_nn_prop_container_base props;
    props.enable_property(ZOR_NN_PROP_PADDING);
    zor_nn_padding p;
    p.type = k.type;
    props.set_padding(p);
    int px = -1, py = -1, type = -1;
    unsigned int r = 0;
    const std::string log = compiler_log_of([&] {
      r = zor_nn_target_base::get_npu_padding({1, k.in, k.in, 8}, {8, k.kernel, k.kernel, 8},
                                              {1, k.out, k.out, 8}, props, k.stride, k.stride, px,
                                              py, type);
    });
    EXPECT_EQ(k.status, r) << k.type << " " << k.out;
    if (r == 0) {
      EXPECT_EQ(k.pad, px) << k.type;
      EXPECT_EQ(k.pad, py) << k.type;
    }
    EXPECT_EQ(k.warns, log.find("Warning: Detected asymmetric padding.") != std::string::npos);
  }
  // Custom padding: a runtime mode, a fill value that must be zero, pads of both sides.
  zor_nn_prop_container_base props;
  props.enable_property(ZOR_NN_PROP_PADDING);
  zor_nn_padding p;
  p.type = ZOR_NN_PADDING_CUSTOM;
  // The sizes below need 7 + 4 - 8 = 3 in total, which 1 + 2 supplies; px returns the first of the
  // pair.
  p.custom.pads = {{0, 0}, {1, 2}, {1, 2}, {0, 0}};
  // type starts at 5 so that storing mode 0 in it can be seen.
  int px = 0, py = 0, type = 5;
  for (uint32_t mode : {0u, 1u}) {
    p.custom.mode = mode;
    props.set_padding(p);
    EXPECT_EQ(ZOR_NN_OK, zor_nn_target_base::get_npu_padding(
                             {1, 8, 8, 8}, {8, 4, 4, 8}, {1, 8, 8, 8}, props, 1, 1, px, py, type));
    EXPECT_EQ(1, px);
    EXPECT_EQ(static_cast<int>(mode), type);
  }
  p.custom.mode = 0;
  p.custom.value = 0.5f;
  props.set_padding(p);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED,
            zor_nn_target_base::get_npu_padding({1, 8, 8, 8}, {8, 4, 4, 8}, {1, 8, 8, 8}, props, 1,
                                                1, px, py, type));
  // props still holds the fill value 0.5, so ERR_INVALID shows that the two-entry input shape is
  // judged before the fill value.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_target_base::get_npu_padding(
                                    {8, 8}, {8, 4, 4, 8}, {1, 8, 8, 8}, props, 1, 1, px, py, type));
}

}  // namespace
