#ifndef NPU_ISA_STATUS_H
#define NPU_ISA_STATUS_H

// Results of the instruction encoders; every other value they return is 0.
enum isa_status {
  ISA_OK = 0,
  ISA_PART_MISSING = -4,   // a required operand is absent
  ISA_PACK_OVERFLOW = -6,  // the bit packer ran out of words
  ISA_NO_ENCODING = -9     // opcode index without a code in its unit's tables
};

#endif
