/*
 * Prints and encodes NL instructions, which take two words. The encoder packs both words in one
 * run, each with its own header, and k_val is split across the boundary between them. Text and
 * word draw on different sources: tags, opcode and ns reach the word from the instruction itself,
 * and the fields of those names serve the text. The set20 flag adds alpha_byp to both.
 */
#include "nl_instruction.h"

#include "cal_field_def.h"
#include "instruction_tables.h"
#include "isa_status.h"

namespace {

// Indexed by Field, with word and lowest bit last. k_val is 32 bits wide from bit 89 of word 0, so
// it runs past bit 113 into word 1, where alpha_val starts at bit 7.
const CALFieldDef NL_FIELDS_11[NLInstruction::FIELD_COUNT] = {
    {6, 64, false, false, 1, 50}, {7, 1, false, false, 1, 49},   {8, 1, false, false, 1, 48},
    {9, 1, false, false, 1, 47},  {0, 6, false, true, 1, 41},    {1, 5, false, true, 1, 36},
    {2, 5, false, true, 1, 31},   {10, 1, false, false, 1, 30},  {11, 2, false, false, 1, 28},
    {12, 1, false, false, 1, 27}, {13, 1, false, false, 1, 26},  {14, 1, false, false, 1, 25},
    {15, 1, false, false, 1, 24}, {16, 1, false, false, 1, 23},  {3, 1, false, false, 0, 0},
    {4, 16, false, true, 1, 7},   {5, 32, false, true, 0, 89},   {17, 5, false, true, 0, 84},
    {18, 2, false, false, 0, 82}, {19, 4, false, false, 0, 78},  {20, 2, false, false, 0, 76},
    {21, 1, false, false, 0, 75}, {22, 2, false, false, 0, 73},  {23, 1, false, false, 0, 72},
    {24, 1, false, false, 0, 71}, {25, 32, false, false, 0, 39}, {26, 32, false, false, 0, 7},
    {27, 1, false, false, 0, 6},  {28, 1, false, false, 0, 5},   {29, 2, false, false, 0, 3},
    {30, 3, false, false, 0, 0},
};

// Text order; alpha_byp shows only in 2.0, right before scale_mode.
const uint8_t NL_TEXT_HEAD[] = {
    NLInstruction::RND1_VAL,   NLInstruction::RND2_VAL,    NLInstruction::RND3_VAL,
    NLInstruction::VALID_VAL,  NLInstruction::ALPHA_VAL,   NLInstruction::K_VAL,
    NLInstruction::RESERVED,   NLInstruction::RND_MODE,    NLInstruction::RND2_MODE,
    NLInstruction::RND3_MODE,  NLInstruction::RELU_EN,     NLInstruction::REDUCE_MODE,
    NLInstruction::OP_OFST_EN, NLInstruction::OUT_SGND_EN, NLInstruction::DRN_BYP,
    NLInstruction::CDRN_BYP,   NLInstruction::SCALE_SEL,   NLInstruction::RSS_TAG,
    NLInstruction::OPCODE,     NLInstruction::OP_A_TAG,    NLInstruction::OP_B_VLD,
    NLInstruction::OP_B_TAG,
};
const uint8_t NL_TEXT_TAIL[] = {
    NLInstruction::SCALE_MODE,   NLInstruction::OP_CTRL_VLD, NLInstruction::OP_CTRL_MASK,
    NLInstruction::OP_CTRL_CODE, NLInstruction::OP_CTRL_NEG, NLInstruction::DM_RSS_VLD,
    NLInstruction::DM_RSS_TAG,   NLInstruction::NS,
};

// Bits 89 to 113 of word 0 hold this many bits of k_val; the other 7 open word 1.
const unsigned int K_VAL_LOW_BITS = 25;

}  // namespace

NLInstruction::NLInstruction(unsigned int rsb, unsigned int rss, unsigned int tag,
                             unsigned int opcodeIndex, unsigned int aRsb, unsigned int aRss,
                             unsigned int aTag, unsigned int bRsb, unsigned int bRss,
                             unsigned int bTag)
    : Instruction(rsb, rss, tag),
      mOpcodeIndex(opcodeIndex),
      mA{aRsb, aRss, aTag},
      mB{bRsb, bRss, bTag},
      mMultipleRsbSources(false) {
  AssignCALFields(mFields, NL_FIELDS_11, FIELD_COUNT);
}

NLInstruction::~NLInstruction() {}

// Changes the two fields in place, so it has to be called before the text is printed to have an
// effect on it.
void NLInstruction::SetImmediateValuesAsMandatory() {
  mFields[RND1_VAL].OverrideMandatory();
  mFields[RND2_VAL].OverrideMandatory();
}

std::string NLInstruction::Line(bool set20) {
  // Copies a nonzero ns into the field that the tail list prints; the encoder reads mNs directly.
  ApplyNs(mFields[NS]);
  std::string text = JoinFieldTexts(mFields, NL_TEXT_HEAD, sizeof(NL_TEXT_HEAD));
  if (set20) {
    text += mFields[ALPHA_BYP].PrintILM();
  }
  text += JoinFieldTexts(mFields, NL_TEXT_TAIL, sizeof(NL_TEXT_TAIL));
  // The text tests B's RSB for presence, the word B's tag.
  return ComposeLine(InstructionTableName(nl_inst_name, NL_INST_COUNT, mOpcodeIndex),
                     OperandText(mA.rsb, mA.tag) + PresentOperandText(mB), text);
}

template <bool set20>
int NLInstruction::Encode(std::ostream& out) const {
  // Checked ahead of the opcode, so an instruction lacking both reports the missing operand.
  if (mA.tag == NO_REGISTER) {
    return ISA_PART_MISSING;
  }
  // getlo and gethi have no code, nor has an index outside the table.
  const int code = InstructionTableCode(nl_opcode_bits, NL_INST_COUNT, mOpcodeIndex);
  if (code < 0) {
    return ISA_NO_ENCODING;
  }
  auto v = [this](Field f) { return mFields[f].GetValue(); };
  const bool b = mB.tag != NO_REGISTER;
  const unsigned int k = v(K_VAL);
  CodingBit bits;
  // Passes mNs as it is, so an unset ns is encoded as 0, unlike in the load encoder, which goes
  // through NsOrOne.
  int r = PushControlHead(bits, static_cast<unsigned int>(mNs), mTag, mFields[OP_CTRL_NEG],
                          mFields[OP_CTRL_CODE], mFields[OP_CTRL_MASK],
                          mFields[OP_CTRL_VLD].OneUnlessCleared());
  r |= bits.PushBits(mFields[SCALE_MODE].OneUnlessCleared(), 1);
  // Without B both its tag and its valid bit are 0, which keeps the NO_REGISTER value out of the
  // 2-bit slot.
  r |= bits.PushBits(b ? mB.tag : 0u, 2);
  r |= bits.PushBits(b ? 1u : 0u, 1);
  r |= bits.PushBits(mA.tag, 2);
  r |= bits.PushBits(static_cast<unsigned int>(code), 4);
  r |= bits.PushBits(mTag, 2);
  r |= bits.PushBits(v(VALID_VAL), 5);
  // A k_val of 0x0A000003 puts 3 here and 0x0A000003 >> 25 = 5 into the second word.
  r |= bits.PushBits(k & ((1u << K_VAL_LOW_BITS) - 1u), K_VAL_LOW_BITS);
  // Both headers carry the constant 8 where other encoders pass mRsb.
  r |= PushHeader(bits, mRss, 8, set20);
  // Second word.
  r |= bits.PushBits(k >> K_VAL_LOW_BITS, 32 - K_VAL_LOW_BITS);
  r |= bits.PushBits(v(ALPHA_VAL), 16);
  // This extra bit moves every later field of the word up by one, matching the places in the 2.0
  // definitions.
  if (set20) {
    r |= bits.PushBits(v(ALPHA_BYP), 1);
  }
  r |= bits.PushBits(v(SCALE_SEL), 1);
  r |= bits.PushBits(v(CDRN_BYP), 1);
  r |= bits.PushBits(v(DRN_BYP), 1);
  r |= bits.PushBits(mFields[OUT_SGND_EN].OneUnlessCleared(), 1);
  r |= bits.PushBits(v(OP_OFST_EN), 1);
  r |= bits.PushBits(v(REDUCE_MODE), 2);
  r |= bits.PushBits(v(RELU_EN), 1);
  // A constant, so a value given to rnd3_val shows in the text but not in the word.
  r |= bits.PushBits(0, 5);  // rnd3_val
  r |= bits.PushBits(v(RND2_VAL), 5);
  r |= bits.PushBits(v(RND1_VAL), 6);
  // Fixed by the instruction set; the rnd3_mode field is not read.
  r |= bits.PushBits(set20 ? 1u : 0u, 1);  // rnd3_mode
  r |= bits.PushBits(v(RND2_MODE), 1);
  r |= bits.PushBits(v(RND_MODE), 1);
  // One bit shorter in 2.0 to pay for alpha_byp, so the second header starts at bit 114 in either
  // set.
  r |= bits.PushBits(0, set20 ? 63 : 64);
  // The second word is addressed 8 past the first.
  r |= PushHeader(bits, mRss + 8, 8, set20);
  bits.GetCodingBits(out);
  return r;
}

int NLInstruction::Generate(std::ostream& out, bool set20) const {
  return set20 ? Encode<true>(out) : Encode<false>(out);
}

int NLInstruction::GenerateUBO(std::ostream& out) { return Generate(out, false); }

std::string NLInstruction::PrintILM() { return Line(false); }
