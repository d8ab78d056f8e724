/*
 * Hands out the register banks, slots and tags that the section builders give their instructions.
 * A builder asks getRsb for a bank by block and operand, then takes a slot with getRss and, where
 * it needs one, a tag with getTag or useTag. Slots and tags are flags that get set and are not
 * cleared again, so starting afresh means assigning a new manager.
 */
#include "npu_cal_rsb_mgr.h"

#include <cstring>

namespace {

struct rsb_row {
  CAL_HW_BLOCK block;
  CAL_OPERAND_TYPE operand;
  int bank;
};

// BANK_ROW is the inverse of this table and must change with it: bank 7 is in row 8, bank 9 in row
// 7.
const rsb_row RSB_TABLE[npu_cal_rsb_mgr::NUM_BANKS] = {
    {CAL_HW_SIG, CAL_OPERAND_A, 0},       {CAL_HW_SIG, CAL_OPERAND_B, 1},
    {CAL_HW_SIG, CAL_OPERAND_INPUT, 2},   {CAL_HW_SIG, CAL_OPERAND_OUTPUT, 3},
    {CAL_HW_LOAD, CAL_OPERAND_A, 4},      {CAL_HW_LOAD, CAL_OPERAND_B, 5},
    {CAL_HW_LOAD, CAL_OPERAND_INPUT, 6},  {CAL_HW_STORE, CAL_OPERAND_OTHER, 9},
    {CAL_HW_CU, CAL_OPERAND_OTHER, 7},    {CAL_HW_NL, CAL_OPERAND_OTHER, 8},
    {CAL_HW_DMIB, CAL_OPERAND_OTHER, 10},
};

// Row of each bank in RSB_TABLE.
const int BANK_ROW[npu_cal_rsb_mgr::NUM_BANKS] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 7, 10};

template <typename Flag>
int TakeLowestFree(Flag (&flags)[4]) {
  for (int i = 0; i < 4; ++i) {
    if (!flags[i]) {
      flags[i] = 1;
      return i;
    }
  }
  return -1;
}

}  // namespace

npu_cal_rsb_mgr::npu_cal_rsb_mgr() {
  std::memset(slot_used, 0, sizeof(slot_used));
  std::memset(tag_used, 0, sizeof(tag_used));
}

npu_cal_rsb_mgr::~npu_cal_rsb_mgr() {}

// Reserves nothing: it names the bank while a slot is free, and getRss takes the slot later. A
// pair without a row gives -1, just like a full bank.
int npu_cal_rsb_mgr::getRsb(CAL_HW_BLOCK block, CAL_OPERAND_TYPE operand) const {
  for (const rsb_row& row : RSB_TABLE) {
    if (row.block != block || row.operand != operand) {
      continue;
    }
    for (int s = 0; s < SLOTS_PER_BANK; ++s) {
      if (!slot_used[row.bank][s]) {
        return row.bank;
      }
    }
    return -1;
  }
  return -1;
}

int npu_cal_rsb_mgr::getRss(int bank) {
  return ValidBank(bank) ? TakeLowestFree(slot_used[bank]) : -1;
}

int npu_cal_rsb_mgr::getTag(int bank) {
  return ValidBank(bank) ? TakeLowestFree(tag_used[bank]) : -1;
}

bool npu_cal_rsb_mgr::useTag(int bank, int tag) {
  if (!ValidBank(bank) || tag < 0 || tag >= TAGS_PER_BANK) {
    return false;
  }
  const bool wasFree = tag_used[bank][tag] == 0;
  tag_used[bank][tag] = 1;
  return wasFree;
}

int npu_cal_rsb_mgr::getHw(int bank) const {
  return ValidBank(bank) ? static_cast<int>(RSB_TABLE[BANK_ROW[bank]].block)
                         : static_cast<int>(CAL_HW_NONE);
}
