#ifndef NPU_KERNEL_TYPES_H
#define NPU_KERNEL_TYPES_H

#include <cstdint>

#include "npu_section_status.h"

// How a kernel's padding is filled: only NPU_PADDING_ZERO has the read DMAs fill the border with
// the input's zero point.
enum npu_padding_type : uint32_t {
  NPU_PADDING_ZERO = 0,     // NONE, VALID, SAME, CAFFE_SAME; align-corners resize
  NPU_PADDING_CUSTOM = 1,   // a CUSTOM padding marked so; resize without align-corners
  NPU_PADDING_INVALID = 2,  // a graph padding that cannot be used
};

// Algorithm settings of a kernel: the compute-array rounding switch (default 1) and rounding
// value (default 0).
enum npu_algo_config_type : uint32_t {
  NPU_ALGO_ROUNDING_MODE = 0,
  NPU_ALGO_ROUNDING_VALUE = 1,
  NPU_ALGO_CONFIG_COUNT = 2,
};

// Slide direction of a DMA transfer: a hardware code the DMA configuration takes unchanged.
enum npu_dma_slide_dir : uint32_t {
  NPU_DMA_SLIDE_DIR_0 = 0,
  NPU_DMA_SLIDE_DIR_1 = 1,
  NPU_DMA_SLIDE_DIR_2 = 2,
};

// Kernels return the section statuses (npu_section_status) and OR in those of their sections:
// NPU_SECTION_SELECTOR also for a port out of range, an unusable layer or parameter and a failed
// allocation, NPU_SECTION_VALUE for a tiling beyond a field, DMA or block limit,
// NPU_SECTION_NO_LAYOUT for a port that is missing or a state not decided yet. One status is the
// kernels' own:
enum npu_kernel_status : int32_t {
  NPU_KERNEL_TILE_EXCEEDS_TCM = -8,  // a tile (with its buffers) does not fit its TCM
};

#endif
