#ifndef NPU_DMA_DESCRIPTOR_H
#define NPU_DMA_DESCRIPTOR_H

#include <cstdint>

// Descriptor records kernels hand to a DMA section's configure. Sizes, strides and increments are
// bytes; the section divides by the DMA word size where a register counts words. The section
// copies what it keeps, address texts included.

// Selector of configure and the record it expects.
enum npu_dma_param_type : uint32_t {
  NPU_DMA_DDR_INFO = 0,    // npu_dma_ddr_info
  NPU_DMA_TCM_INFO = 1,    // npu_dma_tcm_info
  NPU_DMA_BLOCK = 2,       // npu_dma_block_movement
  NPU_DMA_PAD = 3,         // npu_dma_pad
  NPU_DMA_CROP = 4,        // npu_dma_crop
  NPU_DMA_GENERAL = 5,     // npu_dma_general
  NPU_DMA_GENERAL_11 = 6,  // npu_dma_general_11
  NPU_DMA_BLOCK_11 = 7,    // npu_dma_block_movement_11
  NPU_DMA_PAD_11 = 8,      // npu_dma_pad_11
  NPU_DMA_GENERAL_20 = 9,  // npu_dma_general_20
  NPU_DMA_DLBC = 10,       // npu_dma_dlbc
};

struct npu_dma_ddr_info {
  const char* addr_symbol = nullptr;  // memory-symbol text; addr is used when null or empty
  uint32_t addr = 0;
  uint32_t max_addr = 0;  // not read by the sections
};

struct npu_dma_tcm_info {
  uint32_t tcm_id = 0;
  uint32_t tcm_addr = 0;
  uint32_t num_buf = 0;   // client buffers in the TCM; 1, 2, 4 or 8 on hardware 1.1
  uint32_t buf_size = 0;  // read side, fixed buffers only
  uint8_t fixed_buf = 0;
  uint8_t addr_limit = 0;
  uint8_t sync = 0;
  uint32_t wr_blk_size = 0;       // write side only
  uint32_t wr_last_blk_size = 0;  // write side only
};

struct npu_dma_block_dim {
  uint32_t blk_size = 0;
  uint32_t last_blk_size = 0;
  uint32_t num_blk = 0;  // a count
};

// dimension 0, 1 or 2 for a one-, two- or three-dimensional transfer. A two-dimensional
// transfer drives the dimension-2 registers with entry 2's sizes and stride entry 1.
struct npu_dma_block_movement {
  uint32_t dimension = 0;
  uint32_t slide_dir_0 = 0;
  uint32_t slide_dir_1 = 0;
  npu_dma_block_dim dim[4];  // the fourth entry is not read
  uint32_t stride[4] = {};
  uint32_t stride_first[4] = {};
  uint32_t row_incr = 0;
  uint32_t dim0_incr = 0;
};

struct npu_dma_block_dim_11 {
  uint32_t blk_size = 0;
  uint32_t last_blk_size = 0;
  uint32_t num_blk = 0;
  uint32_t stride = 0;
  uint32_t stride_first = 0;
};

struct npu_dma_block_movement_11 {
  uint32_t dimension = 0;
  uint32_t slide_dir_0 = 0;
  uint32_t slide_dir_1 = 0;
  npu_dma_block_dim_11 dim[3];
  uint32_t row_incr = 0;
  uint32_t dim0_incr = 0;
  uint32_t c_dim0_last_size = 0;
  uint32_t c_dim0_size = 0;
  uint32_t p_stride = 0;
  uint32_t p_stride_first = 0;
};

struct npu_dma_pad {
  uint8_t zero_pad = 0;
  uint16_t pad_value = 0;
  uint8_t pad_left_en = 0;
  uint32_t pad_left[6] = {};  // PAD_LEFT, LEFT_PAD_PATTERN, LEFT_PAD_IDX_0 to 3
  uint8_t pad_right_en = 0;
  uint32_t pad_right[6] = {};  // PAD_RIGHT, RIGHT_PAD_PATTERN, RIGHT_PAD_IDX_0 to 3
  uint8_t pad_tb_en = 0;
  // PAD_DIM1_BOTTOM, PAD_DIM1_TOP, PAD_DIM2_BOTTOM, PAD_DIM2_TOP, DIM2_TOP_PATTERN,
  // DIM2_BOTTOM_PATTERN
  uint32_t pad_tb[6] = {};
};

struct npu_dma_pad_11 : npu_dma_pad {
  uint32_t c_pad[4] = {};  // bytes: top last, top, bottom last, bottom; 0 leaves a field unset
};

struct npu_dma_crop {
  uint32_t crop_first = 0;  // pixels cropped at the start of dimension 0; 0 none
  uint32_t crop_last = 0;
};

struct npu_dma_general {
  uint8_t extend16 = 0;
  uint8_t sign_ext = 0;
  uint8_t inplace = 0;
  uint32_t pixel_size = 0;  // hardware code
  uint32_t num_cmd_it = 0;  // a count
};

struct npu_dma_general_11 : npu_dma_general {
  uint8_t concat = 0;
  uint32_t slide_dir0_first = 0;
  uint32_t stripe_num_blk = 0;  // a count; 0 leaves the field unset
};

struct npu_dma_general_20 : npu_dma_general_11 {
  uint8_t re_concat = 0;
};

struct npu_dma_dlbc {
  uint8_t macro_tile = 0;
  uint8_t subtile_bypass = 0;
  uint8_t force_pcm = 0;
  uint8_t cache_bypass = 0;
  uint8_t coalesce_bypass = 0;
  uint8_t enable = 0;                 // 0: the descriptor changes nothing
  const char* meta_symbol = nullptr;  // memory-symbol text; meta_start_addr when null or empty
  uint32_t meta_start_addr = 0;
  uint32_t meta_end_addr = 0;
};

#endif
