/*
 * Prints and encodes load instructions, and holds the encoder for both instruction sets. The text
 * is joined from the fields in a fixed order; the word is packed from bit 0 upwards, with tags and
 * opcode taken from the instruction itself and not from the fields of those names. Setting
 * rss_tag, opcode or op_a_tag as a field therefore changes the text only.
 */
#include "load_instruction.h"

#include "cal_field_def.h"
#include "instruction_tables.h"
#include "isa_status.h"

namespace {

// Indexed by Field. The last two numbers are word and lowest bit: op_a_offset is 19 bits wide from
// bit 86, so zero_insert follows at 105.
const CALFieldDef LOAD_FIELDS_11[LoadInstruction::FIELD_COUNT] = {
    {49, 2, false, true, 0, 72},   {6, 8, false, false, 0, 106},  {50, 1, false, false, 0, 105},
    {51, 19, false, false, 0, 86}, {53, 1, false, false, 0, 85},  {52, 1, false, false, 0, 84},
    {18, 2, false, false, 0, 82},  {19, 6, false, false, 0, 76},  {20, 2, false, false, 0, 74},
    {45, 1, false, false, 0, 71},  {25, 32, false, false, 0, 39}, {26, 32, false, false, 0, 7},
    {27, 1, false, false, 0, 6},   {28, 1, false, false, 0, 5},   {29, 2, false, false, 0, 3},
    {30, 3, false, false, 0, 0},
};

const uint8_t LOAD_TEXT_ORDER_11[] = {
    LoadInstruction::OP_IMM,      LoadInstruction::RESERVED,     LoadInstruction::ZERO_INSERT,
    LoadInstruction::OP_A_OFFSET, LoadInstruction::SYNC_EN,      LoadInstruction::OP_A_HOLD,
    LoadInstruction::RSS_TAG,     LoadInstruction::OPCODE,       LoadInstruction::OP_A_TAG,
    LoadInstruction::RSS_VLD,     LoadInstruction::OP_CTRL_MASK, LoadInstruction::OP_CTRL_CODE,
    LoadInstruction::OP_CTRL_NEG, LoadInstruction::DM_RSS_VLD,   LoadInstruction::DM_RSS_TAG,
    LoadInstruction::NS,
};

}  // namespace

LoadInstruction::LoadInstruction(unsigned int rsb, unsigned int rss, unsigned int tag,
                                 unsigned int opcodeIndex, unsigned int aRsb, unsigned int aRss,
                                 unsigned int aTag)
    : Instruction(rsb, rss, tag), mOpcodeIndex(opcodeIndex), mA{aRsb, aRss, aTag} {
  AssignCALFields(mFields, LOAD_FIELDS_11, FIELD_COUNT);
}

LoadInstruction::~LoadInstruction() {}

// Both sets' words: they differ in the op_a_hold slot, the offset's width, the bit after it
// (zero_insert, or kmean_en on 2.0) and the zero fill. One encoder per set, on a fresh packer with
// every width known, folds the packing to constants.
template <bool set20>
int LoadInstruction::Encode(std::ostream& out, unsigned int code, const CALBitfield* kmean) const {
  CodingBit bits;
  // Fills bits 0 to 71; the pushes below continue at op_imm's bit 72, so their order is the
  // layout.
  int r = PushControlHead(bits, NsOrOne(), mTag, mFields[OP_CTRL_NEG], mFields[OP_CTRL_CODE],
                          mFields[OP_CTRL_MASK], mFields[RSS_VLD].ValueOr(1));
  r |= bits.PushBits(mFields[OP_IMM].GetValue(), 2);
  r |= bits.PushBits(mA.tag, 2);
  r |= bits.PushBits(code, 6);
  r |= bits.PushBits(mTag, 2);
  // Without this slot, sync_en and the offset sit one bit lower in 2.0.
  if (!set20) {
    r |= bits.PushBits(mFields[OP_A_HOLD].GetValue(), 1);
  }
  r |= bits.PushBits(mFields[SYNC_EN].GetValue(), 1);
  r |= bits.PushBits(mFields[OP_A_OFFSET].GetValue(), set20 ? 18 : 19);
  r |= bits.PushBits(set20 ? kmean->GetValue() : mFields[ZERO_INSERT].GetValue(), 1);
  // Makes up for the changed widths. From the hold slot on, 1.1 has 1 + 1 + 19 + 1 + 8 = 30 bits
  // and 2.0 has 1 + 18 + 1 + 10 = 30, so the header starts at the same bit in both.
  r |= bits.PushBits(0, set20 ? 10 : 8);
  r |= PushHeader(bits, mRss, mRsb, set20);
  // Reached whatever the pushes returned; their results are only collected in r for the caller.
  bits.GetCodingBits(out);
  return r;
}

int LoadInstruction::Generate(std::ostream& out, bool set20, unsigned int code,
                              const CALBitfield* kmean) const {
  // The 2.0 encoder reads kmean without a check, so set20 needs a non-null pointer.
  return set20 ? Encode<true>(out, code, kmean) : Encode<false>(out, code, nullptr);
}

int LoadInstruction::GenerateUBO(std::ostream& out) {
  const int code = InstructionTableCode(load_opcode_bits, LOAD_INST_COUNT, mOpcodeIndex);
  // Stops before packing, so out gets nothing.
  if (code < 0) {
    return ISA_NO_ENCODING;
  }
  return Generate(out, false, static_cast<unsigned int>(code), nullptr);
}

std::string LoadInstruction::Line(const char* mnemonic, const std::string& fieldTexts) const {
  return ComposeLine(mnemonic, OperandText(mA.rsb, mA.tag), fieldTexts);
}

std::string LoadInstruction::PrintILM() {
  ApplyNs(mFields[NS]);
  return Line(InstructionTableName(load_inst_name, LOAD_INST_COUNT, mOpcodeIndex),
              JoinFieldTexts(mFields, LOAD_TEXT_ORDER_11, sizeof(LOAD_TEXT_ORDER_11)));
}
