/*
 * Runs the dump stage over a three-layer pooling graph and checks the files it leaves in the
 * working directory, byte for byte where it matters. Each test first fills the fake compiler with
 * properties, binary items, graph inputs and outputs or operation counts, then calls dump(), which
 * runs the stage and hands back its status and, on request, the log text. The results are read
 * back with read() and files(), whose relative paths work because the fixture has moved into a
 * temporary directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "pipeline_fixture.h"
#include "zor_nn_compiler_dump.h"
#include "zor_nn_graph_traverser_dftop.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace fs = std::filesystem;

namespace {

// Writes its layer's text, so that the ".ilm" file shows which layers were dumped.
class code_target : public fake_target {
 public:
  using fake_target::fake_target_of;
  unsigned int generate_code(std::ostream& os) override {
    os << "code " << name();
    return ZOR_NN_OK;
  }
};

// Binary mode keeps the bytes unchanged, so raw images can be compared as strings. A file that
// cannot be opened gives an empty string, the same as an empty file, so absence has to be checked
// through files() or fs::exists.
std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// input -> a -> b -> c -> output, with the sorting stage's order and a target per op node; the
// dumps run in a fresh working directory.
struct info_dump : testing::Test {
  small_graph t;
  zor_nn_node_base *in, *a, *b, *c, *out;
  fake_internal compiler;
  zor_nn_compiler_dump stage{compiler};
  // Owns the buffers behind the binary items, which hold only raw pointers. The unique_ptr keeps
  // each buffer at its address when the vector grows.
  std::vector<std::unique_ptr<fake_buffer>> buffers;
  fs::path saved, dir;

  void SetUp() override {
    const char* base = std::getenv("NPU_TEST_TMP");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/info_dump_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and pattern
    // holds the real directory name only after this call.
    ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
    dir = pattern;
    // Has to be taken before the directory changes, since TearDown goes back to it.
    saved = fs::current_path();
    fs::current_path(dir);

    t.g->set_name("net");
    in = t.input("in", {1, 14, 14, 32}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 16);
    a = t.op(ZOR_NN_OP_MAXPOOL, "a", {in}, {1, 14, 14, 32});
    b = t.op(ZOR_NN_OP_MAXPOOL, "b", {a}, {1, 14, 14, 32});
    c = t.op(ZOR_NN_OP_MAXPOOL, "c", {b}, {1, 14, 14, 32});
    out = t.output("out", c);
    auto* order =
        new zor_nn_graph_traverser_dftop(*t.g, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT);
    ASSERT_EQ(ZOR_NN_OK, order->init());
    compiler.set_graph_traverser(order);
    // Without its target a node cannot be dumped: one test erases the target of b to make the dump
    // fail there.
    for (zor_nn_node_base* n : {a, b, c}) compiler.add_target<code_target>(n);
    compiler.props[ZOR_NN_COMPILE_DUMP] = 1;
  }
  void TearDown() override {
    // Leave the directory before it is deleted, or the process would be left with a working
    // directory that no longer exists.
    fs::current_path(saved);
    fs::remove_all(dir);
  }

  // A binary item over a buffer of `size` bytes counting up from `first`.
  void add_item(zor_nn_bin_item_type type, int32_t id, uint32_t size, uint8_t first = 0,
                bool null_address = false) {
    buffers.emplace_back(new fake_buffer(size, 2, null_address));
    // The cast wraps at 256, so the pattern repeats: with first = 3, byte 252 is 255 and byte 253
    // is 0.
    for (uint32_t i = 0; i < size; ++i) buffers.back()->bytes[i] = static_cast<uint8_t>(first + i);
    compiler.bins.items.push_back({type, id, buffers.back().get(), 0, size});
  }
  unsigned int dump(std::string* log = nullptr) {
    // The starting value 99 is replaced by the status once the lambda runs inside the log capture.
    unsigned int r = 99;
    const std::string text = compiler_log_of([&] { r = stage.compile(*t.g); });
    if (log != nullptr) *log = text;
    return r;
  }
  static std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(".")) {
      if (e.is_regular_file()) names.push_back(e.path().lexically_relative(".").string());
    }
    // Directory iteration has no fixed order, so the names are sorted to make them comparable with
    // a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The absolute graph name would be refused if dumping were on, so the OK status also shows that
// the property is tested before the name.
TEST_F(info_dump, WritesNothingWithoutProperty6) {
  compiler.props[ZOR_NN_COMPILE_DUMP] = 0;
  compiler.props[ZOR_NN_COMPILE_MACC] = 1;
  add_item(ZOR_NN_BIN_UBO, 0, 16);
  t.g->set_name("/abs/net");
  EXPECT_EQ(ZOR_NN_OK, dump());
  EXPECT_TRUE(files().empty());
}

TEST_F(info_dump, FileFamilyIsNamedAfterTheGraph) {
  // The stage does not create directories: a graph name with a missing one makes every file fail
  // to open.
  fs::create_directory("out");
  t.g->set_name("out/net1");
  add_item(ZOR_NN_BIN_NETWORK, -1, 64, 1);
  add_item(ZOR_NN_BIN_UBO, 0, 32, 100);
  EXPECT_EQ(ZOR_NN_OK, dump());
  EXPECT_EQ((std::vector<std::string>{"out/net1.bin", "out/net1.ilm", "out/net1.ubo",
                                      "out/net1_buf.txt", "out/net1_io.txt"}),
            files());
  EXPECT_EQ(std::string(buffers[1]->bytes.begin(), buffers[1]->bytes.end()), read("out/net1.ubo"));
  EXPECT_EQ(std::string(buffers[0]->bytes.begin(), buffers[0]->bytes.end()), read("out/net1.bin"));
  EXPECT_EQ("//layer id=0\ncode a\n//layer id=1\ncode b\n//layer id=2\ncode c\n",
            read("out/net1.ilm"));

  // The second dump replaces the five files already there and adds the table of counts, which
  // makes six.
  compiler.props[ZOR_NN_COMPILE_MACC] = 1;
  EXPECT_EQ(ZOR_NN_OK, dump());
  EXPECT_EQ(6u, files().size());
  // An empty record still gives the header and the totals.
  EXPECT_EQ("id,op id,op name,layer name,macc,hw macc\ntotal macc,,,,0,0\n",
            read("out/net1_macc.csv"));
}

TEST_F(info_dump, IoTableInHexadecimal) {
  compiler.props[ZOR_NN_COMPILE_LAYER_COUNT] = 3;
  compiler.props[ZOR_NN_COMPILE_BASE_ADDRESS] = 0x800;
  add_item(ZOR_NN_BIN_NETWORK, -1, 0x2000);
  add_item(ZOR_NN_BIN_INTERMEDIATE, -2, 0x1000);
  add_item(ZOR_NN_BIN_UBO, 0, 0x30);
  zor_nn_tensor* tensor = small_graph::out_tensor(in);
  // The table prints the offset with the base address added: 0x800 + 0x100 = 0x900.
  tensor->storage().offset = 0x100;
  tensor->storage().size = 0x4000;
  // The first value of each record goes to the dims column and the third to the size column, both
  // in hexadecimal, so 14 appears as e and 32 as 20.
  tensor->storage().layout = {{0, 0, 1, 1}, {1, 0, 14, 14}, {2, 0, 14, 14}, {3, 0, 32, 32}};
  compiler.ios.items.push_back({true, 1, 16, 42, tensor, 0, 1});
  // An entry without tensor prints offset and size as 0, without the base address, and empty
  // layout lists. The reference id is printed as an unsigned number, here fffffffb.
  compiler.ios.items.push_back({false, 0, 0xFFFFFFFBu, 7, nullptr, 0, 1});
  ASSERT_EQ(ZOR_NN_OK, dump());
  EXPECT_EQ(
      "op count:0x3\n"
      "base address: 0x800\n"
      "type\tpatch_id\tsize\n"
      "NETWORK\t0xffffffff\t0x2000\n"
      "INTERMEDIATE\t0xfffffffe\t0x1000\n"
      "UBO\t0x0\t0x30\n"
      "input\tref_id\tpatch_id\toffset\tsize\tflag\tlayout_dims\tlayout_size\n"
      "1\t10\t2a\t0x900\t0x4000\t1\t[0,1,2,3]\t[1,e,e,20]\n"
      "0\tfffffffb\t7\t0\t0\t0\t[]\t[]\n",
      read("net_io.txt"));
}

TEST_F(info_dump, BufferTableGivesPlacementInHexAndMetaInformationInDecimal) {
  compiler.targets.erase(b);  // no target for b: the walk stops there with 5
  zor_nn_tensor_base* ta = static_cast<zor_nn_tensor_base*>(small_graph::out_tensor(a));
  ta->storage().offset = 0x100;
  ta->storage().size = 0x4000;
  // The expected meta text is taken from the tensor itself, so this test pins only where it stands
  // in the line, not its format.
  std::ostringstream meta;
  ta->dump_meta_info(meta);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, dump());
  EXPECT_EQ("a 0x100 0x4000" + meta.str() + "\n", read("net_buf.txt"));
  // ".ilm" stops at the same node.
  EXPECT_EQ("//layer id=0\ncode a\n", read("net.ilm"));
}

TEST_F(info_dump, LayerSelectionAndLayersWithoutKernel) {
  // Selecting layer 1 writes b alone, and it keeps the number it has in the full walk, because a
  // is counted though not written.
  compiler.props[ZOR_NN_COMPILE_LAYER_SELECT] = 1;
  ASSERT_EQ(ZOR_NN_OK, dump());
  EXPECT_EQ("//layer id=1\ncode b\n", read("net.ilm"));

  // A target without kernel has no section and takes no layer number, but keeps its line.
  static_cast<code_target*>(compiler.get_target(a))->behaviour.code = false;
  // This value selects every layer. With a out of the numbering, b moves from 1 to 0 and c from 2
  // to 1.
  compiler.props[ZOR_NN_COMPILE_LAYER_SELECT] = 0xFFFFFFFFu;
  ASSERT_EQ(ZOR_NN_OK, dump());
  EXPECT_EQ("//layer id=0\ncode b\n//layer id=1\ncode c\n", read("net.ilm"));
  const std::string buf = read("net_buf.txt");
  EXPECT_EQ(0u, buf.find("a 0x"));
  EXPECT_EQ(3, count_of(buf, "\n"));
}

TEST_F(info_dump, NetworkImageUnderBaseAddressHoldsOnlyTheStaticData) {
  compiler.props[ZOR_NN_COMPILE_BASE_ADDRESS] = 0x1000;
  // The network item spans 8192 static bytes plus the 4096 of the intermediate area, so the file
  // is expected to hold 12288 - 4096 = 8192 bytes.
  add_item(ZOR_NN_BIN_NETWORK, -1, 8192 + 4096, 3);
  add_item(ZOR_NN_BIN_INTERMEDIATE, -2, 4096);
  std::string log;
  ASSERT_EQ(ZOR_NN_OK, dump(&log));
  EXPECT_EQ(std::string(buffers[0]->bytes.begin(), buffers[0]->bytes.begin() + 8192),
            read("net.bin"));
  EXPECT_EQ(0, count_of(log, "No intermediate buffer!"));

  // Without an intermediate item the whole network item is written, with a warning.
  compiler.bins.items.pop_back();
  ASSERT_EQ(ZOR_NN_OK, dump(&log));
  EXPECT_EQ(8192u + 4096u, read("net.bin").size());
  EXPECT_EQ(1, count_of(log, "No intermediate buffer!\n"));
  EXPECT_EQ(1, count_of(log, "No UBO generated!\n"));
}

TEST_F(info_dump, MaccTableInDecimal) {
  compiler.props[ZOR_NN_COMPILE_MACC] = 1;
  // The totals are set by hand next to the items, so this covers only the formatting, not the
  // counting.
  compiler.maccs.items.push_back({16, ZOR_NN_OP_NOP, "in", 0, 0});
  compiler.maccs.items.push_back({10, ZOR_NN_OP_CONV2D, "conv", 304128, 589824});
  compiler.maccs.total = 304128;
  compiler.maccs.hw_total = 589824;
  ASSERT_EQ(ZOR_NN_OK, dump());
  EXPECT_EQ(
      "id,op id,op name,layer name,macc,hw macc\n"
      "16,1,NOP,in,0,0\n"
      "10,2,CONV2D,conv,304128,589824\n"
      "total macc,,,,304128,589824\n",
      read("net_macc.csv"));
}

TEST_F(info_dump, NamesThatLeaveTheWorkingDirectoryAreRefused) {
  compiler.props[ZOR_NN_COMPILE_MACC] = 1;
  add_item(ZOR_NN_BIN_UBO, 0, 16);
  // The third name starts inside the directory but climbs out of it, since its two parent steps
  // outweigh the single "out". Each refusal has to quote the name in the log and come before any
  // file is created.
  for (const char* name : {"/tmp/net", "../net", "out/../../net", ".."}) {
    t.g->set_name(name);
    std::string log;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, dump(&log)) << name;
    EXPECT_NE(std::string::npos, log.find(name)) << log;
    EXPECT_TRUE(files().empty()) << name;
  }
}

TEST_F(info_dump, FailuresOfTheFilesAreReportedAndCombined) {
  compiler.props[ZOR_NN_COMPILE_MACC] = 1;
  add_item(ZOR_NN_BIN_NETWORK, -1, 64);
  add_item(ZOR_NN_BIN_UBO, 0, 16);
  // A missing directory: every file fails to open.
  t.g->set_name("missing/net");
  EXPECT_EQ(ZOR_NN_ERR_STREAM, dump());
  EXPECT_TRUE(files().empty());
  // Without node order ".ilm" and "_buf.txt" give 5, the others still 3.
  delete compiler.order;
  // Cleared so that the stage finds no order instead of a dangling pointer. The two kinds of
  // failure then merge into a third code, so the result need not be the code of any single file.
  compiler.order = nullptr;
  EXPECT_EQ(ZOR_NN_ERR_NOT_READY, dump());
}

// Opening /dev/full works but writing to it fails for lack of space, so the stage must check its
// streams after writing and not only after opening. Linking one file at a time shows that each of
// the five reports its own failure.
TEST_F(info_dump, AFullDeviceIsAFailedWrite) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  add_item(ZOR_NN_BIN_NETWORK, -1, 64);
  add_item(ZOR_NN_BIN_UBO, 0, 16);
  for (const char* file : {"net.ubo", "net.bin", "net.ilm", "net_io.txt", "net_buf.txt"}) {
    // Removing a file that is absent is not an error, so the first turn passes here too. On a
    // link, remove deletes the link and leaves the device alone.
    fs::remove(file);  // written by the turn before
    fs::create_symlink("/dev/full", file);
    EXPECT_EQ(ZOR_NN_ERR_STREAM, dump()) << file;
    fs::remove(file);
  }
}

// Besides the error status, not even an empty file may be left behind for a buffer whose address
// is null.
TEST_F(info_dump, BufferWithoutAddressIsNotWritten) {
  add_item(ZOR_NN_BIN_UBO, 0, 16, 0, true);
  add_item(ZOR_NN_BIN_NETWORK, -1, 64, 0, true);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, dump());
  EXPECT_FALSE(fs::exists("net.ubo"));
  EXPECT_FALSE(fs::exists("net.bin"));
}

}  // namespace
