/*
 * Exercises the tiling search of npu_perf_model with scripted kernels whose parameter sets,
 * acceptance check and cost come from the tests. Kernels are registered, run() evaluates their
 * listed sets, accepted sets leave a result, and get_best() picks one: -1 asks for the best
 * candidate, an index from 0 for that candidate counted through the kernels. A result points back
 * to its kernel and carries the set's own pairs. The remaining tests cover the bounded parameter
 * set, the per-kernel result list and the fixed answers of npu_mem_model.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "npu_mem_model.h"
#include "npu_perf_model.h"
#include "npu_section_status.h"
#include "scripted_kernel.h"

namespace {

npu_perf_data perf(uint32_t cost, uint32_t gain, uint32_t traffic) {
  npu_perf_data p;
  p.cost = cost;
  p.gain = gain;
  p.traffic = traffic;
  return p;
}

// A kernel whose candidate k (parameter 0 = k) costs costs[k]; parameter 0 = 99 is refused.
std::unique_ptr<scripted_kernel> kernel_with(const char* name,
                                             const std::vector<npu_perf_data>& costs) {
  std::unique_ptr<scripted_kernel> k(new scripted_kernel(name, NPU_OP_CONVOLUTION));
  for (uint32_t i = 0; i < costs.size(); ++i) k->add_set({{0, i}});
  k->check = [](const scripted_kernel& s) {
    return s.get_param(0) == 99 ? NPU_SECTION_SELECTOR : NPU_SECTION_OK;
  };
  // costs is captured by value because callers pass temporaries that are gone before the model
  // runs the kernel.
  k->cost = [costs](const scripted_kernel& s) { return costs[s.get_param(0)]; };
  return k;
}

}  // namespace

// A negative result means that a is better, and its size is the difference in the first field that
// differs. Lower cost and traffic win but higher gain does, so gains of 12 and 10 compare as 10 -
// 12 = -2.
TEST(PerfModel, CandidateOrder) {
  struct Case {
    npu_perf_data a, b;
    int32_t result;
  } cases[] = {
      {perf(5, 0, 0), perf(7, 0, 0), -2},
      {perf(7, 0, 0), perf(5, 0, 0), 2},
      {perf(5, 12, 900), perf(5, 10, 100), -2},  // gain before traffic
      {perf(5, 10, 100), perf(5, 10, 300), -200},
      {perf(5, 10, 100), perf(5, 10, 100), 0},
      // Words 2^31 and more apart: unsigned order, difference held to INT32_MAX.
      {perf(5, 10, 0x80000100u), perf(5, 10, 0x100u), INT32_MAX},
      {perf(5, 10, 0x100u), perf(5, 10, 0x80000100u), -INT32_MAX},
      {perf(0, 0, 0), perf(0xFFFFFFFFu, 0, 0), -INT32_MAX},
      {perf(1, 0xFFFFFFFFu, 0), perf(1, 0, 0), -INT32_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.result, npu_perf_model::compare_perf(c.a, c.b))
        << c.a.cost << "/" << c.a.gain << "/" << c.a.traffic;
}

TEST(PerfModel, BestCandidateAndTies) {
  npu_mem_model mem;
  npu_perf_model model(mem);
  EXPECT_EQ(NPU_SECTION_OK, model.init());
  // A run with nothing registered succeeds, and get_best() then answers null for either kind of
  // index.
  EXPECT_EQ(NPU_SECTION_OK, model.run(false, -1));
  EXPECT_EQ(nullptr, model.get_best(-1));
  EXPECT_EQ(nullptr, model.get_best(0));

  // a: equal results (the first wins); b: equal to a's best (a wins, registered first);
  // c: cheaper but refused.
  auto a = kernel_with("a", {perf(5, 1, 1), perf(5, 1, 1), perf(9, 1, 1)});
  auto b = kernel_with("b", {perf(5, 1, 1), perf(6, 1, 1)});
  auto c = kernel_with("c", {perf(1, 1, 1)});
  c->check = [](const scripted_kernel&) { return NPU_SECTION_VALUE; };
  model.register_kernel(*a);
  model.register_kernel(*b);
  model.register_kernel(*c);
  EXPECT_EQ(NPU_SECTION_OK, model.run(false, -1));
  // Three sets from a and two from b. The refused set of c leaves no result, though its cost of 1
  // would have won.
  EXPECT_EQ(5u, model.get_candidate_count());
  const npu_perf_result* best = model.get_best(-1);
  ASSERT_NE(nullptr, best);
  EXPECT_EQ(a.get(), best->kernel);
  ASSERT_EQ(1u, best->params.size());
  EXPECT_EQ(0u, best->params[0].value);

  // gain decides once the costs tie, whatever the traffic
  auto d = kernel_with("d", {perf(5, 2, 1000)});
  model.register_kernel(*d);
  // Evaluates this one kernel on top of the existing results; 3 is its position after a, b and c.
  // It ties with a at cost 5 and wins with a gain of 2 over 1.
  model.process_kernel(*d, 3);
  EXPECT_EQ(d.get(), model.get_best(-1)->kernel);

  model.reset();
  EXPECT_EQ(0u, model.get_candidate_count());
  EXPECT_EQ(nullptr, model.get_best(-1));
}

// The index follows registration order, not cost: a holds 0 and 1, the empty kernel adds none, so
// b holds 2 and 3. An index past the end, such as 9, yields the last candidate instead of null.
TEST(PerfModel, ForcedIndexCountsThroughAllKernels) {
  npu_mem_model mem;
  npu_perf_model model(mem);
  auto a = kernel_with("a", {perf(1, 0, 0), perf(2, 0, 0)});
  auto empty = kernel_with("e", {});
  auto b = kernel_with("b", {perf(3, 0, 0), perf(4, 0, 0)});
  model.register_kernel(*a);
  model.register_kernel(*empty);
  model.register_kernel(*b);
  model.run(false, 3);
  struct Case {
    int32_t index;
    npu_kernel* kernel;
    uint32_t cost;
  } cases[] = {{0, a.get(), 1}, {2, b.get(), 3}, {3, b.get(), 4}, {9, b.get(), 4}};
  for (const Case& c : cases) {
    const npu_perf_result* r = model.get_best(c.index);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.kernel, r->kernel) << c.index;
    EXPECT_EQ(c.cost, r->perf.cost) << c.index;
  }
}

// The kernel's parameters are not cleared between sets: the first gives id 2 the value 7, the
// second does not name it, and the cost function still sees 7. The order of the sets can therefore
// affect a cost.
TEST(PerfModel, UnnamedIdsKeepTheValuesOfEarlierSets) {
  npu_mem_model mem;
  npu_perf_model model(mem);
  scripted_kernel k("k", NPU_OP_CONVOLUTION);
  k.add_set({{2, 7}, {0, 1}});
  k.add_set({{0, 2}, {1, 3}});
  k.add_set({{0, 99}});  // refused: leaves no result
  std::vector<uint32_t> seen;
  k.cost = [&](const scripted_kernel& s) {
    seen.push_back(s.get_param(2));
    // Gives 9 for the first set and 8 for the second, which wins. The refused set does not get
    // this far, hence two entries in seen but three light calls.
    return perf(10 - s.get_param(0), 0, 0);
  };
  k.check = [](const scripted_kernel& s) {
    return s.get_param(0) == 99 ? NPU_SECTION_SELECTOR : NPU_SECTION_OK;
  };
  model.register_kernel(k);
  model.run(false, -1);
  EXPECT_EQ((std::vector<uint32_t>{7, 7}), seen);
  EXPECT_EQ(3, k.light_calls);
  EXPECT_EQ(2u, model.get_candidate_count());
  const npu_perf_result* best = model.get_best(-1);
  ASSERT_EQ(2u, best->params.size());  // the set's own pairs, not the whole map
  EXPECT_EQ(1u, best->params[1].id);
  EXPECT_EQ(3u, best->params[1].value);
}

// A set has one slot per common id. A full set travels whole to the kernel and into the chosen
// result; one pair more is refused and leaves the set as it was.
TEST(PerfModel, FullParameterSetKeepsEveryPairAndRefusesOneMore) {
  npu_param_value_set set;
  for (uint32_t id = 0; id < NPU_PARAM_COUNT; ++id)
    ASSERT_EQ(NPU_SECTION_OK, set.add_value(id, 100 + id));
  // This id is already present: a full set refuses a repeat as well, rather than overwriting the
  // stored value.
  EXPECT_EQ(NPU_SECTION_VALUE, set.add_value(NPU_PARAM_XOUT_SLICE, 7));
  EXPECT_EQ(NPU_SECTION_VALUE, set.add_value(NPU_PARAM_COUNT, 7));
  ASSERT_EQ(size_t{NPU_PARAM_COUNT}, set.size());
  for (uint32_t i = 0; i < NPU_PARAM_COUNT; ++i) {
    EXPECT_EQ(i, set.values()[i].id);
    EXPECT_EQ(100 + i, set.values()[i].value);
  }

  npu_mem_model mem;
  npu_perf_model model(mem);
  scripted_kernel k("k", NPU_OP_CONVOLUTION);
  k.add_set(set);
  std::vector<uint32_t> seen;
  k.cost = [&](const scripted_kernel& s) {
    // Reads one id beyond the bound to show that the refused pair did not reach the kernel.
    for (uint32_t id = 0; id <= NPU_PARAM_COUNT; ++id) seen.push_back(s.get_param(id));
    return perf(1, 0, 0);
  };
  model.register_kernel(k);
  ASSERT_EQ(NPU_SECTION_OK, model.run(false, -1));
  std::vector<uint32_t> expected;
  for (uint32_t id = 0; id < NPU_PARAM_COUNT; ++id) expected.push_back(100 + id);
  expected.push_back(NPU_PARAM_UNSET);  // the refused pair
  EXPECT_EQ(expected, seen);
  const npu_perf_result* best = model.get_best(-1);
  ASSERT_NE(nullptr, best);
  ASSERT_EQ(size_t{NPU_PARAM_COUNT}, best->params.size());
  for (uint32_t i = 0; i < NPU_PARAM_COUNT; ++i) EXPECT_EQ(100 + i, best->params[i].value);

  // Clearing frees the slots, so the next pair is accepted and lands in slot 0.
  set.clear();
  EXPECT_EQ(NPU_SECTION_OK, set.add_value(NPU_PARAM_I_BUF, 2));
  ASSERT_EQ(1u, set.size());
  EXPECT_EQ(uint32_t{NPU_PARAM_I_BUF}, set.values()[0].id);
}

namespace {

template <size_t... I>
void assign_full(npu_param_value_set& set, std::index_sequence<I...>) {
  set.assign(npu_param_value{uint32_t{I}, uint32_t{200 + I}}...);
}

}  // namespace

// A bulk fill replaces what the set held, shorter or longer, and fills every slot at the bound.
TEST(PerfModel, AssignedParameterSetHoldsExactlyItsPairs) {
  npu_param_value_set set;
  for (uint32_t id = 0; id < 4; ++id) ASSERT_EQ(NPU_SECTION_OK, set.add_value(id, 50 + id));
  // Two pairs over four: the size must drop to 2 and slots 0 and 1 must hold the new pairs.
  set.assign(npu_param_value{NPU_PARAM_O_BUF, 3}, npu_param_value{NPU_PARAM_NUM_MACS, 32});
  ASSERT_EQ(2u, set.size());
  EXPECT_EQ(uint32_t{NPU_PARAM_O_BUF}, set.values()[0].id);
  EXPECT_EQ(3u, set.values()[0].value);
  EXPECT_EQ(uint32_t{NPU_PARAM_NUM_MACS}, set.values()[1].id);
  EXPECT_EQ(32u, set.values()[1].value);

  assign_full(set, std::make_index_sequence<NPU_PARAM_COUNT>());
  ASSERT_EQ(size_t{NPU_PARAM_COUNT}, set.size());
  for (uint32_t i = 0; i < NPU_PARAM_COUNT; ++i) {
    EXPECT_EQ(i, set.values()[i].id);
    EXPECT_EQ(200 + i, set.values()[i].value);
  }
  EXPECT_EQ(NPU_SECTION_VALUE, set.add_value(NPU_PARAM_XOUT_SLICE, 7));
}

// A list is tied to the kernel given at construction. The result for b is refused and not stored,
// so one entry remains.
TEST(PerfModel, ResultListsTakeOnlyTheirKernel) {
  scripted_kernel a("a", NPU_OP_CONVOLUTION), b("b", NPU_OP_CONVOLUTION);
  npu_perf_result_per_kernel list(&a);
  npu_perf_result r;
  r.kernel = &b;
  EXPECT_EQ(NPU_SECTION_SELECTOR, list.add_result(r));
  r.kernel = &a;
  EXPECT_EQ(NPU_SECTION_OK, list.add_result(r));
  EXPECT_EQ(1u, list.results().size());
}

// Both queries answer with the constant 1 and log a message each, hence the count of two.
TEST(PerfModel, MemoryModelAnswersWithoutState) {
  npu_mem_model mem;
  EXPECT_EQ(NPU_SECTION_OK, mem.init_model("savo_v2_nominal.cfg"));
  double t = 0;
  const std::string log = compiler_log_of([&] {
    t = mem.get_time(npu_mem_transaction());
    EXPECT_EQ(1u, npu_mem_tensor_spec().get_total_size());
  });
  EXPECT_EQ(1.0, t);
  EXPECT_EQ(2, count_of(log, "unexpected call!\n"));
}

// The exception must not escape run(): it has to come back as a failing status although the next
// kernel evaluates normally.
TEST(PerfModel, EarlierKernelOutOfMemoryFailsTheRun) {
  npu_mem_model mem;
  npu_perf_model model(mem);
  auto a = kernel_with("a", {perf(5, 1, 1)});
  auto b = kernel_with("b", {perf(9, 1, 1)});
  // The return type must be spelled out: a lambda that just throws would deduce void, which does
  // not convert to a status.
  a->check = [](const scripted_kernel&) -> int32_t { throw std::bad_alloc(); };
  ASSERT_EQ(NPU_SECTION_OK, model.register_kernel(*a));
  ASSERT_EQ(NPU_SECTION_OK, model.register_kernel(*b));
  // b's evaluation passes last; a's incomplete list must not be chosen over silently.
  EXPECT_NE(NPU_SECTION_OK, model.run(false, -1));
}
