/*
 * Checks the stage that picks, orders, installs and runs the graph passes. The first tests cover
 * ordering by prerequisites and the checks on lists given by the caller; the later ones install
 * the real passes or push scripted ones and compile a small graph. Compiling assigns buffer ids to
 * the input and output nodes, runs the passes in list order until one fails, and marks the graph
 * as transformed on success. Log text is captured where the status alone does not tell enough.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "small_graph.h"
#include "stage_fixture.h"
#include "zor_nn_graph_transform_order.h"
#include "zor_nn_node_io.h"
#include "zor_nn_graph_transform_registry.h"
#include "zor_nn_status.h"

namespace {

typedef std::vector<zor_nn_graph_transform> order;

// Pass numbers in the order they run. The names below follow the same positions, so both lists
// have to change together when a pass is added or moved.
const order ORDER_31 = {0,  2,  4, 5,  9,  14, 17, 13, 1,  7,  16, 18, 19, 21, 8, 12,
                        26, 24, 3, 27, 11, 28, 6,  10, 25, 29, 30, 15, 22, 20, 23};

// Display names in the pipeline order of the first platform; the second appends pass 31.
const std::vector<std::string> NAMES_31 = {
    "fold quantize to input",
    "move activation after depth2space",
    "fold reshape",
    "fold requantize",
    "fold pad",
    "conv2d + depth2space",
    "support depthconv channel multipler (for 1 input channel)",
    "insert zero bias",
    "fold_batchnorm_into_conv_and_deconv",
    "fold conv",
    "transform bn into 1x1 depthconv",
    "add elementwise nodes",
    "Convert image major format input to channel major format",
    "fold dequantize to output",
    "transform_concat",
    "remove nop + quantize/dequantize pair",
    "fold manually assembled hswish",
    "broadcast elementwise input tensors",
    "add pass through",
    "transform prelu to leakyrelu",
    "add 1x1 max pool after prelu",
    "transform reduce to pooling node",
    "fold relu/clamp into previous conv/pool/deconv",
    "standalone relu/clamp/relux",
    "global pool split",
    "transform input+output graph to input+maxpool+output graph",
    "handle per-channel weights",
    "fixing quantization",
    "fold cubic-approximations into previous conv",
    "insert crop",
    "standalone cubic approximation node",
};

// in -> relu -> out, valid for buffer ids.
struct io_graph : small_graph {
  zor_nn_node_base* in = input("in", {1, 2, 2, 4});
  zor_nn_node_base* relu = op(ZOR_NN_OP_RELU, "relu", {in}, {1, 2, 2, 4});
  zor_nn_node_base* out = output("out", relu);
};

}  // namespace

TEST(TransformStage, OrdersThePassesForBothPlatforms) {
  // Only platform 1 gets the extra pass 31; 0 and 2 share the plain list.
  for (unsigned int platform : {0u, 1u, 2u}) {
    fake_internal c;
    c.props[ZOR_NN_COMPILE_HW_GENERATION] = platform;
    stage_probe stage(c);
    // Starts with a stray entry to show that the result replaces the old content and is not
    // appended to it.
    order passes{99};
    EXPECT_EQ(ZOR_NN_OK, stage.get_transform_passes(passes));
    order expect = ORDER_31;
    if (platform == 1) expect.push_back(31);
    EXPECT_EQ(expect, passes) << platform;
  }
}

TEST(TransformStage, ReportsAPrerequisiteCycleAndKeepsThePassesPlacedBefore) {
  // 0 free; 1 -> 2 -> 3 -> 1 a cycle; 4 after 1; 5 after itself (a single pass is not reported).
  const zor_nn_transform_table table = {{}, {3}, {1}, {2}, {1}, {5}};
  order out{7};
  int st = 0;
  const std::string log = compiler_log_of([&] { st = order_transform_passes(table, 6, out); }, 1);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, st);
  // Pass 0 is the only one that can be placed, and it stays in the output despite the error. The 7
  // from before the call is gone.
  EXPECT_EQ(order{0}, out);
  const std::string head = "--- graph trasnformation dependancy deadlock between ---\n";
  // Only the cycle's members are named. Pass 4, which waits for 1, and pass 5, which waits for
  // itself, are held back without being listed.
  EXPECT_EQ(head + "2\n3\n1\n" + head, log);  // in the order popped
  // Prerequisites numbered n or more are ignored.
  EXPECT_EQ(ZOR_NN_OK, order_transform_passes({{}, {5}, {0}}, 3, out));
  EXPECT_EQ((order{0, 1, 2}), out);
}

TEST(TransformStage, ChecksListsAgainstThePrerequisites) {
  fake_internal c;
  // A prerequisite counts only if it is in the list too. {7, 5} fails because 5 comes after the 7
  // that needs it, while {7} alone is accepted.
  struct row {
    order list;
    unsigned int status;
    std::string message;
    size_t installed;
  } rows[] = {
      {{7, 5},
       ZOR_NN_ERR_INVALID,
       "Transformation dependency requirement not met: [transform, dep] 7 5",
       0},
      {{7}, ZOR_NN_OK, "", 1},
      {{5, 1, 7}, ZOR_NN_OK, "", 3},
      {{}, ZOR_NN_OK, "", 0},
      {{2, 5}, ZOR_NN_OK, "", 2},
      {{5, 32},
       ZOR_NN_ERR_ALLOC,
       "",
       1},  // above 31: refused when added, after the passes before it
  };
  for (const row& r : rows) {
    // A new stage for each row, because init adds to the passes already installed and the counts
    // would otherwise build up.
    stage_probe stage(c);
    unsigned int st = 0;
    const std::string log = compiler_log_of([&] { st = stage.init(r.list); }, 1);
    EXPECT_EQ(r.status, st);
    // An empty message is found at position 0, so rows without one rest on the status and the
    // count.
    EXPECT_NE(std::string::npos, log.find(r.message));
    EXPECT_EQ(r.installed, stage.transformations().size());
  }
  stage_probe stage(c);
  // Valid numbers end at 31. A refused pass leaves the list as it was.
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, stage.add_transformation(32));
  EXPECT_TRUE(stage.transformations().empty());
}

TEST(TransformStage, InitInstallsEveryPassInOrderAndAppendsOnEveryCall) {
  for (unsigned int platform : {0u, 1u}) {
    fake_internal c;
    c.props[ZOR_NN_COMPILE_HW_GENERATION] = platform;
    stage_probe stage(c);
    std::vector<std::string> expect = NAMES_31;
    if (platform == 1) expect.push_back("lumo txtn quantization fix");
    ASSERT_EQ(ZOR_NN_OK, stage.init());
    EXPECT_EQ(expect, stage.names()) << platform;
    // A second init does not clear the first one's passes, so the whole list is there twice.
    ASSERT_EQ(ZOR_NN_OK, stage.init());
    EXPECT_EQ(2 * expect.size(), stage.transformations().size());
  }
  for (zor_nn_graph_transform t = 0; t < 32; ++t) {
    // The caller owns the pass that create returns, hence the delete at the end of each round.
    zor_nn_graph_transform_base* p =
        zor_nn_graph_transform_registry::create(t, *zor_nn_factory::get(), false);
    ASSERT_NE(nullptr, p) << t;
    EXPECT_EQ(zor_nn_graph_transform_registry::display_name(t), p->name());
    delete p;
  }
  // Outside the table the registry answers with an empty name and a null pass, so callers have to
  // check the pointer.
  EXPECT_EQ("", zor_nn_graph_transform_registry::display_name(32));
  EXPECT_EQ(nullptr, zor_nn_graph_transform_registry::create(32, *zor_nn_factory::get(), false));
}

TEST(TransformStage, RunsThePassesInOrderAndStopsAtTheFirstFailure) {
  fake_internal c;
  std::vector<std::string> runs;
  struct row {
    const char* what;
    int second_status;
    unsigned int status;
    std::vector<std::string> ran;
    bool transformed;
  } rows[] = {
      {"all succeed", 0, ZOR_NN_OK, {"one", "two", "three"}, true},
      {"second fails", 6, 6, {"one", "two"}, false},
  };
  for (const row& r : rows) {
    io_graph f;
    stage_probe stage(c);
    runs.clear();
    for (const char* name : {"one", "two", "three"})
      stage.transformations().push_back(new scripted_pass(name, &runs));
    // The cast is valid because every entry was created as a scripted_pass just above; index 1 is
    // "two".
    auto* second = static_cast<scripted_pass*>(stage.transformations()[1]);
    second->status = r.second_status;
    second->sets_changed = true;
    unsigned int st = 0;
    const std::string log = compiler_log_of([&] { st = stage.compile(*f.g); }, 3);
    EXPECT_EQ(r.status, st) << r.what;
    EXPECT_EQ(r.ran, runs) << r.what;
    // The flag is set only when the whole list succeeds, so a graph that failed halfway is not
    // taken for a finished one.
    EXPECT_EQ(r.transformed, f.g->get_transfomed_flag()) << r.what;
    const size_t activated = log.find("two activated!");
    // Expected in both rows: the pass's activation is logged even when it goes on to return 6.
    EXPECT_NE(std::string::npos, activated) << r.what;
    if (r.second_status != 0) {
      EXPECT_LT(activated, log.find("graph transformation two ret = 6")) << r.what;
    }
    // Buffer ids are present in the failing row as well, so they do not depend on the passes
    // succeeding.
    EXPECT_EQ(f.out_tensor(f.in)->id(), static_cast<zor_nn_node_io*>(f.in)->get_buffer_id());
    EXPECT_EQ(f.out_tensor(f.relu)->id(), static_cast<zor_nn_node_io*>(f.out)->get_buffer_id());
    EXPECT_EQ(ZOR_NN_OK, stage.cleanup());
  }
}

TEST(TransformStage, BufferIdsAndTheTransformedFlagDecideWhetherPassesRun) {
  std::vector<std::string> runs;
  // The graph is already marked as transformed. With force at 0 the passes are skipped and the
  // skip is logged; with 1 they run again.
  for (unsigned int force : {0u, 1u}) {
    fake_internal c;
    c.props[ZOR_NN_COMPILE_FORCE_TRANSFORM] = force;
    stage_probe stage(c);
    stage.transformations().push_back(new scripted_pass("p", &runs));
    runs.clear();
    io_graph f;
    f.g->set_transformed_flag(true);
    unsigned int st = 0;
    const std::string log = compiler_log_of([&] { st = stage.compile(*f.g); }, 3);
    EXPECT_EQ(ZOR_NN_OK, st);
    EXPECT_EQ(force == 0 ? 0u : 1u, runs.size());
    EXPECT_EQ(force == 0, log.find("Skipping stage: graph transformation") != std::string::npos);
    // Skipping the passes does not skip the buffer ids, which are assigned in both rounds.
    EXPECT_EQ(f.out_tensor(f.in)->id(), static_cast<zor_nn_node_io*>(f.in)->get_buffer_id());
  }
  // An output node with two input ports: 5, no pass, not marked.
  fake_internal c;
  stage_probe stage(c);
  stage.transformations().push_back(new scripted_pass("p", &runs));
  runs.clear();
  io_graph f;
  // This call is what brings the output node to two input ports, as the next line confirms, and
  // with two it is not clear which tensor's id the node should take.
  f.out->init();
  ASSERT_EQ(2, f.out->port_count(ZOR_NN_PORT_INPUT));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, stage.compile(*f.g));
  EXPECT_TRUE(runs.empty());
  EXPECT_FALSE(f.g->get_transfomed_flag());
  // An empty list runs nothing and marks the graph.
  stage_probe empty(c);
  io_graph g;
  // An explicitly empty list is accepted and installs nothing, unlike init without arguments,
  // which installs the full pipeline.
  EXPECT_EQ(ZOR_NN_OK, empty.init(order{}));
  EXPECT_EQ(ZOR_NN_OK, empty.compile(*g.g));
  EXPECT_TRUE(g.g->get_transfomed_flag());
}
