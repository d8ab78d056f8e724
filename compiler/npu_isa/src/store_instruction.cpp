/*
 * Turns a store into its 1.1 or 2.0 instruction word and into ILM text. The constructor gives the
 * fields their 1.1 places; the 2.0 subclass then replaces three of them and shares the code here
 * through Generate and Line. Encode pushes from bit 0 upwards, so the order of the pushes is the
 * layout, and both forms come to 114 bits below the header.
 */
#include "store_instruction.h"

#include "cal_field_def.h"
#include "instruction_tables.h"
#include "isa_status.h"

namespace {

const CALFieldDef STORE_FIELDS_11[StoreInstruction::FIELD_COUNT] = {
    {49, 5, false, true, 0, 109}, {6, 10, false, false, 0, 99},  {51, 19, false, false, 0, 80},
    {53, 1, false, false, 0, 79}, {52, 1, false, false, 0, 78},  {18, 2, false, false, 0, 76},
    {19, 6, false, false, 0, 70}, {20, 2, false, false, 0, 68},  {22, 2, false, false, 0, 66},
    {45, 1, false, false, 0, 65}, {25, 32, false, false, 0, 33}, {26, 32, false, false, 0, 1},
    {27, 1, false, false, 0, 0},
};

// Indices into mFields from the top of the word down to bit 0, the reverse of the order in which
// Encode pushes.
const uint8_t STORE_TEXT_ORDER_11[] = {
    StoreInstruction::OP_IMM,      StoreInstruction::RESERVED,     StoreInstruction::OP_A_OFFSET,
    StoreInstruction::SYNC_EN,     StoreInstruction::OP_A_HOLD,    StoreInstruction::RSS_TAG,
    StoreInstruction::OPCODE,      StoreInstruction::OP_A_TAG,     StoreInstruction::OP_B_TAG,
    StoreInstruction::RSS_VLD,     StoreInstruction::OP_CTRL_MASK, StoreInstruction::OP_CTRL_CODE,
    StoreInstruction::OP_CTRL_NEG,
};

const unsigned int STORE_RSB = 9;

}  // namespace

StoreInstruction::StoreInstruction(unsigned int rsb, unsigned int rss, unsigned int tag,
                                   unsigned int opcodeIndex, unsigned int aRsb, unsigned int aRss,
                                   unsigned int aTag, unsigned int bRsb, unsigned int bRss,
                                   unsigned int bTag)
    : Instruction(rsb, rss, tag),
      mOpcodeIndex(opcodeIndex),
      mA{aRsb, aRss, aTag},
      mB{bRsb, bRss, bTag} {
  AssignCALFields(mFields, STORE_FIELDS_11, FIELD_COUNT);
}

StoreInstruction::~StoreInstruction() {}

// B's tag is encoded even when B is absent from the text; op_imm never reaches the word.
template <bool set20>
int StoreInstruction::Encode(std::ostream& out) const {
  // "stword" has no code, nor has an index outside the table.
  const int code = InstructionTableCode(store_opcode_bits, STORE_INST_COUNT, mOpcodeIndex);
  if (code < 0) {
    return ISA_NO_ENCODING;
  }
  CodingBit bits;
  int r = PushControlCode(bits, mFields[OP_CTRL_NEG], mFields[OP_CTRL_CODE], mFields[OP_CTRL_MASK]);
  r |= bits.PushBits(mFields[RSS_VLD].ValueOr(1), 1);
  // The tags and the opcode come from the constructor's arguments, not from the CAL fields that
  // the text prints for them.
  r |= bits.PushBits(mB.tag, 2);
  r |= bits.PushBits(mA.tag, 2);
  r |= bits.PushBits(static_cast<unsigned int>(code), 6);
  r |= bits.PushBits(mTag, 2);
  if (!set20) {
    r |= bits.PushBits(mFields[OP_A_HOLD].GetValue(), 1);
  }
  r |= bits.PushBits(mFields[SYNC_EN].GetValue(), 1);
  r |= bits.PushBits(mFields[OP_A_OFFSET].GetValue(), set20 ? 18 : 19);
  // Fills the space up to the header: the 15 zeros of 1.1 are 10 reserved bits plus the 5 of
  // op_imm, and the 17 of 2.0 make up for the dropped hold bit and the shorter offset.
  r |= bits.PushBits(0, set20 ? 17 : 15);
  r |= PushHeader(bits, mRss, STORE_RSB, set20);
  // Writes the bits even when a push reported an error; the caller learns of it from the ORed
  // status.
  bits.GetCodingBits(out);
  return r;
}

int StoreInstruction::Generate(std::ostream& out, bool set20) const {
  return set20 ? Encode<true>(out) : Encode<false>(out);
}

std::string StoreInstruction::Line(const uint8_t* order, size_t count) {
  return ComposeLine(InstructionTableName(store_inst_name, STORE_INST_COUNT, mOpcodeIndex),
                     OperandText(mA.rsb, mA.tag) + PresentOperandText(mB),
                     JoinFieldTexts(mFields, order, count));
}

int StoreInstruction::GenerateUBO(std::ostream& out) { return Generate(out, false); }

std::string StoreInstruction::PrintILM() {
  // sizeof gives the entry count only because the entries are single bytes.
  return Line(STORE_TEXT_ORDER_11, sizeof(STORE_TEXT_ORDER_11));
}
