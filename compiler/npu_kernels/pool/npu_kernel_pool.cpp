/*
 * Tiles pooling, depthwise and scaling layers: lists the tilings whose buffers fit local memory,
 * checks a tiling handed back as parameters, and derives tile counts, cost and padding from it.
 * The search runs config_params, then calculateTile walks tile widths and heights through
 * checkInputOutputConstraints, and get_param_space stores each accepted tiling as a parameter set.
 * Initialisation goes the other way: derive reads the parameters, has check_listed_set recompute
 * them, and fills the working state. Both paths share m_t, m_dd, m_sizes and the scaled extents,
 * so config_params must run before anything that reads them. The cost and padding queries use
 * whatever tiling was derived last.
 */
#include "npu_kernel_pool.h"

#include <algorithm>
#include <cmath>

#include "npu_helper.h"
#include "npu_hw.h"
#include "npu_log.h"
#include "tiled/tiled_math.h"

using tiled_math::ceil_div;
using tiled_math::ceil_div_s;
using tiled_math::sat32;
using tiled_math::sat32_s;

namespace {

// Upper bound that config_params sets on input, output, stride and dilated kernel extents. It also
// bounds the search, which steps tile widths and heights down one at a time.
constexpr uint32_t kMaxExtent = 65535;

// The family's own tiling parameters: the input rows padded above and below a tile.
constexpr uint32_t kParamPadTop = 14;
// Ids 14 and 15 follow directly on NPU_PARAM_YOUT_DDR (13), and check_listed_set relies on that:
// it walks ids 10 to 15 as one run.
constexpr uint32_t kParamPadBottom = 15;

// The 16-bit types take two bytes per value in memory; every other type is counted as one byte.
bool wide_quant(npu_quantization_type q) { return q == NPU_QUANT_FIXED16 || q == NPU_QUANT_TF16; }

// A negative size counts as no capacity, so no buffer with content fits there.
int64_t tcm_capacity(int32_t tcm) {
  const int32_t size = npu_hw::tcm_size(static_cast<npu_tcm_id>(tcm));
  return size < 0 ? 0 : size;
}

// The product saturates, so a huge buffer cannot wrap round and appear small. Capacity may be
// negative, since the output capacity is reduced by the bias area; then nothing fits, not even
// zero bytes.
bool fits(uint64_t count, uint64_t bytes, int64_t capacity) {
  return capacity >= 0 &&
         npu_helper::saturating_mul(count, bytes) <= static_cast<uint64_t>(capacity);
}

}  // namespace

npu_kernel_pool::npu_kernel_pool(const std::string& name, npu_op_type op) : npu_kernel(name, op) {}

// Stores the strides unchecked. A zero or oversized stride is refused later, by config_params.
void npu_kernel_pool::configure_stride(uint32_t x, uint32_t y) {
  configuration_changed();
  m_stride_x = x;
  m_stride_y = y;
}

// The type stored here is not final: config_params replaces it for max pooling and derive replaces
// it for scaling.
void npu_kernel_pool::configure_padding(uint32_t x, uint32_t y, npu_padding_type type) {
  configuration_changed();
  m_padding_x = x;
  m_padding_y = y;
  m_padding_type = type;
}

void npu_kernel_pool::get_stride(uint32_t& x, uint32_t& y) const {
  x = m_stride_x;
  y = m_stride_y;
}

void npu_kernel_pool::get_padding(uint32_t& x, uint32_t& y) const {
  x = m_padding_x;
  y = m_padding_y;
}

// The division truncates, so input rows that do not fill a last stride step are dropped: 7 or 8
// rows with kernel 3 and stride 2 both give 3.
int32_t npu_kernel_pool::calcOutputSize(int32_t in, int32_t kernel, int32_t stride) {
  return stride == 0 ? 0 : (in - kernel) / stride + 1;
}

bool npu_kernel_pool::input_1x1() const {
  return m_desc[NPU_DATA_INPUT].x == 1 && m_desc[NPU_DATA_INPUT].y == 1;
}

// Turns the configured descriptors into the figures that search and initialisation share. On bad
// geometry it returns before writing any of them, so callers must stop on a non-zero status.
int32_t npu_kernel_pool::config_params() {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  // Untrusted model geometry: a zero divides, and a huge extent makes the search loop for ever.
  const uint64_t kxe = uint64_t{w.x} + uint64_t{m_dil_x - 1} * (w.x > 0 ? w.x - 1 : 0);
  // Extent of the dilated kernel: 3 taps at dilation 2 span 3 + 1 * 2 = 5 rows. It is computed in
  // 64 bits so that the range check below sees the real value before it is narrowed.
  const uint64_t kye = uint64_t{w.y} + uint64_t{m_dil_y - 1} * (w.y > 0 ? w.y - 1 : 0);
  if (m_stride_x == 0 || m_stride_y == 0 || w.x == 0 || w.y == 0 || in.x == 0 || in.y == 0 ||
      in.ni == 0 || in.x > kMaxExtent || in.y > kMaxExtent || in.ni > kMaxExtent ||
      out.x > kMaxExtent || out.y > kMaxExtent || m_stride_x > kMaxExtent ||
      m_stride_y > kMaxExtent || kxe > kMaxExtent || kye > kMaxExtent) {
    npu_log::get_singleton()->print(
        1, "Error: layer %s geometry cannot be tiled: input %ux%ux%u, kernel %ux%u, stride %u,%u\n",
        m_name.c_str(), in.x, in.y, in.ni, w.x, w.y, m_stride_x, m_stride_y);
    return NPU_SECTION_SELECTOR;
  }
  m_ux = m_uy = 1;
  m_in16 = wide_quant(in.quant);
  m_kx = w.x;
  m_ky = w.y;
  m_kxe = static_cast<uint32_t>(kxe);
  m_kye = static_cast<uint32_t>(kye);
  // Upsampling factors are rounded up: 10 input rows and 25 output rows give 3. Other operations
  // keep the factor 1, which lets the tiling formulas divide by m_ux and m_uy without a special
  // case.
  if (m_op_type == NPU_OP_SCALING) {
    m_uy = static_cast<uint32_t>(ceil_div(out.y, in.y));
    m_ux = static_cast<uint32_t>(ceil_div(out.x, in.x));
    if (out.x == 0 || out.y == 0) {
      npu_log::get_singleton()->print(1, "Error! upsample rate is 0 %d %d",
                                      static_cast<int32_t>(m_ux), static_cast<int32_t>(m_uy));
      m_ux = m_uy = 1;
    }
  }
  // Channels are processed in slices of 32, so 40 channels count as 64. A layout with fewer
  // channels than that only draws a warning.
  m_padded = static_cast<uint32_t>(ceil_div(in.ni, 32) * 32);
  if (m_layout[NPU_DATA_INPUT].num_dims > 0) {
    uint32_t d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    m_layout[NPU_DATA_INPUT].get_dim_info(d1, d2, d3, d4);
    if (d3 < m_padded)
      npu_log::get_singleton()->print(
          1, "warning: ni exceeds the range, ni = %d, ni_from_layout = %d\n",
          static_cast<int32_t>(m_padded), static_cast<int32_t>(d3));
  }
  m_in_signed = in.is_signed;
  m_scaled_w = out.x;
  m_scaled_h = out.y;
  // The tiling covers the full upsampled size, which can exceed the output: 10 rows at factor 3
  // make 30 although only 25 are wanted.
  if (m_op_type == NPU_OP_SCALING) {
    if (m_ux >= 2) m_scaled_w = in.x * m_ux;
    if (m_uy >= 2) m_scaled_h = in.y * m_uy;
  }
  m_in_quant = in.quant;
  if (m_op_type == NPU_OP_MAX_POOL) m_padding_type = NPU_PADDING_CUSTOM;

  const bool scaling = m_op_type == NPU_OP_SCALING;
  const bool coeff = m_desc_configured[NPU_DATA_COEFF];
  const uint32_t in_mem = wide_quant(in.quant) ? 2 : 1;
  const int32_t in_tcm = scaling ? NPU_TCM_0 : NPU_TCM_1;
  // Coefficients widen even 8-bit input to two bytes per value in local memory, while its external
  // size stays in_mem. The buffer counts come from m_t and may belong to an earlier tiling; derive
  // overwrites them.
  m_dd[NPU_DATA_INPUT] = {in_tcm, (coeff || m_in16) ? 2u : 1u, 0, in_mem, 1, m_t.i_buf};
  if (m_op_type != NPU_OP_MAX_POOL) {
    const uint32_t w_mem = wide_quant(w.quant) ? 2 : 1;
    const int32_t w_tcm = scaling ? NPU_TCM_1 : NPU_TCM_0;
    m_dd[NPU_DATA_WEIGHT] = {w_tcm, m_in16 ? 2u : w_mem, 0, w_mem, 1, m_t.k_buf};
  }
  if (m_desc_configured[NPU_DATA_BIAS]) m_dd[NPU_DATA_BIAS] = {NPU_TCM_2, 4, 0, 4, 0, 1};
  if (coeff) m_dd[NPU_DATA_COEFF] = {NPU_TCM_0, 2, 0, 2, 0, 1};
  // Four bytes per padded channel, for instance 256 bytes for 64 channels. The output descriptor
  // carries this area, and the search takes it off the output capacity.
  m_bias_area =
      m_desc_configured[NPU_DATA_BIAS] ? tiled_math::round_up(uint64_t{4} * m_padded, 32) : 0;
  const uint32_t out_bytes = wide_quant(out.quant) ? 2 : 1;
  m_dd[NPU_DATA_OUTPUT] = {NPU_TCM_2, out_bytes, m_bias_area, out_bytes, 1, m_t.o_buf};

  // The width in local memory decides the MAC count, not the external one, so 8-bit input with
  // coefficients uses the 16-bit figure.
  m_macs_per_cu = m_dd[NPU_DATA_INPUT].tcm_bpv == 2 ? npu_hw::NUM_16BIT_MACS_PER_CU
                                                    : npu_hw::NUM_8BIT_MACS_PER_CU;
  m_lane = (m_op_type == NPU_OP_MAX_POOL || scaling) ? m_macs_per_cu : npu_hw::NUM_CUS;
  return 0;
}

// ---- search ----------------------------------------------------------------------------------

bool npu_kernel_pool::buffer_counts(const sizes& z, uint32_t& i_buf, uint32_t& o_buf,
                                    uint32_t& k_buf) const {
  // Picks the largest buffer counts that fit. Hardware 1.1 starts at 8 and halves, which keeps
  // input and output counts powers of two; other versions start from at most 16 and step down by
  // one.
  const int64_t i_cap = tcm_capacity(m_dd[NPU_DATA_INPUT].tcm);
  const int64_t w_cap = tcm_capacity(m_dd[NPU_DATA_WEIGHT].tcm);
  const uint32_t width = m_desc[NPU_DATA_INPUT].x;
  const bool v1 = npu_hw::VERSION == NPU_VERSION_1_1;
  // The rounded-up quotient may be one too many, which the loop corrects: 1000 bytes for tiles of
  // 300 start at 4 and settle at 3. An empty tile takes the maximum and avoids a division by zero.
  i_buf = v1 ? 8 : (z.it == 0 ? 16 : sat32(std::min<uint64_t>(ceil_div_s(i_cap, z.it), 16)));
  while (!fits(i_buf, z.it, i_cap)) {
    // A single input buffer is accepted only when one tile holds the whole input, that is, one row
    // block at full width. Otherwise at least two must fit, or the tiling is refused.
    if (i_buf > 2)
      i_buf = v1 ? i_buf / 2 : i_buf - 1;
    else if (i_buf == 2 && z.yin_block < 2 && z.xin >= width)
      i_buf = 1;
    else
      return false;
  }
  if (v1) {
    // Unlike the input count, these may fall to zero, which ends the loop and makes the final test
    // fail.
    o_buf = 8;
    while (o_buf > 0 && !fits(o_buf, z.ot, z.o_cap)) o_buf /= 2;
    k_buf = z.kmax;
    while (k_buf > 0 && !fits(k_buf, z.wt, w_cap)) k_buf /= 2;
  } else {
    o_buf = z.ot == 0 ? 16 : sat32(std::min<uint64_t>(ceil_div_s(z.o_cap, z.ot), 16));
    while (o_buf > 0 && !fits(o_buf, z.ot, z.o_cap)) --o_buf;
    k_buf = z.wt == 0 ? z.kmax : sat32(std::min<uint64_t>(ceil_div_s(w_cap, z.wt), z.kmax));
    while (k_buf > 0 && !fits(k_buf, z.wt, w_cap)) --k_buf;
  }
  return o_buf > 0 && k_buf > 0;
}

// Tests one output tile of xout by yout by ni and returns 1 with m_t filled, or 0. m_t is written
// only after the last check, so a refusal leaves the previous tiling in place; m_sizes, however,
// changes as soon as the buffers are measured. The comments below follow a 2x2 kernel at stride 2
// over 56 input rows, with 28 output rows, a 14 by 8 tile and no bias.
int32_t npu_kernel_pool::checkInputOutputConstraints(int32_t xout, int32_t yout, int32_t ni,
                                                     bool allow_full_pad, bool cover_rows) {
  if (xout <= 0 || yout <= 0 || ni <= 0) return 0;
  const int64_t X = xout, Y = yout, N = ni;
  const int64_t sx = m_stride_x, sy = m_stride_y, kxe = m_kxe, kye = m_kye;
  const int64_t ux = m_ux, uy = m_uy;
  const int64_t H = m_desc[NPU_DATA_INPUT].y, Hs = m_scaled_h;
  const bool bias = m_desc_configured[NPU_DATA_BIAS];

  // Input rows per tile, never fewer than the kernel needs: max(2 * 8, 2) = 16.
  int64_t yin = std::max(sy * (Y / uy), kye);
  int64_t ycheck;
  if (yin < H) {
    // Output rows that one tile of input really yields, before upsampling: (16 - 2) / 2 + 1 = 8.
    // With an overlapping kernel this is less than the slice: 3 rows at stride 2 give (16 - 3) / 2
    // + 1 = 7.
    ycheck = (yin - kye) / sy + 1;
  } else {
    // The tile reaches the full input height, so it is sized to produce every output row at once:
    // 28 * 2 + 2 - 2 = 56 input rows.
    ycheck = Hs / uy;
    yin = ycheck * sy + kye - sy;
  }
  const int64_t yc = ycheck * uy;
  if (yc > Y || yc <= 0 || yin <= 0) return 0;
  const int64_t xin = sx * (X / ux) + kxe - sx;
  if (xin <= 0) return 0;
  // Row blocks needed for the whole height, rounded up: 56 / 16 gives 4.
  const int64_t yin_block = static_cast<int64_t>(ceil_div_s((Hs / uy) * sy + kye - sy, yin));

  const uint64_t k_area = area();
  const uint64_t wb = m_dd[NPU_DATA_WEIGHT].tcm_bpv;
  sizes z = {};
  // Bytes of one weight buffer and the most buffers useful for it. Depthwise weights grow with the
  // channel slice; custom scaling weights grow with the output tile, so a smaller tile also
  // shrinks them.
  if (m_op_type == NPU_OP_DEPTHWISE) {
    z.kmax = 8;
    z.wt = uint64_t{m_kx} * N * m_ky * wb;
  } else if (m_op_type == NPU_OP_SCALING) {
    const bool tiled_weights = m_custom_weights || m_full_pad;
    z.kmax = tiled_weights ? 2 : 1;
    z.wt = !m_custom_weights ? uy * ux * k_area * wb
                             : tiled_math::round_up(yc * X * k_area * wb, npu_hw::DMA_WORD_SIZE);
  } else {
    z.kmax = 1;
    z.wt = 32;
  }
  // Bytes of one input tile: 28 columns * 32 channels * 16 rows = 14336 with one byte per value.
  z.it = static_cast<uint64_t>(xin) * N * yin * m_dd[NPU_DATA_INPUT].tcm_bpv;
  // For a 1x1 input one output row is enough, whatever the tile height.
  const int64_t ysz = input_1x1() ? 1 : yc;
  z.ot = uint64_t{m_dd[NPU_DATA_OUTPUT].tcm_bpv} * N * X * ysz;
  z.o_cap = tcm_capacity(m_dd[NPU_DATA_OUTPUT].tcm) - (bias ? int64_t{m_bias_area} : 0);
  z.xin = sat32_s(xin);
  z.yin_block = sat32_s(yin_block);
  m_sizes = z;
  uint32_t i_buf = 0, o_buf = 0, k_buf = 0;
  if (!buffer_counts(z, i_buf, o_buf, k_buf)) return 0;
  if (m_padded % N != 0) return 0;

  // The blocks span 4 * 16 = 64 rows against 56 in the input, and the excess becomes bottom
  // padding. Padding as tall as a whole tile is accepted only in the full padding mode.
  const int32_t pb =
      npu_helper::calc_pad_bottom(sat32_s(yin_block * yin), static_cast<uint32_t>(H), m_padding_y);
  if (pb > yin || pb < 0 || (pb == yin && !allow_full_pad)) return 0;

  // Without bias, later blocks may yield more rows than the first because no kernel overlap is
  // lost again. Two blocks give (32 - 2) / 2 + 1 = 16 rows, so the second adds 8, and four blocks
  // make 8 * 3 + 8 = 32 rows rather than 28.
  int64_t y_out = Hs;
  if (yin_block > 1 && !bias)
    y_out = std::max(y_out, (uy * ((2 * yin - kye) / sy + 1) - yc) * (yin_block - 1) + yc);
  // Rows rounded up to whole tiles: 32 stays 32. Dividing by the slice height must give the block
  // count again, here 32 / 8 = 4; otherwise input and output would step through different numbers
  // of blocks.
  const int64_t yout_ddr = (y_out + yc - 1) / yc * yc;
  if (yin_block !=
      static_cast<int64_t>(ceilf(static_cast<float>(yout_ddr) / static_cast<float>(Y))))
    return 0;
  // In this mode the output is extended to whole tiles, so the input blocks must supply the extra
  // rows too. Without it, a layer with bias accepts only heights that whole tiles divide exactly.
  if (cover_rows) {
    if (yin_block * yin < sy * (yout_ddr / uy) + kye - sy) {
      npu_log::get_singleton()->print(2, "Failed yin_slice x yin_block %d x %d %d %d",
                                      static_cast<int32_t>(yin), static_cast<int32_t>(yin_block),
                                      xout, yout);
      return 0;
    }
    y_out = yout_ddr;
  } else if (bias && y_out != yout_ddr) {
    return 0;
  }
  const int64_t rows = uy * ycheck;
  const uint64_t x_tiles = ceil_div(m_scaled_w, static_cast<uint64_t>(X));
  const uint64_t ni_tiles = ceil_div(m_padded, static_cast<uint64_t>(N));
  // With bias, the total number of tiles must be a multiple of the output buffer count: 6 loops
  // with 4 buffers reduce to 2. derive repeats this rule when it reads the parameters.
  if (bias) {
    const uint64_t loops = ni_tiles * x_tiles * static_cast<uint64_t>(yout_ddr / rows);
    while (o_buf > 1 && loops % o_buf != 0) o_buf /= 2;
  }
  // Several blocks must advance input and output in step. A 5-row kernel at stride 1 with a 4-row
  // slice raises yin to 5, and 5 != 4 refuses it.
  if (yin_block != 1 && uy * yin != sy * Y) return 0;
  if (m_op_type == NPU_OP_SCALING && k_area != 1 && (m_custom_weights || m_full_pad) &&
      ceil_div_s(yout_ddr, static_cast<uint64_t>(rows)) * x_tiles > npu_hw::DMA_BLOCK_COUNT_LIMIT)
    return 0;

  m_t.xin = sat32_s(xin);
  m_t.yin = sat32_s(yin);
  m_t.ni_slice = ni;
  m_t.xout_slice = xout;
  m_t.yout_slice = yout;
  m_t.pad_top = m_padding_y;
  m_t.pad_bottom = static_cast<uint32_t>(pb);
  m_t.yin_block = sat32_s(yin_block);
  m_t.ycheck = sat32_s(ycheck);
  m_t.yout = sat32_s(y_out);
  m_t.yout_ddr = sat32_s(yout_ddr);
  m_t.i_buf = i_buf;
  m_t.o_buf = o_buf;
  m_t.k_buf = k_buf;
  return 1;
}

// Finds the next acceptable tile at or after (x, y), widest first and tallest first within a
// width. On success x and y move to the position after the hit, so repeated calls continue the
// walk; x = 0 means that it is exhausted.
int32_t npu_kernel_pool::calculateTile(bool cover_rows, uint32_t& x, uint32_t& y,
                                       bool allow_full_pad) {
  // When scaling overshoots the output width, one call tries only the width it is given instead of
  // descending to 1.
  const uint32_t lo =
      (m_op_type == NPU_OP_SCALING && m_scaled_w > m_desc[NPU_DATA_OUTPUT].x && x > 0) ? x - 1 : 0;
  for (uint32_t w = x; w > lo; --w) {
    // Widths must split the scaled width evenly and hold whole upsampled pixels: for 28 columns at
    // factor 2 that leaves 28, 14, 4 and 2.
    if (m_scaled_w % w == 0 && w % m_ux == 0) {
      for (uint32_t h = y; h >= 1; --h) {
        if (h % m_uy != 0) continue;
        if (!checkInputOutputConstraints(static_cast<int32_t>(w), static_cast<int32_t>(h), 32,
                                         allow_full_pad, cover_rows))
          continue;
        // After height 1 the next call must begin a narrower width at full height.
        if (h > 1) {
          x = w;
          y = h - 1;
        } else {
          x = w - 1;
          y = m_scaled_h;
        }
        return 1;
      }
    }
    y = m_scaled_h;
  }
  x = 0;
  if (m_space_count == 0) npu_log::get_singleton()->print(2, "cannot detect working slice\n");
  return 0;
}

// Tile counts of the tiling in m_t. Rows are counted in what a tile really yields, not in its
// slice height: 32 stored rows at 8 per tile make 4. ycheck must not be zero, which an accepted
// tiling guarantees.
void npu_kernel_pool::update_tiles() {
  m_ni_tiles = static_cast<uint32_t>(ceil_div(m_padded, m_t.ni_slice));
  m_x_tiles = static_cast<uint32_t>(ceil_div(m_scaled_w, m_t.xout_slice));
  m_rows = m_uy * m_t.ycheck;
  m_y_tiles = static_cast<uint32_t>(ceil_div(m_t.yout_ddr, m_rows));
}

// Lists candidates in search order, and the order matters because the performance model keeps the
// earliest on a tie. The list is empty when the geometry is refused or no tiling fits. The
// reference stays owned by the kernel and is refilled by the next call.
std::vector<npu_param_value_set>& npu_kernel_pool::get_param_space() {
  m_param_space.clear();
  m_space_count = 0;
  bool ok = config_params() == 0;
  uint32_t x = m_scaled_w, y = m_scaled_h;
  if (ok && (x == 0 || y == 0)) ok = false;
  bool cover = m_op_type == NPU_OP_SCALING;
  bool allow = false;
  npu_param_value_set set;
  while (ok) {
    if (calculateTile(cover, x, y, allow)) {
      const uint32_t macs = m_in16 ? npu_hw::NUM_16BIT_MACS_PER_CU : npu_hw::NUM_8BIT_MACS_PER_CU;
      set.clear();
      // NO_SLICE, KX_SLICE and KY_SLICE are left out; a full initialisation fills them in.
      const npu_param_value pairs[] = {{NPU_PARAM_XOUT_SLICE, m_t.xout_slice},
                                       {NPU_PARAM_YOUT_SLICE, m_t.yout_slice},
                                       {NPU_PARAM_NI_SLICE, m_t.ni_slice},
                                       {NPU_PARAM_I_BUF, m_t.i_buf},
                                       {NPU_PARAM_K_BUF, m_t.k_buf},
                                       {NPU_PARAM_O_BUF, m_t.o_buf},
                                       {NPU_PARAM_NUM_MACS, macs},
                                       {NPU_PARAM_YIN_BLOCK, m_t.yin_block},
                                       {NPU_PARAM_YCHECK, m_t.ycheck},
                                       {NPU_PARAM_YOUT, m_t.yout},
                                       {NPU_PARAM_YOUT_DDR, m_t.yout_ddr},
                                       {kParamPadTop, m_t.pad_top},
                                       {kParamPadBottom, m_t.pad_bottom}};
      for (const npu_param_value& p : pairs) set.add_value(p.id, p.value);
      m_param_space.push_back(set);
      update_tiles();
      // checkInputOutputConstraints and get_loop_order read this flag, so listing a fully padded
      // tiling changes how later calls treat the layer.
      if (m_op_type == NPU_OP_SCALING && allow) m_full_pad = true;
      ++m_space_count;
      // The walk ended on an accepted tile of width 1, so the list is complete and ok stays true.
      if (x == 0 || y == 0) break;
      continue;
    }
    // Reached when the walk is exhausted in the current mode. Anything already found is kept;
    // otherwise scaling with custom weights gets one more walk that allows full padding, and after
    // that the search fails.
    if (cover) {
      if (m_space_count > 0) break;
      if (m_op_type == NPU_OP_SCALING && m_custom_weights && !allow) {
        allow = true;
        x = m_scaled_w;
        y = m_scaled_h;
        continue;
      }
      ok = false;
    } else if (m_desc_configured[NPU_DATA_BIAS]) {
      // Layers with bias first look for heights that divide exactly, then walk again from the full
      // size with the output extended to whole tiles.
      cover = true;
      x = m_scaled_w;
      y = m_scaled_h;
    } else {
      ok = m_space_count > 0;
      break;
    }
  }
  if (!ok) {
    const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
    const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
    npu_log::get_singleton()->print(1,
                                    "%s cannot find tiling, input: %d x %d x %d, padding: %d, %d, "
                                    "stride: %d, %d, output: %d x %d",
                                    m_name.c_str(), in.x, in.y, in.ni, m_padding_x, m_padding_y,
                                    m_stride_x, m_stride_y, out.x, out.y);
    m_param_space.clear();
  }
  return m_param_space;
}

// ---- initialisation --------------------------------------------------------------------------

bool npu_kernel_pool::counts_fit(const sizes& z, uint32_t i_buf, uint32_t o_buf,
                                 uint32_t k_buf) const {
  // Applies the search's limits to counts taken from parameters. Fewer buffers than the search
  // would choose are allowed, as long as they fit; on hardware 1.1 they must also be powers of
  // two, so 6 is refused there.
  const bool v1 = npu_hw::VERSION == NPU_VERSION_1_1;
  const auto count_ok = [v1](uint32_t n, uint32_t max) {
    return n >= 1 && n <= max && (!v1 || (n & (n - 1)) == 0);
  };
  if (!count_ok(i_buf, v1 ? 8 : 16) || !count_ok(o_buf, v1 ? 8 : 16) || !count_ok(k_buf, z.kmax))
    return false;
  if (i_buf == 1 && !(z.yin_block < 2 && z.xin >= m_desc[NPU_DATA_INPUT].x)) return false;
  return fits(i_buf, z.it, tcm_capacity(m_dd[NPU_DATA_INPUT].tcm)) && fits(o_buf, z.ot, z.o_cap) &&
         fits(k_buf, z.wt, tcm_capacity(m_dd[NPU_DATA_WEIGHT].tcm));
}

// A set from a tiling table reaches the kernel as it is: it must be one the search would list.
int32_t npu_kernel_pool::check_listed_set() {
  const uint32_t xs = get_param(NPU_PARAM_XOUT_SLICE), ys = get_param(NPU_PARAM_YOUT_SLICE),
                 ni = get_param(NPU_PARAM_NI_SLICE);
  // Zero slices would divide by zero below, and the upper bound keeps the conversion to signed
  // values exact.
  if (xs == 0 || ys == 0 || ni != 32 || xs > kMaxExtent + 1u || ys > kMaxExtent + 1u)
    return NPU_SECTION_SELECTOR;
  if (m_scaled_w % xs != 0 || xs % m_ux != 0 || ys % m_uy != 0) return NPU_SECTION_SELECTOR;
  const bool pads[] = {false, true};
  // The parameters do not say which search mode produced them, so each mode open to the layer is
  // tried until one reproduces all six derived values.
  for (bool allow : pads) {
    if (allow && !(m_op_type == NPU_OP_SCALING && m_custom_weights)) continue;
    for (bool cover : pads) {
      if (!checkInputOutputConstraints(static_cast<int32_t>(xs), static_cast<int32_t>(ys), 32,
                                       allow, cover))
        continue;
      // Ordered by parameter id from 10 to 15, because the loop indexes it with id -
      // NPU_PARAM_YIN_BLOCK.
      const uint32_t got[] = {m_t.yin_block, m_t.ycheck,  m_t.yout,
                              m_t.yout_ddr,  m_t.pad_top, m_t.pad_bottom};
      bool same = true;
      for (uint32_t id = NPU_PARAM_YIN_BLOCK; id <= kParamPadBottom; ++id)
        same = same && get_param(id) == got[id - NPU_PARAM_YIN_BLOCK];
      if (same && counts_fit(m_sizes, get_param(NPU_PARAM_I_BUF), get_param(NPU_PARAM_O_BUF),
                             get_param(NPU_PARAM_K_BUF)))
        return 0;
    }
  }
  return NPU_SECTION_SELECTOR;
}

// Rebuilds the working state from the parameter map. The check overwrites m_t while it tries the
// modes, so the parameters are read into m_t only afterwards.
int32_t npu_kernel_pool::derive(bool full) {
  int32_t status = config_params();
  if (status != 0) return status;
  if (check_listed_set() != 0) return NPU_SECTION_SELECTOR;
  tile& t = m_t;
  t.pad_top = get_param(kParamPadTop);
  t.pad_bottom = get_param(kParamPadBottom);
  t.ni_slice = get_param(NPU_PARAM_NI_SLICE);
  t.yout_slice = get_param(NPU_PARAM_YOUT_SLICE);
  t.ycheck = get_param(NPU_PARAM_YCHECK);
  t.yout_ddr = get_param(NPU_PARAM_YOUT_DDR);
  t.xout_slice = get_param(NPU_PARAM_XOUT_SLICE);
  t.yin_block = get_param(NPU_PARAM_YIN_BLOCK);
  t.yout = get_param(NPU_PARAM_YOUT);
  t.i_buf = get_param(NPU_PARAM_I_BUF);
  t.o_buf = get_param(NPU_PARAM_O_BUF);
  t.k_buf = get_param(NPU_PARAM_K_BUF);
  m_dd[NPU_DATA_INPUT].sync_buf_count = t.i_buf;
  m_dd[NPU_DATA_OUTPUT].sync_buf_count = t.o_buf;
  m_dd[NPU_DATA_WEIGHT].sync_buf_count = t.k_buf;

  const uint32_t H = m_desc[NPU_DATA_INPUT].y;
  m_yout_per_u = t.yout_slice / m_uy;
  // yin is not among the parameters, so it is computed again and must follow the same rule as
  // checkInputOutputConstraints.
  t.yin = std::max(m_stride_y * m_yout_per_u, m_kye);
  if (t.yin >= H) t.yin = (m_scaled_h / m_uy) * m_stride_y + m_kye - m_stride_y;
  m_xout_per_u = t.xout_slice / m_ux;
  m_input_width = m_desc[NPU_DATA_INPUT].x;
  t.xin = m_stride_x * m_xout_per_u + m_kxe - m_stride_x;
  update_tiles();
  m_groups = t.ni_slice / m_lane;
  m_scaling_tile =
      tiled_math::round_up(uint64_t{t.xout_slice} * m_rows * m_ky * m_kx, npu_hw::DMA_WORD_SIZE);
  m_loops_per_obuf = 0;
  // Refuses a tile whose input step is narrower than the left padding: stride 1 with 2 columns
  // cannot absorb a padding of 3.
  if (uint64_t{m_stride_x} * t.xout_slice < m_padding_x) return NPU_SECTION_VALUE;
  if (m_desc_configured[NPU_DATA_BIAS]) {
    const uint64_t loops = uint64_t{m_x_tiles} * m_ni_tiles * (t.yout_ddr / m_rows);
    while (t.o_buf > 1 && loops % t.o_buf != 0) {
      npu_log::get_singleton()->print(1, "loops not dividable, loops = %d, output buf cnt = %d",
                                      static_cast<int32_t>(loops), static_cast<int32_t>(t.o_buf));
      t.o_buf /= 2;
    }
    // The reduced count goes to the descriptor and back into the parameter map, so that all three
    // copies agree. With 12 loops and 4 buffers, each buffer serves 3 loops.
    m_dd[NPU_DATA_OUTPUT].sync_buf_count = t.o_buf;
    m_loops_per_obuf = sat32(loops / t.o_buf);
    set_param(NPU_PARAM_O_BUF, t.o_buf);
  }
  if (!full) setup_dma_layout_requirement();
  if (m_op_type == NPU_OP_SCALING)
    m_padding_type = m_custom_weights ? NPU_PADDING_ZERO : NPU_PADDING_CUSTOM;
  return 0;
}

int32_t npu_kernel_pool::initialize(bool full) {
  // Every full initialisation builds the sections again.
  m_initialized = false;
  if (full) {
    // Figures of the tiling derived already, not a new candidate: they leave the parameters as
    // fresh or stale as they were.
    const bool stale = params_stale();
    set_param(NPU_PARAM_NO_SLICE, m_t.ni_slice);
    set_param(NPU_PARAM_KX_SLICE, m_kx);
    set_param(NPU_PARAM_KY_SLICE, m_ky);
    if (!stale) clear_params_stale();
  }
  // The target's data generation reads the derived figures during a full run.
  const int32_t status = derive_if_stale(full, [&] { return derive(full); });
  // The base initialisation runs only on a successfully derived tiling; until then the kernel
  // stays marked as uninitialised.
  return status != 0 ? status : npu_kernel::initialize(full);
}

// ---- cost and queries ------------------------------------------------------------------------

const npu_perf_data& npu_kernel_pool::get_perf(npu_mem_model&) {
  // Works from the tile counts and m_rows of the last derived tiling, so derive must have
  // succeeded for these parameters first.
  const tile& t = m_t;
  m_y_tiles = m_rows == 0 ? 0 : static_cast<uint32_t>(ceil_div(t.yout_ddr, m_rows));
  const auto saturating_mul = npu_helper::saturating_mul;
  uint64_t in_bytes = saturating_mul(
      saturating_mul(uint64_t{m_ni_tiles} * m_x_tiles * t.ni_slice, uint64_t{t.xin} * t.yin),
      uint64_t{t.yin_block} * m_dd[NPU_DATA_INPUT].ddr_bpv);
  // Weights are counted once for the whole layer, not per tile.
  if (m_desc_configured[NPU_DATA_WEIGHT] &&
      (m_op_type == NPU_OP_SCALING || m_op_type == NPU_OP_DEPTHWISE))
    in_bytes += uint64_t{m_kx} * m_ky * m_padded * m_dd[NPU_DATA_WEIGHT].ddr_bpv;
  const uint64_t out_bytes =
      saturating_mul(uint64_t{m_x_tiles} * m_ni_tiles * t.yout_ddr,
                     uint64_t{t.xout_slice} * t.ni_slice * m_dd[NPU_DATA_OUTPUT].ddr_bpv);
  m_perf.gain = sat32(uint64_t{t.xout_slice} * t.ni_slice * m_rows);
  m_perf.traffic = sat32(in_bytes + out_bytes);
  // Cost is compared before gain and traffic, so double buffering on both input and output
  // outweighs any tile size. With 64 MACs the two costs are 50 and 200, otherwise 100 and 400.
  uint32_t cost =
      (m_dd[NPU_DATA_OUTPUT].sync_buf_count >= 2 && m_dd[NPU_DATA_INPUT].sync_buf_count > 1) ? 100
                                                                                             : 400;
  if (m_macs_per_cu == 64) cost /= 2;
  m_perf.cost = cost;
  return m_perf;
}

// Gives the width and scale of accumulated values for the TF types; for others it fails and leaves
// both outputs untouched. Max pooling only compares, so it keeps the input scale, while the
// weighted kernels multiply the input and weight scales.
int32_t npu_kernel_pool::accumulator_info(int32_t& bits, float& scale) {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const auto tf = [](npu_quantization_type q) {
    return q == NPU_QUANT_TF8 || q == NPU_QUANT_TF16 || q == NPU_QUANT_TF32;
  };
  if (!m_desc_configured[NPU_DATA_INPUT] || !tf(in.quant)) return NPU_SECTION_SELECTOR;
  if (m_op_type == NPU_OP_MAX_POOL) {
    scale = static_cast<float>(in.delta);
    bits = (m_desc_configured[NPU_DATA_COEFF] || in.quant == NPU_QUANT_TF16) ? 32 : 16;
    return 0;
  }
  if (m_op_type != NPU_OP_AVERAGE_POOL && m_op_type != NPU_OP_DEPTHWISE &&
      m_op_type != NPU_OP_SCALING)
    return NPU_SECTION_SELECTOR;
  if (!m_desc_configured[NPU_DATA_WEIGHT] || !tf(w.quant)) return NPU_SECTION_SELECTOR;
  scale = static_cast<float>(w.delta * in.delta);
  bits = (m_op_type == NPU_OP_SCALING && in.quant != NPU_QUANT_TF16) ? 16 : 32;
  return 0;
}

// Excess of the tiled span over the input, at the bottom edge or, when horizontal, at the right
// edge. Ports other than the input have none, and the result depends on the tiling derived last.
int32_t npu_kernel_pool::get_pad_bottom(npu_data_type port, bool horizontal) {
  if (port != NPU_DATA_INPUT || !m_desc_configured[NPU_DATA_WEIGHT] ||
      !m_desc_configured[NPU_DATA_INPUT])
    return 0;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  if (!horizontal)
    return npu_helper::calc_pad_bottom(sat32(uint64_t{m_t.yin_block} * m_t.yin), in.y, m_padding_y);
  const int64_t span =
      int64_t{m_kx} - m_stride_x + int64_t{m_x_tiles} * (m_t.xout_slice / m_ux) * m_stride_x;
  return npu_helper::calc_pad_bottom(sat32_s(span), in.x, m_padding_x);
}

// The tiling tables are keyed by this summary. Scaling and depthwise layers store the weight's no
// before its ni, so table rows for them must use the same order.
int32_t npu_kernel_pool::get_op_info(npu_op_info& out) {
  const int32_t status = npu_kernel::get_op_info(out);
  if (m_op_type == NPU_OP_SCALING || m_op_type == NPU_OP_DEPTHWISE) {
    out.weight[2] = m_desc[NPU_DATA_WEIGHT].no;
    out.weight[3] = m_desc[NPU_DATA_WEIGHT].ni;
  }
  out.stride[0] = m_stride_x;
  out.stride[1] = m_stride_y;
  out.padding[0] = m_padding_x;
  out.padding[1] = m_padding_y;
  return status;
}

int32_t npu_kernel_pool::generate_ilm_comment(std::ostream& os, int32_t n) {
  npu_kernel::generate_ilm_comment(os, n);
  dump_op_info(os);
  return 0;
}

int32_t npu_kernel_pool::dump(std::ostream&) { return 0; }

// Custom weights decide before m_full_pad is looked at, so the padding found by the search matters
// only for scaling without them.
int32_t npu_kernel_pool::get_loop_order() const {
  if (m_op_type != NPU_OP_SCALING) return -1;
  if (m_custom_weights) return 5;
  return m_full_pad ? -1 : 6;
}
