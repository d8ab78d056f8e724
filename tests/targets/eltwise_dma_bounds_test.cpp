#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "compile_graphs.h"
#include "zor_nn_status.h"

// The element-wise kernels move each tensor as one flat stream of whole blocks: read back from
// the assembled object, every such transfer must stay inside the storage of the tensor it names,
// and a write must fill that storage exactly.

namespace {

uint32_t rd32(const std::vector<uint8_t>& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t rd16(const std::vector<uint8_t>& b, size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

constexpr uint32_t kWriteEngine = 5;
const std::string kIntermediate = "$_4294967294";

// One DMA register block as a layer's control program hands it to an engine.
struct layer_dma {
  int layer = -1;        // in execution order
  uint32_t engine = 0;   // the TCM of a read, kWriteEngine for the write
  size_t registers = 0;  // object offset of the register at offset 0
  uint32_t register_bytes = 0;
  std::string symbol;  // the buffer its start address is patched with
  uint32_t start = 0;  // the offset into that buffer
};

// Each layer's control program (one per layer, in execution order) names its DMA blocks; the
// extern table names the buffer behind each block's start address.
std::vector<layer_dma> dma_blocks_of(const std::vector<uint8_t>& o) {
  std::vector<layer_dma> out;
  if (o.size() < 64) return out;
  const uint32_t externs = rd32(o, 32), symbols_at = rd32(o, 28), externs_at = rd32(o, 40);
  std::map<uint16_t, std::string> names;
  for (uint32_t i = 0; i < externs && symbols_at + (i + 1) * size_t{130} <= o.size(); ++i) {
    const char* name = reinterpret_cast<const char*>(&o[symbols_at + i * size_t{130} + 2]);
    names[rd16(o, symbols_at + i * size_t{130})] = std::string(name, strnlen(name, 128));
  }
  std::map<std::pair<uint32_t, uint32_t>, std::string> patched;  // (chunk id, offset) -> symbol
  size_t at = externs_at;
  for (uint32_t i = 0; i < externs && at + 10 <= o.size(); ++i) {
    const uint16_t size = rd16(o, at), index = rd16(o, at + 2), n = rd16(o, at + 8);
    for (uint16_t k = 0; k < n; ++k) {
      const size_t l = at + 10 + size_t{k} * 18;
      patched[{rd32(o, l), rd32(o, l + 10)}] = names[index];
    }
    if (size == 0) break;
    at += size;
  }
  const size_t end_of_chunks = externs != 0 ? externs_at : o.size();
  int layer = -1;
  size_t chunk = 64;
  for (uint32_t c = 0; c < rd32(o, 16) && chunk + 12 <= end_of_chunks; ++c) {
    const uint32_t id = rd32(o, chunk), next = rd32(o, chunk + 4);
    const size_t chunk_end = next != 0 ? next : end_of_chunks;
    size_t dma = 0, cpc = 0, cpc_end = chunk_end;
    for (uint16_t a = 0; a < rd16(o, chunk + 10); ++a) {
      const uint16_t type = rd16(o, chunk + 12 + size_t{a} * 8);
      const size_t offset = chunk + rd32(o, chunk + 16 + size_t{a} * 8);
      if (type == 2) dma = offset;
      if (type == 1) cpc = offset;
      if (type == 6) cpc_end = offset;
    }
    // A command's second byte is its length; every program starts with the prefix word 1152.
    for (size_t w = cpc; cpc != 0 && w + 4 <= cpc_end;) {
      const uint32_t word = rd32(o, w);
      const uint32_t length = word >> 8 & 0xFF;
      if (length == 0) break;  // the area's padding
      if ((word & 0xFF) == 0x80) ++layer;
      if ((word & 0xFF) == 3 && length == 8) {  // config_dma: engine, block offset in the area
        const size_t block = dma + rd32(o, w + 4);
        layer_dma d;
        d.layer = layer;
        d.engine = word >> 16 & 0xFF;
        d.registers = block + 8;
        d.register_bytes = rd32(o, block) - 8;
        const auto p = patched.find({id, static_cast<uint32_t>(d.registers + 8 - chunk)});
        if (p != patched.end()) d.symbol = p->second;
        d.start = rd32(o, d.registers + 8);  // the offset the loader adds the address to
        out.push_back(d);
      }
      w += length;
    }
    chunk = chunk_end;
  }
  return out;
}

struct span {
  uint64_t begin, end;
};

// The byte spans of a block walk whose dimension-1 blocks are single lines: rows of dimension-0
// blocks, each repeated once per dimension-2 line at the row increment (the add kernel's second
// input). Empty for any other walk.
std::vector<span> walk_of(const std::vector<uint8_t>& o, const layer_dma& d,
                          unsigned int generation) {
  const bool write = d.engine == kWriteEngine;
  const uint64_t w = generation == 1 ? 32 : 16;
  const auto reg = [&](uint32_t offset) {
    return offset + 4 <= d.register_bytes ? rd32(o, d.registers + offset) : 0u;
  };
  const uint32_t dimension = reg(0) >> 8 & 3;
  const uint64_t stride0 = reg(write ? 0x10 : 0x1C) * w, stride1 = reg(write ? 0x14 : 0x24) * w,
                 stride2 = reg(write ? 0x18 : 0x2C) * w, row = reg(write ? 0x1C : 0x34) * w;
  const uint32_t x0 = reg(write ? 0x20 : 0x38);
  const uint32_t n0 = (reg(write ? 0x28 : 0x40) & 0x3FFF) + 1;
  const uint32_t x1 = reg(write ? 0x2C : 0x44), n1 = (reg(write ? 0x30 : 0x48) & 0x3FFF) + 1;
  const uint32_t x2 = reg(write ? 0x34 : 0x4C), n2 = (reg(write ? 0x38 : 0x50) & 0x3FFF) + 1;
  const uint32_t lines = (x2 & 0x3FF) + 1;
  if (dimension != 2 || x1 != 0 || x2 != ((lines - 1) << 16 | (lines - 1))) return {};
  const uint64_t blk = ((x0 & 0xFFFF) + 1) * w, last = ((x0 >> 16) + 1) * w;
  std::vector<span> spans;
  for (uint32_t i2 = 0; i2 < n2; ++i2) {
    for (uint32_t line = 0; line < lines; ++line) {
      for (uint32_t i1 = 0; i1 < n1; ++i1) {
        for (uint32_t i0 = 0; i0 < n0; ++i0) {
          const uint64_t b = d.start + i2 * stride2 + line * row + i1 * stride1 + i0 * stride0;
          spans.push_back({b, b + (i0 + 1 == n0 ? last : blk)});
        }
      }
    }
  }
  return spans;
}

// Where a tensor lives in the buffer a DMA names: a graph input or output is its own buffer.
bool storage_span(const zor_nn_tensor& t, const std::string& symbol, span& s) {
  const zor_nn_data_storage& st = t.storage();
  if (symbol == "$_" + std::to_string(t.id())) {
    s = {0, st.size};
  } else if (symbol == kIntermediate) {
    s = {st.offset, uint64_t{st.offset} + st.size};
  } else {
    return false;
  }
  return true;
}

// Every read of the layer that names a buffer of one of its inputs stays inside that input's
// storage; its write fills exactly the output's storage. Constants the targets make for the
// layer live in the network buffer and are not looked at.
void expect_stream_bounds(compiled& c, unsigned int generation, zor_nn_node_base* node,
                          const std::string& what) {
  std::vector<zor_nn_exe_sequence_item_info> sequence;
  ASSERT_EQ(ZOR_NN_OK, c.c->get_object(ZOR_NN_OBJ_EXE_SEQUENCE, &sequence));
  int layer = -1;
  for (size_t i = 0; i < sequence.size(); ++i) {
    if (sequence[i].name == node->name()) layer = static_cast<int>(i);
  }
  ASSERT_GE(layer, 0) << what;
  const std::vector<uint8_t> o = c.object();
  int writes = 0, reads = 0;
  for (const layer_dma& d : dma_blocks_of(o)) {
    if (d.layer != layer) continue;
    const std::vector<span> spans = walk_of(o, d, generation);
    if (d.engine == kWriteEngine) {
      ++writes;
      span s;
      ASSERT_TRUE(storage_span(*small_graph::out_tensor(node), d.symbol, s)) << what << d.symbol;
      ASSERT_FALSE(spans.empty()) << what << ": not a flat write";
      const uint64_t begin = spans.front().begin;
      uint64_t end = begin;
      for (const span& p : spans) {
        EXPECT_EQ(end, p.begin) << what << ": the write has a gap or overlap";
        end = std::max(end, p.end);
      }
      EXPECT_TRUE(begin == s.begin && end == s.end)
          << what << ": writes [" << begin << ", " << end << ") into an output stored at ["
          << s.begin << ", " << s.end << ")";
      continue;
    }
    std::vector<span> inputs;
    for (int i = 0; i < node->port_count(ZOR_NN_PORT_INPUT); ++i) {
      span s;
      if (storage_span(*small_graph::in_tensor(node, i), d.symbol, s)) inputs.push_back(s);
    }
    if (inputs.empty()) continue;
    ++reads;
    ASSERT_FALSE(spans.empty()) << what << ": not a flat read";
    std::string stored;
    for (const span& s : inputs) {
      stored += " [" + std::to_string(s.begin) + ", " + std::to_string(s.end) + ")";
    }
    for (const span& p : spans) {
      const bool inside = std::any_of(inputs.begin(), inputs.end(), [&](const span& s) {
        return s.begin <= p.begin && p.end <= s.end;
      });
      EXPECT_TRUE(inside) << what << ": reads [" << p.begin << ", " << p.end << ") of " << d.symbol
                          << ", inputs stored at" << stored;
    }
  }
  EXPECT_EQ(1, writes) << what;
  EXPECT_GE(reads, 1) << what;
}

struct width {
  zor_nn_data_type type;
  zor_nn_quant quant;
};
const width kNarrow = {ZOR_NN_DATA_UINT8, small_graph::tf8(0, 6)};
const width kWide = {ZOR_NN_DATA_UINT16, small_graph::tf16(0, 6)};

zor_nn_node_base* conv1x1(small_graph& t, zor_nn_node_base* in, const std::string& name, int out_c,
                          const width& w, unsigned int id) {
  const zor_nn_tensor_shape s = small_graph::out_tensor(in)->shape();
  std::vector<uint8_t> k(static_cast<size_t>(out_c) * s[3]);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 37 + id);
  zor_nn_node_base* wn =
      t.constant(name + "_w", {out_c, 1, 1, s[3]}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), k);
  zor_nn_node_base* bn = t.constant_of<int32_t>(name + "_b", {1, 1, 1, out_c}, ZOR_NN_DATA_INT32,
                                                kBiasQuant, std::vector<int32_t>(out_c, 5));
  zor_nn_node_base* n =
      t.op(ZOR_NN_OP_CONV2D, name, {in, wn, bn}, {1, s[1], s[2], out_c}, w.type, w.quant, id);
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  n->prop_container().set_stride({1, 1, 1, 1});
  n->prop_container().set_padding(same);
  return n;
}

// Two 1x10xWxC inputs, each through a 1x1 convolution to 24 channels (or read directly), their
// product and a 1x1 convolution of that.
zor_nn_node_base* product_graph(small_graph& t, int channels, bool convolved, const width& in,
                                const width& out) {
  const width& source = convolved ? kNarrow : in;
  zor_nn_node_base* a = t.input("a", {1, 10, 10, channels}, source.type, source.quant, 1);
  zor_nn_node_base* b = t.input("b", {1, 10, 10, channels}, source.type, source.quant, 2);
  if (convolved) {
    a = conv1x1(t, a, "ca", 24, in, 10);
    b = conv1x1(t, b, "cb", 24, in, 11);
  }
  const zor_nn_tensor_shape s = small_graph::out_tensor(a)->shape();
  zor_nn_node_base* mul =
      t.op(ZOR_NN_OP_ELEMENTWISE_MUL, "mul", {a, b}, s, out.type, out.quant, 12);
  t.output("out", conv1x1(t, mul, "last", 8, kNarrow, 13));
  return mul;
}

TEST(EltwiseStreamBounds, MultiplyWritesExactlyItsOutput) {
  const struct {
    const char* what;
    int channels;
    bool convolved;
    width in, out;
    int in_bytes[2];  // the product's input width as compiled, hardware 1.1 and 2.0
  } cases[] = {
      // Hardware 2.0 widens the convolutions right after the graph inputs to 16 bits.
      {"8-bit graph", 8, true, kNarrow, kNarrow, {1, 2}},
      {"16-bit convolutions into an 8-bit product", 8, true, kWide, kNarrow, {2, 2}},
      // 16 input channels keep the convolutions at the width they are given.
      {"8-bit convolutions into a 16-bit product", 16, true, kNarrow, kWide, {1, 1}},
      {"16-bit graph inputs into an 8-bit product", 24, false, kWide, kNarrow, {2, 2}},
      {"8-bit graph inputs into a 16-bit product", 24, false, kNarrow, kWide, {1, 1}},
  };
  for (const auto& k : cases) {
    for (unsigned int generation : {0u, 1u}) {
      const std::string what = std::string(k.what) + " on hardware " + (generation ? "2.0" : "1.1");
      small_graph t;
      zor_nn_node_base* mul = product_graph(t, k.channels, k.convolved, k.in, k.out);
      compiled c;
      ASSERT_EQ(ZOR_NN_OK, c.compile(t, generation)) << what << c.log;
      ASSERT_EQ(k.in_bytes[generation], small_graph::in_tensor(mul, 0)->element_size()) << what;
      expect_stream_bounds(c, generation, mul, what);
    }
  }
}

zor_nn_node_base* pool1x1(small_graph& t, zor_nn_node_base* in, const std::string& name,
                          const width& w, unsigned int id) {
  const zor_nn_tensor_shape& s = small_graph::out_tensor(in)->shape();
  zor_nn_node_base* n = t.op(ZOR_NN_OP_MAXPOOL, name, {in}, s, w.type, w.quant, id);
  zor_nn_padding valid;
  valid.type = ZOR_NN_PADDING_VALID;
  n->prop_container().set_stride({1, 1, 1, 1});
  n->prop_container().set_padding(valid);
  n->prop_container().set_pooling({1, 1, 1, 1});
  return n;
}

// Pools store their outputs without slack, so an element-wise consumer's whole-block reads are
// covered only by the padding its target adds to their storage: at the inputs' width, which need
// not be the output's.
TEST(EltwiseStreamBounds, ReadsStayInsideInputsStoredWithoutSlack) {
  const struct {
    const char* what;
    width in, out;
  } widths[] = {{"16 into 8 bits", kWide, kNarrow},
                {"8 into 16 bits", kNarrow, kWide},
                {"8 bits", kNarrow, kNarrow}};
  for (zor_nn_op_type op :
       {ZOR_NN_OP_ELEMENTWISE_MUL, ZOR_NN_OP_ELEMENTWISE_ADD, ZOR_NN_OP_ELEMENTWISE_SUB}) {
    for (const auto& k : widths) {
      for (unsigned int generation : {0u, 1u}) {
        const std::string what = std::string(zor_op_type_table[op]) + ", " + k.what +
                                 " on hardware " + (generation ? "2.0" : "1.1");
        small_graph t;
        zor_nn_node_base* a = t.input("a", {1, 10, 10, 24}, k.in.type, k.in.quant, 1);
        zor_nn_node_base* b = t.input("b", {1, 10, 10, 24}, k.in.type, k.in.quant, 2);
        a = pool1x1(t, a, "pa", k.in, 10);
        b = pool1x1(t, b, "pb", k.in, 11);
        zor_nn_node_base* n = t.op(op, "op", {a, b}, {1, 10, 10, 24}, k.out.type, k.out.quant, 12);
        n->prop_container().set_elementwise_coefficient({1.0f, 1.0f});
        t.output("out", pool1x1(t, n, "last", kNarrow, 13));
        compiled c;
        ASSERT_EQ(ZOR_NN_OK, c.compile(t, generation)) << what << c.log;
        expect_stream_bounds(c, generation, n, what);
      }
    }
  }
}

}  // namespace
