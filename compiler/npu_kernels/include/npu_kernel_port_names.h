#ifndef NPU_KERNEL_PORT_NAMES_H
#define NPU_KERNEL_PORT_NAMES_H

#include "npu_export.h"

// Names of the six kernel data ports, indexed by npu_data_type: "input", "weight", "bias",
// "coeff", "output", "input2". Read DMA sections are named after them.
NPU_EXPORT extern const char* const npu_kernel_port_names[6];

#endif
