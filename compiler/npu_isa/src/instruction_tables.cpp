/*
 * Maps an instruction index to its mnemonic and to its opcode bits. Name and code tables of one
 * kind run in parallel, so an entry has to be added at the same position in both; -1 marks an
 * index without an encoding, such as getlo or stword.
 */
#include "instruction_tables.h"

const char* const sigb_inst_name[SIGB_INST_COUNT] = {"sigb"};

const char* const load_inst_name[LOAD_INST_COUNT] = {
    "ldwide",  "ldmcast", "ldsmcast8", "ldsmcast16", "ldrpt8",
    "ldrpt16", "ldrpt32", "ldsrpt8",   "ldsrpt16",
};

const char* const load_inst_name_20[LOAD_INST_COUNT_20] = {
    "ldwide",  "ldmcast",  "ldsmcast8", "ldsmcast16", "ldrpt8",  "ldrpt16",  "ldrpt32",
    "ldsrpt8", "ldsrpt16", "ldmcastd",  "ld1024",     "ldwided", "ldmcastq",
};

const char* const cu_inst_name[CU_INST_COUNT] = {
    "maxi8",  "maxi16",  "maxl8", "maxl16", "mult8", "mult16", "miac8", "miac16",
    "misub8", "misub16", "mar8",  "mar16",  "miar8", "miar16", "meac8", "meac16",
    "mesub8", "mesub16", "mear8", "mear16", "nopc",  "meard8",
};

const char* const nl_inst_name[NL_INST_COUNT] = {
    "getlo", "gethi", "nlsat16", "nlsat32", "nlsat48", "cubic16", "cubic32", "cubic48", "nlnop",
};

const char* const store_inst_name[STORE_INST_COUNT] = {"stword", "st8", "st16", "st32", "st128"};

const char* const dmib_inst_name[DMIB_INST_COUNT] = {"dmib"};

const int load_opcode_bits[LOAD_INST_COUNT] = {0, 1, 3, 2, 6, 5, 4, 8, 7};

// The first nine entries repeat the 1.1 table, names included, so an index below 9 means the same
// load in both sets.
const int load_opcode_bits_20[LOAD_INST_COUNT_20] = {0, 1, 3, 2, 6, 5, 4, 8, 7, 13, 10, 12, 14};

const int cu_opcode_bits[CU_OPCODE_COUNT] = {
    40, 32, 41, 33, 8, 0, 9, 1, 11, 3, 24, 16, 25, 17, 10, 2, 12, 4, 26, 18, 55, 57, -1,
};

// Differs from the 1.1 table in nopc alone, 63 here and 55 there.
const int cu_opcode_bits_20[CU_OPCODE_COUNT] = {
    40, 32, 41, 33, 8, 0, 9, 1, 11, 3, 24, 16, 25, 17, 10, 2, 12, 4, 26, 18, 63, 57, -1,
};

const int nl_opcode_bits[NL_INST_COUNT] = {-1, -1, 3, 2, 1, 6, 5, 4, 0};

const int store_opcode_bits[STORE_INST_COUNT] = {-1, 3, 2, 1, 0};
