/*
 * Gives the dmib instruction its 2.0 word by calling the base encoder with the 2.0 flag; fields,
 * checks and text all stay those of the base class.
 */
#include "dmib_instruction_20.h"

DMIBInstruction_20::DMIBInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag,
                                       unsigned int mnemonicIndex, unsigned int aRsb,
                                       unsigned int aRss, unsigned int aTag)
    : DMIBInstruction(rsb, rss, tag, mnemonicIndex, aRsb, aRss, aTag) {}

int DMIBInstruction_20::GenerateUBO(std::ostream& out) { return Generate(out, true); }

// The text is the same in both sets.
std::string DMIBInstruction_20::PrintILM() { return DMIBInstruction::PrintILM(); }
