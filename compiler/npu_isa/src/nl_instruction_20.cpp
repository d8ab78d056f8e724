#include "nl_instruction_20.h"

#include "cal_field_def.h"

namespace {

// Every field rebuilt: the second word's fields move up by one for alpha_byp.
const CALFieldDef NL_FIELDS_20[NLInstruction::FIELD_COUNT] = {
    {6, 63, false, false, 1, 51},  {7, 1, false, false, 1, 50},   {8, 1, false, false, 1, 49},
    {9, 1, false, false, 1, 48},   {0, 6, false, true, 1, 42},    {1, 5, false, true, 1, 37},
    {2, 5, false, true, 1, 32},    {10, 1, false, false, 1, 31},  {11, 2, false, false, 1, 29},
    {12, 1, false, false, 1, 28},  {13, 1, false, false, 1, 27},  {14, 1, false, false, 1, 26},
    {15, 1, false, false, 1, 25},  {16, 1, false, false, 1, 24},  {3, 1, false, false, 1, 23},
    {4, 16, false, true, 1, 7},    {5, 32, false, true, 0, 89},   {17, 5, false, true, 0, 84},
    {18, 2, false, false, 0, 82},  {19, 4, false, false, 0, 78},  {20, 2, false, false, 0, 76},
    {21, 1, false, false, 0, 75},  {22, 2, false, false, 0, 73},  {23, 1, false, false, 0, 72},
    {24, 1, false, false, 0, 71},  {25, 32, false, false, 0, 39}, {26, 32, false, false, 0, 7},
    {27, 1, false, false, 0, 6},   {28, 1, false, false, 0, 5},   {29, 2, false, false, 0, 3},
    {30, 3, false, false, 0, 0},
};

}  // namespace

NLInstruction_20::NLInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag, unsigned int opcodeIndex,
                                   unsigned int aRsb, unsigned int aRss, unsigned int aTag,
                                   unsigned int bRsb, unsigned int bRss, unsigned int bTag)
    : NLInstruction(rsb, rss, tag, opcodeIndex, aRsb, aRss, aTag, bRsb, bRss, bTag) {
    mFields = MakeCALFields(NL_FIELDS_20, FIELD_COUNT, WORDS);
}

int NLInstruction_20::GenerateUBO(std::ostream& out) { return Generate(out, true); }

std::string NLInstruction_20::PrintILM() { return Line(true); }
