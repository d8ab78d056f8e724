/*
 * Checks the base kernel through scripted_kernel, whose DMA, CAL and CPC results a test can
 * dictate and which records the steps it ran. Tests describe ports with config_data,
 * config_data_layout and config_data_mem_info, set tiling parameters by numeric id, then
 * initialise the kernel or ask it for text and sizes. The full form, initialize(true), runs the
 * three steps and moves compressed addresses; initialize(false) leaves the steps alone. Several
 * tests reconfigure one kernel as they go, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "npu_hw.h"
#include "npu_section_status.h"
#include "scripted_kernel.h"

namespace {

// The expectation sits inside the helper, so a failing status is reported while the text is still
// returned for comparison.
std::string comment_of(npu_kernel& k) {
  std::ostringstream os;
  EXPECT_EQ(NPU_SECTION_OK, k.generate_ilm_comment(os, 0));
  return os.str();
}

// A dimension entry is axis, extent and two paddings that add to the extent. With meta left at 0,
// the kernel works out the meta size itself for a compressed port.
npu_data_layout_descriptor layout_1d(uint32_t size, uint32_t meta = 0) {
  npu_data_layout_descriptor l;
  l.num_dims = 1;
  l.dims[0] = {NPU_LAYOUT_DIM_X, size, 0, 0};
  l.meta_size = meta;
  return l;
}

// Address and symbol are set separately and have to agree, because the kernel is expected to move
// both by the same amount.
npu_mem_info mem_at(uint32_t addr, const std::string& symbol) {
  npu_mem_info m;
  m.addr = addr;
  m.addr_symbol = symbol;
  return m;
}

}  // namespace

// Each row scripts one code per step and gives the status and step list expected from
// initialize(true). When cal returns -2, for example, dma and cal are recorded and cpc is not
// reached.
TEST(Kernel, FullInitialisationRunsTheStepsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    int32_t dma, cal, cpc, status;
    std::vector<std::string> steps;
  } cases[] = {
      {0, 0, 0, NPU_SECTION_OK, {"dma", "cal", "cpc"}},
      {-4, 0, 0, NPU_SECTION_VALUE, {"dma"}},
      {0, -2, 0, NPU_SECTION_RESOURCE, {"dma", "cal"}},
      {0, 0, -1, NPU_SECTION_SELECTOR, {"dma", "cal", "cpc"}},
  };
  for (const Case& c : cases) {
    scripted_kernel k("k", NPU_OP_CONVOLUTION);
    k.on_dma = [&](scripted_kernel&) { return c.dma; };
    k.on_cal = [&](scripted_kernel&) { return c.cal; };
    k.cpc_status = c.cpc;
    k.add_set({{0, 1}});

    // The light form must touch neither the steps nor the parameter space; the set added above is
    // still there for the full form to discard.
    EXPECT_EQ(NPU_SECTION_OK, k.initialize(false));
    EXPECT_TRUE(k.steps.empty());
    EXPECT_EQ(1u, k.get_param_space().size());

    EXPECT_EQ(c.status, k.initialize(true));
    EXPECT_EQ(c.steps, k.steps);
    // Relies on NPU_SECTION_OK being zero, as does the step list chosen below.
    EXPECT_EQ(c.status == 0, k.initialized());
    EXPECT_TRUE(k.get_param_space().empty());  // emptied whatever the status

    // A success is not rebuilt; a failure is run again.
    k.steps.clear();
    EXPECT_EQ(c.status, k.initialize(true));
    EXPECT_EQ(c.status == 0 ? std::vector<std::string>{} : c.steps, k.steps);
    k.reset();
    EXPECT_FALSE(k.initialized());
  }
}

// A compressed port keeps its meta data in front, so initialisation turns the configured address
// into the meta address and moves the data up by the meta size: 512 + 256 = 768 for the input. The
// symbol moves in step, from $_3+512 to $_3+768. The bias is not compressed and stays where it is.
TEST(Kernel, CompressedPortsMoveBehindTheirMetaData) {
  scripted_kernel k("k", NPU_OP_CONVOLUTION);
  npu_tensor_descriptor d = port_desc(16, 1, 1, 1, NPU_QUANT_TF8);
  d.compressed = 1;
  k.config_data(NPU_DATA_INPUT, d);
  k.config_data(NPU_DATA_WEIGHT, d);  // compressed without a layout: no meta size
  k.config_data(NPU_DATA_OUTPUT, d);
  k.config_data(NPU_DATA_BIAS, port_desc(16, 1, 1, 1, NPU_QUANT_TF8));
  k.config_data_layout(NPU_DATA_INPUT, layout_1d(16, 256));
  k.config_data_layout(NPU_DATA_OUTPUT, layout_1d(16, 256));
  k.config_data_mem_info(NPU_DATA_INPUT, mem_at(512, "$_3+512"));
  k.config_data_mem_info(NPU_DATA_WEIGHT, mem_at(64, "$_4+64"));
  // This symbol has no offset yet: the move has to append +256 and leave the digits of the symbol
  // itself as they are.
  k.config_data_mem_info(NPU_DATA_OUTPUT, mem_at(0, "$_4294967294"));
  k.config_data_mem_info(NPU_DATA_BIAS, mem_at(8, "$_9+8"));

  // The weight port fails before any of dma, cal and cpc runs. Other ports are moved all the same,
  // so a failing status does not mean that the addresses are unchanged.
  EXPECT_EQ(NPU_SECTION_SELECTOR, k.initialize(true));
  EXPECT_TRUE(k.steps.empty());
  npu_mem_info m;
  k.get_data_mem_info(NPU_DATA_INPUT, m);
  EXPECT_EQ(768u, m.addr);
  EXPECT_EQ("$_3+768", m.addr_symbol);
  EXPECT_EQ(512u, m.meta_addr);
  EXPECT_EQ("$_3+512", m.meta_addr_symbol);
  k.get_data_mem_info(NPU_DATA_OUTPUT, m);  // a port after the failing one is still moved
  EXPECT_EQ(256u, m.addr);
  EXPECT_EQ("$_4294967294+256", m.addr_symbol);
  // With no meta size to move by, the failing port keeps its configured address.
  k.get_data_mem_info(NPU_DATA_WEIGHT, m);
  EXPECT_EQ(64u, m.addr);
  EXPECT_EQ("$_4+64", m.addr_symbol);
  k.get_data_mem_info(NPU_DATA_BIAS, m);
  EXPECT_EQ("$_9+8", m.addr_symbol);

  // The retry starts from the configured records: addresses move once, not twice.
  k.config_data_layout(NPU_DATA_WEIGHT, layout_1d(16, 256));
  EXPECT_EQ(NPU_SECTION_OK, k.initialize(true));
  // Moving the already moved 768 again would give 1024; staying at 768 shows that the sum starts
  // from the configured 512.
  k.get_data_mem_info(NPU_DATA_INPUT, m);
  EXPECT_EQ(768u, m.addr);
  EXPECT_EQ("$_3+768", m.addr_symbol);
  EXPECT_EQ("$_3+512", m.meta_addr_symbol);
  // The layout now supplies 256, so the weight data lands at 64 + 256 = 320.
  k.get_data_mem_info(NPU_DATA_WEIGHT, m);
  EXPECT_EQ("$_4+320", m.addr_symbol);
}

// Follows layouts from being given to being read back, with the meta size a compressed port gets
// on the way. config_data_layout records what the target prescribes and store_data_layout what the
// kernel asks for; layout_configured tells the two apart.
TEST(Kernel, LayoutsAndTheirMetaSize) {
  const uint32_t saved = npu_hw::DATA_MEM_ALIGNMENT;
  // Meta sizes are rounded up to this static value, so it is pinned for the numbers below and put
  // back after the last of them.
  npu_hw::DATA_MEM_ALIGNMENT = 256;
  scripted_kernel k("k", NPU_OP_CONVOLUTION);
  npu_data_layout_descriptor out;
  // Not configured, or configured without dimensions.
  k.config_data_layout(NPU_DATA_INPUT, layout_1d(100));
  // The layout came ahead of the tensor descriptor: it is kept, but not handed out until
  // config_data has described the port.
  EXPECT_EQ(NPU_SECTION_SELECTOR, k.get_data_layout(NPU_DATA_INPUT, out));
  npu_tensor_descriptor d = port_desc(100, 1, 1, 1, NPU_QUANT_TF16);
  d.compressed = 1;
  k.config_data(NPU_DATA_INPUT, d);
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_INPUT, out));
  EXPECT_EQ(256u, out.meta_size);  // 200 bytes: one block, one alignment unit
  k.config_data(NPU_DATA_OUTPUT, d);
  EXPECT_EQ(NPU_SECTION_SELECTOR, k.get_data_layout(NPU_DATA_OUTPUT, out));

  // A layout the kernel wants is stored with its meta size but is not the target's.
  k.config_data(NPU_DATA_INPUT2, d);
  EXPECT_EQ(NPU_SECTION_OK, k.store_data_layout(NPU_DATA_INPUT2, layout_1d(100)));
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_INPUT2, out));
  EXPECT_EQ(256u, out.meta_size);
  EXPECT_FALSE(k.layout_configured(NPU_DATA_INPUT2));
  EXPECT_TRUE(k.layout_configured(NPU_DATA_INPUT));

  // Stored in place from its dimensions, over a layout that starts with them but has more set
  // (dimensions past its count, a header and a meta size), it leaves every byte a fresh
  // descriptor of those dimensions leaves.
  const npu_data_layout_dim dims[] = {{NPU_LAYOUT_DIM_X, 50, 0, 0},
                                      {NPU_LAYOUT_DIM_CHANNEL, 2, 0, 0}};
  // Unused dimension slots, header size and meta size all get values that a later, shorter layout
  // must wipe. The first two dimensions are then made equal to dims, so a comparison of those
  // alone would take the two layouts for the same.
  npu_data_layout_descriptor wide = layout_1d(7, 512);
  for (npu_data_layout_dim& dim : wide.dims) dim = {NPU_LAYOUT_DIM_Y, 3, 1, 2};
  wide.num_dims = 2;
  std::copy(std::begin(dims), std::end(dims), wide.dims);
  wide.header_size = 64;
  npu_data_layout_descriptor fresh;
  fresh.num_dims = 2;
  std::copy(std::begin(dims), std::end(dims), fresh.dims);
  k.config_data(NPU_DATA_BIAS, port_desc(100, 1, 1, 1, NPU_QUANT_TF16));
  for (npu_data_type port : {NPU_DATA_INPUT2, NPU_DATA_BIAS}) {  // compressed, and not
    // Stored in place before: the wider layout in between is not left standing.
    EXPECT_EQ(NPU_SECTION_OK, k.store_data_layout(port, {dims[0], dims[1]}));
    EXPECT_EQ(NPU_SECTION_OK, k.store_data_layout(port, wide));
    EXPECT_EQ(NPU_SECTION_OK, k.store_data_layout(port, {dims[0], dims[1]}));
    // The in-place result is read before the fresh descriptor is stored over it; reading both
    // afterwards would compare the port with itself.
    npu_data_layout_descriptor in_place, expected;
    ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(port, in_place)) << port;
    EXPECT_EQ(NPU_SECTION_OK, k.store_data_layout(port, fresh));
    ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(port, expected));
    // The byte comparison reaches the slots past num_dims and the header, so a leftover Y extent
    // of 3 or header size of 64 would show.
    EXPECT_EQ(0, std::memcmp(&expected, &in_place, sizeof expected)) << port;
  }
  npu_data_layout_descriptor meta;
  k.get_data_layout(NPU_DATA_INPUT2, meta);
  EXPECT_EQ(256u, meta.meta_size);
  // The same dimensions again after the port is configured compressed, then plain, get the meta
  // size of each.
  for (uint8_t compressed : {1, 0}) {
    npu_tensor_descriptor bias = port_desc(100, 1, 1, 1, NPU_QUANT_TF16);
    bias.compressed = compressed;
    k.config_data(NPU_DATA_BIAS, bias);
    // Equal dimensions must not short-cut the meta size: the same 100 TF16 elements need 256 when
    // compressed and 0 when plain.
    k.store_data_layout(NPU_DATA_BIAS, {dims[0], dims[1]});
    k.get_data_layout(NPU_DATA_BIAS, meta);
    EXPECT_EQ(compressed ? 256u : 0u, meta.meta_size);
  }
  // One entry more than a descriptor can hold, so the list has to be refused rather than written
  // past the end of dims.
  const npu_data_layout_dim d13[npu_data_layout_descriptor::MAX_DIMS + 1] = {};
  EXPECT_EQ(
      NPU_SECTION_SELECTOR,
      k.store_data_layout(NPU_DATA_WEIGHT, {d13[0], d13[1], d13[2], d13[3], d13[4], d13[5], d13[6],
                                            d13[7], d13[8], d13[9], d13[10], d13[11], d13[12]}));
  // Port 6 lies outside the range the kernel accepts, here for a layout and below for config_data.
  EXPECT_EQ(NPU_SECTION_SELECTOR,
            k.store_data_layout(static_cast<npu_data_type>(6), {dims[0], dims[1]}));
  npu_hw::DATA_MEM_ALIGNMENT = saved;

  npu_tensor_descriptor t;
  // The weight port was never described in this test, and the refused store above does not bring
  // it into being.
  EXPECT_EQ(NPU_SECTION_SELECTOR, k.get_data_tensor_info(NPU_DATA_WEIGHT, t));
  EXPECT_EQ(NPU_SECTION_OK, k.get_data_tensor_info(NPU_DATA_INPUT, t));
  EXPECT_EQ(100u, t.x);
  EXPECT_EQ(NPU_SECTION_SELECTOR, k.config_data(static_cast<npu_data_type>(6), d));
}

// Compares the whole comment block. The parameter id picks the printed slot: 0 is xout_slice, 1
// yout_slice and 9 num_macs, while unset ones print as -1. The k offset needs a configured weight
// port, and the activation's k is printed unsigned, so 0xFFFFFFFF reads 4294967295.
TEST(Kernel, LayerCommentNamesTheTilingAndQuantisation) {
  struct Case {
    npu_op_type op;
    bool weight;
    std::string text;
  } cases[] = {
      {NPU_OP_CONVOLUTION, true,
       "//layer name: conv1\n//CONVOLUTION\n//params:  xout_slice = 56 yout_slice = 8"
       " no_slice = -1 ni_slice = -1 kx_slice = -1 ky_slice = -1 i_buf = -1 k_buf = -1"
       " o_buf = -1 num_macs = 32\n"
       "//quantization:  i offset = -5 k offset = 3 o offset = 7 activation = 1 m = 3 p = 2"
       " k = 4294967295\n"},
      {NPU_OP_ELEMENTWISE_ADD, false,
       "//layer name: conv1\n//ELEMENTWISE_ADD\n//params:  xout_slice = 56 yout_slice = 8"
       " no_slice = -1 ni_slice = -1 kx_slice = -1 ky_slice = -1 i_buf = -1 k_buf = -1"
       " o_buf = -1 num_macs = 32\n"
       "//quantization:  i offset = -5 o offset = 7 activation = 1 m = 3 p = 2"
       " k = 4294967295\n"},
  };
  for (const Case& c : cases) {
    scripted_kernel k("conv1", c.op);
    k.config_data(NPU_DATA_INPUT, port_desc(1, 1, 1, 1, NPU_QUANT_TF8, -5));
    if (c.weight) k.config_data(NPU_DATA_WEIGHT, port_desc(1, 1, 1, 1, NPU_QUANT_TF8, 3));
    k.config_data(NPU_DATA_OUTPUT, port_desc(1, 1, 1, 1, NPU_QUANT_TF8, 7));
    k.set_param(0, 56);
    k.set_param(1, 8);
    k.set_param(9, 32);
    // Set although neither operator prints it: the yout_ddr figure belongs to the tiled families
    // checked below.
    k.set_param(13, 6);
    npu_activation_descriptor a;
    a.type = 1, a.m = 3, a.p = 2, a.k = 0xFFFFFFFFu;
    k.configure_activation_data(a);
    EXPECT_EQ(c.text, comment_of(k));
  }

  // The four tiled families add the row figures.
  for (npu_op_type op : {NPU_OP_MAX_POOL, NPU_OP_AVERAGE_POOL, NPU_OP_DEPTHWISE, NPU_OP_SCALING,
                         NPU_OP_CMRN, NPU_OP_DECONV}) {
    scripted_kernel k("p", op);
    k.set_param(13, 6);
    // CMRN and DECONV are the counter-examples: they hold the same parameter, yet the row figures
    // must be missing from their comment.
    const bool tiled = op != NPU_OP_CMRN && op != NPU_OP_DECONV;
    EXPECT_EQ(tiled, comment_of(k).find(" num_macs = -1 yin_block = -1 ycheck = -1 yout = -1"
                                        " yout_ddr = 6\n") != std::string::npos)
        << op;
  }
}

// The dumped line has to work as a table entry, so its braces follow the record: operator, input,
// output, weight, stride, padding and quantisation bits, then the kernel's third constructor
// argument and 17 parameters.
TEST(Kernel, TilingLineIsATableInitialiser) {
  scripted_kernel k("conv", NPU_OP_CONVOLUTION, 2);
  std::ostringstream os;
  // Without ports the extents and padding are zero, the stride is 1 and each parameter is -1.
  EXPECT_EQ(NPU_SECTION_OK, k.dump_op_info(os));
  EXPECT_EQ(
      "//{{(npu_op_type)0,{0,0,0},{0,0,0},{0,0,0,0},{1,1},{0,0},0},2,"
      "{-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1}}\n",
      os.str());

  k.config_data(NPU_DATA_INPUT, port_desc(56, 56, 64, 1, NPU_QUANT_TF8));
  k.config_data(NPU_DATA_WEIGHT, port_desc(3, 3, 64, 64, NPU_QUANT_TF8));
  k.config_data(NPU_DATA_OUTPUT, port_desc(56, 56, 64, 1, NPU_QUANT_TF8));
  k.set_geometry(1, 1, 1, 1);
  // Ids 4 and 5 are skipped, so their slots must stay -1 between 64 and 2: the place in the line
  // comes from the id, not from the order of setting.
  const uint32_t ids[] = {0, 1, 2, 3, 6, 7, 8, 9}, values[] = {56, 8, 64, 64, 2, 2, 2, 32};
  for (int i = 0; i < 8; ++i) k.set_param(ids[i], values[i]);
  // The stream is reused; without clearing it the second line would follow the first.
  os.str("");
  EXPECT_EQ(NPU_SECTION_OK, k.dump_op_info(os));
  EXPECT_EQ(
      "//{{(npu_op_type)0,{56,56,64},{56,56,64},{3,3,64,64},{1,1},{1,1},219},2,"
      "{56,8,64,64,-1,-1,2,2,2,32,-1,-1,-1,-1,-1,-1,-1}}\n",
      os.str());

  // The marker shows whether get_op_info writes a word for which it has no value.
  npu_op_info info = {};
  info.padding[2] = 77;
  // Changing the output alone from TF8 to TF16 takes quant_bits from 219 to 220.
  k.config_data(NPU_DATA_OUTPUT, port_desc(56, 56, 64, 1, NPU_QUANT_TF16));
  EXPECT_EQ(NPU_SECTION_OK, k.get_op_info(info));
  EXPECT_EQ(220u, info.quant_bits);  // TF8 in, TF8 weights, TF16 out
  EXPECT_EQ(77u, info.padding[2]);   // the reserved word is left alone
}

// Extents print unsigned and parameters signed: 0xFFFFFFFF is 4294967295 as an extent, while
// 0x80000000 is -2147483648 as a parameter. The caller's stream flags must be honoured: in hex, 10
// becomes a and 192 becomes c0, and showpos puts a plus before the operator number but not before
// unsigned extents.
TEST(Kernel, TilingLinePrintsExtremesAndKeepsAStreamsOwnFormat) {
  scripted_kernel k("conv", NPU_OP_CONVOLUTION, 2);
  k.config_data(NPU_DATA_INPUT, port_desc(4294967295u, 1, 10, 1, NPU_QUANT_TF8));
  k.set_param(0, 0x80000000u);
  k.set_param(1, 0x7fffffffu);
  // Id 16 is the last of the 17 printed parameters, so this value closes the line.
  k.set_param(16, 0xfffffffeu);
  struct Case {
    const char* name;
    std::ios_base::fmtflags flags;
    const char* line;
  };
  const Case cases[] = {
      {"decimal", std::ios_base::dec,
       "//{{(npu_op_type)0,{4294967295,1,10},{0,0,0},{0,0,0,0},{1,1},{0,0},192},2,"
       "{-2147483648,2147483647,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-2}}\n"},
      {"hex", std::ios_base::hex,
       "//{{(npu_op_type)0,{ffffffff,1,a},{0,0,0},{0,0,0,0},{1,1},{0,0},c0},2,"
       "{80000000,7fffffff,ffffffff,ffffffff,ffffffff,ffffffff,ffffffff,ffffffff,ffffffff,"
       "ffffffff,ffffffff,ffffffff,ffffffff,ffffffff,ffffffff,ffffffff,fffffffe}}\n"},
      {"sign shown", std::ios_base::dec | std::ios_base::showpos,
       "//{{(npu_op_type)+0,{4294967295,1,10},{0,0,0},{0,0,0,0},{1,1},{0,0},192},+2,"
       "{-2147483648,+2147483647,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-2}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream os;
    // flags() replaces the whole set of format flags, so the stream has just those the case names.
    os.flags(c.flags);
    EXPECT_EQ(NPU_SECTION_OK, k.dump_op_info(os));
    EXPECT_EQ(c.line, os.str());
  }
}

// Operator values 12 and 13 have no name and must yield Unknown. The summary row has shorter names
// of its own: add and sub both become ELEMENTWISE, while mul keeps ELEMENTWISE_MUL.
TEST(Kernel, NamesAndSummaryRows) {
  const char* names[] = {"CONVOLUTION", "MAX_POOL",        "AVERAGE_POOL",    "CMRN",
                         "DEPTHWISE",   "ELEMENTWISE_ADD", "ELEMENTWISE_SUB", "CONCAT",
                         "RESHAPE",     "SCALING",         "DECONV",          "ELEMENTWISE_MUL",
                         "Unknown",     "Unknown"};
  const char* short_names[] = {"CONV",        "MAX_POOL",        "AVG_POOL", "CMRN",    "DEPTHWISE",
                               "ELEMENTWISE", "ELEMENTWISE",     "CONCAT",   "RESHAPE", "SCALING",
                               "DECONV",      "ELEMENTWISE_MUL", "Unknown",  "Unknown"};
  for (uint32_t op = 0; op < 14; ++op) {
    scripted_kernel k("L", static_cast<npu_op_type>(op));
    EXPECT_EQ(names[op], k.get_op_name());
    std::ostringstream os;
    k.dump(os);
    EXPECT_EQ(std::string("L,") + short_names[op] + ",,,,,,,,,,,\n", os.str());
  }
}

TEST(Kernel, SmallQueries) {
  scripted_kernel k("k", NPU_OP_CONVOLUTION);
  EXPECT_EQ(0, k.get_overlap(NPU_DATA_INPUT, true));  // no weight port
  k.config_data(NPU_DATA_INPUT, port_desc(10, 4, 3, 1, NPU_QUANT_TF8));
  k.config_data(NPU_DATA_WEIGHT, port_desc(3, 1, 3, 8, NPU_QUANT_TF8));
  // The last two arguments are the strides along x and y. Overlap is window minus stride, so the
  // next checks expect 3 - 1 = 2 along x and 1 - 2 = -1 along y.
  k.set_geometry(0, 0, 1, 2);
  EXPECT_EQ(2, k.get_overlap(NPU_DATA_INPUT, true));
  EXPECT_EQ(-1, k.get_overlap(NPU_DATA_INPUT, false));  // stride beyond the kernel
  EXPECT_EQ(0, k.get_overlap(NPU_DATA_OUTPUT, true));
  EXPECT_FALSE(k.is_16bit_mode());
  // Just the weights change, so one 16-bit port is enough to switch the mode.
  k.config_data(NPU_DATA_WEIGHT, port_desc(3, 1, 3, 8, NPU_QUANT_FIXED16));
  EXPECT_TRUE(k.is_16bit_mode());

  // Without a layout the count is the plain product 10 * 4 * 3 * 1.
  EXPECT_EQ(120u, k.calculate_data_elements(NPU_DATA_INPUT));
  npu_data_layout_descriptor l;
  l.num_dims = 3;
  l.dims[0] = {NPU_LAYOUT_DIM_CHANNEL, 3, 0, 1};
  l.dims[1] = {NPU_LAYOUT_DIM_X, 10, 1, 1};
  l.dims[2] = {NPU_LAYOUT_DIM_Y, 4, 9, 9};  // the descriptor's y counts, not this extent
  k.config_data_layout(NPU_DATA_INPUT, l);
  // Padding counts as elements: channels 3 + 0 + 1 = 4 and x 10 + 1 + 1 = 12, times the
  // descriptor's 4 rows, make 192.
  EXPECT_EQ(4u * 12 * 4, k.calculate_data_elements(NPU_DATA_INPUT));
  l.dims[0] = {NPU_LAYOUT_DIM_CHANNEL, 0x10000, 0, 0};
  l.dims[1] = {NPU_LAYOUT_DIM_X, 0x10000, 0, 0};
  k.config_data_layout(NPU_DATA_INPUT, l);
  // 0x10000 * 0x10000 is 2^32 and would wrap to 0 in 32 bits, so the product has to be formed in
  // 64.
  EXPECT_EQ(uint64_t{4} << 32, k.calculate_data_elements(NPU_DATA_INPUT));

  // Indexed by activation type; type 4 has no code and yields -1.
  const int32_t codes[] = {4, 2, 3, 6, -1};
  for (int32_t type = 0; type < 5; ++type) {
    npu_activation_descriptor a;
    a.type = type;
    k.configure_activation_data(a);
    EXPECT_EQ(codes[type], k.get_cal_activation_type());
  }

  EXPECT_EQ(NPU_PARAM_UNSET, k.get_param(16));
  // Ids beyond the 17 printed ones can be stored and read as well; one that was never set reads as
  // unset instead of failing.
  EXPECT_EQ(NPU_PARAM_UNSET, k.get_param(40));
  k.set_param(40, 7);
  EXPECT_EQ(7u, k.get_param(40));
  EXPECT_TRUE(k.params_stale());
}
