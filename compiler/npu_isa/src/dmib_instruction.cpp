/*
 * Prints and encodes the dmib instruction for both instruction sets. The text comes from the field
 * table, while the word takes only the control fields and rss_vld from it and fills the rest with
 * tags and constants. Both sets share one encoder, in which the set matters only to the header.
 */
#include "dmib_instruction.h"

#include "cal_field_def.h"
#include "instruction_tables.h"
#include "isa_status.h"

namespace {

const CALFieldDef DMIB_FIELDS[DMIBInstruction::FIELD_COUNT] = {
    {6, 42, false, false, 0, 72}, {45, 1, false, false, 0, 71}, {25, 32, false, false, 0, 39},
    {26, 32, false, false, 0, 7}, {27, 1, false, false, 0, 6},  {46, 1, false, false, 0, 5},
    {47, 2, false, false, 0, 3},  {48, 3, false, false, 0, 0},
};

const uint8_t DMIB_TEXT_ORDER[] = {
    DMIBInstruction::RESERVED,     DMIBInstruction::RSS_VLD,       DMIBInstruction::OP_CTRL_MASK,
    DMIBInstruction::OP_CTRL_CODE, DMIBInstruction::OP_CTRL_NEG,   DMIBInstruction::DMIB_RSS_VLD,
    DMIBInstruction::DMIB_RSS_TAG, DMIBInstruction::DMIB_INCR_VAL,
};

// Goes into the header in place of mRsb, which shows only in the text.
const unsigned int DMIB_RSB = 10;

}  // namespace

DMIBInstruction::DMIBInstruction(unsigned int rsb, unsigned int rss, unsigned int tag,
                                 unsigned int mnemonicIndex, unsigned int aRsb, unsigned int aRss,
                                 unsigned int aTag)
    : Instruction(rsb, rss, tag),
      mMnemonicIndex(mnemonicIndex),
      mA{aRsb, aRss, aTag},
      mMultipleRsbSources(false) {
  // Rows are matched to fields by position, so DMIB_FIELDS has to follow the order of the Field
  // enum.
  AssignCALFields(mFields, DMIB_FIELDS, FIELD_COUNT);
}

DMIBInstruction::~DMIBInstruction() {}

// Neither ns nor the four dmib_* / reserved fields reach the word.
template <bool set20>
int DMIBInstruction::Encode(std::ostream& out) const {
  if (mMnemonicIndex >= DMIB_INST_COUNT) {
    return ISA_NO_ENCODING;
  }
  CodingBit bits;
  // The A operand's tag goes where the other encoders pass the instruction's own tag; mTag follows
  // further up. An rss_vld left unset counts as 1.
  int r = PushControlHead(bits, 1, mA.tag, mFields[OP_CTRL_NEG], mFields[OP_CTRL_CODE],
                          mFields[OP_CTRL_MASK], mFields[RSS_VLD].ValueOr(1));
  r |= bits.PushBits(0, 6);
  r |= bits.PushBits(mTag, 2);
  // 6 + 2 + 34 = 42 bits, the width of the reserved field at bit 72, so the header starts at bit
  // 114.
  r |= bits.PushBits(0, 34);
  r |= PushHeader(bits, mRss, DMIB_RSB, set20);
  bits.GetCodingBits(out);
  return r;
}

// Turns the run-time flag into a template argument. The 2.0 class calls this plain method because
// the template's body is visible only here.
int DMIBInstruction::Generate(std::ostream& out, bool set20) const {
  return set20 ? Encode<true>(out) : Encode<false>(out);
}

int DMIBInstruction::GenerateUBO(std::ostream& out) { return Generate(out, false); }

std::string DMIBInstruction::PrintILM() {
  return ComposeLine(InstructionTableName(dmib_inst_name, DMIB_INST_COUNT, mMnemonicIndex),
                     OperandText(mA.rsb, mA.tag),
                     JoinFieldTexts(mFields, DMIB_TEXT_ORDER, sizeof(DMIB_TEXT_ORDER)));
}
