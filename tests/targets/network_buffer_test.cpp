#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "compile_graphs.h"
#include "zor_nn_helper.h"
#include "zor_nn_tensor_util.h"

namespace {

// in -> conv a (in_c to out_c) -> conv b (out_c to out_c) -> out, 3 x 3 each: two areas of bias
// then weights, end to end in the network buffer.
struct two_convs {
  small_graph t;
  zor_nn_node_base* conv[2] = {nullptr, nullptr};
  two_convs(int in_c, int out_c) {
    zor_nn_padding same;
    same.type = ZOR_NN_PADDING_SAME;
    zor_nn_node_base* x = t.input("in", {1, 8, 8, in_c});
    for (int i = 0; i < 2; ++i) {
      const int ni = i == 0 ? in_c : out_c;
      std::vector<uint8_t> w(static_cast<size_t>(out_c) * 9 * ni);
      for (size_t k = 0; k < w.size(); ++k) w[k] = static_cast<uint8_t>(k * 37 + 11 + i);
      std::vector<int32_t> b(static_cast<size_t>(out_c));
      for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<int32_t>(k * 7 + 1);
      const std::string name = i == 0 ? "a" : "b";
      zor_nn_node_base* wn =
          t.constant(name + "_w", {out_c, 3, 3, ni}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), w);
      zor_nn_node_base* bn =
          t.constant_of<int32_t>(name + "_b", {1, 1, 1, out_c}, ZOR_NN_DATA_INT32, kBiasQuant, b);
      x = t.op(ZOR_NN_OP_CONV2D, name, {x, wn, bn}, {1, 8, 8, out_c}, ZOR_NN_DATA_UINT8,
               small_graph::tf8(0, 6), static_cast<unsigned int>(10 + i));
      x->prop_container().set_stride({1, 1, 1, 1});
      x->prop_container().set_padding(same);
      conv[i] = x;
    }
    t.output("out", x);
  }
};

const fake_buffer* network_of(compiled& c, uint32_t& size) {
  std::vector<zor_nn_bin_item_info> bins;
  if (c.c->get_object(ZOR_NN_OBJ_BIN, &bins) != 0) return nullptr;
  for (const zor_nn_bin_item_info& i : bins) {
    if (i.type != ZOR_NN_BIN_NETWORK) continue;
    size = i.size;
    return static_cast<const fake_buffer*>(i.buffer);
  }
  return nullptr;
}

// Memory planning zeroes only what no conversion writes: from a buffer that held a pattern, every
// byte between and after the converted constants (the bias's alignment gap, the tail of each
// area, the page's tail and, with a base address, the intermediate area) is zero, and every
// constant byte is what converting the constant alone gives.
TEST(NetworkBuffer, GapsAreZeroAndConstantsAsConverted) {
  struct {
    const char* name;
    int in_c, out_c;
    unsigned int base_address;
    uint32_t bias_gap;  // bytes between a layer's bias and its weights
  } cases[] = {
      {"bias of 32 words in a 256-byte span", 16, 32, 0, 128},
      {"bias filling its span", 16, 64, 0, 0},
      {"intermediate area in the buffer", 16, 32, 1, 128},
  };
  for (const auto& k : cases) {
    for (unsigned int generation : {0u, 1u}) {
      SCOPED_TRACE(std::string(k.name) + (generation ? " on 2.0" : " on 1.1"));
      two_convs g(k.in_c, k.out_c);
      compiled c;
      c.allocator.fill = 0xEE;
      c.c->set_property(ZOR_NN_COMPILE_BASE_ADDRESS, k.base_address);
      fix_tensor_ids(g.t);
      ASSERT_EQ(0u, c.compile(g.t, generation)) << c.log;
      uint32_t size = 0;
      const fake_buffer* network = network_of(c, size);
      ASSERT_NE(nullptr, network);
      const uint8_t* bytes = network->bytes.data();
      std::vector<bool> converted(size, false);
      for (zor_nn_node_base* node : g.conv) {
        zor_nn_target_base* target = dynamic_cast<zor_nn_compiler_base&>(*c.c).get_target(node);
        ASSERT_NE(nullptr, target);
        uint32_t end_of[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
          // Bias (input 2) first, then the weights (input 1).
          const zor_nn_tensor* hw = target->converted_tensor(i);
          ASSERT_NE(nullptr, hw);
          const zor_nn_data_storage& st = hw->storage();
          ASSERT_GE(st.data, bytes);
          const size_t at = static_cast<size_t>(st.data - bytes) + st.offset;
          ASSERT_LE(at + st.size, size);
          std::unique_ptr<zor_nn_tensor> alone(const_cast<zor_nn_tensor*>(hw)->clone(false));
          ASSERT_NE(nullptr, alone);
          std::memset(alone->storage().data, 0, alone->storage().size);
          zor_nn_tensor* source = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_INPUT, 2 - i);
          ASSERT_EQ(0, zor_nn_tensor_util::convert(*source, *alone));
          EXPECT_EQ(0, std::memcmp(alone->storage().data, bytes + at, st.size)) << i;
          for (size_t b = at; b < at + st.size; ++b) converted[b] = true;
          end_of[i] = static_cast<uint32_t>(at + st.size);
        }
        const zor_nn_tensor* weights = target->converted_tensor(1);
        const uint32_t weights_at = static_cast<uint32_t>(weights->storage().data - bytes);
        EXPECT_EQ(k.bias_gap, weights_at - end_of[0]);
      }
      size_t gaps = 0;
      for (uint32_t b = 0; b < size; ++b) {
        if (converted[b]) continue;
        ++gaps;
        if (bytes[b] != 0) {
          ADD_FAILURE() << "byte " << b << " of " << size << " holds " << int(bytes[b]);
          break;
        }
      }
      EXPECT_LT(0u, gaps);
    }
  }
}

}  // namespace
