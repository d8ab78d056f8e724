/*
 * Supplies what tiled convolution kernels have in common: TCM placement, layouts, tile checks, and
 * the DMA and CAL setup. config places the operands and must run before a search or derivation
 * reads the descriptors; initialize then has the tiling derived into m_tiled, from which the
 * section builders take their sizes. The constants in m_row choose the TCMs for a search and the
 * loops the CAL predicates depend on. Layer figures and layouts are remembered together with the
 * value of configuration(), so repeated candidates can skip work whose inputs are unchanged.
 * Partial sums take part only while psum_iterations is not zero.
 */
#include "npu_kernel_conv_tnti.h"
#include "conv_layout.h"
#include "conv_math.h"

#include <algorithm>
#include <new>
#include <utility>

#include "npu_cal_activation_setup.h"
#include "npu_cal_builders.h"
#include "npu_cal_section.h"
#include "npu_dma_section_input.h"
#include "npu_helper.h"
#include "npu_hw.h"

using namespace conv_math;
using cal_build::loop;
using cal_build::predicate;
using cal_build::predicate_on;
using conv_layout::dim;

npu_kernel_conv_tnti::npu_kernel_conv_tnti(const std::string& name, npu_op_type op,
                                           const constants& row)
    : npu_kernel_conv(name, op), m_tiled(new conv_tiled_param()), m_row(row) {}

npu_kernel_conv_tnti::~npu_kernel_conv_tnti() { delete m_tiled; }

// Collects the figures that depend on the layer and hardware version but not on the tiling, so
// that candidates can share them. The configuration and version are stored beside them to tell
// later whether they still apply.
const npu_kernel_conv_tnti::layer_figures& npu_kernel_conv_tnti::take_layer() {
  layer_figures& l = m_layer;
  l.taken = true;
  l.configuration = configuration();
  l.version = npu_hw::VERSION;
  l.usable = usable();
  l.mode16 = is_16bit_mode();
  l.in_bpv = memory_bpv(NPU_DATA_INPUT);
  l.w_bpv = memory_bpv(NPU_DATA_WEIGHT);
  l.out_bpv = memory_bpv(NPU_DATA_OUTPUT);
  l.mac_count = mac_settings(l.macs);
  for (uint32_t i = 0; i < 3; ++i) l.tcm_bytes[i] = npu_hw::tcm_size(static_cast<npu_tcm_id>(i));
  return l;
}

void npu_kernel_conv_tnti::config(int32_t in_tcm, int32_t weight_tcm, int32_t out_tcm) {
  // Every candidate's search or derivation starts here. Nothing else writes a field written
  // below other than to the value written here, so the descriptors still hold what the last call
  // wrote while its TCMs and the layer's figures stay the same.
  config_key& k = m_config_key;
  // Configuration, hardware version and all three TCMs have to match before the descriptors are
  // reused; a change in one of them rewrites the whole set below.
  if (k.taken && k.configuration == configuration() && k.version == npu_hw::VERSION &&
      k.tcm[0] == in_tcm && k.tcm[1] == weight_tcm && k.tcm[2] == out_tcm)
    return;
  k = {true, configuration(), npu_hw::VERSION, {in_tcm, weight_tcm, out_tcm}};
  conv_tiled_param& t = *m_tiled;
  const layer_figures& l = layer();
  const bool mode16 = l.mode16;
  // In TCM a value takes two bytes in 16-bit mode and one otherwise, whatever its size in DDR. The
  // DMA setup compares the two sizes to decide whether values are widened on the way in.
  npu_data_descriptor_i& in = t.desc[NPU_DATA_INPUT];
  in.tcm = in_tcm;
  in.tcm_bpv = mode16 ? 2 : 1;
  in.tcm_addr = 0;
  in.ddr_bpv = l.in_bpv;
  in.enable_sync = 1;
  npu_data_descriptor_i& w = t.desc[NPU_DATA_WEIGHT];
  w.tcm = weight_tcm;
  w.tcm_bpv = mode16 ? 2 : 1;
  w.tcm_addr = 0;
  w.ddr_bpv = l.w_bpv;
  w.enable_sync = 1;
  t.desc[NPU_DATA_BIAS] = {out_tcm, 4, 0, 4, 0, 1};
  // Channel-wise coefficients are 32-bit words beside the biases, read in the same transfer.
  npu_data_descriptor_i& c = t.desc[NPU_DATA_COEFF];
  c.tcm = out_tcm;
  c.tcm_bpv = 4;
  c.ddr_bpv = 4;
  c.enable_sync = 0;
  c.sync_buf_count = 1;
  npu_data_descriptor_i& o = t.desc[NPU_DATA_OUTPUT];
  // Outputs share their TCM with the biases, coefficients and partial sums, which is why
  // output_tcm_space subtracts those before outputs get their share.
  o.tcm = out_tcm;
  o.tcm_bpv = l.out_bpv;
  o.ddr_bpv = o.tcm_bpv;
  o.enable_sync = 1;
  npu_data_descriptor_i& p = t.desc[CONV_PSUM_DESC];
  p.tcm = out_tcm;
  p.tcm_bpv = 4;
  p.ddr_bpv = 4;
}

// Selects the paired forms used together by the input DMA, the two main loaders and the
// accumulating operators. They all ask here, so that they cannot disagree about one tiling.
bool npu_kernel_conv_tnti::re_concate_enable() const {
  return npu_hw::VERSION != NPU_VERSION_1_1 && m_tiled->num_macs == 64;
}

// Tells whether the stored layout of a port still matches the four figures; unused figures are
// passed as 0. A miss records the new figures at once, so the caller must store the layout after a
// false result, or the next call would take the old one for current.
bool npu_kernel_conv_tnti::layout_kept(uint32_t port, layout_key& k, uint64_t a, uint64_t b,
                                       uint64_t c, uint64_t d) {
  // Beyond what the port's descriptor holds (kept while the configuration is), the layouts
  // depend on the tiling only through their figures.
  const uint64_t f[4] = {a, b, c, d};
  if (k.taken && k.configuration == configuration() && layout_in_place(port) &&
      !m_desc[port].compressed && f[0] == k.figures[0] && f[1] == k.figures[1] &&
      f[2] == k.figures[2] && f[3] == k.figures[3])
    return true;
  k.taken = true;
  k.configuration = configuration();
  std::copy(f, f + 4, k.figures);
  return false;
}

// Handles the common case in which only the tiling of the output plane changed: if the channel
// split is the same, just the two trailing paddings are rewritten. It relies on the order
// store_layouts uses, with x as dimension 1 and y as dimension 3. The key is updated as well, so
// that a later layout_kept compares against the new sizes.
bool npu_kernel_conv_tnti::output_padding_in_place(uint64_t out_x, uint64_t out_y,
                                                   uint64_t out_channels) {
  layout_key& k = m_layout_keys[1];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  npu_data_layout_descriptor& l = m_layout[NPU_DATA_OUTPUT];
  if (!(k.taken && k.configuration == configuration() && layout_in_place(NPU_DATA_OUTPUT) &&
        !out.compressed && l.num_dims == 4 && k.figures[0] == m_tiled->num_cus &&
        k.figures[3] == out_channels))
    return false;
  k.figures[1] = out_x;
  k.figures[2] = out_y;
  // As store_layouts' dimensions take them.
  l.dims[1].pad_after = dim(1, out.x, 0, out_x - out.x).pad_after;
  l.dims[3].pad_after = dim(2, out.y, 0, out_y - out.y).pad_after;
  return true;
}

// Writes the layouts that the current tiling needs, leaving configured input and output layouts
// alone. The weight layout is refreshed on every call, even when the tile layouts are kept,
// because it also depends on the kernel slices and blocks.
void npu_kernel_conv_tnti::store_layouts() {
  const conv_tiled_param& t = *m_tiled;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const uint64_t in_channels = uint64_t{t.ni_slice} * t.ni_blocks;
  const uint64_t out_x = uint64_t{t.x_blocks} * t.xout_slice;
  const uint64_t out_y = uint64_t{t.y_blocks} * t.yout_slice;
  const uint64_t out_channels = uint64_t{t.no_slice} * t.no_blocks;
  const bool kept = tile_layouts_kept();
  // Channels are stored in groups of 32 inside each row: 96 channels give the order 32 channels,
  // x, 3 groups, y.
  if (!kept && !m_layout_configured[NPU_DATA_INPUT] &&
      !layout_kept(NPU_DATA_INPUT, m_layout_keys[0], in_channels, 0, 0, 0))
    store_data_layout(NPU_DATA_INPUT,
                      {dim(3, 32), dim(1, in.x), dim(3, in_channels / 32), dim(2, in.y)});
  // The order of these tests matters. The cheap padding update is tried first, since layout_kept
  // overwrites the key it compares with when it misses.
  if (!kept && !m_layout_configured[NPU_DATA_OUTPUT] &&
      !output_padding_in_place(out_x, out_y, out_channels) &&
      !layout_kept(NPU_DATA_OUTPUT, m_layout_keys[1], t.num_cus, out_x, out_y, out_channels))
    store_data_layout(NPU_DATA_OUTPUT, {dim(3, t.num_cus), dim(1, out.x, 0, out_x - out.x),
                                        dim(3, floor_div(out_channels, t.num_cus)),
                                        dim(2, out.y, 0, out_y - out.y)});
  if (weight_sizes_in_place()) {
    write_weight_sizes();
  } else {
    layout_key& wk = m_layout_keys[3];
    wk.taken = true;
    wk.configuration = configuration();
    // The inner five dimensions describe one weight tile and the outer four count its blocks, the
    // same nesting by which init_dma_kernel steps through memory.
    store_data_layout(
        NPU_DATA_WEIGHT,
        {dim(3, t.num_macs), dim(4, t.no_slice), dim(1, t.kx_slice), dim(2, t.ky_slice),
         dim(3, ceil_div(t.ni_slice, t.num_macs)), dim(1, t.kx_blocks), dim(2, t.ky_blocks),
         dim(3, t.ni_blocks), dim(4, t.no_blocks)});
  }
  if (kept) return;
  if (!layout_kept(NPU_DATA_BIAS, m_layout_keys[2], t.no_pad, 0, 0, 0))
    store_data_layout(NPU_DATA_BIAS, {dim(4, uint64_t{out.ni} + t.no_pad)});
  // Recorded last, once the input, output and bias layouts for these figures are in place.
  m_tile_layouts = {true,  configuration(), in_channels, out_x,
                    out_y, out_channels,    t.num_cus,   t.no_pad};
}

// Gives the bytes left for output buffers, with the partial-sum tile taken off only if this kernel
// and channel slicing calls for one. Zero MACs yield 0 instead of reaching psum_tile.
uint32_t npu_kernel_conv_tnti::cal_output_tcm_size(uint32_t xout_slice, uint32_t yout_slice,
                                                   uint32_t ni_slice, uint32_t no_slice,
                                                   uint32_t kx_slice, uint32_t ky_slice,
                                                   uint32_t num_macs) const {
  if (num_macs == 0) return 0;
  const output_space s = output_tcm_space(xout_slice, yout_slice, no_slice);
  return psum_tile(kx_slice, ni_slice, ky_slice, num_macs) ? s.with_psum : s.plain;
}

// Works out both answers at once, the space with and without a partial-sum tile, so that a search
// can choose per kernel slice. An empty slice gives zero for both and also keeps output_reserved
// from dividing by a zero no_slice.
npu_kernel_conv_tnti::output_space npu_kernel_conv_tnti::output_tcm_space(uint32_t xout_slice,
                                                                          uint32_t yout_slice,
                                                                          uint32_t no_slice) const {
  if (xout_slice == 0 || yout_slice == 0 || no_slice == 0) return {0, 0};
  const conv_tiled_param& t = *m_tiled;
  const uint64_t reserved = output_reserved(no_slice);
  uint64_t with_psum = reserved;
  if (output_tiles(xout_slice, yout_slice, no_slice))
    with_psum += uint64_t{xout_slice} * yout_slice * no_slice * t.desc[CONV_PSUM_DESC].tcm_bpv;
  return space_left(reserved, with_psum, tcm_bytes(t.desc[NPU_DATA_OUTPUT].tcm));
}

// Bytes of the biases, and of the coefficients if there are any, for all output channels rounded
// up to whole slices. With 100 channels and a slice of 32 that is 128 words, or 512 bytes, and
// 1024 with coefficients.
uint64_t npu_kernel_conv_tnti::output_reserved(uint32_t no_slice) const {
  const conv_tiled_param& t = *m_tiled;
  const uint64_t no_r = uint64_t{ceil_div(m_desc[NPU_DATA_WEIGHT].no, no_slice)} * no_slice;
  uint64_t reserved = no_r * t.desc[NPU_DATA_BIAS].tcm_bpv;
  if (m_desc_configured[NPU_DATA_COEFF]) reserved += no_r * t.desc[NPU_DATA_COEFF].tcm_bpv;
  return reserved;
}

// Checks the tiling in m_tiled against the TCM sizes and the DMA limits. The caller passes the
// output rows held per buffer, the kernel extent and the output step per tile, which may differ
// from the slices stored in m_tiled. NPU_KERNEL_TILE_EXCEEDS_TCM reports a lack of space and
// NPU_SECTION_VALUE a broken padding or count rule.
int32_t npu_kernel_conv_tnti::check_tiles(uint32_t out_rows, uint32_t kx, uint32_t ky, uint32_t xo,
                                          uint32_t yo) const {
  const conv_tiled_param& t = *m_tiled;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  uint32_t channels = t.ni_slice;
  // An input layout of three dimensions has no dimension for channel groups, so a tile must hold
  // exactly 32 channels.
  if (m_layout[NPU_DATA_INPUT].num_dims == 3) {
    if (t.ni_slice != 32) return NPU_SECTION_VALUE;
    channels = 32;
  }
  const npu_data_descriptor_i& di = t.desc[NPU_DATA_INPUT];
  const npu_data_descriptor_i& dw = t.desc[NPU_DATA_WEIGHT];
  const npu_data_descriptor_i& dout = t.desc[NPU_DATA_OUTPUT];
  const bool current = layer_current();
  const int64_t in_cap = tcm_bytes(di.tcm, current);
  // Outputs begin at tcm_addr, so whatever lies below it in the same TCM is not available to them.
  // The result can be negative, which the next test catches before the unsigned casts.
  const int64_t out_cap = tcm_bytes(dout.tcm, current) - dout.tcm_addr;
  const int64_t w_cap = tcm_bytes(dw.tcm, current);
  if (in_cap < 0 || out_cap < 0 || w_cap < 0) return NPU_KERNEL_TILE_EXCEEDS_TCM;
  if (!npu_helper::fit_in_tcm(t.xin_slice, t.yin_slice, channels, 1, di.tcm_bpv, di.sync_buf_count,
                              static_cast<uint32_t>(in_cap)) ||
      !npu_helper::fit_in_tcm(t.xout_slice, out_rows, t.no_slice, 1, dout.tcm_bpv,
                              dout.sync_buf_count, static_cast<uint32_t>(out_cap)) ||
      !npu_helper::fit_in_tcm(t.kx_slice, t.ky_slice, t.ni_slice, t.no_slice, dw.tcm_bpv,
                              dw.sync_buf_count, static_cast<uint32_t>(w_cap)))
    return NPU_KERNEL_TILE_EXCEEDS_TCM;
  // Input columns the tiles cover together; what exceeds the input and its leading padding is
  // trailing padding for the DMA. With a kernel of 3, four tiles of 32 at stride 1, 100 columns
  // and a padding of 1, it is 3 + 127 - 100 - 1 = 29.
  const int64_t span_x = int64_t{kx} + (int64_t{t.x_blocks} * xo - 1) * m_stride_x;
  if (span_x - in.x - m_padding_x > npu_hw::DMA_PADDING_LIMIT) return NPU_SECTION_VALUE;
  const int64_t span_y = int64_t{ky} + (int64_t{t.y_blocks} * yo - 1) * m_stride_y;
  if (span_y - in.y - m_padding_y > npu_hw::DMA_PADDING_LIMIT) return NPU_SECTION_VALUE;
  // In this loop order init_dma_kernel reads the weights again for each spatial tile and uses this
  // product as a block count, so it has to stay within the DMA's limit.
  if (m_loop_type == NPU_CONV_LOOP_C &&
      uint64_t{t.x_blocks} * t.y_blocks > uint64_t{npu_hw::DMA_BLOCK_COUNT_LIMIT})
    return NPU_SECTION_VALUE;
  // The left side is the distance between two tiles: an input slice of 34 with kernel 3 and stride
  // 1 gives 32. The leading padding must not exceed it, or it would reach into the second tile.
  // The 64-bit arithmetic keeps the subtraction from wrapping.
  if (int64_t{m_stride_x} - kx + t.xin_slice < m_padding_x) return NPU_SECTION_VALUE;
  if (int64_t{m_stride_y} - ky + t.yin_slice < m_padding_y) return NPU_SECTION_VALUE;
  return 0;
}

int32_t npu_kernel_conv_tnti::get_pad_bottom(npu_data_type port, bool horizontal) {
  const conv_tiled_param& t = *m_tiled;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  return horizontal ? input_pad_bottom(port, true, w.x, t.x_blocks, t.xout_slice)
                    : input_pad_bottom(port, false, w.y, t.y_blocks, t.yout_slice);
}

int32_t npu_kernel_conv_tnti::generate_ilm_comment(std::ostream& os, int32_t unused) {
  npu_kernel::generate_ilm_comment(os, unused);
  dump_op_info(os);
  return 0;
}

const npu_perf_data& npu_kernel_conv_tnti::get_perf(npu_mem_model& model) {
  // Every concrete kernel costs itself.
  return npu_kernel::get_perf(model);
}

int32_t npu_kernel_conv_tnti::dump(std::ostream& os) {
  npu_kernel_conv::dump(os);
  const conv_tiled_param& t = *m_tiled;
  os << m_loop_type << "," << t.xout_slice << "," << t.yout_slice << "," << t.no_slice << ","
     << t.kx_slice << "," << t.ky_slice << "," << t.ni_slice << "," << t.no_slice << ","
     << t.desc[NPU_DATA_INPUT].sync_buf_count << "," << t.desc[NPU_DATA_WEIGHT].sync_buf_count
     << "," << t.desc[NPU_DATA_OUTPUT].sync_buf_count << "," << t.xin_slice << "," << t.yin_slice
     << "," << t.ni_slice << "," << t.x_blocks << "," << t.y_blocks << "," << t.no_blocks << ","
     << t.kx_blocks << "," << t.ky_blocks << "," << t.ni_blocks << ","
     << (t.desc[CONV_PSUM_DESC].enable_sync ? 1 : 0) << "\n";
  os.flush();
  return 0;
}

// ---- search and initialisation helpers ----

npu_kernel_conv_tnti::search_figures npu_kernel_conv_tnti::figures() const {
  const conv_tiled_param& t = *m_tiled;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  search_figures f;
  f.in_cap = tcm_bytes(t.desc[NPU_DATA_INPUT].tcm);
  f.w_cap = tcm_bytes(t.desc[NPU_DATA_WEIGHT].tcm);
  f.in_bpv = t.desc[NPU_DATA_INPUT].tcm_bpv;
  f.w_bpv = t.desc[NPU_DATA_WEIGHT].tcm_bpv;
  f.out_bpv = t.desc[NPU_DATA_OUTPUT].tcm_bpv;
  f.ni_r = static_cast<uint32_t>(round_up(w.ni, 32));
  f.no_r = static_cast<uint32_t>(round_up(w.no, 32));
  return f;
}

// Upper bound on the number of candidates, found by walking the tiles with a callback that only
// counts. Two MAC settings, 10 tiles and 4 sets per tile give 80; the product saturates instead of
// wrapping.
uint64_t npu_kernel_conv_tnti::conv_candidate_bound(int64_t cap, uint64_t per_tile) const {
  uint32_t macs[2];
  uint64_t tiles = 0;
  walk_conv_tiles(cap, [&tiles](uint32_t, uint32_t) { ++tiles; });
  return npu_helper::saturating_mul(uint64_t{mac_settings(macs)} * tiles, per_tile);
}

// Empties the parameter space before anything can fail, so an unusable layer leaves no sets from
// an earlier search. On false, f is not written.
bool npu_kernel_conv_tnti::begin_search(search_figures& f) {
  m_param_space.clear();
  config(m_row.tcm.in, m_row.tcm.weight, m_row.tcm.out);
  if (!layer().usable) return false;
  f = figures();
  return true;
}

// Fills in the MAC counts worth trying and returns how many there are; when it returns 1, out[1]
// is left unset and must not be read. 64 MACs are offered only for 8-bit layers with more than 32
// input channels, and not on version 1.1.
uint32_t npu_kernel_conv_tnti::mac_settings(uint32_t out[2]) const {
  if (is_16bit_mode()) {
    out[0] = npu_hw::NUM_16BIT_MACS_PER_CU;
    return 1;
  }
  if (npu_hw::VERSION != NPU_VERSION_1_1 && m_desc[NPU_DATA_INPUT].ni > 32) {
    out[0] = 64;
    out[1] = npu_hw::NUM_8BIT_MACS_PER_CU;
    return 2;
  }
  out[0] = npu_hw::NUM_8BIT_MACS_PER_CU;
  return 1;
}

int32_t npu_kernel_conv_tnti::split_psum(uint64_t psum) {
  if (psum > 0xFFFFFFFFu) return NPU_SECTION_VALUE;
  conv_tiled_param& t = *m_tiled;
  t.psum_iterations = static_cast<uint32_t>(psum);
  t.psum_loop_outer = t.psum_iterations;
  t.psum_loop_inner = 1;
  // A count up to 65535 fits one loop. A larger one, such as 70000, is split over two nested
  // loops, which configure_psum_sources later runs one inside the other.
  if (t.psum_iterations < 65536) return 0;
  return npu_helper::factorize(t.psum_iterations, 65535, t.psum_loop_outer, t.psum_loop_inner);
}

// ---- DMA ----

int32_t npu_kernel_conv_tnti::initialize(bool full) {
  // Every full initialisation builds the sections again.
  m_initialized = false;
  const int32_t status = derive_if_stale(full, [&] { return derive(full); });
  return status != 0 ? status : npu_kernel::initialize(full);
}

// Sets up the transfer of each configured port and stops at the first failure, so the status
// returned belongs to the step that failed.
int32_t npu_kernel_conv_tnti::init_dma() {
  int32_t status = 0;
  if (m_desc_configured[NPU_DATA_INPUT]) status = init_dma_input();
  if (status == 0 && m_desc_configured[NPU_DATA_OUTPUT]) status = init_dma_output();
  if (status == 0 && m_desc_configured[NPU_DATA_WEIGHT]) status = init_dma_kernel();
  if (status == 0 && m_desc_configured[NPU_DATA_BIAS]) status = init_dma_bias();
  return status;
}

int32_t npu_kernel_conv_tnti::init_dma_input() {
  npu_tiling_descriptor_i t = input_tiling();
  return read_input(t);
}

npu_tiling_descriptor_i npu_kernel_conv_tnti::input_tiling() const {
  const conv_tiled_param& c = *m_tiled;
  npu_tiling_descriptor_i t;
  t.xin_slice = c.xin_slice;
  t.yin_slice = c.yin_slice;
  t.xout_slice = c.xout_slice;
  t.yout_slice = c.yout_slice;
  t.ni_slice = c.ni_slice;
  t.x_blocks = c.x_blocks;
  t.y_blocks = c.y_blocks;
  t.ni_blocks = c.ni_blocks;
  t.no_blocks = c.no_blocks;
  t.num_cus = c.num_cus;
  return t;
}

// The second slide direction depends on the tiling: with a single block in x there is nothing to
// step over there, so the read goes on to direction 2 instead of 1.
int32_t npu_kernel_conv_tnti::read_input(npu_tiling_descriptor_i& t) {
  conv_tiled_param& c = *m_tiled;
  return init_dma_input_cfg(NPU_DATA_INPUT, c.desc[NPU_DATA_INPUT], NPU_DMA_SLIDE_DIR_0,
                            c.x_blocks < 2 ? NPU_DMA_SLIDE_DIR_2 : NPU_DMA_SLIDE_DIR_1, t, false,
                            m_layout[NPU_DATA_INPUT].num_dims == 3 ? 3 : 4, re_concate_enable());
}

int32_t npu_kernel_conv_tnti::init_dma_output() {
  conv_tiled_param& c = *m_tiled;
  npu_tiling_descriptor_i t;
  t.xout_slice = c.xout_slice;
  t.yout_slice = c.yout_slice;
  // The shared output setup takes its channels from the input-channel fields, so the output slices
  // and blocks are passed in as ni_slice and ni_blocks.
  t.ni_slice = c.no_slice;
  t.x_blocks = c.x_blocks;
  t.y_blocks = c.y_blocks;
  t.ni_blocks = c.no_blocks;
  t.num_cus = c.num_cus;
  const bool tiled_x = c.x_blocks > 1;
  return init_dma_output_cfg(c.desc[NPU_DATA_OUTPUT],
                             tiled_x ? NPU_DMA_SLIDE_DIR_1 : NPU_DMA_SLIDE_DIR_2,
                             tiled_x ? NPU_DMA_SLIDE_DIR_2 : NPU_DMA_SLIDE_DIR_0, t, false, 4);
}

int32_t npu_kernel_conv_tnti::init_dma_kernel() {
  const conv_tiled_param& c = *m_tiled;
  const npu_data_descriptor_i& d = c.desc[NPU_DATA_WEIGHT];
  // The section is created once and configured again on later calls; a failed allocation is
  // reported through the status because nothrow new returns null.
  if (!m_dma[NPU_DATA_WEIGHT]) {
    m_dma[NPU_DATA_WEIGHT] =
        new (std::nothrow) npu_dma_section_input(m_name + "_weight_read_dma_cfg");
    if (!m_dma[NPU_DATA_WEIGHT]) return NPU_SECTION_SELECTOR;
  }
  npu_dma_section& s = *m_dma[NPU_DATA_WEIGHT];
  // Bytes of one weight tile in DDR. A 3 by 3 kernel with 32 input and 32 output channels at one
  // byte gives 9216; with two input blocks per_no is 2 and the next output block starts 18432
  // bytes on.
  const uint64_t block = uint64_t{c.no_slice} * d.ddr_bpv * c.kx_slice * c.ky_slice * c.ni_slice;
  const uint64_t per_no = uint64_t{c.kx_blocks} * c.ni_blocks * c.ky_blocks;
  if (block > 0xFFFFFFFFu || per_no * block > 0xFFFFFFFFu) return NPU_SECTION_VALUE;
  npu_dma_ddr_info ddr = dma_ddr(NPU_DATA_WEIGHT);
  npu_dma_tcm_info tcm = dma_tcm(d);
  npu_dma_block_movement b;
  b.dimension = 2;
  b.slide_dir_0 = 0;
  b.slide_dir_1 = 1;
  const uint32_t bl = static_cast<uint32_t>(block);
  b.dim[0] = {bl, bl, static_cast<uint32_t>(per_no)};
  // Repeats the weights of one output block for each spatial tile in loop C, before dimension 2
  // moves on to the next output block. Other loop orders read them once.
  b.dim[1] = {1, 1, m_loop_type == NPU_CONV_LOOP_C ? c.x_blocks * c.y_blocks : 1};
  b.dim[2] = {1, 1, c.no_blocks};
  const uint32_t s2 = c.no_blocks != 1 ? static_cast<uint32_t>(per_no * block) : 0;
  b.stride[0] = b.stride_first[0] = bl;
  b.stride[2] = b.stride_first[2] = s2;
  npu_dma_general g;
  // One-byte weights are widened to 16 bits during the transfer when the TCM holds two bytes per
  // value; the sign setting follows the weight type.
  g.extend16 = d.ddr_bpv == 1 && d.tcm_bpv == 2;
  g.sign_ext = m_desc[NPU_DATA_WEIGHT].is_signed;
  g.pixel_size = d.ddr_bpv == 1 ? 0 : 3;
  g.num_cmd_it = 1;
  return s.configure(NPU_DMA_DDR_INFO, &ddr) | s.configure(NPU_DMA_TCM_INFO, &tcm) |
         s.configure(NPU_DMA_BLOCK, &b) | s.configure(NPU_DMA_GENERAL, &g);
}

int32_t npu_kernel_conv_tnti::init_dma_bias() {
  conv_tiled_param& c = *m_tiled;
  // Biases and coefficients travel as one block, padded to whole slices: 100 outputs with a no_pad
  // of 28 take 512 bytes, or 1024 with coefficients. The total has to agree with what
  // output_reserved keeps free in TCM.
  uint64_t bytes = (uint64_t{m_desc[NPU_DATA_OUTPUT].ni} + c.no_pad) * 4;
  if (m_desc_configured[NPU_DATA_COEFF])
    bytes += (uint64_t{m_desc[NPU_DATA_OUTPUT].ni} + c.no_pad) * c.desc[NPU_DATA_COEFF].tcm_bpv;
  if (bytes > 0xFFFFFFFFu) return NPU_SECTION_VALUE;
  return init_1d_dma(NPU_DATA_BIAS, static_cast<uint32_t>(bytes), c.desc[NPU_DATA_BIAS], 1);
}

// ---- CAL ----

uint32_t npu_kernel_conv_tnti::tcm_align(uint32_t desc_index) const {
  return npu_hw::tcm_alignment(static_cast<npu_tcm_id>(m_tiled->desc[desc_index].tcm));
}

// The descriptor index and the port are separate because partial sums have a descriptor of their
// own but no port; they pass the bias port instead.
npu_cal_data_source npu_kernel_conv_tnti::make_source(npu_cal_source_type id, uint32_t desc_index,
                                                      npu_data_type port,
                                                      std::initializer_list<npu_cal_loop> loops,
                                                      uint64_t iterations, uint8_t rollover,
                                                      uint8_t sync_mode, int32_t reset_loop) const {
  return cal_source(id, m_tiled->desc[desc_index], port, loops, iterations, rollover, sync_mode,
                    reset_loop);
}

// Builds the CAL section from sources to stores. The section must exist first, since several of
// the steps use it without testing for null, and the first failing step ends the setup.
int32_t npu_kernel_conv_tnti::init_cal() {
  if (!make_cal_section()) return NPU_SECTION_SELECTOR;
  const uint32_t later_rnd_val =
      m_row.later_rounding_value ? m_algo_config[NPU_ALGO_ROUNDING_VALUE] : 0;
  int32_t status = init_cal_data_source();
  if (status == 0) status = configure_loaders(m_row.coeff_loops, m_row.bias_loops);
  if (status == 0) status = configure_operator(m_row.first_loops, m_row.later_loops, later_rnd_val);
  if (status == 0) status = configure_activation(m_row.activation_loops);
  if (status == 0) status = configure_stores();
  return status;
}

int32_t npu_kernel_conv_tnti::configure_activation(uint32_t loops) {
  npu_cal_section* cal = cal_section();
  const int32_t kind = get_cal_activation_type();
  if (!cal) return NPU_SECTION_SELECTOR;
  if (kind < 0) return NPU_SECTION_VALUE;
  const conv_tiled_param& t = *m_tiled;
  const uint8_t rnd = m_algo_config[NPU_ALGO_ROUNDING_MODE] != 0;
  const uint8_t out_signed = m_desc[NPU_DATA_OUTPUT].is_signed;
  // Per-channel coefficients feed the activation unless it is a lookup table, which runs without
  // that operand.
  const int32_t operand =
      m_desc_configured[NPU_DATA_COEFF] && kind != CAL_ACT_LUT ? CAL_SOURCE_IN3 : CAL_SOURCE_NONE;
  npu_cal_activation a = cal_build::activation(CAL_SOURCE_OUT1, static_cast<uint32_t>(kind),
                                               predicate_on(loops, 1), operand);
  npu_cal_activation_entry& e = a.entries[0];
  if (kind == CAL_ACT_LUT)
    npu_cal_activation_setup::fill_lut(m_activation.cubic, rnd, t.num_cus, out_signed,
                                       e.params.lut);
  else
    npu_cal_activation_setup::fill_nl(m_activation, rnd, m_activation.k, t.num_cus, out_signed,
                                      e.params.nl);
  int32_t status = cal->configure(CAL_CONFIG_ACTIVATION, &a);
  // Partial sums get a default activation on the same loops as the real one but with the
  // predicate's last flag set, so intermediate passes go to OUT0 and finished values to OUT1.
  if (t.psum_iterations != 0) {
    npu_cal_activation p = {};
    p.activation_id = CAL_SOURCE_OUT0;
    p.entry_count = 1;
    p.entries[0].tag = -1;
    p.entries[0].kind = CAL_ACT_DEFAULT;
    p.entries[0].predicate = predicate_on(loops, 1, true);
    status |= cal->configure(CAL_CONFIG_ACTIVATION, &p);
  }
  return status;
}

int32_t npu_kernel_conv_tnti::configure_stores() {
  npu_cal_section* cal = cal_section();
  if (!cal) return NPU_SECTION_SELECTOR;
  const conv_tiled_param& t = *m_tiled;
  // stword, which the section builds as st128.
  npu_cal_data_store out = {
      CAL_SOURCE_OUT1, CAL_STORE_STWORD,
      t.desc[NPU_DATA_OUTPUT].tcm_bpv * t.num_cus / npu_hw::STORE_WIDE_SIZE_IN_BYTE};
  int32_t status = cal->configure(CAL_CONFIG_DATA_STORE, &out);
  if (t.psum_iterations != 0) {
    npu_cal_data_store ps = {CAL_SOURCE_OUT0, CAL_STORE_STWORD,
                             4 * t.num_cus / npu_hw::STORE_WIDE_SIZE_IN_BYTE};
    status |= cal->configure(CAL_CONFIG_DATA_STORE, &ps);
  }
  if (status == 0) status = cal->set_final_data_dest(CAL_DEST_OUT1);
  return status;
}

// Biases are 4 bytes each and are read per group of num_cus channels: a slice of 64 with 16 units
// makes 4 groups, 64 bytes apart. The loops over tiles and pixels have step 0, because every
// position of an output block uses the same biases.
int32_t npu_kernel_conv_tnti::configure_bias_source(int32_t reset_loop) {
  if (!m_desc_configured[NPU_DATA_BIAS]) return 0;
  const conv_tiled_param& t = *m_tiled;
  const uint64_t nsc = ceil_div(t.no_slice, t.num_cus);
  const npu_cal_data_source s = make_source(
      CAL_SOURCE_IN2, NPU_DATA_BIAS, NPU_DATA_BIAS,
      {loop(t.no_blocks, uint64_t{t.no_slice} * 4), loop(uint64_t{t.x_blocks} * t.y_blocks, 0),
       loop(nsc, uint64_t{t.num_cus} * 4), loop(uint64_t{t.xout_slice} * t.yout_slice, 0)},
      0, 0, 0, reset_loop);
  return cal_section()->configure(CAL_CONFIG_DATA_SOURCE, &s);
}

// Reading (IN4) and writing (OUT0) get identical loops, so each sum is stored back where it was
// loaded from. The two accumulation loops have step 0 and pass over the same tile again. Channels
// lie together per pixel: with 64 channels and 32 columns, pixels are 256 bytes apart and rows
// 8192.
int32_t npu_kernel_conv_tnti::configure_psum_sources(uint8_t rollover, int32_t reset_loop) {
  const conv_tiled_param& t = *m_tiled;
  if (t.psum_iterations == 0) return 0;
  const uint64_t nsc = ceil_div(t.no_slice, t.num_cus);
  const uint64_t xs = t.xout_slice, ys = t.yout_slice, ns = t.no_slice;
  int32_t status = 0;
  for (npu_cal_source_type id : {CAL_SOURCE_IN4, CAL_SOURCE_OUT0}) {
    npu_cal_data_source s =
        make_source(id, CONV_PSUM_DESC, NPU_DATA_BIAS,
                    {loop(t.psum_loop_inner, 0), loop(t.psum_loop_outer, 0),
                     loop(nsc, uint64_t{t.num_cus} * 4), loop(ys, ns * 4 * xs), loop(xs, ns * 4)},
                    nsc * xs * ys, rollover, 1, reset_loop);
    // Partial sums are plain 32-bit accumulators.
    s.quant_type = NPU_QUANT_TF32;
    s.offset = 0;
    status |= cal_section()->configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  return status;
}

int32_t npu_kernel_conv_tnti::configure_output_source(int32_t reset_loop) {
  const conv_tiled_param& t = *m_tiled;
  const uint64_t b = t.desc[NPU_DATA_OUTPUT].tcm_bpv, cus = t.num_cus;
  const uint64_t o_buf = t.desc[NPU_DATA_OUTPUT].sync_buf_count;
  const uint64_t xs = t.xout_slice, ys = t.yout_slice, ns = t.no_slice;
  const uint64_t nsc = ceil_div(ns, cus);
  // Within a row, each group of num_cus channels holds all its columns before the next group
  // begins, as in the output layout. With 16 units, 32 columns, 64 channels and one byte, pixels
  // are 16 bytes apart, groups 512 and rows 2048. The outer loops cycle through the buffers: 10
  // tiles in 3 buffers take 4 rounds, the last one partly used.
  const npu_cal_data_source s =
      make_source(CAL_SOURCE_OUT1, NPU_DATA_OUTPUT, NPU_DATA_OUTPUT,
                  {loop(ceil_div(uint64_t{t.x_blocks} * t.y_blocks * t.no_blocks, o_buf), 0),
                   loop(o_buf, ys * xs * b * ns), loop(nsc, cus * b * xs), loop(ys, xs * b * ns),
                   loop(xs, cus * b)},
                  xs * ys * nsc, 1, 0, reset_loop);
  return cal_section()->configure(CAL_CONFIG_DATA_SOURCE, &s);
}

// Loader ids match the sources IN0 to IN4. Input and weights load without a condition. Biases and
// partial sums use the same loops with opposite settings of the predicate's last flag, so that a
// pass starts either from the biases or from the sums saved earlier.
int32_t npu_kernel_conv_tnti::configure_loaders(uint32_t coeff_loops, uint32_t bias_loops) {
  npu_cal_section& cal = *cal_section();
  const bool re = re_concate_enable();
  const uint32_t bias_op = npu_hw::VERSION == NPU_VERSION_1_1 ? CAL_LOAD_LDRPT32 : CAL_LOAD_LD1024;
  int32_t status = 0;
  const auto add = [&](int32_t id, uint32_t opcode, int32_t tag,
                       const npu_cal_ins_predicate& pred) {
    npu_cal_data_loader l = cal_build::loader(id, opcode);
    l.entries[0].tag = tag;
    l.entries[0].predicate = pred;
    status |= cal.configure(CAL_CONFIG_DATA_LOADER, &l);
  };
  if (m_desc_configured[NPU_DATA_COEFF]) add(3, CAL_LOAD_LDWIDE, 0, predicate_on(coeff_loops, 1));
  add(0, re ? CAL_LOAD_LDMCASTD : CAL_LOAD_LDMCAST, -1, predicate({}));
  add(1, re ? CAL_LOAD_LDWIDED : CAL_LOAD_LDWIDE, -1, predicate({}));
  if (m_desc_configured[NPU_DATA_BIAS]) add(2, bias_op, 0, predicate_on(bias_loops, 0));
  if (m_tiled->psum_iterations != 0) add(4, bias_op, 0, predicate_on(bias_loops, 0, true));
  return status;
}

// One operation clears the accumulators and brings in coefficients if there are any, and two
// multiply-accumulate forms follow. The one with saved operand B reads no weights from IN1, so it
// depends on the other having run first.
int32_t npu_kernel_conv_tnti::configure_operator(uint32_t first_loops, uint32_t later_loops,
                                                 uint32_t rnd_val) {
  const uint32_t r = re_concate_enable() ? CAL_KIND_MEARD : CAL_KIND_MEAR;
  const int32_t coeff = m_desc_configured[NPU_DATA_COEFF] ? CAL_SOURCE_IN3 : CAL_SOURCE_NONE;
  npu_cal_data_operator op = {};
  op.op_count = 3;
  op.ops[0] = cal_operation(0, CAL_KIND_NOPC, coeff, CAL_SOURCE_NONE, CAL_SOURCE_NONE, 0, false,
                            predicate_on(first_loops, 1));
  // The accumulating passes: the second takes operand B the first kept.
  op.ops[1] = cal_operation(1, r, CAL_SOURCE_IN0, CAL_SOURCE_IN1, CAL_SOURCE_IN2, 1, true,
                            predicate_on(later_loops, 0));
  op.ops[1].rnd_val = rnd_val;
  op.ops[1].save_op_b = 1;
  op.ops[2] = cal_operation(1, r, CAL_SOURCE_IN0, CAL_SOURCE_NONE, CAL_SOURCE_IN2, 1, true,
                            predicate_on(later_loops, 0, true));
  op.ops[2].rnd_val = rnd_val;
  op.ops[2].reuse_op_b = 1;
  return cal_section()->configure(CAL_CONFIG_OPERATOR, &op);
}
