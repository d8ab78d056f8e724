/*
 * Checks where the memory stage places static and intermediate data, which buffers it allocates
 * and how it fails. A test describes a graph through the planner, which notes the static and
 * dynamic size of each node, and then calls run(), which turns those sizes into fake targets,
 * builds the node order and compiles. Afterwards the offsets are read from the targets and the
 * buffer sizes from the compiler's binary items. Sizes and targets can be altered between building
 * the graph and run() to provoke errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "pipeline_fixture.h"
#include "zor_nn_compiler_mem.h"
#include "zor_nn_graph_traverser_dftop.h"
#include "zor_nn_status.h"

namespace {

const unsigned int NONE = zor_nn_target_base::NOT_PLACED;

// The helpers input(), op() and out() must be used before run(), because targets and node order
// are made there from what has been recorded so far.
struct planner {
  small_graph s;
  fake_internal internal;
  fake_allocator allocator;
  planner() { internal.allocator = &allocator; }

  zor_nn_node_base* input(const char* name, unsigned int dynamic, unsigned int id = 1) {
    zor_nn_node_base* n = s.input(name, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), id);
    sizes[n] = {0, dynamic};
    return n;
  }
  zor_nn_node_base* op(const char* name, std::vector<zor_nn_node_base*> ins, unsigned int dynamic,
                       unsigned int stat = 0, zor_nn_op_type type = ZOR_NN_OP_CONV2D) {
    // The id grows with the number of recorded nodes, so it needs no argument: the first operation
    // after one input gets 11. Outputs start from 90 in the same way and also take the number into
    // their name, so a graph can have several.
    zor_nn_node_base* n = s.op(type, name, ins, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(),
                               static_cast<unsigned int>(10 + sizes.size()));
    // The pair holds the static size first, the reverse of the parameter order.
    sizes[n] = {stat, dynamic};
    return n;
  }
  zor_nn_node_base* out(zor_nn_node_base* from) {
    zor_nn_node_base* n = s.output("out" + std::to_string(sizes.size()), from,
                                   static_cast<unsigned int>(90 + sizes.size()));
    sizes[n] = {0, 0};
    return n;
  }
  // Only nodes found in sizes get a target here. Tests use this by erasing an entry, either to
  // leave a node without target or to keep one they have installed themselves.
  unsigned int run(std::string* log = nullptr) {
    for (auto& e : sizes) {
      fake_behaviour behaviour;
      behaviour.static_size = e.second.first;
      behaviour.dynamic_size = e.second.second;
      const zor_nn_op_type op = e.first->op_type();
      if (op == ZOR_NN_OP_ELEMENTWISE_ADD || op == ZOR_NN_OP_ELEMENTWISE_SUB) {
        // Element-wise nodes need this type because the placement of their joint input block is
        // stored in it and read back through input_allocated.
        internal.add_target<fake_eltwise>(e.first, behaviour);
      } else {
        internal.add_target(e.first, behaviour);
      }
    }
    // The order from an earlier run is released, and the new one is built only now that the graph
    // is complete.
    delete internal.order;
    internal.order =
        new zor_nn_graph_traverser_dftop(*s.g, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT);
    unsigned int r = 0;
    const std::string text = compiler_log_of([&] { r = stage.compile(*s.g); });
    if (log != nullptr) *log = text;
    return r;
  }
  unsigned int dyn(zor_nn_node_base* n) {
    unsigned int st = 0, d = 0;
    // One call delivers both offsets, static first. The target must exist and, for a meaningful
    // result, run() must have been called.
    internal.get_target(n)->get_data_offset(st, d);
    return d;
  }
  unsigned int stat(zor_nn_node_base* n) {
    unsigned int st = 0, d = 0;
    internal.get_target(n)->get_data_offset(st, d);
    return st;
  }
  const zor_nn_bin_item_info& item(int kind) {
    for (const zor_nn_bin_item_info& i : internal.bins.items) {
      if (i.type == static_cast<zor_nn_bin_item_type>(kind)) return i;
    }
    // A static object gives the returned reference something valid to refer to after the failure
    // has been recorded, so the test can go on.
    static zor_nn_bin_item_info none;
    ADD_FAILURE() << "no item of kind " << kind;
    return none;
  }

  // Static size first, dynamic second. The map is sorted by node address, which does not matter
  // because planning follows the traverser and not this map.
  std::map<zor_nn_node_base*, std::pair<unsigned int, unsigned int>> sizes;
  zor_nn_compiler_mem stage{internal};
};

// The 10000 bytes of a take 10240 and the 20000 of b take 20480, so b starts at 10240 and the area
// ends at 30720. Static data is packed without rounding, 100 bytes of a and then 200 of b, and
// only the total of 300 is raised to 4096.
TEST(MemoryPlanning, ChainReleasesBlocksOnceConsumed) {
  planner p;
  zor_nn_node_base* in = p.input("in", 0);
  zor_nn_node_base* a = p.op("a", {in}, 10000, 100);
  zor_nn_node_base* b = p.op("b", {a}, 20000, 200);
  zor_nn_node_base* c = p.op("c", {b}, 10000);
  p.out(c);
  ASSERT_EQ(ZOR_NN_OK, p.run());
  EXPECT_EQ(0u, p.dyn(a));
  EXPECT_EQ(10240u, p.dyn(b));
  EXPECT_EQ(NONE, p.dyn(c));  // feeds the graph output
  EXPECT_EQ(0u, p.stat(a));
  EXPECT_EQ(100u, p.stat(b));
  EXPECT_EQ(300u, p.stat(c));
  ASSERT_EQ(2u, p.internal.bins.items.size());
  EXPECT_EQ(-1, p.internal.bins.items[0].buffer_id);
  EXPECT_EQ(4096u, p.item(ZOR_NN_BIN_NETWORK).size);
  EXPECT_EQ(-2, p.internal.bins.items[1].buffer_id);
  EXPECT_EQ(30720u, p.item(ZOR_NN_BIN_INTERMEDIATE).size);
  EXPECT_EQ((std::vector<unsigned int>{4096, 30720}), p.allocator.sizes);
  EXPECT_EQ((std::vector<unsigned int>{4096, 4096}), p.allocator.alignments);
  EXPECT_EQ(2u, p.allocator.live[0]->flags);
  EXPECT_EQ(3u, p.allocator.live[1]->flags);
  // Every target is told both bases, in mode 2.
  fake_target* t = dynamic_cast<fake_target*>(p.internal.get_target(b));
  EXPECT_EQ(p.allocator.live[0]->bytes.data(), t->record.static_base);
  EXPECT_EQ(p.allocator.live[1]->bytes.data(), t->record.dynamic_base);
  EXPECT_EQ(2, t->record.mode);
}

// With inputs and outputs in memory, the input gets a block and so does d, although it feeds the
// graph output. With reuse, c takes the block of a at 10240 and d that of b at 20480. The input's
// block at 0 is not handed on, which is why b goes to 20480 in both runs. Without reuse five
// blocks of 10240 follow one another, 51200 in all.
TEST(MemoryPlanning, ReuseAndCompilerManagedIo) {
  for (unsigned int reuse : {1u, 0u}) {
    planner p;
    p.internal.props[ZOR_NN_COMPILE_IO_IN_MEMORY] = 1;
    p.internal.props[ZOR_NN_COMPILE_REUSE_MEMORY] = reuse;
    zor_nn_node_base* in = p.input("in", 10000);
    zor_nn_node_base* a = p.op("a", {in}, 10000);
    zor_nn_node_base* b = p.op("b", {a}, 10000);
    zor_nn_node_base* c = p.op("c", {b}, 10000);
    zor_nn_node_base* d = p.op("d", {c}, 10000);
    p.out(d);
    ASSERT_EQ(ZOR_NN_OK, p.run());
    EXPECT_EQ(0u, p.dyn(in));
    EXPECT_EQ(10240u, p.dyn(a));
    EXPECT_EQ(20480u, p.dyn(b));
    EXPECT_EQ(reuse ? 10240u : 30720u, p.dyn(c));
    EXPECT_EQ(reuse ? 20480u : 40960u, p.dyn(d));
    EXPECT_EQ(reuse ? 30720u : 51200u, p.item(ZOR_NN_BIN_INTERMEDIATE).size);
  }
}

TEST(MemoryPlanning, ZeroSizeNodesReleaseNothing) {
  planner p;
  zor_nn_node_base* in = p.input("in", 0);
  zor_nn_node_base* a = p.op("a", {in}, 1024);
  zor_nn_node_base* z = p.op("z", {a}, 0);
  zor_nn_node_base* b = p.op("b", {z}, 1024);
  zor_nn_node_base* c = p.op("c", {b}, 1024);
  p.out(p.op("d", {c}, 1024));
  // With the block at 0 free, c could be placed there, and a wrong release of b's block would go
  // unnoticed.
  p.out(p.op("y", {a}, 1024));  // keeps a's block until after c
  ASSERT_EQ(ZOR_NN_OK, p.run());
  EXPECT_EQ(0u, p.dyn(a));
  EXPECT_EQ(1024u, p.dyn(z));
  // z's offset is b's block: releasing z must not hand it to c while c reads b.
  EXPECT_EQ(1024u, p.dyn(b));
  EXPECT_EQ(2048u, p.dyn(c));
}

// The two inputs are laid out back to back in one block of 4096 + 8192 = 12288 bytes, and the
// element-wise target is told its size and offset.
TEST(MemoryPlanning, ElementwiseInputsShareOneBlock) {
  planner p;
  zor_nn_node_base* in = p.input("in", 0);
  zor_nn_node_base* a = p.op("a", {in}, 4096);
  zor_nn_node_base* b = p.op("b", {in}, 8192);
  zor_nn_node_base* add = p.op("add", {a, b}, 4096, 0, ZOR_NN_OP_ELEMENTWISE_ADD);
  zor_nn_node_base* e = p.op("e", {add}, 4096);
  zor_nn_node_base* f = p.op("f", {e}, 4096);
  zor_nn_node_base* c = p.op("c", {b}, 4096);  // reads b after the add
  p.out(f);
  p.out(c);
  ASSERT_EQ(ZOR_NN_OK, p.run());
  // The position of the block itself is left open, so everything else is checked relative to it.
  const unsigned int x = p.dyn(a);
  EXPECT_EQ(x + 4096, p.dyn(b));
  unsigned int size = 0, offset = 0;
  dynamic_cast<fake_eltwise*>(p.internal.get_target(add))->input_allocated(size, offset);
  EXPECT_EQ(12288u, size);
  EXPECT_EQ(x, offset);
  // The shared block stays while c still has to read b.
  for (zor_nn_node_base* n : {add, e}) {
    // Either the node starts behind the shared block or its 4096 bytes end before it; anything
    // else would overwrite b while c still needs it.
    EXPECT_TRUE(p.dyn(n) >= x + 12288 || p.dyn(n) + 4096 <= x) << n->name();
  }
}

TEST(MemoryPlanning, ConcatInputsLiveInItsBlock) {
  planner p;
  zor_nn_node_base* in = p.input("in", 0);
  zor_nn_node_base* a = p.op("a", {in}, 4096);
  zor_nn_node_base* b = p.op("b", {in}, 4096);
  zor_nn_node_base* cat = p.op("cat", {a, b}, 8192, 0, ZOR_NN_OP_CONCAT);
  zor_nn_node_base* c = p.op("c", {cat}, 4096);
  zor_nn_node_base* d = p.op("d", {c}, 4096);
  p.out(p.op("e", {d}, 4096));
  ASSERT_EQ(ZOR_NN_OK, p.run());
  // The concatenation owns 4096 + 4096 = 8192 bytes at 0. Its inputs get no placement of their
  // own, and c has to go behind the block because it reads from it.
  EXPECT_EQ(0u, p.dyn(cat));
  EXPECT_EQ(NONE, p.dyn(a));
  EXPECT_EQ(NONE, p.dyn(b));
  EXPECT_EQ(8192u, p.dyn(c));
  EXPECT_EQ(0u, p.dyn(d));  // the concatenation's block is free once c is planned
}

TEST(MemoryPlanning, Failures) {
  {
    planner p;  // a concatenation input with a second consumer
    zor_nn_node_base* in = p.input("in", 0);
    zor_nn_node_base* a = p.op("a", {in}, 4096);
    zor_nn_node_base* cat = p.op("cat", {a}, 4096, 0, ZOR_NN_OP_CONCAT);
    p.out(cat);
    p.out(p.op("b", {a}, 4096));
    std::string log;
    EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, p.run(&log));
    EXPECT_NE(std::string::npos, log.find("Compiling a = 2"));
    EXPECT_EQ(2u, p.internal.bins.items.size());  // the buffers are allocated all the same
  }
  {
    planner p;  // static data beyond 32 bits
    zor_nn_node_base* in = p.input("in", 0);
    zor_nn_node_base* a = p.op("a", {in}, 0, 0xF0000000u);
    // The sum is 0x1E0000000. Cut to 32 bits it would be 0xE0000000, which looks like a valid
    // size, so the overflow has to be noticed while adding.
    p.out(p.op("b", {a}, 0, 0xF0000000u));
    EXPECT_EQ(ZOR_NN_ERR_ALLOC, p.run());
  }
  {
    planner p;  // element-wise inputs that need more than 32 bits together
    zor_nn_node_base* in = p.input("in", 0);
    zor_nn_node_base* a = p.op("a", {in}, 0xF0000000u);
    zor_nn_node_base* b = p.op("b", {in}, 0x20000000u);
    // Together 0x110000000, which would wrap to the harmless looking 0x10000000.
    p.out(p.op("add", {a, b}, 4096, 0, ZOR_NN_OP_ELEMENTWISE_ADD));
    EXPECT_EQ(ZOR_NN_ERR_ALLOC, p.run());
  }
  {
    planner p;  // a placement larger than the block recorded for it
    zor_nn_node_base* in = p.input("in", 0);
    zor_nn_node_base* a = p.op("a", {in}, 8192);
    zor_nn_node_base* add = p.op("add", {a, in}, 4096, 0, ZOR_NN_OP_ELEMENTWISE_ADD);
    p.out(add);
    // The target claims 4096 bytes for its inputs, while a alone needs 8192.
    p.internal.add_target<fake_eltwise>(add)->set_input_allocated(4096, 0);
    // Keeps run() from replacing the target prepared above with a new one that has no placement.
    p.sizes.erase(add);
    EXPECT_EQ(ZOR_NN_ERR_INVALID, p.run());
  }
  {
    planner p;  // a node without target
    zor_nn_node_base* in = p.input("in", 0);
    zor_nn_node_base* a = p.op("a", {in}, 1024);
    p.out(a);
    // With its entry gone, run() creates no target for a, though the node is still in the graph.
    p.sizes.erase(a);
    EXPECT_EQ(ZOR_NN_ERR_INVALID, p.run());
  }
}

// Targets that convert nothing into the network buffer leave all of it to memory planning, and a
// plan that fails half way still hands its buffer out zeroed: no byte keeps what the allocator's
// memory held.
TEST(MemoryPlanning, NetworkBufferZeroedWhereNothingConverts) {
  struct {
    const char* name;
    bool fail;
    unsigned int base, status;
  } cases[] = {{"planned", false, 0, 0},
               {"planned, intermediate area inside", false, 1, 0},
               {"a concatenation input with a second consumer", true, 0, 2}};
  for (const auto& k : cases) {
    planner p;
    // A base address other than 0 puts the intermediate area inside the network buffer, so the
    // zeroed range covers that area too.
    p.internal.props[ZOR_NN_COMPILE_BASE_ADDRESS] = k.base;
    zor_nn_node_base* in = p.input("in", 0);
    zor_nn_node_base* x = p.op("x", {in}, 4096, 3000);
    zor_nn_node_base* a = p.op("a", {x}, 4096, 1000);
    // Gives a two consumers, the concatenation and b, which planning does not support. That is how
    // the plan is made to fail.
    if (k.fail) p.out(p.op("cat", {a}, 4096, 0, ZOR_NN_OP_CONCAT));
    p.out(p.op("b", {a}, 1024, 5000));
    EXPECT_EQ(k.status, p.run()) << k.name;
    const zor_nn_bin_item_info& network = p.item(ZOR_NN_BIN_NETWORK);
    ASSERT_NE(nullptr, network.buffer) << k.name;
    const std::vector<uint8_t>& bytes = static_cast<const fake_buffer*>(network.buffer)->bytes;
    // Guards the iterator arithmetic below, which would run past the vector if the item claimed
    // more than the buffer holds.
    ASSERT_LE(network.size, bytes.size());
    // A full plan has 3000 + 1000 + 5000 = 9000 static bytes, but one that stops early may have
    // counted fewer, so only a lower bound is checked.
    EXPECT_LE(4096u, network.size) << k.name;
    EXPECT_EQ(network.size, std::count(bytes.begin(), bytes.begin() + network.size, 0)) << k.name;
  }
}

// Covers the two buffer arrangements and, for each of the two allocations, a failed call and a
// buffer with a null address. With base address 0 the areas have separate buffers; otherwise one
// buffer holds both.
TEST(MemoryPlanning, BuffersAndBaseAddress) {
  struct {
    unsigned int base, fail_at, null_at, status;
  } cases[] = {{0, 0, 0, ZOR_NN_OK},        {1, 0, 0, ZOR_NN_OK},
               {0, 1, 0, ZOR_NN_ERR_ALLOC}, {0, 2, 0, ZOR_NN_ERR_ALLOC},
               {0, 0, 1, ZOR_NN_ERR_ALLOC}, {0, 0, 2, ZOR_NN_ERR_ALLOC}};
  for (const auto& k : cases) {
    planner p;
    p.internal.props[ZOR_NN_COMPILE_BASE_ADDRESS] = k.base;
    p.allocator.fail_at = static_cast<int>(k.fail_at);
    p.allocator.null_at = static_cast<int>(k.null_at);
    zor_nn_node_base* in = p.input("in", 0);
    zor_nn_node_base* a = p.op("a", {in}, 3000, 5000);
    zor_nn_node_base* b = p.op("b", {a}, 1000);
    p.out(b);
    EXPECT_EQ(k.status, p.run()) << k.fail_at << k.null_at;
    if (k.status != 0) {
      // A failed allocation is counted in allocs but leaves no live buffer, hence the 1 taken off.
      // A buffer with a null address does exist and is counted as live.
      EXPECT_EQ(static_cast<int>(p.allocator.live.size()),
                p.allocator.allocs - p.allocator.frees - (k.fail_at != 0 ? 1 : 0));
      continue;
    }
    // The 5000 static bytes become 8192 and the 3000 dynamic ones of a become 3072. The output of
    // b adds nothing, since it feeds the graph output.
    EXPECT_EQ(k.base ? 8192u + 3072u : 8192u, p.item(ZOR_NN_BIN_NETWORK).size);
    EXPECT_EQ(3072u, p.item(ZOR_NN_BIN_INTERMEDIATE).size);
    fake_target* t = dynamic_cast<fake_target*>(p.internal.get_target(b));
    // In the joint buffer the intermediate area starts right after the 8192 static bytes. The
    // target receives this as a separate offset, while its dynamic base stays the start of the
    // buffer.
    EXPECT_EQ(k.base ? 8192u : 0u, t->record.dynamic_base_offset);
    EXPECT_EQ(p.allocator.live[k.base ? 0 : 1]->bytes.data(), t->record.dynamic_base);
  }
  planner p;  // nothing dynamic: an intermediate item of size 0 without buffer
  zor_nn_node_base* in = p.input("in", 0);
  p.out(p.op("a", {in}, 0, 16));
  ASSERT_EQ(ZOR_NN_OK, p.run());
  EXPECT_EQ(nullptr, p.item(ZOR_NN_BIN_INTERMEDIATE).buffer);
  EXPECT_EQ(0u, p.item(ZOR_NN_BIN_INTERMEDIATE).size);
  // The only allocation is the network buffer: an empty area is listed as an item but not
  // requested from the allocator.
  EXPECT_EQ(1, p.allocator.allocs);
}

}  // namespace
