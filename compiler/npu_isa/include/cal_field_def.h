#ifndef NPU_ISA_CAL_FIELD_DEF_H
#define NPU_ISA_CAL_FIELD_DEF_H

// Definition of one instruction field as the unit tables give it: name index, width, flags and
// where its lowest bit lies (word of the instruction, bit within that word). The tables are
// constant data that every instruction's fields refer to.
struct CALFieldDef {
  unsigned int id;
  int width;
  bool mandatory;
  bool valueOnly;
  int word;
  int position;
};

#endif
