#ifndef NPU_ISA_FIELD_NAME_H
#define NPU_ISA_FIELD_NAME_H

#include "npu_export.h"

// Names of the compute-array instruction fields as the assembly text shows them.
constexpr unsigned int FIELD_NAME_COUNT = 95;
extern NPU_EXPORT const char* const field_name[FIELD_NAME_COUNT];

#endif
