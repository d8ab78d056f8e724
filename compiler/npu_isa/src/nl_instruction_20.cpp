#include "nl_instruction_20.h"

#include "cal_field_def.h"

namespace {

// Fields RESERVED to ALPHA_BYP, in member order: the second word's fields move up by one for
// alpha_byp, which joins that word. The first word's fields keep their 1.1 form.
const CALFieldDef NL_SECOND_WORD_20[NLInstruction::ALPHA_BYP + 1] = {
    {6, 63, false, false, 1, 51}, {7, 1, false, false, 1, 50},  {8, 1, false, false, 1, 49},
    {9, 1, false, false, 1, 48},  {0, 6, false, true, 1, 42},   {1, 5, false, true, 1, 37},
    {2, 5, false, true, 1, 32},   {10, 1, false, false, 1, 31}, {11, 2, false, false, 1, 29},
    {12, 1, false, false, 1, 28}, {13, 1, false, false, 1, 27}, {14, 1, false, false, 1, 26},
    {15, 1, false, false, 1, 25}, {16, 1, false, false, 1, 24}, {3, 1, false, false, 1, 23},
};

}  // namespace

NLInstruction_20::NLInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag,
                                   unsigned int opcodeIndex, unsigned int aRsb, unsigned int aRss,
                                   unsigned int aTag, unsigned int bRsb, unsigned int bRss,
                                   unsigned int bTag)
    : NLInstruction(rsb, rss, tag, opcodeIndex, aRsb, aRss, aTag, bRsb, bRss, bTag) {
  for (int f = RESERVED; f <= ALPHA_BYP; ++f) {
    mFields[f] = CALBitfield(NL_SECOND_WORD_20[f]);
  }
}

int NLInstruction_20::GenerateUBO(std::ostream& out) { return Generate(out, true); }

std::string NLInstruction_20::PrintILM() { return Line(true); }
