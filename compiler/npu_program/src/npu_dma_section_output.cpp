/*
 * Translates write-side DMA settings into register fields for one output section. Each config call
 * stores its fields through configure_reg, configure_address or apply_block and ORs the statuses
 * together, so a failing field does not keep the later ones from being set. DMA_WR_CFG is filled
 * piecemeal by the TCM, general and DLBC calls, which relies on a field update leaving the rest of
 * the register alone. generate finally hands the range from DMA_WR_CFG to DMA_WR_DLBC_THRESHOLD to
 * generate_registers.
 */
#include "npu_dma_section_output.h"

#include <utility>

#include "npu_hw.h"
#include "npu_section_status.h"

namespace {

// Both config_block and config_block_11 pass this table to apply_block, so the two kinds of block
// movement land in the same write registers.
constexpr npu_dma_section::block_registers kWriteRegisters = {
    DMA_WR_CFG,
    {DMA_WR_STRIDE_DIM0, DMA_WR_STRIDE_DIM1, DMA_WR_STRIDE_DIM2},
    {-1, -1, -1},
    DMA_WR_ROW_INCR,
    DMA_WR_DIM0_INCR,
    {DMA_WR_DIM0_XSIZE, DMA_WR_DIM1_XSIZE, DMA_WR_DIM2_XSIZE},
    {DMA_WR_DIM0_NUM_BLK, DMA_WR_DIM1_YSIZE, DMA_WR_DIM2_YSIZE},
};

// config_general_11 does not ask here; it passes 3 itself.
uint32_t version_burst_len() { return npu_hw::VERSION == NPU_VERSION_1_1 ? 3u : 2u; }

}  // namespace

npu_dma_section_output::npu_dma_section_output(std::string name)
    : npu_dma_section(std::move(name)) {}

npu_dma_section_output::~npu_dma_section_output() {}

int npu_dma_section_output::generate(std::ostream& os) {
  return generate_registers(os, DMA_WR_CFG, DMA_WR_DLBC_THRESHOLD);
}

int npu_dma_section_output::config_ddr_info(const npu_dma_ddr_info& info) {
  int st = configure_address(DMA_WR_START_ADDR, START_ADDR, info.addr_symbol, info.addr);
  return st | configure_reg(DMA_WR_MAX_ADDR, MAX_ADDR, 0xFFFFFFFFu);
}

int npu_dma_section_output::config_tcm_info(const npu_dma_tcm_info& info) {
  keep_tcm(info);
  const uint32_t w = npu_hw::DMA_WORD_SIZE;
  int st =
      configure_reg(DMA_WR_CLIENT_ADDR_CFG, CLT_START_ADDR, info.tcm_addr, CLT_ID, info.tcm_id);
  st |= configure_reg(DMA_WR_CFG, CLT_ADDR_LIMIT_EN, info.addr_limit);
  // Block sizes are stored as a word count less one, so a size of 4 words is stored as 3. Each
  // size must cover at least one word, because a quotient of 0 would wrap around.
  st |= configure_reg(DMA_WR_CLIENT_BLK_SIZE_CFG, WRCLT_LAST_BLK_SIZE,
                      info.wr_last_blk_size / w - 1u);
  st |= configure_reg(DMA_WR_CLIENT_BLK_SIZE_CFG, WRCLT_BLK_SIZE_DWORD, info.wr_blk_size / w - 1u);
  uint32_t code = 0;
  const int count = buffer_count_code(info.num_buf, code);
  // Without a code for this buffer count the buffer field stays unset, while the fields stored
  // above remain.
  if (count != NPU_SECTION_OK) return st | count;
  return st | configure_reg(DMA_WR_CLIENT_BUFF_CFG, CLT_NUM_BUF, code);
}

int npu_dma_section_output::config_block(const npu_dma_block_movement& block) {
  return apply_block(kWriteRegisters, plan_of(block));
}

int npu_dma_section_output::config_block_11(const npu_dma_block_movement_11& block) {
  int st = apply_block(kWriteRegisters, plan_of(block));
  // Other dimensions leave DMA_WR_P_STRIDE untouched.
  if (block.dimension == 2)
    st |= configure_reg(DMA_WR_P_STRIDE, P_STRIDE, block.p_stride / npu_hw::DMA_WORD_SIZE);
  return st;
}

// Padding and cropping are refused whatever the argument holds, so even an all-zero request gets
// the selector status.
int npu_dma_section_output::config_pad(const npu_dma_pad&) { return NPU_SECTION_SELECTOR; }

int npu_dma_section_output::config_pad_11(const npu_dma_pad_11&) { return NPU_SECTION_SELECTOR; }

int npu_dma_section_output::config_crop(const npu_dma_crop&) { return NPU_SECTION_SELECTOR; }

// Common tail of the three config_general variants, which differ in the burst length they pass and
// in the slide and stripe fields they set first.
int npu_dma_section_output::general(const npu_dma_general& g, uint32_t burst_len) {
  int st = configure_reg(DMA_WR_CFG, PIXEL_SIZE, g.pixel_size);
  st |= configure_reg(DMA_WR_CFG, BURST_LEN, burst_len);
  st |= configure_reg(DMA_WR_CFG, INPLACE_EN, g.inplace);
  st |= configure_reg(DMA_WR_CFG, MAL_EN, 1);
  // Stored less one: a single iteration is written as 0, so the count must not be 0.
  st |= configure_reg(DMA_WR_NUM_CMD_IT, NUM_CMD_IT, g.num_cmd_it - 1u);
  return st;
}

int npu_dma_section_output::config_general(const npu_dma_general& g) {
  return general(g, version_burst_len());
}

int npu_dma_section_output::config_general_11(const npu_dma_general_11& g) {
  int st = configure_reg(DMA_WR_CFG, XFR_SLIDE_DIR0_FIRST, g.slide_dir0_first);
  // A count of 0 means no stripe setting and would wrap if it were reduced by one; a count of 1 is
  // stored as 0.
  if (g.stripe_num_blk != 0)
    st |= configure_reg(DMA_WR_CFG, STRIPE_NUM_BLKS, g.stripe_num_blk - 1u);
  return st | general(g, 3);
}

int npu_dma_section_output::config_general_20(const npu_dma_general_20& g) {
  int st = NPU_SECTION_OK;
  // With both values zero neither field is touched, whereas config_general_11 writes the slide
  // direction even when it is 0.
  if (g.slide_dir0_first != 0 || g.stripe_num_blk != 0) {
    st |= configure_reg(DMA_WR_CFG, XFR_SLIDE_DIR0_FIRST, g.slide_dir0_first);
    if (g.stripe_num_blk != 0)
      st |= configure_reg(DMA_WR_CFG, STRIPE_NUM_BLKS, g.stripe_num_blk - 1u);
  }
  return st | general(g, version_burst_len());
}

int npu_dma_section_output::config_dlbc(const npu_dma_dlbc& d) {
  // A disabled request touches no register at all; it does not clear fields set by an earlier
  // enabled call.
  if (!d.enable) return NPU_SECTION_OK;
  int st = configure_reg(DMA_WR_CFG, MACRO_TILE_EN, d.macro_tile);
  st |= configure_reg(DMA_WR_DLBC_CFG, SUBTILE_BPASS_EN, d.subtile_bypass);
  st |= configure_reg(DMA_WR_DLBC_CFG, FORCE_PCM_EN, d.force_pcm);
  st |= configure_reg(DMA_WR_DLBC_CFG, CACHE_BPASS_EN, d.cache_bypass);
  st |= configure_reg(DMA_WR_DLBC_CFG, COALESCE_BPASS_EN, d.coalesce_bypass);
  st |= configure_reg(DMA_WR_DLBC_CFG, DLBC_EN, d.enable);
  st |=
      configure_address(DMA_WR_META_START_ADDR, META_START_ADDR, d.meta_symbol, d.meta_start_addr);
  // Compression thresholds the hardware is tuned for.
  st |= configure_reg(DMA_WR_DLBC_THRESHOLD, TH_CNT_MAX_BLK_VAL, 154);
  st |= configure_reg(DMA_WR_DLBC_THRESHOLD, TH_SPAT_PRED_SCALE, 15);
  st |= configure_reg(DMA_WR_DLBC_THRESHOLD, TH_MINMAX_PRED_SCALE, 85);
  st |= configure_reg(DMA_WR_DLBC_THRESHOLD, TH_MIN_VAL_SHIFT, 3);
  return st;
}
