/*
 * Checks how a compute-array section turns its configured records into instructions for each
 * hardware unit and stream. Tests fill a CalPeek with sources, loaders, operators, activations and
 * stores, then call one builder or generate_inst_obj for all of them. Results are read from the
 * nodes, mostly as the printed text of an instruction, together with the returned status.
 * Registers in that text tie the units together: a load's result is an operand of the compute
 * instruction, whose result feeds the non-linear one and then the store. Several tests also show
 * that a failing build can leave instructions behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "cu_instruction.h"
#include "instruction_tables.h"
#include "cal_test_util.h"
#include "npu_section_status.h"

namespace {

bool Has(const std::string& line, const std::string& field) {
  return line.find(field) != std::string::npos;
}

// A missing node or instruction gives an empty string, so the text checks fail with a message
// instead of following a null pointer.
std::string Line(const npu_cal_node* n, int i) {
  Instruction* inst = n != nullptr ? n->getInstruction(i) : nullptr;
  return inst != nullptr ? inst->PrintILM() : std::string();
}

// Loops per stream decide the SIG instructions: the first built holds the innermost loops and the
// highest slot; the last built the outermost.
TEST(CalBuild, SignalInstructionsAndSlotsFollowTheLoops) {
  HwVersion hw(NPU_VERSION_1_1);
  CalPeek s;
  // One instruction holds four loops. The last four of the six go into the first instruction
  // built, and the first two fill l2 and l3 of the second, whose l0 and l1 become 1 xx 0.
  const npu_cal_data_source six = Source(2, {{2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}});
  ASSERT_EQ(NPU_SECTION_OK, s.generate_sigb(six));
  const npu_cal_node* n = s.at(CAL_HW_SIG, 2);
  ASSERT_EQ(2, n->instructionCount());
  EXPECT_EQ(1u, n->getInstruction(0)->GetRss());
  EXPECT_EQ(0u, n->getInstruction(1)->GetRss());
  const std::string inner = Line(n, 0), outer = Line(n, 1);
  // Each loop is printed as count and step, so {4, 3} appears as 0x4 xx 0x3.
  EXPECT_TRUE(Has(inner, "l0=0x4 xx 0x3, l1=0x5 xx 0x4, l2=0x6 xx 0x5, l3=0x7 xx 0x6")) << inner;
  EXPECT_TRUE(Has(inner, "rollover = 0x1") && Has(inner, "parent_vld = 0x1") &&
              !Has(inner, "child_vld"))
      << inner;
  // The outer instruction names only a child and the inner only a parent, which links the two into
  // one nest.
  EXPECT_TRUE(Has(outer, "l0=0x1 xx 0x0, l1=0x1 xx 0x0, l2=0x2 xx 0x1, l3=0x3 xx 0x2")) << outer;
  EXPECT_TRUE(Has(outer, "child_vld = 0x1") && !Has(outer, "rollover") && !Has(outer, "parent_vld"))
      << outer;

  const npu_cal_data_source none = Source(3, {});
  EXPECT_EQ(NPU_SECTION_OK, s.generate_sigb(none));
  // A stream without loops is valid and gets no instruction.
  EXPECT_EQ(0, s.at(CAL_HW_SIG, 3)->instructionCount());
  npu_cal_data_source many = Source(4, {});
  // At four loops an instruction, 17 loops would need a fifth one; the builder answers with the
  // resource status.
  many.loop_count = 17;
  EXPECT_EQ(NPU_SECTION_RESOURCE, s.generate_sigb(many));
}

struct SyncCase {
  uint32_t version;
  uint32_t buffers;
  int status;
  const char* field;  // num_sync_buffer as printed, or nullptr
};

TEST(CalBuild, SyncBufferCountsPerVersion) {
  // Version 1.1 stores the exponent of a power of two, so 8 buffers give 3 and 3 buffers are
  // refused. Version 2.0 stores the count less one, so 3 gives 2. Zero is refused by both.
  const SyncCase cases[] = {
      {NPU_VERSION_1_1, 1, NPU_SECTION_OK, "num_sync_buffer = 0x0"},
      {NPU_VERSION_1_1, 2, NPU_SECTION_OK, "num_sync_buffer = 0x1"},
      {NPU_VERSION_1_1, 4, NPU_SECTION_OK, "num_sync_buffer = 0x2"},
      {NPU_VERSION_1_1, 8, NPU_SECTION_OK, "num_sync_buffer = 0x3"},
      {NPU_VERSION_1_1, 3, NPU_SECTION_VALUE, nullptr},
      {NPU_VERSION_1_1, 0, NPU_SECTION_VALUE, nullptr},
      {NPU_VERSION_2_0, 3, NPU_SECTION_OK, "num_sync_buffer = 0x2"},
      {NPU_VERSION_2_0, 1, NPU_SECTION_OK, "num_sync_buffer = 0x0"},
      {NPU_VERSION_2_0, 0, NPU_SECTION_VALUE, nullptr},
  };
  for (const SyncCase& c : cases) {
    HwVersion hw(c.version);
    CalPeek s;
    npu_cal_data_source src = Source(0, {{2, 1}});
    src.sync_en = 1;
    src.num_sync_buffer = c.buffers;
    EXPECT_EQ(c.status, s.generate_sigb(src)) << c.version << "/" << c.buffers;
    ASSERT_EQ(1, s.at(CAL_HW_SIG, 0)->instructionCount());  // added before the count is checked
    if (c.field != nullptr) {
      EXPECT_TRUE(Has(Line(s.at(CAL_HW_SIG, 0), 0), c.field)) << c.version << "/" << c.buffers;
    }
  }
}

TEST(CalBuild, SyncFlagSelectPerVersion) {
  struct Case {
    uint32_t version;
    int stream;
    uint8_t mode;
    const char* text;
  };
  // The second column is the stream number, also in the rows where it is written as
  // NPU_SECTION_OK. Stream 6 selects flag 0 on both versions, while stream 0 gets a value that
  // depends on the version.
  const Case cases[] = {
      {1, NPU_SECTION_OK, 0, "sync_flag_sel = 0x10"},
      {1, 6, 0, "sync_flag_sel = 0x0"},
      {1, NPU_SECTION_OK, 1, "sync_flag_sel = 0x4"},
      {2, NPU_SECTION_OK, 0, "sync_flag_sel = 0x2"},
      {2, 6, 0, "sync_flag_sel = 0x0"},
      {2, NPU_SECTION_OK, 1, "sync_mode = 0x1"},
  };
  for (const Case& c : cases) {
    HwVersion hw(c.version);
    CalPeek s;
    npu_cal_data_source src = Source(c.stream, {{2, 1}});
    src.mem_sel = 1;
    src.sync_en = 1;
    src.sync_mode = c.mode;
    ASSERT_EQ(NPU_SECTION_OK, s.generate_sigb(src));
    const std::string line = Line(s.at(CAL_HW_SIG, c.stream), 0);
    EXPECT_TRUE(Has(line, c.text)) << line;
    // On version 2.0 the mode has its own field, and the flag select must then be absent from the
    // text.
    if (c.version == NPU_VERSION_2_0 && c.mode) {
      EXPECT_FALSE(Has(line, "sync_flag_sel")) << line;
    }
  }
}

// A stream read twice under one predicate keeps its SIG step for both loads.
TEST(CalBuild, LoadsShareTheSignalStepOnlyUnderEqualPredicates) {
  for (const bool equal : {true, false}) {
    HwVersion hw(NPU_VERSION_1_1);
    CalPeek s;
    const npu_cal_data_source src = Source(0, {{2, 1}, {2, 1}});
    s.configure(CAL_CONFIG_DATA_SOURCE, &src);
    npu_cal_data_loader l = Loader(0, 2);
    l.entries[0].predicate = Pred(false, {{1, 0}});
    // Both loads test loop 1; only the condition differs in the unequal case.
    l.entries[1].predicate = Pred(false, {{1, equal ? 0u : 2u}});
    s.configure(CAL_CONFIG_DATA_LOADER, &l);
    ASSERT_EQ(NPU_SECTION_OK, s.generate_inst_obj());
    // ns is 2 when one signal step serves both loads and 1 when each load needs its own.
    EXPECT_TRUE(Has(Line(s.at(CAL_HW_SIG, 0), 0), equal ? "ns = 0x2" : "ns = 0x1"));
    // The second load holds operand A in both cases, so the hold does not depend on equal
    // predicates.
    const std::string load = Line(s.at(CAL_HW_LOAD, 0), 1);
    EXPECT_TRUE(Has(load, "op_a_hold = 0x1") && Has(load, "op_ctrl_mask = 0xfffffffe")) << load;
  }
}

struct OpcodeCase {
  uint32_t version;
  uint32_t kind;
  uint32_t bits;
  int status;
  unsigned int opcode;
};

TEST(CalBuild, ComputeOpcodeByKindAndWidth) {
  // For kinds 0, 2 and 3 the opcode is twice the kind, plus one at 16 bits: kind 3 gives 6 or 7.
  // Kinds 9 to 11 give the kind plus 10 at either width shown, and kind 11 is refused on version
  // 1.1.
  const OpcodeCase cases[] = {
      {NPU_VERSION_1_1, 3, 16, NPU_SECTION_OK, 7},
      {NPU_VERSION_1_1, 3, 8, NPU_SECTION_OK, 6},
      {NPU_VERSION_1_1, 0, 8, NPU_SECTION_OK, 0},
      {NPU_VERSION_1_1, 10, 16, NPU_SECTION_OK, 20},
      {NPU_VERSION_1_1, 9, 16, NPU_SECTION_OK, 19},
      {NPU_VERSION_1_1, 11, 8, -9, 0},
      {NPU_VERSION_2_0, 11, 8, NPU_SECTION_OK, 21},
      {NPU_VERSION_2_0, 11, 16, NPU_SECTION_OK, 21},
      {NPU_VERSION_2_0, 10, 8, NPU_SECTION_OK, 20},
      {NPU_VERSION_2_0, 2, 16, NPU_SECTION_OK, 5},
      {NPU_VERSION_1_1, 2, 12, NPU_SECTION_VALUE, 0},
      {NPU_VERSION_2_0, 2, 32, NPU_SECTION_VALUE, 0},
  };
  for (const OpcodeCase& c : cases) {
    HwVersion hw(c.version);
    CalPeek s;
    const npu_cal_data_source src = Source(0, {{2, 1}}, c.bits);
    // The width comes from the source of operand A, not from the operation.
    s.configure(CAL_CONFIG_DATA_SOURCE, &src);
    const npu_cal_data_operator op = Operator({Op(c.kind, 0)});
    EXPECT_EQ(c.status, s.generate_cub(op)) << c.version << "/" << c.kind << "/" << c.bits;
    // A refused operation is checked by status alone, since it has no opcode to compare.
    if (c.status == 0) {
      EXPECT_EQ(c.opcode,
                static_cast<CUInstruction*>(s.at(CAL_HW_CU, 0)->getInstruction(0))->GetOpcode());
    }
  }
}

TEST(CalBuild, ComputeOperandsNameTheirLoads) {
  HwVersion hw(NPU_VERSION_1_1);
  CalPeek s;
  for (int id : {0, 1, 2}) {
    const npu_cal_data_source src = Source(id, {{2, 1}}, 8, NPU_QUANT_TF8);
    s.configure(CAL_CONFIG_DATA_SOURCE, &src);
  }
  const npu_cal_data_loader a = Loader(0), b = Loader(1);
  npu_cal_data_loader c = Loader(2, 2);
  // The order value separates the two loads of stream 2, which share that stream's register bank.
  c.entries[1].order = 1;  // C streams through two loads: D the first, C the second
  s.configure(CAL_CONFIG_DATA_LOADER, &a);
  s.configure(CAL_CONFIG_DATA_LOADER, &b);
  s.configure(CAL_CONFIG_DATA_LOADER, &c);
  npu_cal_operation op = Op(3, 0, 1, 2);
  op.op_c_intlv = 1;
  const npu_cal_data_operator ops = Operator({op});
  s.configure(CAL_CONFIG_OPERATOR, &ops);
  ASSERT_EQ(NPU_SECTION_OK, s.generate_inst_obj());
  const std::string cu = Line(s.at(CAL_HW_CU, 0), 0);
  // After the result come operands A, B, C and D. Streams 0, 1 and 2 load into banks 4, 5 and 6,
  // so C is the second load, R6.1, and D the first, R6.0.
  EXPECT_EQ(0u, cu.find("miac8 R7.0, R4.0, R5.0, R6.1, R6.0")) << cu;
  EXPECT_TRUE(Has(cu, "op_b_ofst_en = 0x1") && Has(cu, "op_c_intlv = 0x1")) << cu;
  for (int id : {0, 1, 2}) EXPECT_TRUE(Has(Line(s.at(CAL_HW_LOAD, id), 0), "ns = 0x1")) << id;
}

TEST(CalBuild, ComputeNeedsOperandASourceAndNonEmptyLoads) {
  HwVersion hw(NPU_VERSION_1_1);
  {
    CalPeek s;
    const npu_cal_data_operator op = Operator({Op(2, 1)});
    EXPECT_EQ(NPU_SECTION_VALUE, s.generate_cub(op));  // no data source for operand A
    // Kind 10 takes no width from operand A, so it builds without any data source.
    const npu_cal_data_operator nop = Operator({Op(10, 1)});
    CalPeek t;
    EXPECT_EQ(NPU_SECTION_OK, t.generate_cub(nop));
  }
  CalPeek s;
  const npu_cal_data_source src = Source(0, {{2, 1}});
  s.configure(CAL_CONFIG_DATA_SOURCE, &src);
  // The stream has a loader but no loads in it, so operand A has no register to name.
  const npu_cal_data_loader empty = Loader(0, 0);
  s.configure(CAL_CONFIG_DATA_LOADER, &empty);
  const npu_cal_data_operator op = Operator({Op(2, 0)});
  s.configure(CAL_CONFIG_OPERATOR, &op);
  EXPECT_EQ(NPU_SECTION_VALUE, s.generate_inst_obj());
}

struct NlCase {
  uint32_t version;
  uint32_t kind;
  uint32_t mainBits;
  uint32_t outBits;
  bool keepWidth;
  unsigned int opcode;
  bool reduce;
};

TEST(CalBuild, NonLinearOpcodeAndReduceMode) {
  // Kinds 2 and 4 use opcodes 2 and 3 and kind 6 uses 5 and 6, the higher one for 16-bit input;
  // kinds 0 and 5 give 8. On version 2.0 reduce is set where the input is wider than the output.
  // On 1.1 it already is for 8-bit output, except for kinds 0 and 5.
  const NlCase cases[] = {
      {NPU_VERSION_1_1, 4, 8, 8, true, 2, true},  {NPU_VERSION_1_1, 4, 16, 16, true, 3, false},
      {NPU_VERSION_1_1, 4, 8, 8, false, 3, true}, {NPU_VERSION_1_1, 6, 8, 8, true, 5, true},
      {NPU_VERSION_1_1, 6, 16, 8, true, 6, true}, {NPU_VERSION_1_1, 5, 8, 8, true, 8, false},
      {NPU_VERSION_1_1, 0, 8, 8, true, 8, false}, {NPU_VERSION_2_0, 4, 8, 8, true, 2, false},
      {NPU_VERSION_2_0, 4, 16, 8, true, 3, true}, {NPU_VERSION_2_0, 6, 8, 8, true, 5, false},
      {NPU_VERSION_2_0, 6, 8, 8, false, 6, true}, {NPU_VERSION_2_0, 2, 16, 16, true, 3, false},
  };
  for (const NlCase& c : cases) {
    HwVersion hw(c.version);
    CalPeek s;
    const npu_cal_data_source in = Source(0, {{2, 1}}, c.mainBits),
                              out = Source(6, {{2, 1}}, c.outBits);
    s.configure(CAL_CONFIG_DATA_SOURCE, &in);
    s.configure(CAL_CONFIG_DATA_SOURCE, &out);
    const npu_cal_data_loader l = Loader(0);
    s.configure(CAL_CONFIG_DATA_LOADER, &l);
    // Operation kind 5 widens its result, so an 8-bit source then needs the 16-bit opcode; kind 2
    // keeps the width.
    const npu_cal_data_operator op = Operator({Op(c.keepWidth ? 2 : 5, 0)});
    s.configure(CAL_CONFIG_OPERATOR, &op);
    // Kind 6 reads a table and needs the Lut helper to set up its entry.
    npu_cal_activation_entry e = c.kind == 6 ? Lut(nullptr, nullptr) : Requant(1, c.kind);
    npu_cal_activation act = Activation(6, {e});
    s.configure(CAL_CONFIG_ACTIVATION, &act);
    const std::string what = std::to_string(c.version) + "/" + std::to_string(c.kind) + "/" +
                             std::to_string(c.mainBits) + "/" + std::to_string(c.outBits);
    ASSERT_EQ(NPU_SECTION_OK, s.generate_inst_obj()) << what;
    const std::string nl = Line(s.at(CAL_HW_NL, 6), 0);
    // The added space makes the whole name match, not just the beginning of a longer one.
    EXPECT_EQ(0u, nl.find(std::string(nl_inst_name[c.opcode]) + " ")) << what << ": " << nl;
    EXPECT_EQ(c.reduce, Has(nl, "reduce_mode = 0x2")) << what;
  }
}

TEST(CalBuild, ParametricActivationTakesTheSecondComputeResult) {
  HwVersion hw(NPU_VERSION_1_1);
  for (const int ops : {1, 2}) {
    CalPeek s;
    const npu_cal_data_source in = Source(0, {{2, 1}}), out = Source(6, {{2, 1}});
    s.configure(CAL_CONFIG_DATA_SOURCE, &in);
    s.configure(CAL_CONFIG_DATA_SOURCE, &out);
    const npu_cal_data_loader l = Loader(0);
    s.configure(CAL_CONFIG_DATA_LOADER, &l);
    const npu_cal_data_operator op =
        ops == 1 ? Operator({Op(2, 0)}) : Operator({Op(2, 0), Op(3, 0)});
    s.configure(CAL_CONFIG_OPERATOR, &op);
    // The first entry, of kind 3, reads two compute results.
    const npu_cal_activation act = Activation(6, {Requant(1, 3), Requant(1, 4)});
    s.configure(CAL_CONFIG_ACTIVATION, &act);
    if (ops == 1) {
      // With a single operation there is no R7.1 to read, and the build ends with the no-layout
      // status.
      EXPECT_EQ(NPU_SECTION_NO_LAYOUT, s.generate_inst_obj());
      continue;
    }
    ASSERT_EQ(NPU_SECTION_OK, s.generate_inst_obj());
    const std::string first = Line(s.at(CAL_HW_NL, 6), 0), second = Line(s.at(CAL_HW_NL, 6), 1);
    EXPECT_EQ(0u, first.find("nlsat16 R8.0, R7.1, R7.0")) << first;
    EXPECT_TRUE(Has(first, "scale_mode = 0x1")) << first;
    EXPECT_EQ(0u, second.find("nlsat16 R8.1, R7.1,"))
        << second;  // operand A stays the second result
  }
}

TEST(CalBuild, ActivationOfUnknownKindIsBuiltButReported) {
  HwVersion hw(NPU_VERSION_1_1);
  CalPeek s;
  ConfigureExample(s, {Requant(1, 1)});
  // The status reports the kind, yet the instruction is already in the node, so its presence does
  // not prove a good build.
  EXPECT_EQ(NPU_SECTION_SELECTOR, s.generate_inst_obj());
  EXPECT_EQ(1, s.at(CAL_HW_NL, 6)->instructionCount());
}

TEST(CalBuild, OneStorePerNonLinearResult) {
  HwVersion hw(NPU_VERSION_1_1);
  CalPeek s;
  // Two activation entries give two results, R8.0 and R8.1.
  ConfigureExample(s, {Requant(), Requant()});
  const npu_cal_data_store st = Store(6, 0, 9);
  s.configure(CAL_CONFIG_DATA_STORE, &st);
  ASSERT_EQ(NPU_SECTION_OK, s.generate_inst_obj());
  const npu_cal_node* stores = s.at(CAL_HW_STORE, 6);
  // A single store record is repeated for each non-linear result, and every store names its own
  // result as last operand.
  ASSERT_EQ(2, stores->instructionCount());
  EXPECT_EQ(0u, Line(stores, 0).find("st128 R9.0, R3.0, R8.0")) << Line(stores, 0);
  EXPECT_EQ(0u, Line(stores, 1).find("st128 R9.1, R3.0, R8.1")) << Line(stores, 1);
  EXPECT_FALSE(Has(Line(stores, 0), "op_imm"));
  EXPECT_TRUE(Has(Line(s.at(CAL_HW_SIG, 6), 0), "ns = 0x1"));
  // A fresh section has no non-linear results at all.
  npu_cal_data_store alone = Store(6);
  EXPECT_EQ(NPU_SECTION_VALUE, CalPeek().generate_store(alone));  // nothing to store
}

TEST(CalBuild, DmibRunsWhereNoPredicatedResultDoes) {
  struct Case {
    npu_cal_ins_predicate first;
    npu_cal_ins_predicate second;
    int status;
    const char* dmib;  // nullptr: no DMIB instruction
  };
  const Case cases[] = {
      {Pred(false, {{0, 0}}), Pred(false, {{0, 2}}), 0, nullptr},
      {Pred(false, {{0, 0}}), Pred(false, {}), 0,
       "op_ctrl_mask = 0xffffffbf, op_ctrl_code = 0x40, op_ctrl_neg = 0x1"},
      {Pred(false, {{0, 0}, {1, 1}}), Pred(false, {{0, 0}, {1, 3}}), 0,
       "op_ctrl_mask = 0xffffffbf, op_ctrl_code = 0x40, op_ctrl_neg = 0x1"},
      {Pred(false, {{0, 0}}), Pred(false, {{1, 0}}), -1, nullptr},
      {Pred(false, {}), Pred(false, {}), 0, nullptr},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    HwVersion hw(NPU_VERSION_1_1);
    CalPeek s;
    npu_cal_activation_entry a = Requant(), b = Requant();
    a.predicate = cases[i].first;
    b.predicate = cases[i].second;
    ConfigureExample(s, {a, b});
    EXPECT_EQ(cases[i].status, s.generate_inst_obj()) << i;
    const npu_cal_node* dmib = s.at(CAL_HW_DMIB, 0);
    if (cases[i].dmib == nullptr) {
      // A node that was never made and one without instructions both count as no DMIB.
      EXPECT_TRUE(dmib == nullptr || dmib->instructionCount() == 0) << i;
      continue;
    }
    ASSERT_NE(nullptr, dmib) << i;
    const std::string line = Line(dmib, 0);
    EXPECT_EQ(0u, line.find("dmib R10.0, R7.0")) << line;
    EXPECT_TRUE(Has(line, cases[i].dmib)) << line;
  }
}

// A tag the bank cannot give is a resource failure, not tag 0xFFFFFFFF; a named tag past the
// bank's four is refused.
TEST(CalBuild, TagsOutOfRangeOrExhausted) {
  HwVersion hw(NPU_VERSION_1_1);
  {
    CalPeek s;
    ConfigureExample(s);
    // Stream 0's loads take their tags from bank 4, so using up its four tags stops the first load
    // before an instruction is added.
    for (int i = 0; i < 4; ++i) s.rsb_mgr.getTag(4);
    EXPECT_EQ(NPU_SECTION_RESOURCE, s.generate_inst_obj());
    EXPECT_EQ(0, s.at(CAL_HW_LOAD, 0)->instructionCount());
  }
  {
    CalPeek s;
    ConfigureExample(s);
    // Bank 9 belongs to the stores, so here the shortage appears only at the end of the chain.
    for (int i = 0; i < 4; ++i) s.rsb_mgr.getTag(9);
    EXPECT_EQ(NPU_SECTION_RESOURCE, s.generate_inst_obj());
  }
  // Valid tags are 0 to 3; 4 is the first one past the bank.
  for (const int32_t tag : {4, -2, 1000}) {
    CalPeek s;
    ConfigureExample(s);
    npu_cal_data_loader l = Loader(0);
    l.entries[0].tag = tag;
    s.configure(CAL_CONFIG_DATA_LOADER, &l);
    EXPECT_EQ(NPU_SECTION_VALUE, s.generate_inst_obj()) << tag;
  }
  CalPeek s;
  ConfigureExample(s);
  npu_cal_data_loader l = Loader(0, 2);
  l.entries[0].tag = 2;
  l.entries[1].tag = 2;  // a named tag taken already is used again
  s.configure(CAL_CONFIG_DATA_LOADER, &l);
  ASSERT_EQ(NPU_SECTION_OK, s.generate_inst_obj());
  // Naming a tag does not claim it for one load: both loads of the stream write to tag 2.
  EXPECT_EQ(2u, s.at(CAL_HW_LOAD, 0)->getInstruction(1)->GetTag());
}

// Records a builder reads must be there, and a predicate must have a control field.
TEST(CalBuild, MissingRecordsAndUnplaceablePredicates) {
  HwVersion hw(NPU_VERSION_1_1);
  {
    CalPeek s;  // NL width and flags come from the main source
    ConfigureExample(s);
    // The example configures no source for this stream, so the width cannot be looked up.
    s.set_main_data_source(CAL_SOURCE_IN3);
    EXPECT_EQ(NPU_SECTION_VALUE, s.generate_inst_obj());
  }
  {
    CalPeek s;  // the output stream feeds the NL reduce rule
    ConfigureExample(s);
    // Stream 5 has an activation but no data source record.
    const npu_cal_activation act = Activation(5, {Requant()});
    s.configure(CAL_CONFIG_ACTIVATION, &act);
    EXPECT_EQ(NPU_SECTION_VALUE, s.generate_inst_obj());
  }
  {
    CalPeek s;  // a width the NL opcode has no form for
    ConfigureExample(s);
    const npu_cal_data_source in = Source(0, {{2, 1}}, 12);
    // Kind 10 accepts any width in the compute step, so the 12 bits get as far as the non-linear
    // builder. The single CU instruction checked below confirms where the build stopped.
    const npu_cal_data_operator nop = Operator({Op(10, 0)});
    s.configure(CAL_CONFIG_DATA_SOURCE, &in);
    s.configure(CAL_CONFIG_OPERATOR, &nop);
    EXPECT_EQ(NPU_SECTION_VALUE, s.generate_inst_obj());
    EXPECT_EQ(1, s.at(CAL_HW_CU, 0)->instructionCount());
  }
  struct Case {
    npu_cal_ins_predicate pred;
    int status;
  };
  // The rows mark the edges: loop 15 and condition 4 still have a control field, loop 16 and
  // condition 5 do not.
  const Case preds[] = {
      {Pred(false, {{3, 1}}), NPU_SECTION_OK},     {Pred(false, {{1, 4}}), NPU_SECTION_OK},
      {Pred(false, {{1, 5}}), NPU_SECTION_VALUE},  {Pred(false, {{15, 0}}), NPU_SECTION_OK},
      {Pred(false, {{16, 0}}), NPU_SECTION_VALUE},
  };
  for (const Case& c : preds) {
    CalPeek s;
    ConfigureExample(s);
    npu_cal_data_loader l = Loader(0);
    l.entries[0].predicate = c.pred;
    s.configure(CAL_CONFIG_DATA_LOADER, &l);
    EXPECT_EQ(c.status, s.generate_inst_obj())
        << c.pred.conditions[0].loop << "/" << c.pred.conditions[0].condition;
  }
  CalPeek s;
  ConfigureExample(s);
  npu_cal_data_loader l = Loader(0);
  l.entries[0].predicate = Pred(false, {{0, 0}});
  // The first condition is placeable and was accepted in other tests, so the refusal comes from
  // the count of 17.
  l.entries[0].predicate.count = 17;
  s.configure(CAL_CONFIG_DATA_LOADER, &l);
  EXPECT_EQ(NPU_SECTION_VALUE, s.generate_inst_obj());
}

}  // namespace
