/*
 * Prints and encodes the sigb instruction, which takes three words. One encoder serves every
 * layout: the slot widths that differ between the sets come from a constant table, and sync_mode
 * is an optional extra bit. Two values, iter_cnt_check_sync and loop2_stride, straddle word
 * boundaries and are pushed in two parts around a header. The text follows its own order, with the
 * four loops written as count and stride pairs ahead of the other fields.
 */
#include "sig_instruction.h"

#include <iterator>

#include "cal_field_def.h"
#include "instruction_tables.h"
#include "isa_status.h"

namespace {

// Member order; word and bit give the field's place in the 1.1 words.
const CALFieldDef SIG_FIELDS_11[SIGInstruction::FIELD_COUNT] = {
    {54, 45, false, false, 2, 69}, {55, 1, false, false, 2, 68},  {56, 16, false, false, 2, 52},
    {57, 1, false, false, 2, 51},  {58, 1, false, false, 2, 50},  {59, 1, false, false, 2, 49},
    {60, 1, false, false, 2, 48},  {61, 1, false, false, 2, 47},  {62, 1, false, false, 2, 46},
    {63, 1, false, false, 2, 45},  {64, 1, false, false, 2, 44},  {65, 16, true, false, 2, 28},
    {66, 16, true, false, 2, 12},  {67, 16, true, false, 1, 110}, {68, 16, true, false, 1, 94},
    {69, 2, false, false, 1, 92},  {53, 1, false, false, 1, 91},  {70, 2, false, false, 1, 89},
    {71, 5, false, false, 1, 84},  {72, 1, false, false, 1, 83},  {73, 1, false, false, 1, 82},
    {74, 1, false, false, 1, 81},  {75, 1, false, false, 1, 80},  {76, 32, false, false, 1, 48},
    {77, 32, false, false, 1, 16}, {78, 32, false, false, 0, 98}, {79, 3, false, false, 0, 95},
    {80, 1, false, false, 0, 94},  {81, 1, false, false, 0, 93},  {82, 1, false, false, 0, 92},
    {83, 1, false, false, 0, 91},  {84, 1, false, false, 0, 90},  {85, 16, true, false, 0, 74},
    {86, 16, true, false, 0, 58},  {87, 16, true, false, 0, 42},  {88, 16, true, false, 0, 26},
    {89, 19, true, false, 0, 7},   {45, 1, false, false, 0, 6},   {28, 1, false, false, 0, 5},
    {29, 2, false, false, 0, 3},   {30, 3, false, false, 0, 0},
};

// Text order after the loop groups.
const uint8_t SIG_TAIL_ORDER[] = {
    SIGInstruction::LM_EN,
    SIGInstruction::LOOP_BREAK_CNT_MAX,
    SIGInstruction::LOOP0_BREAK_OUTER_EN,
    SIGInstruction::LOOP1_BREAK_OUTER_EN,
    SIGInstruction::LOOP2_BREAK_OUTER_EN,
    SIGInstruction::LOOP3_BREAK_OUTER_EN,
    SIGInstruction::LOOP0_BREAK_INNER_EN,
    SIGInstruction::LOOP1_BREAK_INNER_EN,
    SIGInstruction::LOOP2_BREAK_INNER_EN,
    SIGInstruction::LOOP3_BREAK_INNER_EN,
    SIGInstruction::MEM_SEL,
    SIGInstruction::SYNC_EN,
    SIGInstruction::NUM_SYNC_BUFFER,
    SIGInstruction::SYNC_FLAG_SEL,
    SIGInstruction::LOOP0_ITER_RESET,
    SIGInstruction::LOOP1_ITER_RESET,
    SIGInstruction::LOOP2_ITER_RESET,
    SIGInstruction::LOOP3_ITER_RESET,
    SIGInstruction::ITER_CNT_MAX,
    SIGInstruction::ITER_CNT_DONE_SYNC,
    SIGInstruction::ITER_CNT_CHECK_SYNC,
    SIGInstruction::ITER_CNT_CHECK_FLAG_PTR,
    SIGInstruction::PRODUCER,
    SIGInstruction::ROLLOVER,
    SIGInstruction::ROLLOVER_MODE,
    SIGInstruction::CHILD_VLD,
    SIGInstruction::PARENT_VLD,
    SIGInstruction::RSS_VLD,
    SIGInstruction::DM_RSS_VLD,
    SIGInstruction::DM_RSS_TAG,
    SIGInstruction::NS,
};

// Widths of the slots that differ between the instruction sets.
struct SigSlots {
  int init;
  int checkFlagPtr;
  // Low bits of iter_cnt_check_sync that still fit in word 0; the remaining 32 - checkSyncLow open
  // word 1.
  int checkSyncLow;
  int syncFlagSel;
  int numSyncBuffer;
  // Low bits of loop2_stride that end word 1; the other 16 - stride2Low open word 2.
  int stride2Low;
  // Zeros pushed after the last field of word 2, in place of rseserved.
  int zeroFill;
};
// In each word the widths have to add up to 114 bits before the header. Word 0 has 76 fixed bits
// plus 19 + 3 + 16 = 38 from this row.
constexpr SigSlots SIG_SLOTS_11 = {19, 3, 16, 5, 2, 4, 45};
// Widths are traded within a word: word 0 again gets 18 + 6 + 14 = 38, and word 1 gets 18 + 2 + 6
// + 1 = 27, as 16 + 5 + 2 + 4 does in 1.1. The fill of 41 counts on sync_mode taking one bit; the
// 45 of 1.1 leaves no room for it.
constexpr SigSlots SIG_SLOTS_20 = {18, 6, 14, 2, 6, 1, 41};

unsigned int LowBits(unsigned int value, int count) {
  // Shifting a 32-bit value by 32 is undefined in C++, so a full-width count returns the value
  // unmasked.
  return count >= 32 ? value : value & ((1u << count) - 1u);
}

}  // namespace

SIGInstruction::SIGInstruction(unsigned int rsb, unsigned int rss, unsigned int opcodeIndex)
    : SIGInstruction(rsb, rss, opcodeIndex, SIG_FIELDS_11) {}

// Lets a derived class bring its own definitions; rows has to hold FIELD_COUNT entries in the
// order of the Field enum, since they are picked by index.
SIGInstruction::SIGInstruction(unsigned int rsb, unsigned int rss, unsigned int opcodeIndex,
                               const CALFieldDef* rows)
    : SIGInstruction(rsb, rss, opcodeIndex, rows, std::make_index_sequence<FIELD_COUNT>()) {}

SIGInstruction::~SIGInstruction() {}

std::string SIGInstruction::ComposeSigLine(const std::string& afterLoops) {
  const char* mnemonic = InstructionTableName(sigb_inst_name, SIGB_INST_COUNT, mOpcodeIndex);
  // Tested before ApplyNs, so an unknown index leaves the fields as they were.
  if (mnemonic == nullptr) {
    return std::string();
  }
  ApplyNs(mFields[NS]);
  std::string text = mFields[RSESERVED].PrintILM() + mFields[INIT].PrintILM();
  static const Field LOOPS[4][2] = {{LOOP0_CNT_MAX, LOOP0_STRIDE},
                                    {LOOP1_CNT_MAX, LOOP1_STRIDE},
                                    {LOOP2_CNT_MAX, LOOP2_STRIDE},
                                    {LOOP3_CNT_MAX, LOOP3_STRIDE}};
  // Adds pieces such as ", l0=4 xx 2" for a count of 4 and a stride of 2. All four loops are
  // written even if unset, so the text is never empty when it reaches ComposeLine.
  for (int l = 0; l < 4; ++l) {
    text += ", l" + std::to_string(l) + "=" + mFields[LOOPS[l][0]].FieldValue() + " xx " +
            mFields[LOOPS[l][1]].FieldValue();
  }
  // The place where a caller can slip in extra field text, between the loops and the tail; the
  // plain PrintILM passes an empty string.
  text += afterLoops;
  text += JoinFieldTexts(mFields, SIG_TAIL_ORDER, std::size(SIG_TAIL_ORDER));
  return ComposeLine(mnemonic, std::string(), text);
}

std::string SIGInstruction::PrintILM() { return ComposeSigLine(std::string()); }

template <bool set20, bool withSyncMode>
int SIGInstruction::Encode(std::ostream& out, const CALBitfield* syncMode) const {
  constexpr SigSlots s = set20 ? SIG_SLOTS_20 : SIG_SLOTS_11;
  CodingBit bits;
  auto v = [this](Field f) { return mFields[f].GetValue(); };
  // Read once, since both parts of the split have to come from the same value.
  const unsigned int checkSync = v(ITER_CNT_CHECK_SYNC);
  const unsigned int stride2 = v(LOOP2_STRIDE);
  int r = 0;
  // Word 0: bits 0-6 take the instruction's ns and tag and both valid bits, never the fields.
  r |= bits.PushBits(NsOrOne(), 3);
  r |= bits.PushBits(mTag, 2);
  r |= bits.PushBits(3, 2);
  r |= bits.PushBits(v(INIT), s.init);
  r |= bits.PushBits(v(LOOP3_CNT_MAX), 16);
  r |= bits.PushBits(v(LOOP2_CNT_MAX), 16);
  r |= bits.PushBits(v(LOOP1_CNT_MAX), 16);
  r |= bits.PushBits(v(LOOP0_CNT_MAX), 16);
  r |= bits.PushBits(v(PARENT_VLD), 1);
  r |= bits.PushBits(v(CHILD_VLD), 1);
  r |= bits.PushBits(v(ROLLOVER_MODE), 1);
  r |= bits.PushBits(v(ROLLOVER), 1);
  r |= bits.PushBits(v(PRODUCER), 1);
  r |= bits.PushBits(v(ITER_CNT_CHECK_FLAG_PTR), s.checkFlagPtr);
  // With 0xABCD1234 in 1.1, word 0 ends in the low 16 bits, 0x1234, and 0xABCD starts word 1. In
  // 2.0 the cut is at 14 bits.
  r |= bits.PushBits(LowBits(checkSync, s.checkSyncLow), s.checkSyncLow);
  r |= PushHeader(bits, mRss, mRsb, set20);
  // Word 1.
  r |= bits.PushBits(checkSync >> s.checkSyncLow, 32 - s.checkSyncLow);
  r |= bits.PushBits(v(ITER_CNT_DONE_SYNC), 32);
  r |= bits.PushBits(v(ITER_CNT_MAX), 32);
  r |= bits.PushBits(v(LOOP3_ITER_RESET), 1);
  r |= bits.PushBits(v(LOOP2_ITER_RESET), 1);
  r |= bits.PushBits(v(LOOP1_ITER_RESET), 1);
  r |= bits.PushBits(v(LOOP0_ITER_RESET), 1);
  r |= bits.PushBits(v(SYNC_FLAG_SEL), s.syncFlagSel);
  r |= bits.PushBits(v(NUM_SYNC_BUFFER), s.numSyncBuffer);
  r |= bits.PushBits(v(SYNC_EN), 1);
  r |= bits.PushBits(v(MEM_SEL), 2);
  r |= bits.PushBits(v(LOOP3_STRIDE), 16);
  // A stride of 0x1234 leaves 4 here and 0x123 for word 2 in 1.1; in 2.0 a single bit, 0, stays
  // here and 0x91A follows.
  r |= bits.PushBits(LowBits(stride2, s.stride2Low), s.stride2Low);
  // Each further word is addressed 8 past the one before: mRss, mRss + 8, mRss + 16.
  r |= PushHeader(bits, mRss + 8, mRsb, set20);
  // Word 2.
  r |= bits.PushBits(stride2 >> s.stride2Low, 16 - s.stride2Low);
  r |= bits.PushBits(v(LOOP1_STRIDE), 16);
  r |= bits.PushBits(v(LOOP0_STRIDE), 16);
  r |= bits.PushBits(v(LOOP3_BREAK_INNER_EN), 1);
  r |= bits.PushBits(v(LOOP2_BREAK_INNER_EN), 1);
  r |= bits.PushBits(v(LOOP1_BREAK_INNER_EN), 1);
  r |= bits.PushBits(v(LOOP0_BREAK_INNER_EN), 1);
  r |= bits.PushBits(v(LOOP3_BREAK_OUTER_EN), 1);
  r |= bits.PushBits(v(LOOP2_BREAK_OUTER_EN), 1);
  r |= bits.PushBits(v(LOOP1_BREAK_OUTER_EN), 1);
  r |= bits.PushBits(v(LOOP0_BREAK_OUTER_EN), 1);
  r |= bits.PushBits(v(LOOP_BREAK_CNT_MAX), 16);
  r |= bits.PushBits(v(LM_EN), 1);
  // Generate picks this variant only for a non-null pointer, so the dereference needs no test.
  if (withSyncMode) {
    r |= bits.PushBits(syncMode->GetValue(), 1);
  }
  r |= bits.PushBits(0, s.zeroFill);  // rseserved never reaches the word
  r |= PushHeader(bits, mRss + 16, mRsb, set20);
  // Hands over all three words at once, whatever status the pushes have gathered in r.
  bits.GetCodingBits(out);
  return r;
}

int SIGInstruction::Generate(std::ostream& out, bool set20, const CALBitfield* syncMode) const {
  // sigb has no opcode table, so the index is checked here, before any packing, and an unknown one
  // writes nothing.
  if (mOpcodeIndex >= SIGB_INST_COUNT) {
    return ISA_NO_ENCODING;
  }
  // One encoder per layout, each on a fresh packer: with the widths and the start known, every
  // push's place is a constant and the packing is a store per field.
  if (syncMode != nullptr) {
    // The pointer itself selects the layout: passing a field, even one with value 0, adds its bit
    // to word 2.
    return set20 ? Encode<true, true>(out, syncMode) : Encode<false, true>(out, syncMode);
  }
  return set20 ? Encode<true, false>(out, nullptr) : Encode<false, false>(out, nullptr);
}

int SIGInstruction::GenerateUBO(std::ostream& out) { return Generate(out, false, nullptr); }
