/*
 * Plans and programs a convolution that holds its whole weights in TCM 2, reads input tiles as
 * planes into TCM 1 and keeps outputs and biases in TCM 0. A tile spans the full width, so the
 * tiling comes down to how many rows fit, and the search varies just the input and output buffer
 * counts. derive fills m_tp, from which the layout, DMA and CAL methods work, so they must agree
 * on the order of bytes. Where no row count works with DMA padding, the input is expected already
 * padded in y, and build_sections presents the layer that way.
 */
#include "npu_kernel_conv_loopc_txtn.h"
#include "conv_layout.h"
#include "conv_math.h"

#include <algorithm>
#include <new>

#include "npu_cal_activation_setup.h"
#include "npu_cal_builders.h"
#include "npu_cal_section.h"
#include "npu_dma_section_input.h"
#include "npu_helper.h"
#include "npu_hw.h"
#include "npu_log.h"

using namespace conv_math;
using cal_build::loop;
using cal_build::predicate;
using conv_layout::dim;

namespace {

bool is_tf(npu_quantization_type q) {
  return q == NPU_QUANT_TF8 || q == NPU_QUANT_TF16 || q == NPU_QUANT_TF32;
}

// Factors that calc_x_padding divides out in turn to bring a padding width down to a unit below
// 16.
const uint32_t kSplitPrimes[] = {2, 3, 5, 7, 11, 13};

}  // namespace

// m_tp is owned by the kernel and freed by the destructor. It is value-initialised because config
// reads back some of its fields before derive has first written them.
npu_kernel_conv_loopc_txtn::npu_kernel_conv_loopc_txtn(const std::string& name)
    : npu_kernel_conv(name), m_tp(new txtn_tiled_param()) {
  m_implementation_id = 4;
  m_loop_type = NPU_CONV_LOOP_C_TXTN;
}

npu_kernel_conv_loopc_txtn::~npu_kernel_conv_loopc_txtn() { delete m_tp; }

// Rewrites the descriptors while keeping the buffer counts and the bias address already in m_tp,
// which derive sets after its checks. tcm16 must be set before the call, and check_layer needs the
// call first because it reads the weight TCM and value width from here.
void npu_kernel_conv_loopc_txtn::config(int32_t in_tcm, int32_t weight_tcm, int32_t out_tcm) {
  txtn_tiled_param& t = *m_tp;
  const uint32_t tcm_bpv = t.tcm16 ? 2 : 1;
  t.desc[NPU_DATA_INPUT] = {
      in_tcm, tcm_bpv, 0, memory_bpv(NPU_DATA_INPUT), 1, t.desc[NPU_DATA_INPUT].sync_buf_count};
  t.desc[NPU_DATA_WEIGHT] = {weight_tcm, tcm_bpv, 0, memory_bpv(NPU_DATA_WEIGHT), 0, 1};
  t.desc[NPU_DATA_BIAS] = {out_tcm, 4, t.desc[NPU_DATA_BIAS].tcm_addr, 4, 0, 1};
  const uint32_t o = memory_bpv(NPU_DATA_OUTPUT);
  t.desc[NPU_DATA_OUTPUT] = {out_tcm, o, 0, o, 1, t.desc[NPU_DATA_OUTPUT].sync_buf_count};
}

// The slices follow from the layer, so the candidates differ in buffer counts alone, from two of
// each down to one of each. An unusable layer yields an empty list.
std::vector<npu_param_value_set>& npu_kernel_conv_loopc_txtn::get_param_space() {
  m_param_space.clear();
  if (!layer_usable()) return m_param_space;
  static const uint32_t kCounts[4][2] = {{2, 2}, {2, 1}, {1, 2}, {1, 1}};
  reserve_param_space(sizeof(kCounts) / sizeof(kCounts[0]));
  for (const auto& c : kCounts) {
    npu_param_value_set set;
    set.add_value(NPU_PARAM_I_BUF, c[0]);
    set.add_value(NPU_PARAM_O_BUF, c[1]);
    m_param_space.push_back(set);
  }
  return m_param_space;
}

// Prices the tiling last derived. The weights count once since they stay loaded; the input tile
// counts once per spatial tile, and so do the output tiles of all channel blocks. Double buffering
// on both sides costs 100, on one side 300 and on neither 900.
const npu_perf_data& npu_kernel_conv_loopc_txtn::get_perf(npu_mem_model& model) {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint64_t weights =
      uint64_t{t.no_blocks} * t.no_slice * t.ni_slice * t.desc[NPU_DATA_WEIGHT].ddr_bpv * w.y * w.x;
  const uint64_t tiles =
      uint64_t{t.y_blocks} * t.x_blocks *
      (uint64_t{t.ni_slice} * t.desc[NPU_DATA_INPUT].ddr_bpv * t.xin_slice * t.yin_slice +
       uint64_t{t.no_blocks} * t.no_slice * t.desc[NPU_DATA_OUTPUT].ddr_bpv * t.xout_slice *
           t.yout_slice);
  const uint64_t traffic = weights + tiles;
  m_perf.traffic = traffic > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(traffic);
  const bool few_in = t.desc[NPU_DATA_INPUT].sync_buf_count < 2;
  const bool few_out = t.desc[NPU_DATA_OUTPUT].sync_buf_count <= 1;
  m_perf.cost = few_in && few_out ? 900 : (few_in || few_out ? 300 : 100);
  return npu_kernel::get_perf(model);
}

int32_t npu_kernel_conv_loopc_txtn::check_layer(uint32_t i_buf, uint32_t o_buf) const {
  if (!layer_usable() || i_buf == 0 || o_buf == 0 || i_buf == NPU_PARAM_UNSET ||
      o_buf == NPU_PARAM_UNSET)
    return NPU_SECTION_SELECTOR;
  if (m_stride_x >= 4) {
    npu_log::get_singleton()->print(2, "x stride is over the limit %d", m_stride_x);
    return NPU_SECTION_SELECTOR;
  }
  // The weights are loaded whole.
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  // Output channels count as loaded, rounded up to 32: a 3 by 3 kernel with 16 inputs, 40 outputs
  // and 2 bytes needs 3 * 3 * 16 * 64 * 2 = 18432 bytes.
  const uint64_t weights = uint64_t{w.x} * w.y * m_desc[NPU_DATA_INPUT].ni *
                           round_up(m_desc[NPU_DATA_OUTPUT].ni, 32) *
                           m_tp->desc[NPU_DATA_WEIGHT].tcm_bpv;
  const int64_t cap = npu_hw::tcm_size(static_cast<npu_tcm_id>(m_tp->desc[NPU_DATA_WEIGHT].tcm));
  if (cap < 0 || weights > static_cast<uint64_t>(cap)) return NPU_KERNEL_TILE_EXCEEDS_TCM;
  return 0;
}

// Expresses the right padding as unit * (repeat + 1) columns, with unit at most 15 and repeat at
// most 3. A width with no such split gives up columns to cut, a stride at a time, and the left
// padding takes them over, so the total stays the same. With stride 1 and an x padding of 1, 17
// has no split; cutting one column leaves 16, which is 8 twice.
int32_t npu_kernel_conv_loopc_txtn::calc_x_padding(uint32_t pad, uint32_t& unit, uint32_t& repeat,
                                                   uint32_t& cut) const {
  // Every split starts afresh, so evaluating a kernel again gives the same split.
  unit = 0;
  repeat = 0;
  cut = 0;
  uint32_t total = pad;
  if (total == 0) return 0;
  for (;;) {
    if (total < 15 || total == 15) {
      unit = total;
      repeat = 0;
      return 0;
    }
    if (total == 16) {
      unit = 8;
      repeat = 1;
      return 0;
    }
    // 31 is prime, so 9 * 3 = 27 columns are used and 4 are cut; 4 is a whole number of strides
    // for a stride of 1 or 2.
    if (total == 31 && m_stride_x <= 2) {
      unit = 9;
      repeat = 2;
      cut += 4;
      return 0;
    }
    if (total == 32) {
      unit = 8;
      repeat = 3;
      return 0;
    }
    uint32_t u = total;
    // Dividing shrinks the unit and raises the repeat until both fit or no factor is left: 45 over
    // 3 gives a unit of 15 with repeat 2.
    for (uint32_t p : kSplitPrimes) {
      while (u % p == 0) {
        u /= p;
        const uint32_t r = total / u - 1;
        if (u < 16 && r <= 3) {
          unit = u;
          repeat = r;
          return 0;
        }
      }
    }
    // Cutting stops before cut would reach 16, or before the remaining width would fall to the
    // layer's own x padding or to zero.
    if (cut + m_stride_x >= 16 || total <= m_stride_x || total - m_stride_x <= m_padding_x) break;
    cut += m_stride_x;
    total -= m_stride_x;
  }
  npu_log::get_singleton()->print(2, "Cannot find padding %d %d", cut, total);
  unit = 0;
  repeat = 0;
  return NPU_SECTION_SELECTOR;
}

// Tries output row counts from the most that fit TCM 0 down to 1 and returns the input rows of the
// first that meets the input TCM and padding limits, or -1. derive must already have set the row
// pitch, channel slices, x slice and buffer counts. Passing a pre-padded height with pad_y 0
// searches the same layer without DMA row padding.
int32_t npu_kernel_conv_loopc_txtn::calc_yin_slice(int32_t in_y, int32_t pad_y) {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const int64_t ky = m_desc[NPU_DATA_WEIGHT].y, sy = m_stride_y;
  // Signed: a bias area beyond TCM 0 leaves no room rather than wrapping.
  const int64_t bias = npu_hw::VERSION == NPU_VERSION_1_1
                           ? int64_t{t.no_blocks} *
                                 static_cast<int64_t>(round_up(2 * uint64_t{t.no_slice},
                                                               npu_hw::TCM0_1K_ALIGNED_IN_BYTES)) *
                                 2
                           : int64_t{out.ni} * t.desc[NPU_DATA_BIAS].tcm_bpv;
  const int64_t out_row = int64_t{t.no_slice} * t.xout_slice * t.desc[NPU_DATA_OUTPUT].tcm_bpv *
                          t.desc[NPU_DATA_OUTPUT].sync_buf_count;
  const int64_t in_row = int64_t{t.ni_slice} * t.row_pitch * t.desc[NPU_DATA_INPUT].sync_buf_count;
  const int64_t out_cap = npu_hw::tcm_size(static_cast<npu_tcm_id>(t.desc[NPU_DATA_OUTPUT].tcm));
  const int64_t in_cap = npu_hw::tcm_size(static_cast<npu_tcm_id>(t.desc[NPU_DATA_INPUT].tcm));
  if (out_row > 0 && in_row > 0 && out_cap > bias) {
    const int64_t rows_max = std::min<int64_t>((out_cap - bias) / out_row, out.y);
    const int64_t in_rows_max = in_cap / in_row;
    for (int64_t yo = rows_max; yo >= 1; --yo) {
      const int64_t blocks = (int64_t{out.y} + yo - 1) / yo;
      // Rows the last tile reaches below the input, counted as a full tile. For 10 input rows, one
      // of top padding, a 3-row kernel at stride 1 and 10 output rows, yo 4 gives 3 blocks and 3 -
      // 11 + 11 = 3 rows.
      const int64_t bottom =
          std::max<int64_t>(0, ky - (int64_t{in_y} + pad_y) + (blocks * yo - 1) * sy);
      // The first step between tiles would not get past the top padding. Fewer rows step less and
      // need at least as many blocks, so the search can end here.
      if (yo * sy < pad_y && blocks > 1) break;
      const int64_t yin = ky + (yo - 1) * sy;
      // The last tile must hold at least one row that is not bottom padding, its rows must fit the
      // input buffers, and the padding must stay within the DMA limit.
      if (bottom < yin && yin <= in_rows_max && bottom <= npu_hw::DMA_PADDING_LIMIT)
        return static_cast<int32_t>(yin);
    }
  }
  npu_log::get_singleton()->print(2, "Can't find valid yin_slice");
  return -1;
}

// A light call ends with the base's light step. A full one first writes the derived tiling back as
// parameters and then builds the sections from it.
int32_t npu_kernel_conv_loopc_txtn::initialize(bool full) {
  // Every full initialisation builds the sections again.
  m_initialized = false;
  const int32_t status = derive_if_stale(full, [&] { return derive(full); });
  if (status != 0) return status;
  if (!full) return npu_kernel::initialize(false);
  write_back_params();
  return build_sections();
}

// Fills m_tp for one pair of buffer counts. The order is fixed by what the steps read: config
// before check_layer, the x padding before the row pitch, and the pitch and channel slices before
// calc_yin_slice.
int32_t npu_kernel_conv_loopc_txtn::derive(bool full) {
  txtn_tiled_param& t = *m_tp;
  // Cleared first, since the fallback below is what sets these and they would otherwise survive
  // from an earlier derivation.
  t.runtime_padding = 0;
  t.runtime_pad_after = 0;
  t.tcm16 = 1;
  const uint32_t i_buf = param_or(NPU_PARAM_I_BUF, 2);
  const uint32_t o_buf = param_or(NPU_PARAM_O_BUF, 2);
  config(NPU_TCM_1, NPU_TCM_2, NPU_TCM_0);
  const int32_t usable = check_layer(i_buf, o_buf);
  if (usable != 0) return usable;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  t.desc[NPU_DATA_INPUT].sync_buf_count = i_buf;
  t.desc[NPU_DATA_OUTPUT].sync_buf_count = o_buf;
  t.num_cus = npu_hw::NUM_CUS;
  t.num_macs = t.tcm16 ? 16 : 32;
  t.input_channels = in.ni;
  const int64_t word = npu_hw::DMA_WORD_SIZE;
  const int64_t b = t.desc[NPU_DATA_INPUT].ddr_bpv;
  const int64_t px = m_padding_x;
  // Columns that round a memory row up to whole DMA words: with a 16-byte word, 30 one-byte
  // columns take 2 more.
  t.x_align =
      static_cast<uint32_t>((static_cast<int64_t>(round_up(b * in.x, word)) - b * in.x) / b);
  // Columns the last window needs past the aligned row, but at least the layer's padding on both
  // sides, later rounded up to whole words. Continuing the example with 30 outputs, a 3-wide
  // kernel, stride 1 and padding 1: 29 + 3 - 32 = 0 rises to 2, one word covers it, and
  // x_pad_extra becomes 16 - 2 = 14.
  int64_t need = (int64_t{out.x} - 1) * m_stride_x + w.x - (int64_t{t.x_align} + in.x);
  if (need - 2 * px <= 0) need = 2 * px;
  const int64_t words = (need * b + word - 1) / word;
  if (words > 2) return NPU_SECTION_SELECTOR;
  t.x_pad_extra = static_cast<uint32_t>(std::max<int64_t>(words * word / b, 2 * px) - 2 * px);
  if (calc_x_padding(t.x_pad_extra + m_padding_x, t.pad_unit, t.pad_repeat, t.pad_cut) != 0)
    return NPU_SECTION_SELECTOR;
  // The left padding field is four bits: the cut columns move into it.
  if (m_padding_x + t.pad_cut > static_cast<uint32_t>(npu_hw::DMA_PADDING_LIMIT))
    return NPU_SECTION_SELECTOR;
  t.ni_slice = in.ni;
  t.ni_blocks = 1;
  const uint64_t xin = uint64_t{t.x_align} + in.x + 2 * px + t.x_pad_extra;
  const uint64_t pitch = round_up(t.desc[NPU_DATA_INPUT].tcm_bpv * xin, npu_hw::DMA_WORD_SIZE);
  if (pitch > 0xFFFFFFFFu) return NPU_SECTION_VALUE;
  t.xin_slice = static_cast<uint32_t>(xin);
  t.row_pitch = static_cast<uint32_t>(pitch);
  t.no_slice = 16;
  // Rounding to 32 with slices of 16 makes the block count even: 40 channels become 64 in 4
  // blocks.
  t.no_r32 = static_cast<uint32_t>(round_up(out.ni, 32));
  t.no_blocks = t.no_r32 / 16;
  t.xout_slice = static_cast<uint32_t>(round_up(out.x, 32));
  t.x_blocks = 1;
  if (in.y > 0x7FFFFFFFu || m_padding_y > 0x7FFFFFFFu) return NPU_SECTION_SELECTOR;
  int32_t yin = calc_yin_slice(static_cast<int32_t>(in.y), static_cast<int32_t>(m_padding_y));
  if (yin < 0) {
    // The fallback moves row padding out of the DMA and into the input tensor, so it needs some
    // padding to move. The padded height is what the output rows consume: 10 rows at stride 1 with
    // a 3-row kernel take 12.
    if (m_padding_y == 0) return NPU_SECTION_SELECTOR;
    const int64_t padded = (int64_t{out.y} - 1) * m_stride_y + w.y;
    if (padded > 0x7FFFFFFF) return NPU_SECTION_SELECTOR;
    yin = calc_yin_slice(static_cast<int32_t>(padded), 0);
    if (yin < 0) return NPU_SECTION_SELECTOR;
    t.runtime_padding = 1;
    // A last window that ends early leaves nothing after the rows, never a negative count.
    t.runtime_pad_after = static_cast<uint32_t>(std::max<int64_t>(
        0, int64_t{w.y} - (int64_t{m_padding_y} + in.y) + (int64_t{out.y} - 1) * m_stride_y));
    npu_log::get_singleton()->print(2, "txtn conv: use runtime padding\n");
  }
  t.yin_slice = static_cast<uint32_t>(yin);
  // Inverts the relation in calc_yin_slice: 9 input rows at stride 2 under a 3-row kernel give
  // back (9 - 3 + 2) / 2 = 4 output rows.
  t.yout_slice = (t.yin_slice - w.y + m_stride_y) / m_stride_y;
  t.y_blocks = ceil_div(out.y, t.yout_slice);
  const uint64_t tile = uint64_t{t.row_pitch} * t.yin_slice * t.ni_slice;
  // The biases follow the output buffers in TCM 0, in the room calc_yin_slice left for them.
  const uint64_t bias_addr =
      uint64_t{t.xout_slice} * t.yout_slice * t.no_slice * t.desc[NPU_DATA_OUTPUT].tcm_bpv * o_buf +
      t.desc[NPU_DATA_OUTPUT].tcm_addr;
  if (tile > 0xFFFFFFFFu || bias_addr > 0xFFFFFFFFu) return NPU_SECTION_VALUE;
  t.tile_bytes = static_cast<uint32_t>(tile);
  t.desc[NPU_DATA_BIAS].tcm_addr = static_cast<uint32_t>(bias_addr);
  if (!full) setup_dma_layout_requirement();
  return 0;
}

// The array is indexed by parameter id, so its order must follow the ids from NPU_PARAM_XOUT_SLICE
// to NPU_PARAM_O_BUF, and a new id in that range needs an entry.
void npu_kernel_conv_loopc_txtn::write_back_params() {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint32_t values[] = {t.xout_slice,
                             t.yout_slice,
                             t.no_slice,
                             t.ni_slice,
                             w.x,
                             w.y,
                             t.desc[NPU_DATA_INPUT].sync_buf_count,
                             1,
                             t.desc[NPU_DATA_OUTPUT].sync_buf_count};
  for (uint32_t id = NPU_PARAM_XOUT_SLICE; id <= NPU_PARAM_O_BUF; ++id) set_param(id, values[id]);
  // The values are those derived: nothing needs deriving again.
  clear_params_stale();
}

int32_t npu_kernel_conv_loopc_txtn::build_sections() {
  const txtn_tiled_param& t = *m_tp;
  if (!t.runtime_padding) return npu_kernel::initialize(true);
  // Kernel-only fields: the DMA reads a pre-padded input, so padding y and the input height are
  // those of the padded tensor while the sections are built.
  const uint32_t pad_y = m_padding_y;
  const uint32_t in_y = m_desc[NPU_DATA_INPUT].y;
  // input_pad and read_planar_input take the row padding and height from these fields, so the DMA
  // adds no top rows during this build. Nothing may return before they are restored; status is
  // held for that reason.
  m_padding_y = 0;
  m_desc[NPU_DATA_INPUT].y = pad_y + in_y + t.runtime_pad_after;
  configuration_changed();
  const int32_t status = npu_kernel::initialize(true);
  m_padding_y = pad_y;
  m_desc[NPU_DATA_INPUT].y = in_y;
  configuration_changed();
  return status;
}

// States how the tensors must lie in memory, innermost dimension first. The first argument of dim
// is 1 for x, 2 for y, 3 for channels and 4 for the output channels of weights and biases.
void npu_kernel_conv_loopc_txtn::setup_dma_layout_requirement() {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  npu_data_layout_descriptor l;
  l.num_dims = 3;
  l.dims[0] = dim(1, uint64_t{in.x} + t.x_align);
  // Padding rows become part of the tensor in the fallback alone: 10 rows with one before and one
  // after make the 12 that build_sections sets as the height.
  l.dims[1] = t.runtime_padding ? dim(2, in.y, m_padding_y, t.runtime_pad_after) : dim(2, in.y);
  l.dims[2] = dim(3, uint64_t{t.ni_blocks} * t.ni_slice);
  store_data_layout(NPU_DATA_INPUT, l);

  const uint64_t channels = uint64_t{t.no_blocks} * t.no_slice;
  l = npu_data_layout_descriptor();
  l.dims[l.num_dims++] = dim(3, channels);
  l.dims[l.num_dims++] = dim(1, out.x);
  if (channels == 32) l.dims[l.num_dims++] = dim(3, 1);
  l.dims[l.num_dims++] = dim(2, uint64_t{t.y_blocks} * t.yout_slice);
  // One more block row, which the last tile writes past the rows.
  l.header_size = static_cast<uint32_t>(channels * t.yout_slice * t.xout_slice * t.x_blocks *
                                        t.desc[NPU_DATA_OUTPUT].ddr_bpv);
  store_data_layout(NPU_DATA_OUTPUT, l);

  setup_weight_bias_layout();
}

void npu_kernel_conv_loopc_txtn::setup_weight_bias_layout() {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  npu_data_layout_descriptor l;
  // The output channels of a slice lie together, then kernel columns, rows and input channels,
  // then the next block. The weight source in init_cal_data_source steps in this order, so the two
  // must change together.
  for (const npu_data_layout_dim& d :
       {dim(3, 1), dim(4, t.no_slice), dim(1, w.x), dim(2, w.y), dim(3, t.ni_slice), dim(1, 1),
        dim(2, 1), dim(3, t.ni_blocks), dim(4, t.no_blocks)})
    l.dims[l.num_dims++] = d;
  store_data_layout(NPU_DATA_WEIGHT, l);

  l = npu_data_layout_descriptor();
  l.num_dims = 1;
  // Version 1.1 reads 128 bytes at a time and runs past the last bias, so spare entries follow: 64
  // channels take 384 bytes, or 96 entries.
  l.dims[0] =
      dim(4, npu_hw::VERSION == NPU_VERSION_1_1 ? round_up(4 * uint64_t{t.no_r32} + 128, 128) / 4
                                                : t.no_r32);
  store_data_layout(NPU_DATA_BIAS, l);
}

int32_t npu_kernel_conv_loopc_txtn::generate_ilm_comment(std::ostream& os, int32_t unused) {
  npu_kernel::generate_ilm_comment(os, unused);
  dump_op_info(os);
  return 0;
}

int32_t npu_kernel_conv_loopc_txtn::dump(std::ostream& os) {
  npu_kernel_conv::dump(os);
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  os << m_loop_type << "," << t.xout_slice << "," << t.yout_slice << "," << t.no_slice << "," << w.x
     << "," << w.y << "," << w.ni << "," << w.no << "," << t.desc[NPU_DATA_INPUT].sync_buf_count
     << "," << 1 << "," << t.desc[NPU_DATA_OUTPUT].sync_buf_count << "," << t.xin_slice << ","
     << t.yin_slice << "," << t.ni_slice << "," << t.x_blocks << "," << t.y_blocks << ","
     << t.no_blocks << ",1,1," << t.ni_blocks << ",0\n";
  os.flush();
  return 0;
}

int32_t npu_kernel_conv_loopc_txtn::get_pad_bottom(npu_data_type port, bool horizontal) {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  return horizontal ? input_pad_bottom(port, true, w.x, t.x_blocks, t.xout_slice)
                    : input_pad_bottom(port, false, w.y, t.y_blocks, t.yout_slice);
}

// ---- DMA ----

int32_t npu_kernel_conv_loopc_txtn::init_dma() {
  // Sections are set up for configured tensors alone, and the first failure skips the rest.
  int32_t status = 0;
  if (m_desc_configured[NPU_DATA_INPUT]) status = init_dma_input();
  if (status == 0 && m_desc_configured[NPU_DATA_OUTPUT]) {
    const txtn_tiled_param& c = *m_tp;
    npu_tiling_descriptor_i t;
    t.xout_slice = c.xout_slice;
    t.yout_slice = c.yout_slice;
    t.ni_slice = c.no_slice;
    t.x_blocks = c.x_blocks;
    t.y_blocks = c.y_blocks;
    t.ni_blocks = c.no_blocks;
    t.num_cus = 16;
    status = init_dma_output_cfg(m_tp->desc[NPU_DATA_OUTPUT], NPU_DMA_SLIDE_DIR_0,
                                 NPU_DMA_SLIDE_DIR_1, t, false, 3);
  }
  if (status == 0 && m_desc_configured[NPU_DATA_WEIGHT]) status = init_dma_kernel();
  if (status == 0 && m_desc_configured[NPU_DATA_BIAS]) status = init_dma_bias();
  return status;
}

// Turns the padding derive planned into DMA fields: the left side takes the layer's padding plus
// the cut columns, the right side takes unit and repeat, and a negative bottom count is clamped to
// zero.
npu_dma_pad npu_kernel_conv_loopc_txtn::input_pad(bool pad_x) {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  npu_dma_pad pad;
  if (m_padding_type == NPU_PADDING_ZERO) {
    pad.zero_pad = 1;
    if (is_tf(in.quant)) {
      // Negated in unsigned arithmetic: a model's offset may be INT_MIN.
      const uint32_t v = 0u - static_cast<uint32_t>(in.offset);
      // An 8-bit value is doubled to fill 16 bits: an offset of -128 gives 0x80 and then 0x8080.
      // Wider types keep the low 16 bits.
      pad.pad_value =
          static_cast<uint16_t>(in.quant == NPU_QUANT_TF8 ? (v & 0xFF) | ((v & 0xFF) << 8) : v);
    }
  }
  if (pad_x) {
    if (m_padding_x + t.pad_cut != 0) {
      pad.pad_left_en = 1;
      pad.pad_left[0] = m_padding_x + t.pad_cut;
    }
    if (m_padding_x + t.x_pad_extra != 0) {
      pad.pad_right_en = 1;
      pad.pad_right[0] = t.pad_unit;
      pad.pad_right[1] = t.pad_repeat;
    }
  }
  pad.pad_tb_en = 1;
  pad.pad_tb[0] = static_cast<uint32_t>(std::max(0, get_pad_bottom(NPU_DATA_INPUT, false)));
  pad.pad_tb[1] = m_padding_y;
  return pad;
}

int32_t npu_kernel_conv_loopc_txtn::init_dma_input() {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const uint64_t row =
      uint64_t{m_tp->desc[NPU_DATA_INPUT].ddr_bpv} * (uint64_t{in.x} + m_tp->x_align);
  // One tile across the row: the DMA pads it in x itself.
  return read_planar_input(row, row, row, true);
}

int32_t npu_kernel_conv_loopc_txtn::read_planar_input(uint64_t width, uint64_t x_step, uint64_t row,
                                                      bool pad_x) {
  const txtn_tiled_param& t = *m_tp;
  const npu_data_descriptor_i& d = t.desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  if (!m_dma[NPU_DATA_INPUT]) {
    m_dma[NPU_DATA_INPUT] =
        new (std::nothrow) npu_dma_section_input(m_name + "_input_read_dma_cfg");
    if (!m_dma[NPU_DATA_INPUT]) return NPU_SECTION_SELECTOR;
  }
  npu_dma_section& s = *m_dma[NPU_DATA_INPUT];
  const uint64_t plane = row * in.y;
  // The products are checked in 64 bits because the movement fields below are filled through
  // 32-bit casts.
  if (width > 0xFFFFFFFFu || plane * t.ni_slice > 0xFFFFFFFFu ||
      row * t.yout_slice * m_stride_y > 0xFFFFFFFFu)
    return NPU_SECTION_VALUE;
  npu_dma_ddr_info ddr = dma_ddr(NPU_DATA_INPUT);
  npu_dma_tcm_info tcm = dma_tcm(d);
  tcm.buf_size = t.tile_bytes;
  tcm.fixed_buf = 1;
  npu_dma_block_movement b;
  b.dimension = 2;
  b.slide_dir_1 = 1;
  const uint32_t w = static_cast<uint32_t>(width);
  b.dim[0] = {w, w, t.x_blocks};
  b.dim[1] = {t.yin_slice, t.yin_slice, t.y_blocks};
  b.dim[2] = {t.ni_slice, t.ni_slice, t.ni_blocks};
  b.stride[0] = static_cast<uint32_t>(x_step);
  b.stride[1] = static_cast<uint32_t>(uint64_t{t.yout_slice} * row * m_stride_y);
  // Tiles advance by their output rows times the stride, not by the rows they load, so neighbours
  // can overlap. With 4 output rows, stride 1 and one row of top padding, tiles step 4 rows but
  // the first step is 3, as the first tile already holds a padding row.
  b.stride[2] = static_cast<uint32_t>(uint64_t{t.ni_slice} * plane);
  b.stride_first[0] = b.stride[0];
  // Only a single tile starts above its padding; nothing is stepped then.
  b.stride_first[1] = static_cast<uint32_t>(
      std::max<int64_t>(0, int64_t{m_stride_y} * t.yout_slice - m_padding_y) * row);
  b.stride_first[2] = b.stride[2];
  b.row_incr = static_cast<uint32_t>(plane);
  b.dim0_incr = static_cast<uint32_t>(row);
  npu_dma_general g;
  g.extend16 = t.tcm16;
  g.sign_ext = in.is_signed;
  g.pixel_size = d.ddr_bpv == 1 ? 0 : 3;
  g.num_cmd_it = 1;
  npu_dma_pad pad = input_pad(pad_x);
  return s.configure(NPU_DMA_DDR_INFO, &ddr) | s.configure(NPU_DMA_TCM_INFO, &tcm) |
         s.configure(NPU_DMA_BLOCK, &b) | s.configure(NPU_DMA_GENERAL, &g) |
         s.configure(NPU_DMA_PAD, &pad);
}

int32_t npu_kernel_conv_loopc_txtn::init_dma_kernel() {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  // The channel blocks go in one linear transfer, including the channels added by rounding up to
  // 32; check_layer has already compared that size with the TCM.
  const uint64_t bytes = uint64_t{w.x} * w.y * t.no_slice * t.ni_slice * t.ni_blocks * t.no_blocks *
                         t.desc[NPU_DATA_WEIGHT].ddr_bpv;
  if (bytes > 0xFFFFFFFFu) return NPU_SECTION_VALUE;
  return init_1d_dma(NPU_DATA_WEIGHT, static_cast<uint32_t>(bytes), m_tp->desc[NPU_DATA_WEIGHT], 1);
}

int32_t npu_kernel_conv_loopc_txtn::init_dma_bias() {
  const txtn_tiled_param& t = *m_tp;
  const npu_data_descriptor_i& d = t.desc[NPU_DATA_BIAS];
  if (!m_dma[NPU_DATA_BIAS]) {
    m_dma[NPU_DATA_BIAS] = new (std::nothrow) npu_dma_section_input(m_name + "_bias_read_dma_cfg");
    if (!m_dma[NPU_DATA_BIAS]) return NPU_SECTION_SELECTOR;
  }
  npu_dma_section& s = *m_dma[NPU_DATA_BIAS];
  npu_dma_ddr_info ddr = dma_ddr(NPU_DATA_BIAS);
  npu_dma_tcm_info tcm = dma_tcm(d);
  npu_dma_block_movement b;
  b.slide_dir_1 = 1;
  if (npu_hw::VERSION == NPU_VERSION_1_1) {
    // Two 128-byte halves per output-channel block, one per 1 KiB-aligned bank.
    b.dimension = 2;
    // A read takes 128 bytes but starts 2 * no_slice = 32 bytes after the one before. With 64
    // channels, 4 blocks make 8 reads; the last starts at 224 and ends at 352, inside the 384
    // bytes of the bias layout.
    b.dim[0] = {128, 128, 1};
    b.dim[1] = {2 * t.no_blocks, 2 * t.no_blocks, 1};
    b.dim0_incr = 2 * t.no_slice;
  } else {
    b.dimension = 0;
    b.dim[0] = {4 * t.no_r32, 4 * t.no_r32, 1};
    b.dim[1] = {1, 1, 1};
  }
  b.dim[2] = {1, 1, 1};
  npu_dma_general g;
  g.pixel_size = 3;
  g.num_cmd_it = 1;
  return s.configure(NPU_DMA_DDR_INFO, &ddr) | s.configure(NPU_DMA_TCM_INFO, &tcm) |
         s.configure(NPU_DMA_BLOCK, &b) | s.configure(NPU_DMA_GENERAL, &g);
}

// ---- CAL ----

npu_cal_data_source npu_kernel_conv_loopc_txtn::make_source(
    npu_cal_source_type id, npu_data_type port, std::initializer_list<npu_cal_loop> loops,
    uint64_t iterations, uint8_t rollover) const {
  return cal_source(id, m_tp->desc[port], port, loops, iterations, rollover, 0, 8);
}

int32_t npu_kernel_conv_loopc_txtn::init_cal() {
  // The section must exist before the steps below, which configure it through cal_section.
  if (!make_cal_section()) return NPU_SECTION_SELECTOR;
  int32_t status = init_cal_data_source();
  if (status == 0) status = init_cal_data_loader();
  if (status == 0) status = init_cal_data_operator();
  if (status == 0) status = init_cal_activation();
  if (status == 0) {
    const txtn_tiled_param& t = *m_tp;
    // stword, which the section builds as st128.
    npu_cal_data_store st = {
        CAL_SOURCE_OUT0, CAL_STORE_STWORD,
        t.num_macs * t.num_cus * t.desc[NPU_DATA_OUTPUT].tcm_bpv / npu_hw::STORE_WIDE_SIZE_IN_BYTE};
    status = cal_section()->configure(CAL_CONFIG_DATA_STORE, &st);
  }
  if (status == 0) status = cal_section()->set_final_data_dest(CAL_DEST_OUT0);
  return status;
}

int32_t npu_kernel_conv_loopc_txtn::init_cal_input_data_source() {
  const txtn_tiled_param& t = *m_tp;
  // The cut columns lie in the left padding: the windows start after them.
  return input_data_source(t.desc[NPU_DATA_INPUT].tcm_addr +
                           t.desc[NPU_DATA_INPUT].tcm_bpv * t.pad_cut);
}

int32_t npu_kernel_conv_loopc_txtn::input_data_source(uint32_t start) {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint64_t b = t.desc[NPU_DATA_INPUT].tcm_bpv;
  const uint64_t a = npu_hw::tcm_alignment(static_cast<npu_tcm_id>(t.desc[NPU_DATA_INPUT].tcm));
  const uint64_t xc = ceil_div(t.xout_slice, t.num_cus);
  // Loops are listed outermost first and counted from 0, so 5, 6 and 7 are the input channels,
  // kernel rows and kernel columns; the loader, operator and activation predicates use those
  // numbers. The zero step of the output block loop reads the same input again for each block of
  // output channels.
  npu_cal_data_source s = make_source(
      CAL_SOURCE_IN0, NPU_DATA_INPUT,
      {loop(t.y_blocks, uint64_t{t.x_blocks} * t.tile_bytes % a), loop(t.x_blocks, t.tile_bytes),
       loop(t.no_blocks, 0), loop(xc, uint64_t{t.num_cus} * b * m_stride_x),
       loop(t.yout_slice, uint64_t{m_stride_y} * t.row_pitch),
       loop(t.ni_slice, uint64_t{t.yin_slice} * t.row_pitch), loop(w.y, t.row_pitch), loop(w.x, b)},
      xc * t.no_blocks * t.yout_slice * t.ni_slice * w.y * w.x, 0);
  s.loop0_init = start;
  return cal_section()->configure(CAL_CONFIG_DATA_SOURCE, &s);
}

int32_t npu_kernel_conv_loopc_txtn::init_cal_data_source() {
  npu_cal_section& cal = *cal_section();
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint64_t xc = ceil_div(t.xout_slice, t.num_cus);
  const uint64_t xb = t.x_blocks, yb = t.y_blocks, nb = t.no_blocks, ns = t.no_slice;
  int32_t status = init_cal_input_data_source();
  {
    const uint64_t b = t.desc[NPU_DATA_WEIGHT].tcm_bpv;
    // Tile, column and row loops step by zero because the weights stay loaded and serve all output
    // positions.
    const npu_cal_data_source s =
        make_source(CAL_SOURCE_IN1, NPU_DATA_WEIGHT,
                    {loop(yb, 0), loop(xb, 0), loop(nb, ns * w.x * b * w.y * t.ni_slice),
                     loop(xc, 0), loop(t.yout_slice, 0), loop(t.ni_slice, ns * w.x * b * w.y),
                     loop(w.y, ns * w.x * b), loop(w.x, ns * b)},
                    0, 0);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  if (m_desc_configured[NPU_DATA_BIAS]) {
    const uint64_t step = npu_hw::VERSION == NPU_VERSION_1_1 ? 256 : uint64_t{t.num_macs} * 4;
    // One set of biases serves a whole output block, so just the block loop moves.
    const npu_cal_data_source s = make_source(
        CAL_SOURCE_IN2, NPU_DATA_BIAS,
        {loop(yb, 0), loop(xb, 0), loop(nb, step), loop(xc, 0), loop(t.yout_slice, 0)}, 0, 0);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  {
    const uint64_t b = t.desc[NPU_DATA_OUTPUT].tcm_bpv;
    const uint64_t o_buf = t.desc[NPU_DATA_OUTPUT].sync_buf_count;
    const npu_cal_loop tail[] = {loop(xc, ns * b * 32), loop(t.yout_slice, ns * b * t.xout_slice)};
    const uint64_t iterations = xc * t.yout_slice;
    // Version 1.1 rounds output blocks to buffers within a tile, while the other form counts
    // blocks across tiles: 3 tiles of 4 blocks with two buffers make 3 * 2 rounds in the first and
    // 12 / 2 = 6 in the second.
    npu_cal_data_source s =
        npu_hw::VERSION == NPU_VERSION_1_1
            ? make_source(CAL_SOURCE_OUT0, NPU_DATA_OUTPUT,
                          {loop(yb, 0), loop(xb, 0), loop(ceil_div(nb, o_buf), 0),
                           loop(o_buf, ns * b * t.xout_slice * t.yout_slice), tail[0], tail[1]},
                          iterations, 0)
            : make_source(CAL_SOURCE_OUT0, NPU_DATA_OUTPUT,
                          {loop(ceil_div(xb * yb * nb, o_buf), 0),
                           loop(o_buf, ns * b * t.xout_slice * t.yout_slice), tail[0], tail[1]},
                          iterations, 1);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  return status;
}

int32_t npu_kernel_conv_loopc_txtn::init_cal_data_loader() {
  npu_cal_section& cal = *cal_section();
  const txtn_tiled_param& t = *m_tp;
  int32_t status = 0;
  npu_cal_data_loader l = cal_build::loader(
      0, t.desc[NPU_DATA_INPUT].tcm_bpv == 1 ? CAL_LOAD_LDSRPT8 : CAL_LOAD_LDSRPT16);
  l.op_imm = m_stride_x;
  status |= cal.configure(CAL_CONFIG_DATA_LOADER, &l);
  l = cal_build::loader(1, CAL_LOAD_LDMCAST);
  status |= cal.configure(CAL_CONFIG_DATA_LOADER, &l);
  if (m_desc_configured[NPU_DATA_BIAS]) {
    // Zero on loops 5, 6 and 7 marks the first pass of an output, the one that needs the bias.
    const npu_cal_ins_predicate p = predicate({{5, 0}, {6, 0}, {7, 0}});
    const bool v1 = npu_hw::VERSION == NPU_VERSION_1_1;
    l = cal_build::loader(2, v1 ? CAL_LOAD_LDMCAST : CAL_LOAD_LDMCASTD);
    if (v1) {
      // The two entries fetch the two halves of a bias block, the second one bank further on,
      // matching the split in init_dma_bias.
      l.entry_count = 2;
      l.entries[0] = {-1, p, 0, 1};
      l.entries[1] = {-1, p, static_cast<uint32_t>(npu_hw::TCM0_1K_ALIGNED_IN_BYTES), 2};
    } else {
      l.entries[0] = {-1, p, 0, 0};
    }
    status |= cal.configure(CAL_CONFIG_DATA_LOADER, &l);
  }
  return status;
}

int32_t npu_kernel_conv_loopc_txtn::init_cal_data_operator() {
  npu_cal_data_operator op = {};
  op.op_count = 2;
  // The two predicates are complements, so one operation runs per pass: the first takes the bias,
  // the later ones add to OUT0. A 3 by 3 kernel with 16 input channels makes 144 passes, 1 of the
  // first kind and 143 of the second.
  op.ops[0] = cal_operation(0, CAL_KIND_MEAC, CAL_SOURCE_IN0, CAL_SOURCE_IN1, CAL_SOURCE_IN2, 1,
                            true, predicate({{5, 0}, {6, 0}, {7, 0}}));
  op.ops[1] = cal_operation(0, CAL_KIND_MIAC, CAL_SOURCE_IN0, CAL_SOURCE_IN1, CAL_SOURCE_OUT0, 0,
                            true, predicate({{5, 0}, {6, 0}, {7, 0}}, true));
  return cal_section()->configure(CAL_CONFIG_OPERATOR, &op);
}

int32_t npu_kernel_conv_loopc_txtn::init_cal_activation() {
  const int32_t kind = get_cal_activation_type();
  if (kind < 0) return NPU_SECTION_VALUE;
  const txtn_tiled_param& t = *m_tp;
  const uint8_t rnd = m_algo_config[NPU_ALGO_ROUNDING_MODE] != 0;
  const uint8_t out_signed = m_desc[NPU_DATA_OUTPUT].is_signed;
  const uint32_t valid = t.num_macs * t.num_cus;
  // The ones select the last pass of loops 5, 6 and 7, once the sums are complete; activating
  // earlier would convert partial sums.
  npu_cal_activation a =
      cal_build::activation(CAL_SOURCE_OUT0, static_cast<uint32_t>(kind),
                            predicate({{5, 1}, {6, 1}, {7, 1}}), CAL_SOURCE_NONE);
  npu_cal_activation_entry& e = a.entries[0];
  e.tag = 0;
  if (kind == CAL_ACT_LUT)
    npu_cal_activation_setup::fill_lut(m_activation.cubic, rnd, valid, out_signed, e.params.lut);
  else
    npu_cal_activation_setup::fill_nl(m_activation, rnd, m_activation.k, valid, out_signed,
                                      e.params.nl);
  return cal_section()->configure(CAL_CONFIG_ACTIVATION, &a);
}
