/*
 * Builds the 2.0 form of a CU instruction on top of the 1.1 class. The base constructor sets up
 * the 1.1 fields first; this one then overwrites those that sit elsewhere in 2.0 and adds three
 * fields of its own for the C operand. Text and word are built separately: the text joins the
 * base's field texts with those of the three added fields, while the word gets its code from the
 * 2.0 table and its C group mostly from the operands.
 */
#include "cu_instruction_20.h"

#include "cal_field_def.h"
#include "instruction_tables.h"
#include "isa_status.h"

namespace {

// Pairs a slot of mFields with the definition that replaces its 1.1 form.
struct CuRebuild {
  CUInstruction::Field field;
  CALFieldDef def;
};

// The fields that move in 2.0, at their 2.0 places. The control, dm_rss and ns fields sit where
// they do in 1.1 and the five C-operand fields keep their 1.1 form.
const CuRebuild CU_FIELDS_20[] = {
    {CUInstruction::RESERVED, {6, 12, false, false, 0, 102}},
    {CUInstruction::RND_VAL, {31, 4, false, true, 0, 95}},
    {CUInstruction::SAVE_OP_B, {32, 1, false, false, 0, 101}},
    {CUInstruction::REUSE_OP_B, {33, 1, false, false, 0, 100}},
    {CUInstruction::RND_MODE, {7, 1, false, false, 0, 99}},
    {CUInstruction::RSS_TAG, {18, 2, false, false, 0, 93}},
    {CUInstruction::OPCODE, {19, 6, false, false, 0, 87}},
    {CUInstruction::OP_A_VLD, {34, 1, false, false, 0, 86}},
    {CUInstruction::OP_A_TAG, {20, 2, false, false, 0, 84}},
    {CUInstruction::OP_A_SGND_EN, {35, 1, false, false, 0, 83}},
    {CUInstruction::OP_A_OFST_EN, {36, 1, false, false, 0, 82}},
    {CUInstruction::OP_B_VLD, {21, 1, false, false, 0, 81}},
    {CUInstruction::OP_B_TAG, {22, 2, false, false, 0, 79}},
    {CUInstruction::OP_B_EQ_A, {37, 1, false, false, 0, 78}},
    {CUInstruction::OP_B_SGND_EN, {38, 1, false, false, 0, 77}},
    {CUInstruction::OP_B_OFST_EN, {39, 1, false, false, 0, 76}},
};

const CALFieldDef CU_OP_C_VLD = {90, 1, false, false, 0, 77};
const CALFieldDef CU_OP_C_TAG = {91, 2, false, false, 0, 73};
// Of the three added fields this one alone has its value read for the word; C's valid flag and tag
// come from the operand there, so setting those two fields changes only the text.
const CALFieldDef CU_ACC_WR_MODE = {92, 1, false, false, 0, 72};

}  // namespace

CUInstruction_20::CUInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag,
                                   unsigned int opcodeIndex, unsigned int aRsb, unsigned int aRss,
                                   unsigned int aTag, unsigned int bRsb, unsigned int bRss,
                                   unsigned int bTag, unsigned int cloRsb, unsigned int cloRss,
                                   unsigned int cloTag, unsigned int chiRsb, unsigned int chiRss,
                                   unsigned int chiTag)
    : CUInstruction(rsb, rss, tag, opcodeIndex, aRsb, aRss, aTag, bRsb, bRss, bTag, cloRsb, cloRss,
                    cloTag, chiRsb, chiRss, chiTag),
      mOpCVld(CU_OP_C_VLD),
      mOpCTag(CU_OP_C_TAG),
      mAccWrMode(CU_ACC_WR_MODE) {
  // Runs after the base constructor has filled mFields, so a field missing from the table keeps
  // its 1.1 place. Replacing a whole CALBitfield here cannot lose a value a caller has set, since
  // no caller has the object yet.
  for (const CuRebuild& r : CU_FIELDS_20) {
    mFields[r.field] = CALBitfield(r.def);
  }
}

CUInstruction_20::~CUInstruction_20() {}

int CUInstruction_20::GenerateUBO(std::ostream& out) { return GenerateWord(out); }

// The C-high operand has no place in a 2.0 word.
int CUInstruction_20::GetCUOpCodingBits(std::ostream& out) {
  const int code = InstructionTableCode(cu_opcode_bits_20, CU_OPCODE_COUNT, mOpcodeIndex);
  // Leaves before anything is packed, so out stays untouched.
  if (code < 0) {
    return ISA_NO_ENCODING;
  }
  const bool clo = Present(mClo);
  // An absent C-low operand gives tag 0 and flag 0, so its stored tag stays out of the word. With
  // C-low in tag 2 the group is {acc_wr_mode, 2, 0, 1, 0}.
  const CGroup c = {mAccWrMode.GetValue(), clo ? mClo.tag : 0u, 0u, clo ? 1u : 0u, 0u};
  return Generate(out, true, false, static_cast<unsigned int>(code), c);
}

// nopc carries A as the C operand and no B.
int CUInstruction_20::GetCUNopcCodingBits(std::ostream& out) {
  const CGroup c = {mAccWrMode.GetValue(), mA.tag, 0u, 1u, 0u};
  // Reads nopc's own table entry and not mOpcodeIndex, which is why no check for a negative code
  // is needed.
  return Generate(out, true, true, static_cast<unsigned int>(cu_opcode_bits_20[CU_NOPC_INDEX]), c);
}

std::string CUInstruction_20::PrintILM() {
  // Has to precede FieldTexts, because ns is printed from the field and not from mNs.
  ApplyNs(mFields[NS]);
  return Line(FieldTexts(mOpCVld.PrintILM() + mOpCTag.PrintILM() + mAccWrMode.PrintILM()));
}
