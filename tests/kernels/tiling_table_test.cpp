/*
 * Checks a table of stored tilings keyed by layer, and the performance model that consults it
 * before falling back to a search. A table hit leaves one candidate, while the search tries both
 * sets of the scripted kernel and picks the cheaper, so the candidate count and the winning value
 * of parameter 0 reveal the path taken. Most model tests load rows first and then call run_model,
 * which resets the model, registers the kernel and runs it, in that order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "npu_hash_table.h"
#include "npu_hw.h"
#include "npu_lut_tables.h"
#include "npu_mem_model.h"
#include "npu_perf_model_lut.h"
#include "npu_section_status.h"
#include "scripted_kernel.h"

namespace {

// Runs f with the hardware version set to v.
template <typename F>
void with_version(uint32_t v, F f) {
  // The version is global, so it is put back once f returns. An ASSERT inside a lambda passed as f
  // leaves just that lambda, and the restore still happens.
  const uint32_t saved = npu_hw::VERSION;
  npu_hw::VERSION = v;
  f();
  npu_hw::VERSION = saved;
}

// A file that cannot be opened yields an empty list, which the caller's line count check then
// reports.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream is(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(is, line);) lines.push_back(line);
  return lines;
}

std::string temp_path(const char* name) {
  const char* dir = std::getenv("NPU_TEST_TMP");
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

// The layer of a 3x3 stride-2 max pooling, 112x112x64 to 56x56x64.
npu_lut_param pool_row(int32_t impl_id, int32_t xout_slice) {
  // The last list is indexed by parameter id: xout_slice is id 0, id 5 is 3, id 12 is 56, and the
  // trailing -1 entries are ids 14 to 16. Later tests rely on these positions.
  npu_lut_param r = {
      {(npu_op_type)1, {112, 112, 64}, {56, 56, 64}, {3, 3, 64, 1}, {2, 2}, {0, 0}, 283},
      impl_id,
      {xout_slice, 3, 32, 32, 3, 3, 2, 8, 16, 16, 19, 2, 56, 56, -1, -1, -1}};
  return r;
}

// A pooling kernel of that layer that enumerates two sets of its own.
std::unique_ptr<scripted_kernel> pool_kernel(int32_t impl_id, uint32_t out_x = 56) {
  // The shapes and strides must agree with pool_row, or lookups would miss. out_x is adjustable
  // for the width cases.
  std::unique_ptr<scripted_kernel> k(new scripted_kernel("pool1", NPU_OP_MAX_POOL, impl_id));
  k->config_data(NPU_DATA_INPUT, port_desc(112, 112, 64, 1, NPU_QUANT_TF16));
  k->config_data(NPU_DATA_WEIGHT, port_desc(3, 3, 64, 1, NPU_QUANT_TF8));
  k->config_data(NPU_DATA_OUTPUT, port_desc(out_x, 56, 64, 1, NPU_QUANT_TF8));
  k->set_geometry(0, 0, 2, 2);
  k->add_set({{0, 14}});
  k->add_set({{0, 7}});
  // Cost equals parameter 0, so a search over 14 and 7 settles on 7, a value that none of the rows
  // looked up through the model carries.
  k->cost = [](const scripted_kernel& s) {
    npu_perf_data p;
    p.cost = s.get_param(0);
    return p;
  };
  return k;
}

struct Outcome {
  int32_t status;
  uint32_t candidates;
  uint32_t best_xout;
  std::string log;
};

// index is used for both the run and the query of the best result; -1 forces no particular set.
// best_xout stays 0 when there is no best result.
Outcome run_model(npu_perf_model_lut& model, scripted_kernel& k, int32_t index = -1) {
  Outcome o = {};
  o.log = compiler_log_of(
      [&] {
        model.reset();
        model.register_kernel(k);
        o.status = model.run(false, index);
      },
      3);
  o.candidates = model.get_candidate_count();
  const npu_perf_result* best = model.get_best(index);
  o.best_xout = best ? best->kernel->get_param(0) : 0;
  return o;
}

}  // namespace

TEST(TilingTable, PublishedRowsHaveDistinctKeysAndDumpInKeyOrder) {
  npu_hash_table t;
  // The version matters while the table is filled; the size and dump below are read after it has
  // been restored.
  with_version(NPU_VERSION_2_0, [&] { EXPECT_EQ(NPU_SECTION_OK, t.init(false)); });
  EXPECT_EQ(npu_lut_size_20, t.size());
  EXPECT_EQ(4u, npu_lut_size_20);

  const std::string path = temp_path("tiling_table_dump.txt");
  EXPECT_EQ(NPU_SECTION_OK, t.dump(path));
  const std::vector<std::string> lines = lines_of(path);
  std::remove(path.c_str());
  ASSERT_EQ(4u, lines.size());
  // Word 1 of the key (the high half of the first value) holds padding x at its top, then
  // padding y and the op type: max pool, element-wise add, depthwise (padding 1), convolution
  // (padding 3).
  const uint32_t ops[] = {1, 5, 4, 0};
  // Padding outranks the op type in the key: types 1 and 5 with padding 0 come first in type
  // order, then type 4 with padding 1, then type 0 with padding 3. A find result of 0 means the
  // line starts with that text.
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(0u, lines[i].find("{{(npu_op_type)" + std::to_string(ops[i]) + ",")) << lines[i];
  EXPECT_EQ(
      "{{(npu_op_type)4,{37,37,728}, {37,37,728}, {3,3,728,1}, {1,1}, {1,1}, 72339069014638811},"
      "-1,{19,3,32,32,3,3,16,8,2,32,13,1,37,37,-1,-1,-1}},",
      lines[2]);
  EXPECT_EQ(
      "{{(npu_op_type)5,{56,56,64}, {56,56,64}, {0,0,0,0}, {1,1}, {0,0}, 195},-1,"
      "{-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1}},",
      lines[1]);

  npu_hash_table empty;
  with_version(NPU_VERSION_1_1, [&] { EXPECT_EQ(NPU_SECTION_OK, empty.init(false)); });
  EXPECT_TRUE(empty.empty());
  // A null row pointer with a count of 3 is refused.
  EXPECT_EQ(NPU_SECTION_SELECTOR, empty.init(false, nullptr, 3));
  EXPECT_EQ(NPU_SECTION_OK, empty.dump("/nonexistent-dir/x.txt"));
}

TEST(TilingTable, FirstRecordOfAKeyWins) {
  // Rows 0, 2 and 3 describe the same layer and differ in implementation id and slice, neither of
  // which is part of the key. Indexes 2 and 3 are therefore the duplicates reported, and two
  // entries remain.
  const npu_lut_param rows[] = {pool_row(-1, 28), npu_lut_20[0], pool_row(3, 14), pool_row(4, 7)};
  npu_hash_table t;
  const std::string log =
      compiler_log_of([&] { EXPECT_EQ(NPU_SECTION_OK, t.init(false, rows, 4)); });
  EXPECT_EQ(1, count_of(log, "item already exists: 2\n"));
  EXPECT_EQ(1, count_of(log, "item already exists: 3\n"));
  EXPECT_EQ(2u, t.size());
  const npu_cached_tiling* hit = t.get_value(npu_hash_key(rows[2].info));
  ASSERT_NE(nullptr, hit);
  EXPECT_EQ(-1, hit->impl_id);
  EXPECT_EQ(28u, hit->values[0]);
  // The table stores unsigned values, so a -1 in the row reads back as 0xFFFFFFFF.
  EXPECT_EQ(0xFFFFFFFFu, hit->values[16]);
}

TEST(TilingTable, KeysAboveTwoToTheSixtyThirdKeepAStrictOrder) {
  // Padding x >= 8 sets bit 31 of word 1, kx >= 32768 and stride x >= 8 the top bits of the
  // other values: signed differences would not order these.
  std::vector<npu_lut_param> rows;
  // Different bits of i switch the high bits of different fields. For i = 9, padding becomes 8 + 1
  // = 9 and quant_bits gets bit 63 with 9 below it. quant_bits carries i in full, so no two rows
  // share a layer, and the slice is also i, so a lookup can prove it found its own row.
  for (uint32_t i = 0; i < 64; ++i) {
    npu_lut_param r = pool_row(-1, static_cast<int32_t>(i));
    r.info.padding[0] = (i & 1) ? 8 + (i & 7) : i & 7;
    r.info.weight[0] = (i & 2) ? 32768 + i : i;
    r.info.output[1] = (i & 4) ? 0x8000 + i : i;
    r.info.quant_bits = (i & 8) ? (uint64_t{1} << 63) | i : i;
    r.info.input[1] = i >> 4;
    rows.push_back(r);
  }
  // A fixed seed mixes the insertion order, yet repeats it from run to run.
  std::mt19937 rng(7);
  std::shuffle(rows.begin(), rows.end(), rng);
  npu_hash_table t;
  EXPECT_EQ(NPU_SECTION_OK, t.init(false, rows.data(), static_cast<uint32_t>(rows.size())));
  EXPECT_EQ(rows.size(), t.size());
  for (const npu_lut_param& r : rows) {
    const npu_cached_tiling* hit = t.get_value(npu_hash_key(r.info));
    ASSERT_NE(nullptr, hit);
    EXPECT_EQ(static_cast<uint32_t>(r.params[0]), hit->values[0]);
  }
  // Read as signed, 1 << 63 would be negative and sort before 1.
  const npu_hash_key high(uint64_t{1} << 63, 0, 0, 0), low(1, 0, 0, 0);
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
}

TEST(TilingTable, LookupModes) {
  npu_mem_model mem;
  npu_perf_model_lut model(mem);
  with_version(NPU_VERSION_2_0, [&] { EXPECT_EQ(NPU_SECTION_OK, model.init()); });
  auto k = pool_kernel(-1);
  // The built-in pooling row has xout_slice 28.
  Outcome o = run_model(model, *k);
  EXPECT_EQ(NPU_SECTION_OK, o.status);
  EXPECT_EQ(1u, o.candidates);
  EXPECT_EQ(28u, o.best_xout);
  EXPECT_EQ(1, k->light_calls);
  EXPECT_EQ(56u, k->get_param(12));  // every id of the row is applied

  // A local row comes first.
  const npu_lut_param local[] = {pool_row(-1, 14)};
  EXPECT_EQ(NPU_SECTION_OK, model.update_local_lut(local, 1));
  EXPECT_EQ(14u, run_model(model, *k).best_xout);

  // Mode 0 asks the local table first, mode 1 uses the built-in row, mode 2 the local row, and
  // mode 3 skips both, which leaves the search with two candidates and 7 as the winner.
  struct Mode {
    uint32_t mode;
    uint32_t candidates, best_xout;
  } modes[] = {{0, 1, 14}, {1, 1, 28}, {2, 1, 14}, {3, 2, 7}};
  for (const Mode& m : modes) {
    EXPECT_EQ(NPU_SECTION_OK, model.enable_lut(m.mode));
    o = run_model(model, *k);
    EXPECT_EQ(m.candidates, o.candidates) << m.mode;
    EXPECT_EQ(m.best_xout, o.best_xout) << m.mode;
  }
  // An invalid mode changes nothing.
  std::string log =
      compiler_log_of([&] { EXPECT_EQ(NPU_SECTION_SELECTOR, model.enable_lut(7)); }, 3);
  EXPECT_EQ("Invalid lut config: 7!\n", log);
  // Mode 3 is still in force after the refusal, hence the two candidates of a search.
  EXPECT_EQ(2u, run_model(model, *k).candidates);

  // Mode 2 without a local table: every lookup misses.
  npu_perf_model_lut fresh(mem);
  with_version(NPU_VERSION_2_0, [&] { fresh.init(); });
  fresh.enable_lut(2);
  o = run_model(fresh, *k);
  EXPECT_EQ(2u, o.candidates);
  EXPECT_EQ("pool1 lut miss!\n", o.log);

  // A forced index never consults a table.
  fresh.enable_lut(0);
  // The built-in row for this layer is loaded and mode 0 would find it, so two candidates and an
  // empty log show that no lookup took place.
  o = run_model(fresh, *k, 1);
  EXPECT_EQ(2u, o.candidates);
  EXPECT_EQ("", o.log);

  fresh.reset();
  EXPECT_EQ(NPU_SECTION_SELECTOR, fresh.run(false, -1));  // no kernel
}

TEST(TilingTable, HitsThatDoNotFitFallBackToTheSearch) {
  npu_mem_model mem;
  // A row paired with a kernel it may not suit. A different implementation id counts as a miss and
  // is logged; a slice that does not fit falls back silently. With slice 28, width 56 divides
  // evenly, while 57 leaves 1 over and is accepted only with x tiling enabled.
  struct Case {
    const char* what;
    npu_lut_param row;
    int32_t kernel_impl;
    uint32_t out_x;
    bool xtiling;
    uint32_t candidates, best_xout;
    const char* log;
  } cases[] = {
      {"hit", pool_row(3, 28), 3, 56, false, 1, 28, ""},
      {"implementation id", pool_row(3, 28), 2, 56, false, 2, 7, "pool1 lut miss!\n"},
      {"width 57 does not divide", pool_row(-1, 28), -1, 57, false, 2, 7, ""},
      {"width 57 with x tiling", pool_row(-1, 28), -1, 57, true, 1, 28, ""},
      {"slice 0", pool_row(-1, 0), -1, 56, false, 2, 7, ""},
  };
  for (const Case& c : cases) {
    npu_perf_model_lut model(mem);
    model.enable_lut(2);
    auto k = pool_kernel(c.kernel_impl, c.out_x);
    k->enable_xtiling(c.xtiling);
    // Keep the row's own layer equal to the kernel's.
    npu_lut_param row = c.row;
    // Keeps the keys equal, so the width check and not a missed lookup decides the outcome.
    row.info.output[0] = c.out_x;
    model.update_local_lut(&row, 1);
    const Outcome o = run_model(model, *k);
    EXPECT_EQ(NPU_SECTION_OK, o.status) << c.what;
    EXPECT_EQ(c.candidates, o.candidates) << c.what;
    EXPECT_EQ(c.best_xout, o.best_xout) << c.what;
    EXPECT_EQ(c.log, o.log) << c.what;
  }
}

TEST(TilingTable, RefusedRowRestoresTheParameters) {
  npu_mem_model mem;
  npu_perf_model_lut model(mem);
  const npu_lut_param row = pool_row(-1, 28);
  model.update_local_lut(&row, 1);
  auto k = pool_kernel(-1);
  // The row holds 3 for id 5, so a value left over from the refused row would show up as 3 instead
  // of 4.
  k->set_param(5, 4);
  // The row's tiling is refused; the kernel's own sets name only id 0.
  k->check = [](const scripted_kernel& s) {
    return s.get_param(0) == 28 ? NPU_SECTION_SELECTOR : NPU_SECTION_OK;
  };
  std::vector<uint32_t> ky_seen;
  k->cost = [&](const scripted_kernel& s) {
    // Records what each costed set sees for id 5. The kernel's own sets do not assign it, so they
    // cannot hide a missing restore.
    ky_seen.push_back(s.get_param(5));
    npu_perf_data p;
    p.cost = s.get_param(0);
    return p;
  };
  const Outcome o = run_model(model, *k);
  EXPECT_EQ(2u, o.candidates);
  EXPECT_EQ("cached data invalid\n", o.log);
  EXPECT_EQ((std::vector<uint32_t>{4, 4}), ky_seen);
  // Id 12 had no value before the run, so it must be unset again rather than keep the row's 56.
  EXPECT_EQ(NPU_PARAM_UNSET, k->get_param(12));
}

TEST(TilingTable, FoldedKeyOfAnotherLayerMisses) {
  npu_mem_model mem;
  npu_perf_model_lut model(mem);
  model.enable_lut(2);
  const npu_lut_param row = pool_row(-1, 28);
  model.update_local_lut(&row, 1);
  // Input width 112 + 65536 folds onto 112 in the key.
  auto k = pool_kernel(-1);
  // The key keeps the low 16 bits of the width, and 65648 modulo 65536 is 112.
  k->config_data(NPU_DATA_INPUT, port_desc(112 + 65536, 112, 64, 1, NPU_QUANT_TF16));
  npu_op_info mine = {};
  k->get_op_info(mine);
  // Neither key sorting before the other means they are equivalent, so the miss below must come
  // from comparing the layers themselves.
  ASSERT_FALSE(npu_hash_key(mine) < npu_hash_key(row.info) ||
               npu_hash_key(row.info) < npu_hash_key(mine));
  const Outcome o = run_model(model, *k);
  EXPECT_EQ(2u, o.candidates);
  EXPECT_EQ("pool1 lut miss!\n", o.log);
}
