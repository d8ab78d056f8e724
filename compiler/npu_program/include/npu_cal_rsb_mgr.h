#ifndef NPU_CAL_RSB_MGR_H
#define NPU_CAL_RSB_MGR_H

#include <cstdint>

#include "npu_cal_hw_block.h"
#include "npu_export.h"

// Register-set banks of one compute-array program: which of the four slots and four tags of each
// of the 11 banks are taken. One per CAL section; its builders ask for a bank, then slots and
// tags in build order, so the numbering follows the order in which instructions are made.
class NPU_EXPORT npu_cal_rsb_mgr {
 public:
  static constexpr int NUM_BANKS = 11;
  static constexpr int SLOTS_PER_BANK = 4;
  static constexpr int TAGS_PER_BANK = 4;

  npu_cal_rsb_mgr();
  virtual ~npu_cal_rsb_mgr();

  // The bank of (block, operand class) while it has a free slot; -1 when the pair has no bank or
  // the bank is full. Takes nothing.
  int getRsb(CAL_HW_BLOCK block, CAL_OPERAND_TYPE operand) const;
  // Take the lowest free slot or tag of the bank; -1 when none is left or the bank is unknown.
  int getRss(int bank);
  int getTag(int bank);
  // Marks a named tag taken; false when it was taken already (or cannot exist).
  bool useTag(int bank, int tag);
  // The block a bank belongs to; CAL_HW_NONE for an unknown bank.
  int getHw(int bank) const;

 private:
  static bool ValidBank(int bank) { return bank >= 0 && bank < NUM_BANKS; }

  uint8_t slot_used[NUM_BANKS][SLOTS_PER_BANK];
  uint32_t tag_used[NUM_BANKS][TAGS_PER_BANK];
};

#endif
