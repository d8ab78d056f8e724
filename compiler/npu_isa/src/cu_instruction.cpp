/*
 * Encodes and prints an instruction that has an A operand and up to three more: B, Clo and Chi.
 * GenerateWord splits on the opcode index; the nopc and the ordinary path each fill a CGroup, the
 * contents of the C slots, and pass it through Generate to Encode, which packs the bits. PrintILM
 * instead joins operand texts with field texts in listed order. The word takes its opcode, rss tag
 * and operand tags from the constructor's values, while the fields of those names serve the text.
 */
#include "cu_instruction.h"

#include "cal_field_def.h"
#include "instruction_tables.h"
#include "isa_status.h"

namespace {

// Rows stand in Field order. The second number is the width and the last the lowest bit, so the
// 6-bit row at 90 ends where the one at 96 starts. Together the rows cover bits 0 to 113 without a
// gap.
const CALFieldDef CU_FIELDS_11[CUInstruction::FIELD_COUNT] = {
    {6, 9, false, false, 0, 105},  {31, 4, false, true, 0, 98},   {32, 1, false, false, 0, 104},
    {33, 1, false, false, 0, 103}, {7, 1, false, false, 0, 102},  {18, 2, false, false, 0, 96},
    {19, 6, false, false, 0, 90},  {34, 1, false, false, 0, 89},  {20, 2, false, false, 0, 87},
    {35, 1, false, false, 0, 86},  {36, 1, false, false, 0, 85},  {21, 1, false, false, 0, 84},
    {22, 2, false, false, 0, 82},  {37, 1, false, false, 0, 81},  {38, 1, false, false, 0, 80},
    {39, 1, false, false, 0, 79},  {40, 1, false, false, 0, 78},  {41, 1, false, false, 0, 77},
    {42, 2, false, false, 0, 75},  {43, 2, false, false, 0, 73},  {44, 1, false, false, 0, 72},
    {24, 1, false, false, 0, 71},  {25, 32, false, false, 0, 39}, {26, 32, false, false, 0, 7},
    {27, 1, false, false, 0, 6},   {28, 1, false, false, 0, 5},   {29, 2, false, false, 0, 3},
    {30, 3, false, false, 0, 0},
};

// Text order: the head and tail hold for both sets, the C-operand group is 1.1's.
const uint8_t CU_TEXT_HEAD[] = {
    CUInstruction::RESERVED,     CUInstruction::RND_VAL,      CUInstruction::SAVE_OP_B,
    CUInstruction::REUSE_OP_B,   CUInstruction::RND_MODE,     CUInstruction::RSS_TAG,
    CUInstruction::OPCODE,       CUInstruction::OP_A_VLD,     CUInstruction::OP_A_TAG,
    CUInstruction::OP_A_SGND_EN, CUInstruction::OP_A_OFST_EN, CUInstruction::OP_B_VLD,
    CUInstruction::OP_B_TAG,     CUInstruction::OP_B_EQ_A,    CUInstruction::OP_B_SGND_EN,
    CUInstruction::OP_B_OFST_EN,
};

// Kept apart from the head and tail so that another set can supply its own C group to FieldTexts.
const uint8_t CU_TEXT_C_GROUP_11[] = {
    CUInstruction::OP_CLO_VLD, CUInstruction::OP_CHI_VLD, CUInstruction::OP_CLO_TAG,
    CUInstruction::OP_CHI_TAG, CUInstruction::OP_C_INTLV,
};

const uint8_t CU_TEXT_TAIL[] = {
    CUInstruction::OP_CTRL_VLD, CUInstruction::OP_CTRL_MASK, CUInstruction::OP_CTRL_CODE,
    CUInstruction::OP_CTRL_NEG, CUInstruction::DM_RSS_VLD,   CUInstruction::DM_RSS_TAG,
    CUInstruction::NS,
};

}  // namespace

CUInstruction::CUInstruction(unsigned int rsb, unsigned int rss, unsigned int tag,
                             unsigned int opcodeIndex, unsigned int aRsb, unsigned int aRss,
                             unsigned int aTag, unsigned int bRsb, unsigned int bRss,
                             unsigned int bTag, unsigned int cloRsb, unsigned int cloRss,
                             unsigned int cloTag, unsigned int chiRsb, unsigned int chiRss,
                             unsigned int chiTag)
    : Instruction(rsb, rss, tag),
      mOpcodeIndex(opcodeIndex),
      mA{aRsb, aRss, aTag},
      mB{bRsb, bRss, bTag},
      mClo{cloRsb, cloRss, cloTag},
      mChi{chiRsb, chiRss, chiTag},
      mMultipleRsbSources(false) {
  // Each field keeps a pointer to its row, so the table must outlive the instruction, as a static
  // one does.
  AssignCALFields(mFields, CU_FIELDS_11, FIELD_COUNT);
}

CUInstruction::~CUInstruction() {}

// Pushes fill the word from bit 0 upwards, so their order is the layout. Results are OR-ed: r
// stays 0 only if every push returned 0. The bits go to out even when r is not 0, so the caller
// must check the result.
template <bool set20>
int CUInstruction::Encode(std::ostream& out, bool nopc, unsigned int code, const CGroup& c) const {
  const bool b = !nopc && Present(mB);
  CodingBit bits;
  int r = PushControlHead(bits, static_cast<unsigned int>(mNs), mTag, mFields[OP_CTRL_NEG],
                          mFields[OP_CTRL_CODE], mFields[OP_CTRL_MASK],
                          mFields[OP_CTRL_VLD].ValueOr(1));
  r |= bits.PushBits(c.flag, 1);
  r |= bits.PushBits(c.tag1, 2);
  // 2.0 has one C slot: its group takes 4 bits against 7 in 1.1.
  if (!set20) {
    r |= bits.PushBits(c.tag2, 2);
  }
  r |= bits.PushBits(c.valid1, 1);
  if (!set20) {
    r |= bits.PushBits(c.valid2, 1);
  }
  // Bits 78 up: the B and A slots (cleared in the nopc form), the code and the high bits.
  r |= bits.PushBits(mFields[OP_B_OFST_EN].GetValue(), 1);
  r |= bits.PushBits(mFields[OP_B_SGND_EN].OneUnlessCleared(), 1);
  r |= bits.PushBits(nopc ? 0u : mFields[REUSE_OP_B].GetValue(), 1);  // the op_b_eq_a slot
  // An absent B writes tag 0, so a leftover tag cannot reach the word.
  r |= bits.PushBits(b ? mB.tag : 0u, 2);
  r |= bits.PushBits(b ? 1u : 0u, 1);
  r |= bits.PushBits(mFields[OP_A_OFST_EN].GetValue(), 1);
  r |= bits.PushBits(mFields[OP_A_SGND_EN].GetValue(), 1);
  r |= bits.PushBits(nopc ? 0u : mA.tag, 2);
  // Outside nopc, A counts as required and is marked valid without a Present test.
  r |= bits.PushBits(nopc ? 0u : 1u, 1);
  r |= bits.PushBits(code, 6);
  r |= bits.PushBits(mTag, 2);
  r |= bits.PushBits(mFields[RND_VAL].GetValue(), 4);
  r |= bits.PushBits(mFields[RND_MODE].GetValue(), 1);
  r |= bits.PushBits(mFields[REUSE_OP_B].GetValue(), 1);
  r |= bits.PushBits(mFields[SAVE_OP_B].GetValue(), 1);
  // The longer fill makes up for the 3 bits 2.0 saved in the C group, so the header starts at the
  // same bit, 114, in both sets.
  r |= bits.PushBits(0, set20 ? 12 : 9);
  r |= PushHeader(bits, mRss, 7, set20);
  bits.GetCodingBits(out);
  return r;
}

int CUInstruction::Generate(std::ostream& out, bool set20, bool nopc, unsigned int code,
                            const CGroup& c) const {
  return set20 ? Encode<true>(out, nopc, code, c) : Encode<false>(out, nopc, code, c);
}

// An index without a code returns before anything is written to out.
int CUInstruction::GetCUOpCodingBits(std::ostream& out) {
  const int code = InstructionTableCode(cu_opcode_bits, CU_OPCODE_COUNT, mOpcodeIndex);
  if (code < 0) {
    return ISA_NO_ENCODING;
  }
  const bool clo = Present(mClo), chi = Present(mChi);
  const CGroup c = {mFields[OP_C_INTLV].GetValue(), chi ? mChi.tag : 0u, clo ? mClo.tag : 0u,
                    chi ? 1u : 0u, clo ? 1u : 0u};
  return Generate(out, false, false, static_cast<unsigned int>(code), c);
}

// nopc carries A and B in the C slots.
int CUInstruction::GetCUNopcCodingBits(std::ostream& out) {
  const bool b = Present(mB);
  // With A present at tag 1 and B absent, the tags are 0 and 1 and the valid bits 0 and 1.
  const CGroup c = {mFields[OP_C_INTLV].GetValue(), b ? mB.tag : 0u, mA.tag, b ? 1u : 0u,
                    Present(mA) ? 1u : 0u};
  return Generate(out, false, true, static_cast<unsigned int>(cu_opcode_bits[CU_NOPC_INDEX]), c);
}

int CUInstruction::GenerateWord(std::ostream& out) {
  // Tested first, so nopc never reaches the ordinary encoder, which would put A and B in their
  // usual slots.
  if (mOpcodeIndex == CU_NOPC_INDEX) {
    return GetCUNopcCodingBits(out);
  }
  if (mOpcodeIndex < CU_INST_COUNT) {
    return GetCUOpCodingBits(out);
  }
  return ISA_NO_ENCODING;
}

int CUInstruction::GenerateUBO(std::ostream& out) { return GenerateWord(out); }

std::string CUInstruction::OperandTexts() const {
  // A is printed unconditionally, matching its fixed valid bit; the others depend on being
  // present.
  return OperandText(mA.rsb, mA.tag) + PresentOperandText(mB) + PresentOperandText(mClo) +
         PresentOperandText(mChi);
}

std::string CUInstruction::Line(const std::string& fieldTexts) const {
  return ComposeLine(InstructionTableName(cu_inst_name, CU_INST_COUNT, mOpcodeIndex),
                     OperandTexts(), fieldTexts);
}

std::string CUInstruction::FieldTexts(const std::string& cGroupTexts) {
  return JoinFieldTexts(mFields, CU_TEXT_HEAD, sizeof(CU_TEXT_HEAD)) + cGroupTexts +
         JoinFieldTexts(mFields, CU_TEXT_TAIL, sizeof(CU_TEXT_TAIL));
}

std::string CUInstruction::PrintILM() {
  // Has to run before the texts are joined, because NS is in the tail list.
  ApplyNs(mFields[NS]);
  return Line(FieldTexts(JoinFieldTexts(mFields, CU_TEXT_C_GROUP_11, sizeof(CU_TEXT_C_GROUP_11))));
}
