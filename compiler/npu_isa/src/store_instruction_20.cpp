/*
 * Adapts the store to the 2.0 word by moving three CAL fields, while encoding and text stay with
 * the base. The base constructor fills mFields with the 1.1 places first, and the body then
 * overwrites them. The new places have to agree with what Encode pushes for 2.0, because it takes
 * positions from its push order and not from these definitions.
 */
#include "store_instruction_20.h"

#include "cal_field_def.h"

namespace {

// Bits 97 to 113, the 17 zeros of the 2.0 encoding; the offset below takes 79 to 96.
const CALFieldDef STORE_RESERVED_20 = {6, 17, false, false, 0, 97};
const CALFieldDef STORE_OP_A_OFFSET_20 = {51, 18, false, false, 0, 79};
// Takes bit 78, which op_a_hold has in 1.1.
const CALFieldDef STORE_SYNC_EN_20 = {53, 1, false, false, 0, 78};

// op_a_hold keeps its 1.1 form but shows nowhere in 2.0.
const uint8_t STORE_TEXT_ORDER_20[] = {
    StoreInstruction::OP_IMM,       StoreInstruction::RESERVED,     StoreInstruction::OP_A_OFFSET,
    StoreInstruction::SYNC_EN,      StoreInstruction::RSS_TAG,      StoreInstruction::OPCODE,
    StoreInstruction::OP_A_TAG,     StoreInstruction::OP_B_TAG,     StoreInstruction::RSS_VLD,
    StoreInstruction::OP_CTRL_MASK, StoreInstruction::OP_CTRL_CODE, StoreInstruction::OP_CTRL_NEG,
};

}  // namespace

StoreInstruction_20::StoreInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag,
                                         unsigned int opcodeIndex, unsigned int aRsb,
                                         unsigned int aRss, unsigned int aTag, unsigned int bRsb,
                                         unsigned int bRss, unsigned int bTag)
    : StoreInstruction(rsb, rss, tag, opcodeIndex, aRsb, aRss, aTag, bRsb, bRss, bTag) {
  mFields[RESERVED] = CALBitfield(STORE_RESERVED_20);
  mFields[OP_A_OFFSET] = CALBitfield(STORE_OP_A_OFFSET_20);
  mFields[SYNC_EN] = CALBitfield(STORE_SYNC_EN_20);
}

int StoreInstruction_20::GenerateUBO(std::ostream& out) { return Generate(out, true); }

std::string StoreInstruction_20::PrintILM() {
  return Line(STORE_TEXT_ORDER_20, sizeof(STORE_TEXT_ORDER_20));
}
