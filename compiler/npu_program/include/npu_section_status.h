#ifndef NPU_SECTION_STATUS_H
#define NPU_SECTION_STATUS_H

// Signed results of the program sections; callers OR them, so any non-zero value is a failure.
enum npu_section_status : int {
  NPU_SECTION_OK = 0,
  NPU_SECTION_SELECTOR = -1,       // selector, setting or channel out of range
  NPU_SECTION_RESOURCE = -2,       // no free register bank, slot or tag
  NPU_SECTION_VALUE = -4,          // value too wide, limit exceeded or part missing
  NPU_SECTION_NO_LAYOUT = -5,      // no register layout, instruction or decided state
  NPU_SECTION_PACK_OVERFLOW = -6,  // bit packer ran out of words
};

#endif
