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

// Opcode indexes: the position of each mnemonic in its unit's name and code tables, in table
// order. Instructions and the CAL records carry these indexes, never the codes.
enum cal_sig_opcode : unsigned int { CAL_SIG_SIGB = 0 };
enum cal_dmib_opcode : unsigned int { CAL_DMIB_DMIB = 0 };
static_assert(CAL_SIG_SIGB + 1 == SIGB_INST_COUNT && CAL_DMIB_DMIB + 1 == DMIB_INST_COUNT,
              "one-mnemonic tables");

// ldsmcast8, ldsmcast16, ldsrpt8 and ldsrpt16 carry an immediate; instruction set 1.1 ends at
// ldsrpt16.
enum cal_load_opcode : unsigned int {
  CAL_LOAD_LDWIDE = 0,
  CAL_LOAD_LDMCAST = 1,
  CAL_LOAD_LDSMCAST8 = 2,
  CAL_LOAD_LDSMCAST16 = 3,
  CAL_LOAD_LDRPT8 = 4,
  CAL_LOAD_LDRPT16 = 5,
  CAL_LOAD_LDRPT32 = 6,
  CAL_LOAD_LDSRPT8 = 7,
  CAL_LOAD_LDSRPT16 = 8,
  CAL_LOAD_LDMCASTD = 9,
  CAL_LOAD_LD1024 = 10,
  CAL_LOAD_LDWIDED = 11,
  CAL_LOAD_LDMCASTQ = 12,
};
static_assert(CAL_LOAD_LDSRPT16 + 1 == LOAD_INST_COUNT, "1.1 load table");
static_assert(CAL_LOAD_LDMCASTQ + 1 == LOAD_INST_COUNT_20, "2.0 load table");

// An operation of the compute unit comes in an 8-bit and a 16-bit form side by side.
enum cal_cu_opcode : unsigned int {
  CAL_CU_MAXI8 = 0,
  CAL_CU_MAXI16 = 1,
  CAL_CU_MAXL8 = 2,
  CAL_CU_MAXL16 = 3,
  CAL_CU_MULT8 = 4,
  CAL_CU_MULT16 = 5,
  CAL_CU_MIAC8 = 6,
  CAL_CU_MIAC16 = 7,
  CAL_CU_MISUB8 = 8,
  CAL_CU_MISUB16 = 9,
  CAL_CU_MAR8 = 10,
  CAL_CU_MAR16 = 11,
  CAL_CU_MIAR8 = 12,
  CAL_CU_MIAR16 = 13,
  CAL_CU_MEAC8 = 14,
  CAL_CU_MEAC16 = 15,
  CAL_CU_MESUB8 = 16,
  CAL_CU_MESUB16 = 17,
  CAL_CU_MEAR8 = 18,
  CAL_CU_MEAR16 = 19,
  CAL_CU_NOPC = 20,  // has a word form of its own
  CAL_CU_MEARD8 = 21,
};
static_assert(CAL_CU_MEARD8 + 1 == CU_INST_COUNT, "compute-unit table");

enum cal_nl_opcode : unsigned int {
  CAL_NL_GETLO = 0,
  CAL_NL_GETHI = 1,
  CAL_NL_NLSAT16 = 2,
  CAL_NL_NLSAT32 = 3,
  CAL_NL_NLSAT48 = 4,
  CAL_NL_CUBIC16 = 5,
  CAL_NL_CUBIC32 = 6,
  CAL_NL_CUBIC48 = 7,
  CAL_NL_NLNOP = 8,
};
static_assert(CAL_NL_NLNOP + 1 == NL_INST_COUNT, "non-linear table");

enum cal_store_opcode : unsigned int {
  CAL_STORE_STWORD = 0,
  CAL_STORE_ST8 = 1,
  CAL_STORE_ST16 = 2,
  CAL_STORE_ST32 = 3,
  CAL_STORE_ST128 = 4,
};
static_assert(CAL_STORE_ST128 + 1 == STORE_INST_COUNT, "store table");

// Index of "nopc" in the compute-unit tables.
constexpr unsigned int CU_NOPC_INDEX = CAL_CU_NOPC;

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
