/*
 * Adapts the load instruction to 2.0, where three fields change place or width and kmean_en is
 * added. The constructor replaces the base's 1.1 definitions, and encoding goes through the base's
 * shared encoder with the 2.0 opcode table.
 */
#include "load_instruction_20.h"

#include "cal_field_def.h"
#include "instruction_tables.h"
#include "isa_status.h"

namespace {

const CALFieldDef LOAD_RESERVED_20 = {6, 10, false, false, 0, 104};
// One bit narrower than in 1.1 and one lower: bits 85 to 102, which leaves 103 for kmean_en and
// 104 to 113 for reserved.
const CALFieldDef LOAD_OP_A_OFFSET_20 = {51, 18, false, false, 0, 85};
const CALFieldDef LOAD_SYNC_EN_20 = {53, 1, false, false, 0, 84};
const CALFieldDef LOAD_KMEAN_EN_20 = {93, 1, false, false, 0, 103};

// zero_insert and op_a_hold keep their 1.1 form but show nowhere in 2.0; kmean_en follows reserved.
const uint8_t LOAD_TEXT_HEAD_20[] = {LoadInstruction::OP_IMM, LoadInstruction::RESERVED};
const uint8_t LOAD_TEXT_TAIL_20[] = {
    LoadInstruction::OP_A_OFFSET,  LoadInstruction::SYNC_EN,      LoadInstruction::RSS_TAG,
    LoadInstruction::OPCODE,       LoadInstruction::OP_A_TAG,     LoadInstruction::RSS_VLD,
    LoadInstruction::OP_CTRL_MASK, LoadInstruction::OP_CTRL_CODE, LoadInstruction::OP_CTRL_NEG,
    LoadInstruction::DM_RSS_VLD,   LoadInstruction::DM_RSS_TAG,   LoadInstruction::NS,
};

}  // namespace

LoadInstruction_20::LoadInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag,
                                       unsigned int opcodeIndex, unsigned int aRsb,
                                       unsigned int aRss, unsigned int aTag)
    : LoadInstruction(rsb, rss, tag, opcodeIndex, aRsb, aRss, aTag), mKmeanEn(LOAD_KMEAN_EN_20) {
  // The base constructor has already set the 1.1 forms; fields not named here keep them.
  mFields[RESERVED] = CALBitfield(LOAD_RESERVED_20);
  mFields[OP_A_OFFSET] = CALBitfield(LOAD_OP_A_OFFSET_20);
  mFields[SYNC_EN] = CALBitfield(LOAD_SYNC_EN_20);
}

LoadInstruction_20::~LoadInstruction_20() {}

int LoadInstruction_20::GenerateUBO(std::ostream& out) {
  // This table has 13 entries, so indices 9 to 12, from ldmcastd to ldmcastq, encode only in 2.0.
  const int code = InstructionTableCode(load_opcode_bits_20, LOAD_INST_COUNT_20, mOpcodeIndex);
  if (code < 0) {
    return ISA_NO_ENCODING;
  }
  return Generate(out, true, static_cast<unsigned int>(code), &mKmeanEn);
}

std::string LoadInstruction_20::PrintILM() {
  ApplyNs(mFields[NS]);
  std::string text = JoinFieldTexts(mFields, LOAD_TEXT_HEAD_20, sizeof(LOAD_TEXT_HEAD_20));
  // Kept outside mFields, so it has to be spliced in between the two order lists.
  text += mKmeanEn.PrintILM();
  text += JoinFieldTexts(mFields, LOAD_TEXT_TAIL_20, sizeof(LOAD_TEXT_TAIL_20));
  return Line(InstructionTableName(load_inst_name_20, LOAD_INST_COUNT_20, mOpcodeIndex), text);
}
