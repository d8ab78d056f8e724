/*
 * Tests the compiler object around its stages: properties, custom operations, init and deinit, and
 * the files written for quantisation conversion. Properties and custom flags work on a bare
 * compiler, while records and objects depend on the pipeline that init builds with the given
 * allocator. The life cycle matters: init keeps its first result, good or bad, until deinit. The
 * last test needs a scratch working folder because output files are named after the graph and
 * resolved from there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "pipeline_fixture.h"
#include "zor_nn_compiler_stage.h"
#include "zor_nn_factory.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"

namespace {

zor_nn_compile_prop prop(unsigned int id) { return static_cast<zor_nn_compile_prop>(id); }

TEST(Compiler, PropertyDefaultsAndWhichIdsMayBeSet) {
  zor_nn_compiler_base c;
  EXPECT_EQ(100u, c.version());
  const std::vector<unsigned int> defaults = {
      1, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
  // The position is the property id: 8 and 10 start at 0xFFFFFFFF, 0, 16 and 17 at 1 and the rest
  // at 0. Reading them needs no init.
  for (unsigned int id = 0; id < 24; ++id) EXPECT_EQ(defaults[id], c.get_property(prop(id))) << id;
  // Writing id 1 in the loop changes the log level outside this compiler too, so it is kept for
  // restoring.
  const unsigned int saved = zor_nn_logging::level();
  for (unsigned int id = 0; id < 30; ++id) {
    const bool refused = id == 2 || id == 9 || id == 21 || id == 22 || id > 23;
    EXPECT_EQ(refused ? ZOR_NN_ERR_NOT_SUPPORTED : ZOR_NN_OK, c.set_property(prop(id), 7)) << id;
    // Three outcomes: a refused known id keeps its default (9 reads 0), an accepted one takes the
    // new value (5 reads 7), and an unknown one reads 0 (27 reads 0).
    EXPECT_EQ(refused && id < 24 ? defaults[id] : (id < 24 ? 7u : 0u), c.get_property(prop(id)))
        << id;
  }
  // Id 1 is the log level as well.
  EXPECT_EQ(7u, zor_nn_logging::level());
  zor_nn_logging::set_level(saved);
  // Only 2 and 9 are internal values.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.set_internal_value(prop(5), 1));
  // Still the 7 from the loop: the refused internal write changed nothing.
  EXPECT_EQ(7u, c.get_property(prop(5)));
  EXPECT_EQ(ZOR_NN_OK, c.set_internal_value(prop(9), 7));
  EXPECT_EQ(7u, c.get_compiling_option(prop(9)));
  EXPECT_EQ(ZOR_NN_OK, c.set_internal_value(prop(2), 3));
  EXPECT_EQ(3u, c.get_property(prop(2)));
}

TEST(Compiler, HardwareGenerationIsSecondOnlyForExactlyOne) {
  zor_nn_compiler_base c;
  for (unsigned int v : {0u, 1u, 2u, 0xFFFFFFFFu}) {
    c.set_property(ZOR_NN_COMPILE_HW_GENERATION, v);
    EXPECT_EQ(v == 1, c.is_second_generation()) << v;
    // The value is kept as given, so 2 reads back as 2 although it counts as first generation.
    EXPECT_EQ(v, c.get_property(ZOR_NN_COMPILE_HW_GENERATION));
  }
}

TEST(Compiler, CustomOpsOnlyFromTheList) {
  zor_nn_compiler_base c;
  struct {
    unsigned int op;
    unsigned int status;
  } cases[] = {{ZOR_NN_OP_RESHAPE, ZOR_NN_OK},
               {ZOR_NN_OP_DEPTH2SPACE, ZOR_NN_OK},
               {ZOR_NN_OP_SPACE2DEPTH, ZOR_NN_OK},
               {ZOR_NN_OP_TRANSPOSE, ZOR_NN_OK},
               {ZOR_NN_OP_ARGMAX, ZOR_NN_OK},
               {ZOR_NN_OP_ARGMIN, ZOR_NN_OK},
               {ZOR_NN_OP_SLICE, ZOR_NN_OK},
               {ZOR_NN_OP_PAD, ZOR_NN_OK},
               {ZOR_NN_OP_POW, ZOR_NN_OK},
               {ZOR_NN_OP_ELEMENTWISE_DIV, ZOR_NN_OK},
               {ZOR_NN_OP_CONV2D, ZOR_NN_ERR_NOT_SUPPORTED},
               {ZOR_NN_OP_NOP, ZOR_NN_ERR_NOT_SUPPORTED},
               {77, ZOR_NN_ERR_NOT_SUPPORTED},
               {78, ZOR_NN_ERR_NOT_SUPPORTED},
               {1000, ZOR_NN_ERR_NOT_SUPPORTED}};
  for (const auto& k : cases) {
    const zor_nn_op_type op = static_cast<zor_nn_op_type>(k.op);
    EXPECT_EQ(k.status, c.set_custom_op(op, true)) << k.op;
    // A refused operation must also read as off, including numbers such as 1000.
    EXPECT_EQ(k.status == 0, c.get_custom_op_status(op)) << k.op;
  }
  EXPECT_EQ(ZOR_NN_OK, c.set_custom_op(ZOR_NN_OP_RESHAPE, false));
  EXPECT_FALSE(c.get_custom_op_status(ZOR_NN_OP_RESHAPE));
  // Switched on just before, so that the reset has a flag to clear.
  c.set_custom_op(ZOR_NN_OP_PAD, true);
  c.init_custom_op_status();
  EXPECT_FALSE(c.get_custom_op_status(ZOR_NN_OP_PAD));
  // Off for any op type, also one that may not be custom.
  EXPECT_EQ(ZOR_NN_OK, c.set_custom_op(ZOR_NN_OP_CONV2D, false));
  // Switching off is lenient about the list but still refuses a number like 500.
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, c.set_custom_op(static_cast<zor_nn_op_type>(500), false));
}

TEST(Compiler, RecordsAndObjectsNeedThePipeline) {
  fake_allocator a;
  zor_nn_compiler_base c;
  std::vector<zor_nn_bin_item_info> bins;
  zor_nn_config_info config;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.get_object(ZOR_NN_OBJ_BIN, &bins));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.get_model_config(config));
  // Without a pipeline the item list is empty rather than an error, unlike the two queries above.
  EXPECT_TRUE(c.get_bin_info().items.empty());
  ASSERT_EQ(ZOR_NN_OK, c.init(a));
  EXPECT_EQ(10u, c.stages().size());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.get_object(static_cast<zor_nn_obj_type>(4), &bins));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.get_object(ZOR_NN_OBJ_BIN, nullptr));
  // Init alone is enough; nothing has been compiled at this point.
  EXPECT_EQ(ZOR_NN_OK, c.get_object(ZOR_NN_OBJ_BIN, &bins));
  EXPECT_EQ(ZOR_NN_OK, c.get_model_config(config));
  c.deinit();
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.get_object(ZOR_NN_OBJ_BIN, &bins));
}

TEST(Compiler, PipelineStagesInRunningOrder) {
  fake_allocator a;
  zor_nn_compiler_base c;
  ASSERT_EQ(ZOR_NN_OK, c.init(a));
  std::vector<std::string> names;
  // Order matters: DLBC planning walks a stored node order, so sorting stands ahead of it.
  for (zor_nn_compiler_stage* s : c.stages()) names.push_back(s->name());
  EXPECT_EQ((std::vector<std::string>{"inference shape", "graph transformation", "graph sorting",
                                      "graph validation", "dlbc planning", "target optimization",
                                      "memory planning", "data & code combined",
                                      "meta data generation", "info dump"}),
            names);
  // A second init keeps the first allocator and pipeline.
  fake_allocator other;
  const zor_nn_compiler_stage* first = c.stages()[0];
  EXPECT_EQ(ZOR_NN_OK, c.init(other));
  EXPECT_EQ(&a, c.get_allocator());
  EXPECT_EQ(first, c.stages()[0]);
}

// A stage whose init fails, so the pipeline set-up fails part way.
class failing_init_compiler : public zor_nn_compiler_base {
 public:
  // Builds the real pipeline first and then reports 5, so init fails with stages already created.
  // A genuine failure of the base call keeps its own status.
  unsigned int create_stage_pipline() override {
    const unsigned int r = zor_nn_compiler_base::create_stage_pipline();
    return r != 0 ? r : 5;
  }
};

TEST(Compiler, FailedInitIsKeptUntilDeinit) {
  fake_allocator a;
  failing_init_compiler c;
  small_graph s;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
  s.output("out", in);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.init(a));
  // A repeated init returns the stored failure instead of trying again, and compile returns it
  // too.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.init(a));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.compile(*s.g));
  EXPECT_EQ(ZOR_NN_OK, c.deinit());
  // After deinit a compiler runs no stage and succeeds, as it always did.
  EXPECT_EQ(ZOR_NN_OK, c.init(a));
  EXPECT_EQ(ZOR_NN_OK, c.compile(*s.g));
  EXPECT_TRUE(c.stages().empty());
}

TEST(Compiler, FactoryCompilerRunsEveryStageOverALoweredGraph) {
  fake_allocator a;
  std::unique_ptr<zor_nn_compiler> c(zor_nn_factory::get()->create_compiler());
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(ZOR_NN_OK, c->init(a));
  small_graph s;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* op = s.op(ZOR_NN_OP_NOP, "a", {in}, {1, 4, 4, 8});
  s.output("out", op);
  unsigned int r = 0;
  const std::string log = compiler_log_of([&] { r = c->compile(*s.g); }, 3);
  EXPECT_EQ(ZOR_NN_OK, r) << log;
  // The status alone does not show which stages ran, so each of these must have logged its own
  // result of 0.
  for (const char* stage :
       {"target optimization", "memory planning", "data & code combined", "info dump"}) {
    EXPECT_NE(std::string::npos, log.find(std::string("Compiling ") + stage + " ret = 0"));
  }
}

// Runs in a fresh folder below the test folder and goes back afterwards.
struct in_scratch_folder {
  std::string old, dir;
  // The process id keeps parallel runs apart. NPU_TEST_TMP has to be an absolute path, because the
  // destructor uses dir again after the working folder has changed.
  in_scratch_folder() {
    char cwd[4096];
    old = getcwd(cwd, sizeof cwd) ? cwd : ".";
    const char* tmp = std::getenv("NPU_TEST_TMP");
    dir = std::string(tmp ? tmp : "/tmp") + "/convert_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/dir").c_str(), 0700);
    EXPECT_EQ(0, chdir(dir.c_str()));
  }
  // Files go before folders, and the inner folder before the outer, as rmdir takes only empty
  // ones. Unlinking a file that no case wrote fails and is ignored.
  ~in_scratch_folder() {
    for (const char* f : {"dir/net_8_8.zor", "net_8_8.zor"}) unlink((dir + "/" + f).c_str());
    rmdir((dir + "/dir").c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(0, chdir(old.c_str()));
  }
};

bool exists(const std::string& path) { return std::ifstream(path).good(); }

TEST(Compiler, QuantisationConversionWritesACopyOnlyBelowTheWorkingFolder) {
  in_scratch_folder scratch;
  // A relative name that stays below the folder is accepted, with or without a subfolder. Climbing
  // out is refused even when it goes through dir first, and so is an absolute path.
  struct {
    const char* graph_name;
    const char* file;  // null: nothing written, an error logged
  } cases[] = {{"dir/net", "dir/net_8_8.zor"},
               {"net", "net_8_8.zor"},
               {"../net", nullptr},
               {"dir/../../net", nullptr},
               {"/abs_net", nullptr}};
  for (const auto& k : cases) {
    fake_allocator a;
    test_compiler c;
    ASSERT_EQ(ZOR_NN_OK, c.init(a));
    c.set_property(ZOR_NN_COMPILE_QUANT_CONVERSION, 4);
    small_graph s;
    s.g->set_name(k.graph_name);
    zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
    s.output("out", s.op(ZOR_NN_OP_MAXPOOL, "a", {in}, {1, 4, 4, 8}));
    // Starts as a failure, so OK can come only from compile.
    unsigned int r = 1;
    const std::string log = compiler_log_of([&] { r = c.compile(*s.g); });
    EXPECT_EQ(ZOR_NN_OK, r) << k.graph_name;  // the compilation goes on either way
    EXPECT_EQ(k.graph_name, s.g->name());
    if (k.file == nullptr) {
      EXPECT_NE(std::string::npos, log.find("Refusing to write files named after graph"))
          << k.graph_name;
      EXPECT_FALSE(exists(std::string(k.graph_name) + "_8_8.zor")) << k.graph_name;
      continue;
    }
    ASSERT_TRUE(exists(k.file)) << k.graph_name;
    std::unique_ptr<zor_nn_graph_base> copy(
        static_cast<zor_nn_graph_base*>(zor_nn_factory::get()->create_graph("")));
    ASSERT_TRUE(zor_nn_helper::restore(*copy, k.file));
    // The copy is named after the last path part, "dir/net" giving "net", while the compiled graph
    // keeps its full name.
    EXPECT_EQ("net", copy->name());
  }
}

}  // namespace
