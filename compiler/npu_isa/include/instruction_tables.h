#ifndef NPU_ISA_INSTRUCTION_TABLES_H
#define NPU_ISA_INSTRUCTION_TABLES_H

#include "npu_export.h"

// Mnemonics and opcode codes of the compute-array units. A code of -1 marks a mnemonic that
// has no encoding.
constexpr unsigned int SIGB_INST_COUNT = 1;
constexpr unsigned int LOAD_INST_COUNT = 9;
constexpr unsigned int LOAD_INST_COUNT_20 = 13;
constexpr unsigned int CU_INST_COUNT = 22;
constexpr unsigned int CU_OPCODE_COUNT = CU_INST_COUNT + 1;
constexpr unsigned int NL_INST_COUNT = 9;
constexpr unsigned int STORE_INST_COUNT = 5;
constexpr unsigned int DMIB_INST_COUNT = 1;

// Index of "nopc" in the compute-unit tables; it has a word form of its own.
constexpr unsigned int CU_NOPC_INDEX = 20;

extern NPU_EXPORT const char* const sigb_inst_name[SIGB_INST_COUNT];
extern NPU_EXPORT const char* const load_inst_name[LOAD_INST_COUNT];
extern NPU_EXPORT const char* const load_inst_name_20[LOAD_INST_COUNT_20];
extern NPU_EXPORT const char* const cu_inst_name[CU_INST_COUNT];
extern NPU_EXPORT const char* const nl_inst_name[NL_INST_COUNT];
extern NPU_EXPORT const char* const store_inst_name[STORE_INST_COUNT];
extern NPU_EXPORT const char* const dmib_inst_name[DMIB_INST_COUNT];

extern NPU_EXPORT const int load_opcode_bits[LOAD_INST_COUNT];
extern NPU_EXPORT const int load_opcode_bits_20[LOAD_INST_COUNT_20];
extern NPU_EXPORT const int cu_opcode_bits[CU_OPCODE_COUNT];
extern NPU_EXPORT const int cu_opcode_bits_20[CU_OPCODE_COUNT];
extern NPU_EXPORT const int nl_opcode_bits[NL_INST_COUNT];
extern NPU_EXPORT const int store_opcode_bits[STORE_INST_COUNT];

#endif
