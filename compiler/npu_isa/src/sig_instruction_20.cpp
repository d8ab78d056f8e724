/*
 * Gives SIGInstruction its 2.0 field positions and one extra field. The constructor hands the
 * position table to the base, which keeps those fields. The extra one, mSyncMode, lives in this
 * class and so has to be passed back to the base on each use, as text by PrintILM and by address
 * by GenerateUBO. Composing the line and encoding the words stay in the base.
 */
#include "sig_instruction_20.h"

#include "cal_field_def.h"

namespace {

// Member order; word and bit give the field's place in the 2.0 words.
const CALFieldDef SIG_FIELDS_20[SIGInstruction::FIELD_COUNT] = {
    {54, 41, false, false, 2, 73}, {55, 1, false, false, 2, 71},   {56, 16, false, false, 2, 55},
    {57, 1, false, false, 2, 54},  {58, 1, false, false, 2, 53},   {59, 1, false, false, 2, 52},
    {60, 1, false, false, 2, 51},  {61, 1, false, false, 2, 50},   {62, 1, false, false, 2, 49},
    {63, 1, false, false, 2, 48},  {64, 1, false, false, 2, 47},   {65, 16, true, false, 2, 31},
    {66, 16, true, false, 2, 15},  {67, 16, true, false, 1, 113},  {68, 16, true, false, 1, 97},
    {69, 2, false, false, 1, 95},  {53, 1, false, false, 1, 94},   {70, 6, false, false, 1, 88},
    {71, 2, false, false, 1, 86},  {72, 1, false, false, 1, 85},   {73, 1, false, false, 1, 84},
    {74, 1, false, false, 1, 83},  {75, 1, false, false, 1, 82},   {76, 32, false, false, 1, 50},
    {77, 32, false, false, 1, 18}, {78, 32, false, false, 0, 100}, {79, 6, false, false, 0, 94},
    {80, 1, false, false, 0, 93},  {81, 1, false, false, 0, 92},   {82, 1, false, false, 0, 91},
    {83, 1, false, false, 0, 90},  {84, 1, false, false, 0, 89},   {85, 16, true, false, 0, 73},
    {86, 16, true, false, 0, 57},  {87, 16, true, false, 0, 41},   {88, 16, true, false, 0, 25},
    {89, 18, true, false, 0, 7},   {45, 1, false, false, 0, 6},    {28, 1, false, false, 0, 5},
    {29, 2, false, false, 0, 3},   {30, 3, false, false, 0, 0},
};

// One bit at word 2, bit 72, the gap the table leaves: its first entry takes 41 bits from 73 up
// and its second sits at bit 71.
const CALFieldDef SIG_SYNC_MODE = {94, 1, false, false, 2, 72};

}  // namespace

SIGInstruction_20::SIGInstruction_20(unsigned int rsb, unsigned int rss, unsigned int opcodeIndex)
    : SIGInstruction(rsb, rss, opcodeIndex, SIG_FIELDS_20), mSyncMode(SIG_SYNC_MODE) {}

SIGInstruction_20::~SIGInstruction_20() {}

std::string SIGInstruction_20::PrintILM() { return ComposeSigLine(mSyncMode.PrintILM()); }

int SIGInstruction_20::GenerateUBO(std::ostream& out) { return Generate(out, true, &mSyncMode); }
