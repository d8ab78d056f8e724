#ifndef NPU_KERNEL_TYPES_H
#define NPU_KERNEL_TYPES_H

#include <cstdint>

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

#endif
