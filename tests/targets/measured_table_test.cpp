#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compile_graphs.h"
#include "measured_table.h"
#include "zor_nn_status.h"

namespace {

// in -> conv2d -> maxpool -> out: the convolution may tile along x (its consumer is a pool), the
// pool may not (its consumer is the output).
void conv_pool_graph(small_graph& t) {
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  zor_nn_node_base* in = t.input("in", {1, 16, 16, 16});
  std::vector<uint8_t> w(32 * 9 * 16);
  for (size_t k = 0; k < w.size(); ++k) w[k] = static_cast<uint8_t>(k * 29 + 3);
  zor_nn_node_base* wn =
      t.constant("w", {32, 3, 3, 16}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), w);
  zor_nn_node_base* bn = t.constant_of<int32_t>("b", {1, 1, 1, 32}, ZOR_NN_DATA_INT32, kBiasQuant,
                                                std::vector<int32_t>(32, 7));
  zor_nn_node_base* conv = t.op(ZOR_NN_OP_CONV2D, "conv", {in, wn, bn}, {1, 16, 16, 32},
                                ZOR_NN_DATA_UINT8, small_graph::tf8(0, 6), 2);
  conv->prop_container().set_stride({1, 1, 1, 1});
  conv->prop_container().set_padding(same);
  zor_nn_node_base* pool = t.op(ZOR_NN_OP_MAXPOOL, "pool", {conv}, {1, 8, 8, 32}, ZOR_NN_DATA_UINT8,
                                small_graph::tf8(0, 6), 3);
  pool->prop_container().set_stride({1, 2, 2, 1});
  pool->prop_container().set_pooling({1, 2, 2, 1});
  zor_nn_padding valid;
  valid.type = ZOR_NN_PADDING_VALID;
  pool->prop_container().set_padding(valid);
  t.output("out", pool);
}

zor_nn_platform platform_of(unsigned int generation) {
  return generation == 1 ? ZOR_NN_PLATFORM_GEN2 : ZOR_NN_PLATFORM_GEN1;
}

struct outcome {
  unsigned int status = 99;
  unsigned int candidates = 0;  // the largest count of any layer
  std::vector<uint8_t> object;
  std::vector<std::string> tilings;
};

// One compilation of the graph, with the table (if any) attached and the properties set.
outcome compile(unsigned int generation, zor_nn_lut_base* table, unsigned int lut_mode,
                unsigned int choice = 0xFFFFFFFFu,
                const std::function<void(small_graph&)>& build = conv_pool_graph) {
  small_graph t;
  build(t);
  fix_tensor_ids(t);
  if (table != nullptr) t.g->set_zor_lut(*table);
  compiled c;
  c.c->set_property(ZOR_NN_COMPILE_LUT_MODE, lut_mode);
  c.c->set_property(ZOR_NN_COMPILE_CONFIG, 1);
  c.c->set_property(ZOR_NN_COMPILE_KERNEL_CHOICE, choice);
  outcome o;
  o.status = c.compile(t, generation);
  o.candidates = c.c->get_property(ZOR_NN_COMPILE_CANDIDATE_COUNT);
  o.object = c.object();
  zor_nn_config_info info;
  if (c.c->get_model_config(info) == 0) o.tilings = tiling_lines(info.configs);
  return o;
}

// The layers' own lines with the tiling values replaced; an empty text keeps each line's x slice
// (so that no layer is turned away before its kernel sees the row) and zeroes the rest.
std::vector<std::string> with_values(const std::vector<std::string>& tilings,
                                     const std::string& values) {
  std::vector<std::string> out;
  for (const std::string& line : tilings) {
    const size_t open = line.rfind('{');
    std::string v = values;
    if (v.empty()) {
      v = line.substr(open, line.find(',', open) - open);
      for (int i = 1; i < 17; ++i) v += ",0";
      v += "}}";
    }
    out.push_back(line.substr(0, open) + v);
  }
  return out;
}

// A table made from the tiling lines of one compilation serves the next one: each layer is a
// single table hit with the same object, as long as the mode reads the local table and the table
// was measured on the compiling platform.
TEST(MeasuredTable, TilingLinesOfOneCompileMakeTheNextOneATableHit) {
  for (unsigned int generation : {0u, 1u}) {
    const outcome searched = compile(generation, nullptr, 3);
    ASSERT_EQ(ZOR_NN_OK, searched.status) << generation;
    ASSERT_EQ(2u, searched.tilings.size());
    ASSERT_GT(searched.candidates, 1u);
    for (zor_nn_platform platform : {platform_of(generation), platform_of(1 - generation)}) {
      zor_nn_lut_base* table = measured_table(searched.tilings, platform);
      ASSERT_NE(nullptr, table);
      const bool own = platform == platform_of(generation);
      for (unsigned int mode : {0u, 1u, 2u, 3u}) {
        const outcome o = compile(generation, table, mode);
        ASSERT_EQ(ZOR_NN_OK, o.status) << generation << " mode " << mode;
        const bool hit = own && (mode == 0 || mode == 2);
        EXPECT_EQ(hit ? 1u : searched.candidates, o.candidates)
            << generation << " platform " << platform << " mode " << mode;
        EXPECT_TRUE(searched.object == o.object) << generation << " mode " << mode;
        EXPECT_EQ(searched.tilings, o.tilings) << generation << " mode " << mode;
      }
      table->rm_ref();
    }
  }
}

// Rows of a model's table reach the lookup unchecked: zeros where tilings divide (x slice, y
// slice, channel slice, buffer counts) make the row invalid and the layer is searched: an x
// slice of 0 on a convolution that tiles along x and a pool that does not, zeros behind a valid
// x slice on every kernel family.
TEST(MeasuredTable, RowsOfZerosAreSearchedInstead) {
  const auto op = [](zor_nn_op_type kind) { return [kind](small_graph& t) { op_graph(t, kind); }; };
  const std::function<void(small_graph&)> graphs[] = {
      conv_pool_graph,
      op(ZOR_NN_OP_DEPTHWISE_CONV2D),
      op(ZOR_NN_OP_FULLY_CONNECTED),
      op(ZOR_NN_OP_DECONV),
      op(ZOR_NN_OP_AVGPOOL),
      [](small_graph& t) {
        op_graph(t, ZOR_NN_OP_AVGPOOL)->prop_container().set_include_padding(false);
      },
      op(ZOR_NN_OP_ELEMENTWISE_ADD),
      op(ZOR_NN_OP_PRELU),
      op(ZOR_NN_OP_RESIZE_BILINEAR),
  };
  for (unsigned int generation : {0u, 1u}) {
    for (size_t g = 0; g < sizeof graphs / sizeof graphs[0]; ++g) {
      const outcome searched = compile(generation, nullptr, 3, 0xFFFFFFFFu, graphs[g]);
      ASSERT_EQ(ZOR_NN_OK, searched.status) << g;
      ASSERT_FALSE(searched.tilings.empty()) << g;
      for (const char* values : {"{0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}}",
                                 "{0,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1}}", ""}) {
        zor_nn_lut_base* table =
            measured_table(with_values(searched.tilings, values), platform_of(generation));
        ASSERT_NE(nullptr, table);
        const outcome o = compile(generation, table, 2, 0xFFFFFFFFu, graphs[g]);
        table->rm_ref();
        ASSERT_EQ(ZOR_NN_OK, o.status) << generation << " graph " << g << " " << values;
        EXPECT_EQ(searched.candidates, o.candidates) << g << " " << values;
        EXPECT_TRUE(searched.object == o.object) << g << " " << values;
      }
    }
  }
}

// A table changes the choice when its rows differ from the search's (here: the lines of a forced
// choice), and only for the graph that carries it: the next graph of the same compiler is
// searched again.
TEST(MeasuredTable, TableHoldsOnlyForTheGraphThatCarriesIt) {
  const unsigned int generation = 1;
  const outcome best = compile(generation, nullptr, 2);
  const outcome forced = compile(generation, nullptr, 2, 1);
  ASSERT_EQ(ZOR_NN_OK, best.status);
  ASSERT_EQ(ZOR_NN_OK, forced.status);
  ASSERT_NE(best.tilings, forced.tilings);
  zor_nn_lut_base* table = measured_table(forced.tilings, platform_of(generation));
  ASSERT_NE(nullptr, table);

  small_graph with_table, without;
  conv_pool_graph(with_table);
  conv_pool_graph(without);
  fix_tensor_ids(with_table);
  fix_tensor_ids(without);
  with_table.g->set_zor_lut(*table);
  table->rm_ref();
  compiled c;
  c.c->set_property(ZOR_NN_COMPILE_LUT_MODE, 2);
  ASSERT_EQ(ZOR_NN_OK, c.compile(with_table, generation)) << c.log;
  EXPECT_TRUE(forced.object == c.object());
  ASSERT_EQ(ZOR_NN_OK, c.compile(without, generation)) << c.log;
  EXPECT_TRUE(best.object == c.object());
}

}  // namespace
