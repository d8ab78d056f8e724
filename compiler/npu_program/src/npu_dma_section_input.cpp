/*
 * Translates transfer descriptors into settings for the DMA_RD registers. The base class's
 * configure selects a config_ method here, which converts byte sizes and counts to the register
 * encoding and passes them to configure_reg, configure_address or, for block geometry,
 * apply_block. Many fields hold a count less one, so several methods skip a zero before
 * subtracting. Statuses are combined as the fields are written, and generate prints the result
 * afterwards.
 */
#include "npu_dma_section_input.h"

#include <utility>

#include "npu_hw.h"
#include "npu_section_status.h"

namespace {

// Slots 0, 1 and 2 of each array must follow the dimension order, because apply_block pairs them
// by index with its field tables. The last row takes the block counts, even where a register is
// named after a stripe size.
constexpr npu_dma_section::block_registers kReadRegisters = {
    DMA_RD_CFG,
    {DMA_RD_STRIDE_DIM0, DMA_RD_STRIDE_DIM1, DMA_RD_STRIDE_DIM2},
    {DMA_RD_STRIDE_DIM0_FIRST, DMA_RD_STRIDE_DIM1_FIRST, DMA_RD_STRIDE_DIM2_FIRST},
    DMA_RD_ROW_INCR,
    DMA_RD_DIM0_INCR,
    {DMA_RD_DIM0_BLK_SIZE, DMA_RD_DIM1_BLK_SIZE, DMA_RD_DIM2_BLK_SIZE},
    {DMA_RD_DIM0_NUM_BLK, DMA_RD_DIM1_STRIPE_SIZE, DMA_RD_DIM2_STRIPE_SIZE},
};

}  // namespace

npu_dma_section_input::npu_dma_section_input(std::string name) : npu_dma_section(std::move(name)) {}

npu_dma_section_input::~npu_dma_section_input() {}

int npu_dma_section_input::generate(std::ostream& os) {
  // Both ends are included, so the text covers the ids from DMA_RD_CFG up to DMA_RD_META_END_ADDR;
  // a register numbered outside them would not be printed.
  return generate_registers(os, DMA_RD_CFG, DMA_RD_META_END_ADDR);
}

int npu_dma_section_input::config_ddr_info(const npu_dma_ddr_info& info) {
  int st = configure_address(DMA_RD_START_ADDR, START_ADDR, info.addr_symbol, info.addr);
  // Sets the upper address limit to the top of the 32-bit range, whatever the start address is.
  return st | configure_reg(DMA_RD_MAX_ADDR, MAX_ADDR, 0xFFFFFFFFu);
}

int npu_dma_section_input::config_tcm_info(const npu_dma_tcm_info& info) {
  keep_tcm(info);
  int st = configure_reg(DMA_RD_CLIENT_ADDR_CFG, CLT_START_ADDR, info.tcm_addr);
  st |=
      configure_reg(DMA_RD_CFG, CLT_ADDR_LIMIT_EN, info.addr_limit, CLT_FIXBUF_EN, info.fixed_buf);
  const uint32_t w = npu_hw::DMA_WORD_SIZE;
  // Rounds up to whole words, then stores one less: with 8-byte words, 100 bytes give 107 / 8 = 13
  // words and the value 12. Without fixed buffers the size is 0.
  const uint32_t size = info.fixed_buf ? (info.buf_size + w - 1u) / w - 1u : 0u;
  uint32_t code = 0;
  // A count the hardware cannot hold must not leave the engine at one buffer.
  const int count = buffer_count_code(info.num_buf, code);
  // Leaves before either field of DMA_RD_CLIENT_BUFF_CFG is written; the address and the two
  // enable bits above are already set by then.
  if (count != NPU_SECTION_OK) return st | count;
  st |= configure_reg(DMA_RD_CLIENT_BUFF_CFG, CLT_NUM_BUF, code);
  // A size of 0 writes nothing, so the field keeps what the register already holds.
  if (size != 0) st |= configure_reg(DMA_RD_CLIENT_BUFF_CFG, CLT_BUF_SIZE, size);
  return st;
}

int npu_dma_section_input::config_block(const npu_dma_block_movement& block) {
  return apply_block(kReadRegisters, plan_of(block));
}

int npu_dma_section_input::config_block_11(const npu_dma_block_movement_11& block) {
  int st = apply_block(kReadRegisters, plan_of(block));
  // The extra registers apply to three-dimensional transfers with both sizes given. A zero size
  // would wrap in the subtraction below.
  if (block.dimension != 2 || block.c_dim0_last_size == 0 || block.c_dim0_size == 0) return st;
  const uint32_t w = npu_hw::DMA_WORD_SIZE;
  // Sizes are stored as words less one, while the two strides that follow are plain word counts.
  st |= configure_reg(DMA_RD_C_DIM0_SIZE, C_DIM0_SIZE_LAST, block.c_dim0_last_size / w - 1u,
                      C_DIM0_SIZE_DWORD, block.c_dim0_size / w - 1u);
  st |= configure_reg(DMA_RD_P_STRIDE, P_STRIDE, block.p_stride / w);
  st |= configure_reg(DMA_RD_P_STRIDE_FIRST, P_STRIDE_FIRST, block.p_stride_first / w);
  return st;
}

int npu_dma_section_input::config_pad(const npu_dma_pad& pad) {
  static const npu_dma_register_field kLeft[6] = {PAD_LEFT,       LEFT_PAD_PATTERN, LEFT_PAD_IDX_0,
                                                  LEFT_PAD_IDX_1, LEFT_PAD_IDX_2,   LEFT_PAD_IDX_3};
  static const npu_dma_register_field kRight[6] = {PAD_RIGHT,       RIGHT_PAD_PATTERN,
                                                   RIGHT_PAD_IDX_0, RIGHT_PAD_IDX_1,
                                                   RIGHT_PAD_IDX_2, RIGHT_PAD_IDX_3};
  static const npu_dma_register_field kTopBottom[6] = {PAD_DIM1_BOTTOM,  PAD_DIM1_TOP,
                                                       PAD_DIM2_BOTTOM,  PAD_DIM2_TOP,
                                                       DIM2_TOP_PATTERN, DIM2_BOTTOM_PATTERN};
  int st = NPU_SECTION_OK;
  // The enable flag sits in the loop condition, so a side that is off leaves its register
  // untouched. Entry i of the pad array belongs to entry i of the field table, so the two orders
  // must match.
  for (int i = 0; pad.pad_left_en && i < 6; ++i)
    st |= configure_reg(DMA_RD_DIM0_PAD_L, kLeft[i], pad.pad_left[i]);
  for (int i = 0; pad.pad_right_en && i < 6; ++i)
    st |= configure_reg(DMA_RD_DIM0_PAD_R, kRight[i], pad.pad_right[i]);
  for (int i = 5; pad.pad_tb_en && i >= 0; --i)
    st |= configure_reg(DMA_RD_PAD_TB, kTopBottom[i], pad.pad_tb[i]);
  // Written even when the three sides are off, so the pad value and the zero-pad bit always follow
  // the latest descriptor.
  st |= configure_reg(DMA_RD_CFG, ZERO_PAD_EN, pad.zero_pad);
  st |= configure_reg(DMA_RD_PAD_VALUE, PAD_VALUE, pad.pad_value);
  return st;
}

int npu_dma_section_input::config_pad_11(const npu_dma_pad_11& pad) {
  int st = config_pad(pad);
  const uint32_t w = npu_hw::DMA_WORD_SIZE;
  // Zero means no padding here and is skipped, since 0 / w - 1 would wrap to 0xFFFFFFFF. With
  // 8-byte words, 16 bytes are stored as 1.
  if (pad.c_pad[0] != 0)
    st |= configure_reg(DMA_RD_C_PAD_TOP, C_PAD_TOP_LAST, pad.c_pad[0] / w - 1u);
  if (pad.c_pad[1] != 0) st |= configure_reg(DMA_RD_C_PAD_TOP, C_PAD_TOP, pad.c_pad[1] / w - 1u);
  if (pad.c_pad[2] != 0)
    st |= configure_reg(DMA_RD_C_PAD_BOTTOM, C_PAD_BOTTOM_LAST, pad.c_pad[2] / w - 1u);
  if (pad.c_pad[3] != 0)
    st |= configure_reg(DMA_RD_C_PAD_BOTTOM, C_PAD_BOTTOM, pad.c_pad[3] / w - 1u);
  return st;
}

int npu_dma_section_input::config_crop(const npu_dma_crop& crop) {
  int st = NPU_SECTION_OK;
  // Each edge needs both its enable bit and its amount, so they are set together. A zero leaves
  // both as they were and does not undo an earlier crop.
  if (crop.crop_first != 0)
    st |= configure_reg(DMA_RD_CFG, CROP_L_EN, 1) |
          configure_reg(DMA_RD_DIM0_CROP, CROP_FIRST_PIXEL, crop.crop_first);
  if (crop.crop_last != 0)
    st |= configure_reg(DMA_RD_CFG, CROP_R_EN, 1) |
          configure_reg(DMA_RD_DIM0_CROP, CROP_LAST_PIXEL, crop.crop_last);
  return st;
}

int npu_dma_section_input::general(const npu_dma_general& g, const npu_dma_general_11* ext,
                                   bool burst_3, bool re_concat) {
  int st = NPU_SECTION_OK;
  // Only the extended descriptors supply ext, and their concatenation fields count only when
  // concat is set. The plain descriptor passes null and skips this part.
  if (ext != nullptr && ext->concat) {
    if (ext->stripe_num_blk != 0)
      st |= configure_reg(DMA_RD_CFG, STRIPE_NUM_BLKS, ext->stripe_num_blk - 1u);
    st |= configure_reg(DMA_RD_CFG, XFR_SLIDE_DIR0_FIRST, ext->slide_dir0_first);
    st |= configure_reg(DMA_RD_CFG, CONCATE_EN, ext->concat);
  }
  st |= configure_reg(DMA_RD_CFG, EXTEND16_EN, g.extend16);
  st |= configure_reg(DMA_RD_CFG, SIGN_EXT_EN, g.sign_ext);
  st |= configure_reg(DMA_RD_CFG, PIXEL_SIZE, g.pixel_size);
  // The || is evaluated before the ?:, so code 3 is used on request or on version 1.1, and code 2
  // otherwise.
  st |=
      configure_reg(DMA_RD_CFG, BURST_LEN, burst_3 || npu_hw::VERSION == NPU_VERSION_1_1 ? 3u : 2u);
  st |= configure_reg(DMA_RD_CFG, MULTI_BUFF_EN, 0);
  st |= configure_reg(DMA_RD_CFG, INPLACE_EN, g.inplace);
  st |= configure_reg(DMA_RD_CFG, MAL_EN, 1);
  st |= configure_reg(DMA_RD_NUM_CMD_IT, NUM_CMD_IT, g.num_cmd_it - 1u);
  if (re_concat) st |= configure_reg(DMA_RD_CFG, RE_CONCATE_EN, 1);
  return st;
}

int npu_dma_section_input::config_general(const npu_dma_general& g) {
  return general(g, nullptr, false, false);
}

int npu_dma_section_input::config_general_11(const npu_dma_general_11& g) {
  // The same object serves as the common part and as the extension. This form asks for burst code
  // 3 on whatever version is set.
  return general(g, &g, true, false);
}

int npu_dma_section_input::config_general_20(const npu_dma_general_20& g) {
  // Burst code 3 is not requested here, so the version decides; re_concat is reduced to a yes or
  // no before it reaches general.
  return general(g, &g, false, g.re_concat != 0);
}

int npu_dma_section_input::config_dlbc(const npu_dma_dlbc& d) {
  // A disabled descriptor touches no register, so settings from an earlier one stay in place.
  if (!d.enable) return NPU_SECTION_OK;
  int st = configure_reg(DMA_RD_CFG, MACRO_TILE_EN, d.macro_tile);
  st |= configure_reg(DMA_RD_DLBC_CFG, SUBTILE_BPASS_EN, d.subtile_bypass);
  st |= configure_reg(DMA_RD_DLBC_CFG, FORCE_PCM_EN, d.force_pcm);
  st |= configure_reg(DMA_RD_DLBC_CFG, DLBC_EN, d.enable);
  // The start address may be a symbol, which leaves a patch record, whereas the end address is
  // taken as a number only.
  st |=
      configure_address(DMA_RD_META_START_ADDR, META_START_ADDR, d.meta_symbol, d.meta_start_addr);
  st |= configure_reg(DMA_RD_META_END_ADDR, META_END_ADDR, d.meta_end_addr);
  return st;
}
