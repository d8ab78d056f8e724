// Compilations side by side in one process: two clients of the factory on two threads, and one
// beside a driver load by compiling. The hardware description each sets up is process-wide, so
// one must wait for the other; every result must be what the same compilation gives alone. Run
// under ThreadSanitizer it also shows a description read or written outside the compiler's lock.
#include <functional>
#include <thread>
#include <vector>

#include "../targets/compile_graphs.h"
#include "compile_fixture.h"
#include "network_fixture.h"
#include "zor_nn_compiler.h"
#include "zor_nn_status.h"

namespace {

constexpr int kRounds = 6;

// A graph, the hardware it is compiled for and whether compression is on.
struct compile_job {
  std::function<void(small_graph&)> build;
  unsigned int generation;
  unsigned int dlbc;
};

struct compile_result {
  unsigned int status = 99;
  std::vector<uint8_t> object, network;
};

std::vector<uint8_t> bin_bytes(const std::vector<zor_nn_bin_item_info>& bins,
                               zor_nn_bin_item_type type) {
  for (const zor_nn_bin_item_info& i : bins) {
    if (i.type == type && i.buffer != nullptr) {
      const fake_buffer* b = static_cast<const fake_buffer*>(i.buffer);
      return std::vector<uint8_t>(b->bytes.begin(), b->bytes.begin() + i.size);
    }
  }
  return {};
}

// A fresh graph each time (a compile rewrites its graph), with the same tensor ids.
compile_result compile_once(const compile_job& job) {
  small_graph t;
  job.build(t);
  fix_tensor_ids(t);
  fake_allocator allocator;
  std::unique_ptr<zor_nn_compiler> c(zor_nn_factory::get()->create_compiler());
  c->set_property(ZOR_NN_COMPILE_HW_GENERATION, job.generation);
  c->set_property(ZOR_NN_COMPILE_DLBC, job.dlbc);
  compile_result r;
  r.status = c->init(allocator);
  if (r.status == 0) r.status = c->compile(*t.g);
  std::vector<zor_nn_bin_item_info> bins;
  if (r.status == 0 && c->get_object(ZOR_NN_OBJ_BIN, &bins) == 0) {
    r.object = bin_bytes(bins, ZOR_NN_BIN_UBO);
    r.network = bin_bytes(bins, ZOR_NN_BIN_NETWORK);
  }
  return r;
}

// A thread doing `kRounds` of the work, appending each result to `out`.
template <class Result>
std::thread rounds_on_thread(std::function<Result()> work, std::vector<Result>& out) {
  return std::thread([work, &out] {
    for (int round = 0; round < kRounds; ++round) out.push_back(work());
  });
}

// Every round's result against the one of the same work done alone.
template <class Result>
void expect_all_like(const std::vector<Result>& rounds, const Result& alone) {
  ASSERT_EQ(rounds.size(), static_cast<size_t>(kRounds));
  for (size_t k = 0; k < rounds.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(alone.status, rounds[k].status);
    EXPECT_TRUE(alone.object == rounds[k].object);
    EXPECT_TRUE(alone.network == rounds[k].network);
  }
}

// A driver on hardware 2.0: its loads compile for the other generation than kFirstGeneration.
class CompileSideBySide : public net_test::network_test {
 protected:
  uint32_t hw_version() const override { return NPU_HW_VERSION_2_0; }
};

const compile_job kFirstGeneration{[](small_graph& t) { conv_graph(t, 16, 32, 8); }, 0, 0};
const compile_job kSecondGenerationCompressed{
    [](small_graph& t) { op_graph(t, ZOR_NN_OP_DEPTHWISE_CONV2D); }, 1, 1};

TEST_F(CompileSideBySide, TwoClientsOfTheFactoryOnBothGenerations) {
  const compile_result first = compile_once(kFirstGeneration);
  const compile_result second = compile_once(kSecondGenerationCompressed);
  ASSERT_EQ(ZOR_NN_OK, first.status);
  ASSERT_EQ(ZOR_NN_OK, second.status);
  ASSERT_FALSE(first.object.empty());
  ASSERT_FALSE(second.object.empty());

  std::vector<compile_result> firsts, seconds;
  std::thread a =
      rounds_on_thread<compile_result>([] { return compile_once(kFirstGeneration); }, firsts);
  std::thread b = rounds_on_thread<compile_result>(
      [] { return compile_once(kSecondGenerationCompressed); }, seconds);
  a.join();
  b.join();
  expect_all_like(firsts, first);
  expect_all_like(seconds, second);
}

// The load's own copies of what the compiler made: the object before patching (a dual load
// patches its copies) and the network buffer.
struct loaded_result {
  int status = -1;
  std::vector<uint8_t> object, network;
};

loaded_result load_by_compiling(compile_test::model& m) {
  npu_load_network_param_t r = m.request();
  uint32_t handle = 0;
  loaded_result l;
  l.status = npu_load_network(&r, &handle);
  if (l.status != 0) return l;
  const npu_network_context_t* c = npu_get_network_entry(handle);
  if (c != nullptr) {
    const uint8_t* object = static_cast<const uint8_t*>(c->ubo.cpu_address);
    const uint8_t* network = static_cast<const uint8_t*>(c->network.mem.cpu_address);
    l.object.assign(object, object + c->ubo.size);
    l.network.assign(network, network + c->network.mem.size);
  }
  if (npu_unload_network(handle) != 0) l.status = -2;
  return l;
}

TEST_F(CompileSideBySide, ClientOfTheFactoryBesideADriverLoadByCompiling) {
  compile_test::model m = compile_test::small_network();
  ASSERT_FALSE(m.blob.empty());
  const loaded_result loaded = load_by_compiling(m);
  ASSERT_EQ(0, loaded.status);
  ASSERT_FALSE(loaded.object.empty());
  const compile_result compiled = compile_once(kFirstGeneration);
  ASSERT_EQ(ZOR_NN_OK, compiled.status);

  std::vector<loaded_result> loads;
  std::vector<compile_result> compiles;
  std::thread loader =
      rounds_on_thread<loaded_result>([&m] { return load_by_compiling(m); }, loads);
  std::thread client =
      rounds_on_thread<compile_result>([] { return compile_once(kFirstGeneration); }, compiles);
  loader.join();
  client.join();
  expect_all_like(loads, loaded);
  expect_all_like(compiles, compiled);
  EXPECT_TRUE(net_test::table_empty());
}

}  // namespace
