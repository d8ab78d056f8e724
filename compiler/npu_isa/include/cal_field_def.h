#ifndef NPU_ISA_CAL_FIELD_DEF_H
#define NPU_ISA_CAL_FIELD_DEF_H

#include <cstddef>
#include <vector>

#include "cal_bitfield.h"

// Definition of one instruction field as the unit tables give it: name index, width, flags and
// where its lowest bit lies (word of the instruction, bit within that word).
struct CALFieldDef {
  unsigned int id;
  int width;
  bool mandatory;
  bool valueOnly;
  int word;
  int position;
};

// A fresh, unset field; its position list has one entry per word of the instruction, 255 for
// the words that do not hold it.
CALBitfield MakeCALField(const CALFieldDef& def, int words);
std::vector<CALBitfield> MakeCALFields(const CALFieldDef* defs, size_t count, int words);

#endif
