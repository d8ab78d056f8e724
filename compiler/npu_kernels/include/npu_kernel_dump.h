/*
 * Lets the tensor, layout, tiling, TCM-side and tiled-parameter records be written to a stream
 * with <<, each taken by const reference so that printing leaves it unchanged.
 */
#ifndef NPU_KERNEL_DUMP_H
#define NPU_KERNEL_DUMP_H

#include <ostream>

#include "npu_data_layout_descriptor.h"
#include "npu_dma_descriptors.h"
#include "npu_export.h"
#include "npu_tensor_descriptor.h"
#include "ti_kernel_tiled_param.h"

// Debugging texts of the kernel records.
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const npu_tensor_descriptor& d);
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const npu_data_layout_descriptor& d);
// Zeros in the record's family words and cmd_count are normal, since they stay 0 unless a kernel
// family sets them.
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const npu_tiling_descriptor_i& d);
// Continues the current line; no newline.
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const npu_data_descriptor_i& d);
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const ti_kernel_tiled_param& p);

#endif
