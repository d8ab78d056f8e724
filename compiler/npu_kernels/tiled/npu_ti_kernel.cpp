#include "npu_ti_kernel.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "npu_cal_activation_setup.h"
#include "npu_cal_section.h"
#include "npu_helper.h"
#include "npu_kernel_dump.h"
#include "npu_hw.h"
#include "npu_log.h"
#include "tiled_math.h"

using tiled_math::ceil_div;
using tiled_math::ceil_div32;
using tiled_math::sat32;
using tiled_math::sat32_s;

namespace {

// Loop counters and key fields hold 16 bits; larger geometry cannot be tiled.
constexpr uint32_t kMaxExtent = 65535;

// The family's own tiling parameter: the MAC mode (1, or 2 for the paired 16-bit MACs).
constexpr uint32_t kParamMacMode = 16;

uint32_t port_bytes(npu_quantization_type q) {
  return (q == NPU_QUANT_FIXED16 || q == NPU_QUANT_TF16) ? 2 : 1;
}

bool quant_usable(npu_quantization_type q) {
  const uint32_t v = static_cast<uint32_t>(q);
  return v >= 1 && v <= 4;
}

int64_t tcm_capacity(int32_t tcm) {
  const int32_t size = npu_hw::tcm_size(static_cast<npu_tcm_id>(tcm));
  return size < 0 ? 0 : size;
}

// npu_helper::saturating_mul, inline for factors that fit 32 bits, as a search's nearly always
// do: their product cannot overflow.
uint64_t mul_sat(uint64_t a, uint64_t b) {
  return (a | b) >> 32 == 0 ? a * b : npu_helper::saturating_mul(a, b);
}

bool fits(uint64_t count, uint64_t tile, int64_t capacity) {
  return capacity >= 0 && mul_sat(count, tile) <= static_cast<uint64_t>(capacity);
}

// min(ceil(capacity / unit), most) for unit and most above 0. Where more than most - 1 units fit,
// as they mostly do, the ceiling is at least most and takes no division.
uint32_t count_within(uint64_t capacity, uint64_t unit, uint32_t most) {
  if (capacity > mul_sat(most - 1, unit)) return most;
  return static_cast<uint32_t>(ceil_div(capacity, unit));
}

}  // namespace

npu_ti_kernel::npu_ti_kernel(const std::string& name, npu_op_type op)
    : npu_kernel(name, op),
      m_layer(),
      m_tiled(),
      m_mac16_enabled(false),
      m_has_16bit_data(false),
      m_full_output_tiles(false) {
  m_layer.dilation_x = m_layer.dilation_y = 1;
  m_layer.x_rate = m_layer.y_rate = 1;
}

void npu_ti_kernel::configure_padding(uint32_t pad_x, uint32_t pad_y, npu_padding_type type) {
  configuration_changed();
  m_padding_x = pad_x;
  m_padding_y = pad_y;
  m_padding_type = type;
}

void npu_ti_kernel::configure_stride(uint32_t sx, uint32_t sy) {
  configuration_changed();
  m_stride_x = sx;
  m_stride_y = sy;
}

void npu_ti_kernel::configure_dilation(uint32_t dx, uint32_t dy) {
  configuration_changed();
  m_layer.dilation_x = dx;
  m_layer.dilation_y = dy;
}

void npu_ti_kernel::get_padding(uint32_t& x, uint32_t& y) const {
  x = m_padding_x;
  y = m_padding_y;
}

void npu_ti_kernel::get_stride(uint32_t& x, uint32_t& y) const {
  x = m_stride_x;
  y = m_stride_y;
}

int32_t npu_ti_kernel::generate_ilm_comment(std::ostream& os, int32_t n) {
  npu_kernel::generate_ilm_comment(os, n);
  dump_op_info(os);
  return 0;
}

// ---- geometry --------------------------------------------------------------------------------

int32_t npu_ti_kernel::initialize_layer_params(ti_kernel_layer_param& p) {
  if (p.initialized) return 0;
  if (!m_desc_configured[NPU_DATA_WEIGHT]) return NPU_SECTION_NO_LAYOUT;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];

  // Untrusted model geometry: a zero divides, and a huge extent makes the search loop for ever.
  const uint64_t kx_eff = uint64_t{p.dilation_x} * (w.x > 0 ? w.x - 1 : 0) + 1;
  const uint64_t ky_eff = uint64_t{p.dilation_y} * (w.y > 0 ? w.y - 1 : 0) + 1;
  const bool zero = m_stride_x == 0 || m_stride_y == 0 || w.x == 0 || w.y == 0 || in.x == 0 ||
                    in.y == 0 || in.ni == 0 || p.dilation_x == 0 || p.dilation_y == 0;
  const bool huge = in.x > kMaxExtent || in.y > kMaxExtent || in.ni > kMaxExtent ||
                    out.x > kMaxExtent || out.y > kMaxExtent || out.ni > kMaxExtent ||
                    m_stride_x > kMaxExtent || m_stride_y > kMaxExtent || kx_eff > kMaxExtent ||
                    ky_eff > kMaxExtent;
  if (zero || huge) {
    npu_log::get_singleton()->print(
        1, "Error: layer %s geometry cannot be tiled: input %ux%ux%u, kernel %ux%u, stride %u,%u\n",
        m_name.c_str(), in.x, in.y, in.ni, w.x, w.y, m_stride_x, m_stride_y);
    return NPU_SECTION_SELECTOR;
  }

  const bool has_bias = m_desc_configured[NPU_DATA_BIAS];
  m_full_output_tiles = has_bias;
  p.ni_padded = static_cast<uint32_t>(ceil_div(in.ni, npu_hw::NUM_CUS) * npu_hw::NUM_CUS);
  const npu_data_layout_descriptor& il = m_layout[NPU_DATA_INPUT];
  if (il.num_dims > 0) {
    uint32_t d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    il.get_dim_info(d1, d2, d3, d4);
    if (d3 < p.ni_padded) {
      npu_log::get_singleton()->print(1,
                                      "Error: ni exceeds the range, ni = %d, ni_from_layout = %d\n",
                                      static_cast<int32_t>(p.ni_padded), static_cast<int32_t>(d3));
      return NPU_SECTION_NO_LAYOUT;
    }
  }
  p.bias_size = has_bias ? static_cast<uint32_t>(ceil_div(uint64_t{p.ni_padded} * 4, 32) * 32) : 0;

  p.is_signed = in.is_signed;
  p.in_x = in.x;
  p.in_y = in.y;
  p.out_x = out.x;
  p.out_y = out.y;
  p.kx = w.x;
  p.ky = w.y;
  p.ni_unit = p.cu_ni = npu_hw::NUM_CUS;
  p.kx_eff = static_cast<uint32_t>(kx_eff);
  p.ky_eff = static_cast<uint32_t>(ky_eff);

  if (!quant_usable(in.quant) || !quant_usable(w.quant) || !quant_usable(out.quant))
    return NPU_SECTION_SELECTOR;
  const uint32_t in_bytes = port_bytes(in.quant);
  const uint32_t w_bytes = port_bytes(w.quant);
  const uint32_t out_bytes = port_bytes(out.quant);
  m_has_16bit_data = in_bytes == 2 || w_bytes == 2 || out_bytes == 2;
  const bool wide = in_bytes == 2 || w_bytes == 2 || out_bytes == 2;
  const uint32_t tcm_bpv = wide ? 2 : 1;
  p.num_macs = wide ? npu_hw::NUM_16BIT_MACS_PER_CU : npu_hw::NUM_8BIT_MACS_PER_CU;
  if (p.mac_mode == 0) p.mac_mode = 1;

  p.data_desc[NPU_DATA_INPUT] = {NPU_TCM_1, tcm_bpv, 0, in_bytes, 1, 0};
  p.data_desc[NPU_DATA_WEIGHT] = {NPU_TCM_0, tcm_bpv, 0, w_bytes, 1, 0};
  if (has_bias) p.data_desc[NPU_DATA_BIAS] = {NPU_TCM_2, 4, 0, 4, 0, 1};
  p.data_desc[NPU_DATA_OUTPUT] = {NPU_TCM_2, out_bytes, p.bias_size, out_bytes, 1, 0};
  p.initialized = 1;
  return 0;
}

// ---- search ----------------------------------------------------------------------------------

bool npu_ti_kernel::width_ok(uint32_t xs, uint32_t mode, uint32_t& xin) const {
  const ti_kernel_layer_param& p = m_layer;
  const uint32_t rx = p.x_rate;
  if (xs == 0 || xs % rx != 0 || xs % mode != 0) return false;
  const uint64_t xb = ceil_div(p.out_x, xs);
  const uint64_t waste = xb * xs - p.out_x;
  if (waste != 0 && !(waste <= 1 && m_xtiling)) return false;
  const int64_t sx = m_stride_x;
  const int64_t x_in = int64_t{p.kx_eff} - sx + sx * (xs / rx);
  if (x_in < 1) return false;
  if (!npu_helper::verify_dma_padding(static_cast<uint32_t>(xb), xs, m_padding_x, m_stride_x,
                                      p.in_x * rx, p.kx_eff))
    return false;
  const int64_t span = int64_t{p.kx_eff} - sx + int64_t{xs / rx} * static_cast<int64_t>(xb) * sx;
  if (npu_helper::calc_pad_bottom(sat32(static_cast<uint64_t>(span)), p.in_x, m_padding_x) < 0)
    return false;
  xin = static_cast<uint32_t>(x_in);
  return true;
}

bool npu_ti_kernel::height_of(uint32_t ys, height_step& out) const {
  const ti_kernel_layer_param& p = m_layer;
  const int64_t sy = m_stride_y;
  const int64_t ry = p.y_rate;
  const int64_t kye = p.ky_eff;
  int64_t yin = sy * ys / ry;
  if (yin < kye) {
    yin = kye;
    if ((int64_t{p.out_y} * sy / ry + 2 * kye - sy - 1) / kye >= 3) {
      if (kye % sy != 0) return false;
      ys = static_cast<uint32_t>(kye / sy);
    }
  }
  int64_t y_check;
  if (yin >= p.in_y) {
    y_check = p.out_y / ry;
    yin = kye - sy + y_check * sy;
  } else {
    y_check = (yin - kye) / sy + 1;
  }
  if (yin < 1 || y_check < 1 || ys == 0) return false;
  out.ys = ys;
  out.yin = static_cast<uint32_t>(yin);
  out.y_check = static_cast<uint32_t>(y_check);
  return true;
}

int32_t npu_ti_kernel::rows_of(uint32_t ni, uint32_t yin, uint32_t ys, uint32_t y_check,
                               tiling_rows& out) const {
  const ti_kernel_layer_param& p = m_layer;
  const int64_t sy = m_stride_y;
  const int64_t ry = p.y_rate;
  const int64_t kye = p.ky_eff;
  if (yin == 0) return 1;
  const int64_t rows = kye - sy + sy * (p.out_y / ry);
  const int64_t nb =
      rows <= 0 ? 0 : static_cast<int64_t>(ceil_div(static_cast<uint64_t>(rows), yin));
  const int32_t pb =
      npu_helper::calc_pad_bottom(sat32(static_cast<uint64_t>(nb) * yin), p.in_y, m_padding_y);
  if (pb < 0 || static_cast<uint32_t>(pb) >= yin) return 1;

  const int64_t g = ry * y_check;
  if (g == 0) return 2;
  const int64_t ddr = (int64_t{p.out_y} + g - 1) / g * g;
  int64_t yout, yout_ddr;
  if (m_full_output_tiles) {
    yout = yout_ddr = ddr;
  } else if (nb < 2) {
    yout = p.out_y;
    yout_ddr = ddr;
  } else {
    const int64_t t = (2 * int64_t{yin} - kye) / sy;
    const int64_t c = g + ry * (nb - 1) * (t + 1 - y_check);
    yout = yout_ddr = std::max<int64_t>(p.out_y, c);
    if (yout % g != 0) return 2;
  }
  if (nb * yin < kye - sy + sy * (yout_ddr / ry)) return 3;
  if (nb != static_cast<int64_t>(ceil_div(static_cast<uint64_t>(yout_ddr), ys))) return 4;
  if (ni == 0 || p.ni_padded % ni != 0) return 6;
  if (nb != 1 && ry * yin != sy * ys) return 7;
  out.yout_ddr = sat32(static_cast<uint64_t>(yout_ddr));
  out.yout = sat32(static_cast<uint64_t>(yout));
  out.nb = sat32(static_cast<uint64_t>(nb));
  return 0;
}

void npu_ti_kernel::add_tiling(npu_param_value_set& set, uint32_t ni, uint32_t ys, uint32_t y_check,
                               uint32_t xs, const tiling_rows& r) const {
  const ti_kernel_layer_param& p = m_layer;
  // Whatever the set held goes: its first pairs are stored straight into their slots.
  set.assign(npu_param_value{NPU_PARAM_XOUT_SLICE, xs}, npu_param_value{NPU_PARAM_YOUT_SLICE, ys},
             npu_param_value{NPU_PARAM_NI_SLICE, ni}, npu_param_value{NPU_PARAM_YCHECK, y_check},
             npu_param_value{NPU_PARAM_YOUT_DDR, r.yout_ddr},
             npu_param_value{NPU_PARAM_YOUT, r.yout}, npu_param_value{NPU_PARAM_YIN_BLOCK, r.nb},
             npu_param_value{NPU_PARAM_NO_SLICE, ni}, npu_param_value{NPU_PARAM_KX_SLICE, p.kx},
             npu_param_value{NPU_PARAM_KY_SLICE, p.ky},
             npu_param_value{NPU_PARAM_NUM_MACS, p.num_macs});
}

uint32_t npu_ti_kernel::input_blocks(uint32_t yin) const {
  const ti_kernel_layer_param& p = m_layer;
  const int64_t rows = int64_t{p.ky_eff} - m_stride_y + int64_t{m_stride_y} * p.out_y;
  return rows <= 0 ? 0 : sat32(ceil_div(static_cast<uint64_t>(rows), yin));
}

int32_t npu_ti_kernel::populate_buf_info(npu_param_value_set& set, npu_ti_kernel_buf_info& info,
                                         uint32_t ni, uint32_t xs, uint32_t xin, uint32_t yin,
                                         uint32_t y_check) {
  if (yin == 0) return 0;
  const ti_kernel_layer_param& p = m_layer;
  uint64_t it = 0, ot = 0, w = 0;
  int64_t o_cap = 0;
  tile_bytes(ni, xs, xin, yin, y_check, it, ot, w, o_cap);
  const int64_t i_cap = capacity_of(NPU_DATA_INPUT);
  const int64_t w_cap = capacity_of(NPU_DATA_WEIGHT);
  const bool v1 = npu_hw::VERSION == NPU_VERSION_1_1;

  // The input ring needs two tiles unless one tile spans the whole input.
  uint32_t i_buf = v1 ? 8 : (it == 0 ? 16 : count_within(static_cast<uint64_t>(i_cap), it, 16));
  while (!fits(i_buf, it, i_cap)) {
    if (i_buf > 2) {
      i_buf = v1 ? i_buf / 2 : i_buf - 1;
    } else if (i_buf == 2 && input_blocks(yin) <= 1 && p.in_x <= xin) {
      i_buf = 1;
    } else {
      return 0;
    }
  }
  uint32_t o_buf, k_buf;
  if (v1) {
    o_buf = 8;
    while (o_buf > 0 && !fits(o_buf, ot, o_cap)) o_buf /= 2;
    k_buf = 8;
    while (k_buf > 0 && !fits(k_buf, w, w_cap)) k_buf /= 2;
  } else {
    o_buf = ot == 0 ? 16 : (o_cap <= 0 ? 0 : count_within(static_cast<uint64_t>(o_cap), ot, 16));
    while (o_buf > 0 && !fits(o_buf, ot, o_cap)) --o_buf;
    k_buf = w == 0 ? 8 : count_within(static_cast<uint64_t>(w_cap), w, 8);
    while (k_buf > 0 && !fits(k_buf, w, w_cap)) --k_buf;
  }
  if (o_buf == 0 || k_buf == 0) return 0;
  info = {i_buf, o_buf, k_buf};
  set.add_value(NPU_PARAM_I_BUF, i_buf);
  set.add_value(NPU_PARAM_K_BUF, k_buf);
  set.add_value(NPU_PARAM_O_BUF, o_buf);
  return 1;
}

void npu_ti_kernel::list_heights() {
  const ti_kernel_layer_param& p = m_layer;
  const uint32_t extra = p.out_y <= p.ky_eff ? p.ky_eff : 0;
  m_heights.clear();
  m_heights.reserve(p.out_y + extra);
  for (uint32_t y = p.out_y + extra; y >= 1; --y) {
    height_row r{};
    if (y % p.y_rate == 0 && height_of(y, r.h)) m_heights.push_back(r);
  }
}

void npu_ti_kernel::list_widths() {
  const ti_kernel_layer_param& p = m_layer;
  const uint32_t first_mode = check_mac16_available() ? 2 : 1;
  m_widths.clear();
  m_widths.reserve(size_t{first_mode} * (p.out_x + 1));
  for (uint32_t mode = first_mode; mode >= 1; --mode) {
    for (uint32_t xs = p.out_x + 1; xs >= 1; --xs) {
      uint32_t xin = 0;
      if (width_ok(xs, mode, xin)) m_widths.push_back({mode, xs, xin});
    }
  }
}

void npu_ti_kernel::search(npu_param_value_set& set) {
  const ti_kernel_layer_param& p = m_layer;
  npu_log* log = npu_log::get_singleton();
  // The information lines below are written at level 3 and up. A search runs silenced, so the
  // level is read once per pass rather than by a call per line; a level another compilation
  // sets meanwhile takes effect from the next pass, as if set just after this one.
  const bool info = log->level() >= 3;
  // The rows of a height hold for every width and MAC mode of this pass; the output-tile rule
  // may change between passes.
  for (height_row& r : m_heights)
    r.failed = rows_of(p.ni_unit, r.h.yin, r.h.ys, r.h.y_check, r.rows);
  const uint32_t first_mode = check_mac16_available() ? 2 : 1;
  const width_row* w = m_widths.data();
  const width_row* const widths_end = w + m_widths.size();
  for (uint32_t mode = first_mode; mode >= 1; --mode) {
    set_ti_tcm_bpv(mode);
    for (; w != widths_end && w->mode == mode; ++w) {
      const uint32_t xs = w->xs;
      const uint32_t xin = w->xin;
      const bool pads_short = width_pads_short(xs);
      for (const height_row& r : m_heights) {
        const height_step& h = r.h;
        const int32_t failed = first_failed(r.failed, pads_short);
        if (failed != 0) {
          if (info)
            log->print(3, "For xout_slice==%d yout_slice==%d, the %dth tiling constrain filed",
                       static_cast<int32_t>(xs), static_cast<int32_t>(h.ys), failed);
          continue;
        }
        add_tiling(set, p.ni_unit, h.ys, h.y_check, xs, r.rows);
        if (m_op_type == NPU_OP_SCALING) {
          m_tiled.y_check = h.y_check;
          m_tiled.xout_slice = xs;
        }
        npu_ti_kernel_buf_info buffers;
        if (!populate_buf_info(set, buffers, p.ni_unit, xs, xin, h.yin, h.y_check)) {
          if (info)
            log->print(3, "For xout_slice==%d yout_slice==%d, no viable buffer config was found",
                       static_cast<int32_t>(xs), static_cast<int32_t>(h.ys));
          continue;
        }
        set.add_value(kParamMacMode, mode);
        if (info)
          log->print(3, "Found viable tiling xout_slice==%d yout_slice==%d",
                     static_cast<int32_t>(xs), static_cast<int32_t>(h.ys));
        m_param_space.push_back(set);
      }
    }
  }
}

std::vector<npu_param_value_set>& npu_ti_kernel::get_param_space() {
  m_param_space.clear();
  if (initialize_layer_params(m_layer) != 0) return m_param_space;
  list_heights();
  list_widths();
  reserve_param_space(candidate_bound());
  npu_param_value_set set;
  search(set);
  if (m_op_type == NPU_OP_SCALING && !m_desc_configured[NPU_DATA_BIAS] && !m_full_output_tiles &&
      m_param_space.empty()) {
    m_full_output_tiles = true;
    search(set);
  }
  keep_tilings();
  return m_param_space;
}

// ---- initialisation --------------------------------------------------------------------------

int32_t npu_ti_kernel::enable_mac16() {
  ti_kernel_layer_param& p = m_layer;
  uint32_t mode = get_param(kParamMacMode);
  if (mode == NPU_PARAM_UNSET) {
    const uint64_t ni2 = uint64_t{m_tiled.ni_slice} * 2;
    const bool ok = check_mac16_available() && m_tiled.xout_slice % 2 == 0 &&
                    fits(npu_helper::saturating_mul(ni2 * m_tiled.yin_slice, m_tiled.xin_slice),
                         get_param(NPU_PARAM_I_BUF), capacity_of(NPU_DATA_INPUT)) &&
                    fits(npu_helper::saturating_mul(ni2 * p.kx, p.ky), get_param(NPU_PARAM_K_BUF),
                         capacity_of(NPU_DATA_WEIGHT));
    mode = ok ? 2 : 1;
    set_param(kParamMacMode, mode);
  }
  if (mode == 1) return use_single_macs();
  if (mode == 2) {
    if (!check_mac16_available()) return NPU_SECTION_SELECTOR;
    p.mac_mode = 2;
    m_mac16_enabled = true;
    set_ti_tcm_bpv(2);
    return 0;
  }
  return NPU_SECTION_SELECTOR;
}

int64_t npu_ti_kernel::take_room(npu_data_type port) const {
  tcm_room& r = m_room[port];
  r.tcm = m_layer.data_desc[port].tcm;
  r.bytes = tcm_capacity(r.tcm);
  r.taken = true;
  return r.bytes;
}

// A set from a tiling table reaches the kernel as it is: everything below divides by it or sizes
// TCM buffers from it, so it must be one the search itself would list.
int32_t npu_ti_kernel::check_listed_set(listed_figures& f, uint32_t& k_tiling) {
  const ti_kernel_layer_param& p = m_layer;
  const uint32_t xs = get_param(NPU_PARAM_XOUT_SLICE);
  const uint32_t ys = get_param(NPU_PARAM_YOUT_SLICE);
  const uint32_t ni = get_param(NPU_PARAM_NI_SLICE);
  if (ni != p.ni_unit || xs == 0 || xs > uint64_t{p.out_x} + 1) return NPU_SECTION_SELECTOR;
  uint32_t xin = 0;
  // The MAC mode is 1 unless paired MACs were asked for: no division then.
  if ((p.mac_mode != 1 && xs % p.mac_mode != 0) || !listed_width(xs, xin, f.xout_blocks))
    return NPU_SECTION_SELECTOR;
  const uint32_t extra = p.out_y <= p.ky_eff ? p.ky_eff : 0;
  if (ys == 0 || ys > uint64_t{p.out_y} + extra) return NPU_SECTION_SELECTOR;
  const kept_height& k = listed_height(ys);
  if (!k.listed) return NPU_SECTION_SELECTOR;
  const height_step& h = k.h;
  if (m_op_type == NPU_OP_SCALING) {
    m_tiled.y_check = h.y_check;
    m_tiled.xout_slice = xs;
  }
  // Rows that failed fail the set whatever the width.
  if (first_failed(k.rows_failed, width_pads_short(xs)) != 0) return NPU_SECTION_SELECTOR;
  const tiling_rows& r = k.rows;
  if (get_param(NPU_PARAM_YIN_BLOCK) != r.nb || get_param(NPU_PARAM_YCHECK) != h.y_check ||
      get_param(NPU_PARAM_YOUT) != r.yout || get_param(NPU_PARAM_YOUT_DDR) != r.yout_ddr)
    return NPU_SECTION_SELECTOR;
  // Counts that fit are what the search's buffer count finding starts from or passes on its way
  // down, so it would have found a set for this tiling too. Checked inline, as every candidate
  // asks.
  const uint32_t i_buf = get_param(NPU_PARAM_I_BUF);
  const uint32_t o_buf = get_param(NPU_PARAM_O_BUF);
  const uint32_t k_buf = get_param(NPU_PARAM_K_BUF);
  const bool v1 = npu_hw::VERSION == NPU_VERSION_1_1;
  const auto count_ok = [v1](uint32_t n, uint32_t max) {
    if (n == 0 || n > max) return false;
    return !v1 || (n & (n - 1)) == 0;
  };
  if (!count_ok(i_buf, 16) || !count_ok(o_buf, 16) || !count_ok(k_buf, 8))
    return NPU_SECTION_SELECTOR;
  if (v1 && (i_buf > 8 || o_buf > 8)) return NPU_SECTION_SELECTOR;
  uint64_t it = 0, ot = 0, w = 0;
  int64_t o_cap = 0;
  tile_bytes(ni, xs, xin, h.yin, h.y_check, it, ot, w, o_cap);
  if (i_buf == 1 && !(input_blocks(h.yin) <= 1 && p.in_x <= xin)) return NPU_SECTION_SELECTOR;
  if (!fits(i_buf, it, capacity_of(NPU_DATA_INPUT)) || !fits(o_buf, ot, o_cap) ||
      !fits(k_buf, w, capacity_of(NPU_DATA_WEIGHT)))
    return NPU_SECTION_SELECTOR;
  const uint32_t xout_blocks = f.xout_blocks;
  f = k.figures;
  f.xout_blocks = xout_blocks;
  k_tiling = static_cast<uint32_t>(w);
  return 0;
}

void npu_ti_kernel::keep_tilings() {
  const ti_kernel_layer_param& p = m_layer;
  const uint32_t extra = p.out_y <= p.ky_eff ? p.ky_eff : 0;
  m_kept_valid = false;
  m_kept_heights.assign(size_t{p.out_y} + extra + 1, kept_height{});
  m_kept_xs = 0;
  m_kept_configuration = configuration();
  m_kept_full_output_tiles = m_full_output_tiles;
  m_kept_valid = true;
}

void npu_ti_kernel::find_width(uint32_t xs) {
  m_kept_xs = 0;
  m_kept_width_ok = width_ok(xs, 1, m_kept_xin);
  m_kept_xout_blocks = ceil_div32(m_layer.out_x, xs);
  if (kept_tilings_hold()) m_kept_xs = xs;
}

void npu_ti_kernel::height_figures(uint32_t ys, uint32_t y_check, uint32_t ddr_yout,
                                   listed_figures& f) const {
  const ti_kernel_layer_param& p = m_layer;
  const uint32_t sy = m_stride_y;
  f.yin_slice = std::max(sat32(uint64_t{sy} * (ys / p.y_rate)), p.ky_eff);
  const uint32_t y_full = p.ky_eff - sy + sy * (p.out_y / p.y_rate);
  if (f.yin_slice >= p.in_y) f.yin_slice = y_full;
  f.yin_blocks = ceil_div32(y_full, f.yin_slice);
  const uint32_t step = p.y_rate * y_check;
  f.yout_blocks = ceil_div32(ddr_yout, step);
  f.ddr_steps = step == 0 ? 0 : ddr_yout / step;
}

void npu_ti_kernel::find_height(uint32_t ys, kept_height& k) const {
  const ti_kernel_layer_param& p = m_layer;
  k = kept_height{};
  // A height that is no multiple of the rate is listed only as the one the short-kernel rule
  // makes of every low height.
  k.listed = height_of(ys % p.y_rate == 0 ? ys : p.y_rate, k.h) && k.h.ys == ys;
  if (k.listed) k.rows_failed = rows_of(p.ni_unit, k.h.yin, k.h.ys, k.h.y_check, k.rows);
  if (k.listed && k.rows_failed == 0) height_figures(ys, k.h.y_check, k.rows.yout_ddr, k.figures);
  k.known = 1;
}

int32_t npu_ti_kernel::derive(bool full) {
  ti_kernel_layer_param& p = m_layer;
  ti_kernel_tiled_param& t = m_tiled;
  const uint32_t sx = m_stride_x, sy = m_stride_y;
  t.ni_slice = get_param(NPU_PARAM_NI_SLICE);
  t.xout_slice = get_param(NPU_PARAM_XOUT_SLICE);
  t.yout_slice = get_param(NPU_PARAM_YOUT_SLICE);
  // The rates are 1 but for resizing: no division then.
  const uint32_t x_steps = p.x_rate == 1 ? t.xout_slice : t.xout_slice / p.x_rate;
  const uint32_t y_steps = p.y_rate == 1 ? t.yout_slice : t.yout_slice / p.y_rate;
  t.xin_slice = sat32_s(int64_t{p.kx_eff} - sx + int64_t{sx} * x_steps);
  t.yin_slice = sat32(uint64_t{sy} * y_steps);

  listed_figures f{};
  uint32_t k_tiling = 0;
  int32_t status = get_param(kParamMacMode) == 1 ? use_single_macs() : enable_mac16();
  if (status == 0) status = check_listed_set(f, k_tiling);
  if (status != 0) return status;
  // From here every divisor is a value check_listed_set accepted, which found the figures of the
  // set's width and height too.
  t.xout_slice = get_param(NPU_PARAM_XOUT_SLICE);
  t.yin_slice = f.yin_slice;
  t.y_check = get_param(NPU_PARAM_YCHECK);
  if (t.ni_slice != m_kept_ni_slice || p.ni_padded != m_kept_ni_padded || p.cu_ni != m_kept_cu_ni ||
      m_kept_ni_slice == 0) {
    // The channel figures are the layer's: the check accepts only its one slice.
    m_kept_ni_blocks = ceil_div32(p.ni_padded, t.ni_slice);
    m_kept_ni_in_slice = t.ni_slice / p.cu_ni;
    m_kept_ni_whole = p.ni_padded % t.ni_slice == 0;
    m_kept_ni_slice = t.ni_slice;
    m_kept_ni_padded = p.ni_padded;
    m_kept_cu_ni = p.cu_ni;
  }
  t.ni_blocks = m_kept_ni_blocks;
  t.xout_blocks = f.xout_blocks;
  t.ddr_yout = get_param(NPU_PARAM_YOUT_DDR);
  t.yout = get_param(NPU_PARAM_YOUT);
  t.ni_in_slice = m_kept_ni_in_slice;
  t.yin_blocks = f.yin_blocks;
  t.yout_blocks = f.yout_blocks;
  const uint32_t w_bpv = p.data_desc[NPU_DATA_WEIGHT].tcm_bpv;
  if (k_tiling != m_kept_k_tiling || w_bpv != m_kept_k_bpv ||
      npu_hw::DMA_WORD_SIZE != m_kept_dma_word || m_kept_dma_word == 0) {
    // Kept to 32 bits as the 64-bit product was.
    m_kept_k_dma_size = ceil_div32(k_tiling / w_bpv, npu_hw::DMA_WORD_SIZE) * npu_hw::DMA_WORD_SIZE;
    m_kept_k_tiling = k_tiling;
    m_kept_k_bpv = w_bpv;
    m_kept_dma_word = npu_hw::DMA_WORD_SIZE;
  }
  t.k_dma_size = m_kept_k_dma_size;

  status = m_kept_ni_whole ? NPU_SECTION_OK : NPU_SECTION_NO_LAYOUT;
  t.i_buf = get_param(NPU_PARAM_I_BUF);
  t.k_buf = get_param(NPU_PARAM_K_BUF);
  t.o_buf = get_param(NPU_PARAM_O_BUF);
  t.o_loops = 0;
  if (m_full_output_tiles) {
    const uint64_t tiles = uint64_t{t.xout_blocks} * f.ddr_steps * t.ni_blocks;
    uint64_t loops = 0;
    if (tiles <= 0xFFFFFFFFu && t.o_buf != 0 && (t.o_buf & (t.o_buf - 1)) == 0) {
      // The counts on 1.1 are powers of two, and stay so halved: masks and a shift.
      // Halving stops at the lowest power of two in the count (none in 0).
      const uint32_t n = static_cast<uint32_t>(tiles);
      if (n != 0) t.o_buf = std::min(t.o_buf, n & (0u - n));
      loops = n >> __builtin_ctz(t.o_buf);
    } else if (tiles <= 0xFFFFFFFFu) {
      // Any real layer's count: 32-bit divisions.
      const uint32_t n = static_cast<uint32_t>(tiles);
      while (t.o_buf > 1 && n % t.o_buf != 0) t.o_buf /= 2;
      loops = n / t.o_buf;
    } else {
      while (t.o_buf > 1 && tiles % t.o_buf != 0) t.o_buf /= 2;
      loops = tiles / t.o_buf;
    }
    // Lowered counts only: the set's own is there already.
    if (t.o_buf != get_param(NPU_PARAM_O_BUF)) set_param(NPU_PARAM_O_BUF, t.o_buf);
    t.o_loops = sat32(loops);
    if (loops >= 65536) status |= NPU_SECTION_VALUE;
  }
  if (!full) status |= setup_data_layout(m_layout);
  p.data_desc[NPU_DATA_INPUT].sync_buf_count = t.i_buf;
  p.data_desc[NPU_DATA_WEIGHT].sync_buf_count = t.k_buf;
  p.data_desc[NPU_DATA_OUTPUT].sync_buf_count = t.o_buf;
  const uint64_t in_tile =
      uint64_t{t.ni_slice} * t.xin_slice * t.yin_slice * p.data_desc[NPU_DATA_INPUT].tcm_bpv;
  if (in_tile >= 65536) status |= NPU_KERNEL_TILE_EXCEEDS_TCM;
  return status | check_constraint();
}

int32_t npu_ti_kernel::initialize(bool full) {
  // The layer figures are made once; a derived tiling implies them.
  int32_t status = initialize_layer_params(m_layer);
  if (status != 0) return status;
  // The target's data generation reads the derived figures during a full run.
  status = derive_if_stale(full, [&] { return derive(full); });
  // The base builds the sections in a full run and does nothing in a light one.
  if (status == 0 && full) status = npu_kernel::initialize(full);
  if (status != 0) {
    npu_log::get_singleton()->print(1, "Error: initializing layer %s failed with return code %d",
                                    m_name.c_str(), status);
    forget_derivation();
    return status;
  }
  return 0;
}

// ---- cost and queries ------------------------------------------------------------------------

const npu_perf_data& npu_ti_kernel::get_perf(npu_mem_model&) {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  const uint64_t in_bpv = p.data_desc[NPU_DATA_INPUT].ddr_bpv;
  const uint64_t out_bpv = p.data_desc[NPU_DATA_OUTPUT].ddr_bpv;
  uint64_t gain = uint64_t{t.xout_slice} * t.ni_slice * out_bpv;
  if (t.xout_slice % 4 == 0) gain *= 2;
  const uint64_t per_tile =
      mul_sat(mul_sat(uint64_t{t.xin_slice} * in_bpv, t.yin_slice), t.yin_blocks) +
      out_bpv * t.xout_slice * t.ddr_yout;
  const uint64_t traffic =
      mul_sat(mul_sat(uint64_t{t.ni_blocks} * t.ni_slice, t.xout_blocks), per_tile);
  m_perf.gain = sat32(gain);
  m_perf.traffic = sat32(traffic);
  uint32_t cost = (t.i_buf >= 2 && t.o_buf >= 2) ? 100 : 400;
  if (p.mac_mode == 2) cost /= 2;
  m_perf.cost = cost;
  return m_perf;
}

int32_t npu_ti_kernel::accumulator_info(int32_t& bits, float& scale) {
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const uint32_t wq = static_cast<uint32_t>(w.quant);
  if (!m_desc_configured[NPU_DATA_WEIGHT] || wq < 3 || wq > 5 || !m_desc_configured[NPU_DATA_INPUT])
    return NPU_SECTION_NO_LAYOUT;
  scale = static_cast<float>(in.delta * w.delta);
  bits = 32;
  if (m_op_type == NPU_OP_SCALING && w.quant == NPU_QUANT_TF8 &&
      (in.quant == NPU_QUANT_FIXED8 || in.quant == NPU_QUANT_TF8))
    bits = 16;
  return 0;
}

int32_t npu_ti_kernel::get_overlap(npu_data_type port, bool horizontal) const {
  if (port != NPU_DATA_INPUT || !m_desc_configured[NPU_DATA_WEIGHT]) return 0;
  return horizontal ? static_cast<int32_t>(m_layer.kx_eff - m_stride_x)
                    : static_cast<int32_t>(m_layer.ky_eff - m_stride_y);
}

int32_t npu_ti_kernel::get_pad_bottom(npu_data_type port, bool horizontal) {
  if (port != NPU_DATA_INPUT) return 0;
  const ti_kernel_tiled_param& t = m_tiled;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  if (!horizontal)
    return npu_helper::calc_pad_bottom(sat32(uint64_t{t.yin_blocks} * t.yin_slice), in.y,
                                       m_padding_y);
  const int64_t span = int64_t{m_layer.kx_eff} - m_stride_x +
                       int64_t{t.xout_blocks} * (t.xout_slice / m_layer.x_rate) * m_stride_x;
  return npu_helper::calc_pad_bottom(sat32(static_cast<uint64_t>(std::max<int64_t>(span, 0))), in.x,
                                     m_padding_x);
}

int32_t npu_ti_kernel::dump(std::ostream& os) {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  os << "Geometry -> "
     << "I:[" << p.in_x << "," << p.in_y << "] "
     << "K:[" << p.kx << "," << p.ky << "] "
     << "S:[" << m_stride_x << "," << m_stride_y << "] "
     << "P:[" << m_padding_x << "," << m_padding_y << "] "
     << "Dilation:[" << p.dilation_x << "," << p.dilation_y << "] "
     << "\n";
  static const npu_data_type kPorts[] = {NPU_DATA_INPUT, NPU_DATA_WEIGHT, NPU_DATA_BIAS,
                                         NPU_DATA_OUTPUT};
  for (npu_data_type port : kPorts) {
    os << "#" << static_cast<uint32_t>(port) << ": ";
    if (m_desc_configured[port]) {
      os << m_desc[port];
      os << "\n";
    } else {
      os << "Error, data invalid"
         << "\n";
    }
  }
  os << "Tiled_param: "
     << "\n"
     << "      \tslice\t\tblocks"
     << "\n"
     << "ni    \t" << t.ni_slice << "\t\t" << t.ni_blocks << "\n"
     << "xin   \t" << t.xin_slice << "\t\t"
     << "\n"
     << "yin   \t" << t.yin_slice << "\t\t" << t.yin_blocks << "\n"
     << "xout  \t" << t.xout_slice << "\t\t" << t.xout_blocks << "\n"
     << "yout  \t" << t.yout_slice << "\t\t" << t.yout_blocks << "\n"
     << "\n"
     << "y_check\tddr_yout\tni_in_slice"
     << "\n"
     << t.y_check << "\t\t" << t.ddr_yout << "\t\t" << t.ni_in_slice << "\n\n";
  return 0;
}

bool npu_ti_kernel::input_is_1x1() const { return m_layer.in_x == 1 && m_layer.in_y == 1; }

uint32_t npu_ti_kernel::tcm_alignment_of(npu_data_type port) const {
  return npu_hw::tcm_alignment(static_cast<npu_tcm_id>(m_layer.data_desc[port].tcm));
}
