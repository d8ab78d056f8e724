// Section set-up of npu_kernel, called by initialize(true) in this order: the compressed
// ports' addresses, the families' init_dma and init_cal with the helpers below, then the control
// program.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "npu_cal_section.h"
#include "npu_dma_section_input.h"
#include "npu_dma_section_output.h"
#include "npu_helper.h"
#include "npu_hw.h"
#include "npu_kernel.h"
#include "npu_kernel_port_names.h"
#include "npu_log.h"

// Splits a compressed port's memory into its meta data, at the front, and the values behind it:
// address 0x1000 with 256 bytes of meta gives meta_addr 0x1000 and addr 0x1100. Another run on the
// same records would add the meta size again, so initialize restores them beforehand.
int32_t npu_kernel::init_dlbc_addr() {
  int32_t status = 0;
  for (uint32_t i = 0; i < PORT_COUNT; ++i) {
    if (!m_desc[i].compressed) continue;
    const uint32_t meta = m_layout[i].meta_size;
    if (meta < 1) {
      // One port without a meta size fails the call, but the ports after it are still handled.
      status = NPU_SECTION_SELECTOR;
      continue;
    }
    npu_mem_info& m = m_mem_info[i];
    m.meta_addr = m.addr;
    m.meta_addr_symbol = m.addr_symbol;
    // Symbol and numeric address must move by the same amount, as both go to the DMA section.
    npu_helper::add_offset_to_addr_symbol(m.addr_symbol, meta);
    m.addr += meta;
  }
  return status;
}

// ---- DMA -------------------------------------------------------------------------------------

// Figures are 32-bit like the registers they feed; an overlap below zero wraps on purpose.

namespace {

// Padded length at 32 bits; extent_of in npu_kernel.cpp is the 64-bit counterpart.
uint32_t extent32(const npu_data_layout_dim& d) { return d.size + d.pad_before + d.pad_after; }

uint32_t pixel_size_code(uint32_t bpv) { return bpv == 1 ? 0 : 3; }

// Sizes and strides keep the record's defaults, so a level the caller leaves unset stays as
// constructed.
npu_dma_block_movement_11 block_of(uint32_t dimension, npu_dma_slide_dir slide0,
                                   npu_dma_slide_dir slide1) {
  npu_dma_block_movement_11 b;
  b.dimension = dimension;
  b.slide_dir_0 = slide0;
  b.slide_dir_1 = slide1;
  return b;
}

// A section a call made and has not kept yet: deleted when the call refuses or unwinds (a
// configuration step may run out of memory).
class made_section {
 public:
  // A section the kernel already held is stored as null here, so a refusal cannot delete it.
  made_section(npu_dma_section* section, bool made) : m_section(made ? section : nullptr) {}
  ~made_section() { delete m_section; }
  made_section(const made_section&) = delete;
  made_section& operator=(const made_section&) = delete;
  // Hands a made section to its slot; a section the kernel already held stays where it is.
  void keep(npu_dma_section*& slot) {
    if (m_section != nullptr) slot = m_section;
    // Gives up ownership, or the destructor would delete the section the slot now holds.
    m_section = nullptr;
  }

 private:
  npu_dma_section* m_section;
};

void log_error(const char* text) { npu_log::get_singleton()->print(1, "%s", text); }

// These ports start at an offset taken from the input layout and get a padding record.
bool input_like(npu_data_type port) { return port == NPU_DATA_INPUT || port == NPU_DATA_INPUT2; }

}  // namespace

// The symbol is a pointer into the port's memory record, so the result holds just while that
// string is unchanged.
npu_dma_ddr_info npu_kernel::dma_ddr(npu_data_type port) const {
  const npu_mem_info& m = m_mem_info[port];
  npu_dma_ddr_info ddr;
  ddr.addr_symbol = m.addr_symbol.c_str();
  ddr.addr = m.addr;
  ddr.max_addr = npu_hw::MAX_ADDRESS;
  return ddr;
}

npu_dma_tcm_info npu_kernel::dma_tcm(const npu_data_descriptor_i& dd) {
  npu_dma_tcm_info tcm;
  tcm.tcm_id = static_cast<uint32_t>(dd.tcm);
  tcm.tcm_addr = dd.tcm_addr;
  tcm.num_buf = dd.sync_buf_count;
  tcm.sync = dd.enable_sync;
  return tcm;
}

// Returns the port's section or a new one, with made telling which; a new one belongs to the
// caller until it is kept. Null means the allocation failed. For a layer conv1 the input's section
// is named conv1_input_read_dma_cfg.
npu_dma_section* npu_kernel::read_section(uint32_t port, bool& made) {
  made = m_dma[port] == nullptr;
  if (!made) return m_dma[port];
  // Built in one allocation rather than one per piece.
  static constexpr char kSuffix[] = "_read_dma_cfg";
  const char* port_name = npu_kernel_port_names[port];
  std::string name;
  // sizeof counts the closing null, hence the minus 1; the plus 1 is the underscore.
  name.reserve(m_name.size() + 1 + std::strlen(port_name) + sizeof(kSuffix) - 1);
  name.append(m_name).append(1, '_').append(port_name).append(kSuffix);
  return new (std::nothrow) npu_dma_section_input(std::move(name));
}

// Needs init_dlbc_addr to have run, as meta_addr and its symbol are set there. An uncompressed
// port configures nothing and succeeds.
int32_t npu_kernel::configure_dlbc(npu_dma_section& section, uint32_t port) {
  if (!m_desc[port].compressed) return 0;
  const npu_mem_info& m = m_mem_info[port];
  npu_dma_dlbc dlbc;
  dlbc.macro_tile = 1;
  dlbc.enable = 1;
  dlbc.meta_symbol = m.meta_addr_symbol.c_str();
  dlbc.meta_start_addr = m.meta_addr;
  dlbc.meta_end_addr = npu_hw::MAX_ADDRESS;
  return section.configure(NPU_DMA_DLBC, &dlbc);
}

// Sets up a linear read of pieces lying end to end: the step equals the piece size, so 4 blocks of
// 256 bytes cover 1024.
int32_t npu_kernel::init_1d_dma(npu_data_type port, uint32_t bytes, npu_data_descriptor_i& dd,
                                uint32_t blocks) {
  if (!valid_port(port)) return NPU_SECTION_SELECTOR;
  bool made = false;
  npu_dma_section* section = read_section(port, made);
  if (!section) return NPU_SECTION_SELECTOR;
  made_section held(section, made);
  const npu_mem_info& m = m_mem_info[port];
  const uint32_t bpv = dd.ddr_bpv;

  npu_dma_ddr_info ddr;
  ddr.addr_symbol = m.addr_symbol.c_str();
  ddr.addr = m.addr;
  // Statuses are combined with OR, so later steps run even after a failure and a non-zero status
  // from one of them shows in the result.
  int32_t status = section->configure(NPU_DMA_DDR_INFO, &ddr);
  npu_dma_tcm_info tcm = dma_tcm(dd);
  status |= section->configure(NPU_DMA_TCM_INFO, &tcm);

  npu_dma_block_movement_11 block = block_of(0, NPU_DMA_SLIDE_DIR_0, NPU_DMA_SLIDE_DIR_1);
  block.dim[0].blk_size = block.dim[0].last_blk_size = bytes;
  block.dim[0].num_blk = blocks;
  block.dim[0].stride = block.dim[0].stride_first = bytes;
  status |= section->configure(NPU_DMA_BLOCK_11, &block);

  npu_dma_general general;
  // Widening applies when one-byte values in memory become two-byte values in TCM; sign extension
  // then follows the descriptor's signedness and is otherwise off.
  general.extend16 = bpv == 1 && dd.tcm_bpv == 2;
  general.sign_ext = general.extend16 ? m_desc[port].is_signed : 0;
  general.pixel_size = pixel_size_code(bpv);
  general.num_cmd_it = 1;
  status |= section->configure(NPU_DMA_GENERAL, &general);
  status |= configure_dlbc(*section, port);
  // Reached whatever the combined status, so from here on delete_sections frees the section.
  held.keep(m_dma[port]);
  return status;
}

// Returns the byte offset of the first value behind the leading padding and sets stride to the
// padded width. With three dimensions, width 30 padded by 1 on each side gives stride 32; one
// leading row of padding, 64 channels and one byte a value then give (1 + 32) * 64 = 2112. The
// layout read is that of NPU_DATA_INPUT, whichever port asks.
uint32_t npu_kernel::calc_input_offset_stride(uint32_t row, uint32_t bpv, uint32_t& stride) const {
  const npu_data_layout_descriptor& l = m_layout[NPU_DATA_INPUT];
  const npu_data_layout_dim* e = l.dims;
  stride = extent32(e[1]);
  if (l.num_dims == 3)
    return ((e[1].pad_before + e[2].pad_before * stride) * row + e[0].pad_before) * bpv;
  // Four dimensions keep the leading rows in the last entry, and a padded column skips one extent
  // of the first entry instead of a whole row of channels.
  if (l.num_dims == 4)
    return (e[1].pad_before * extent32(e[0]) + stride * row * e[3].pad_before + e[0].pad_before) *
           bpv;
  // Other dimension counts start at 0, though stride has been set above.
  return 0;
}

// The figures a tiled read of one port takes from its tiling, which its records share.
struct npu_kernel::input_read {
  npu_data_type port;
  uint32_t levels;
  uint32_t bpv;           // bytes of a value in memory
  uint32_t cu_channels;   // channels of one compute-unit block (four levels)
  uint32_t overlap_x;     // columns adjacent tiles share
  uint32_t overlap_y;     // rows adjacent tiles share, 0 when the caller asks for none
  uint32_t pad_x;         // leading columns of padding (the input only)
  uint32_t pad_y;         // leading rows of padding
  uint32_t row_channels;  // channels one memory row holds
  uint32_t channel_step;  // bytes between the channel blocks of a three-level read
  uint32_t plane;         // values of one channel row in memory
  uint32_t start;         // byte offset of the first value read
};

// Gathers the figures once, so the checks in init_dma_input_cfg, the block record and the padding
// record work from the same numbers.
npu_kernel::input_read npu_kernel::input_read_of(npu_data_type port,
                                                 const npu_data_descriptor_i& dd,
                                                 const npu_tiling_descriptor_i& t,
                                                 bool no_y_overlap, uint32_t levels) const {
  input_read r = {};
  r.port = port;
  r.levels = levels;
  r.bpv = dd.ddr_bpv;
  r.cu_channels = t.num_cus;
  // A negative overlap wraps to a large unsigned value, and subtracting it later wraps back: a
  // slice of 4 with overlap -1 steps by 5.
  r.overlap_x = static_cast<uint32_t>(get_overlap(port, true));
  r.overlap_y = no_y_overlap ? 0 : static_cast<uint32_t>(get_overlap(port, false));
  r.pad_x = port == NPU_DATA_INPUT ? m_padding_x : 0;
  r.pad_y = m_padding_y;
  // The input's rows hold its channels as placed in memory; the scaling weights one slice.
  const npu_mem_info& in = m_mem_info[NPU_DATA_INPUT];
  // All channel slices together, unless a case below replaces it. The input takes its channel
  // extent if that is non-zero, or else its channel count, so its steps follow the row in memory
  // rather than the tiling.
  r.row_channels = t.ni_blocks * t.ni_slice;
  if (port == NPU_DATA_INPUT)
    r.row_channels = in.channel_extent != 0 ? in.channel_extent : m_desc[NPU_DATA_INPUT].ni;
  else if (m_op_type == NPU_OP_SCALING)
    r.row_channels = t.ni_slice;
  // A step of 0 makes a scaling layer read the same channels again for the next block of a port
  // other than the input.
  r.channel_step = (m_op_type == NPU_OP_SCALING && port != NPU_DATA_INPUT) ? 0 : t.ni_slice * r.bpv;
  r.plane = m_desc[port].x;
  r.start = 0;
  // For the input ports the call also replaces plane, through its last argument, with the padded
  // width of the layout.
  if (input_like(port)) r.start = calc_input_offset_stride(r.row_channels, r.bpv, r.plane);
  return r;
}

// Fills the size, count and step of the movement levels. Two levels copy channel slices and take
// the tile counts as row figures; three go through channels, columns and rows; four split the
// channels into compute-unit blocks. The caller must have checked that num_cus is not zero for
// four levels and that the steps cover the leading padding.
npu_dma_block_movement_11 npu_kernel::read_blocks(const input_read& r,
                                                  const npu_tiling_descriptor_i& t,
                                                  npu_dma_slide_dir slide0,
                                                  npu_dma_slide_dir slide1) {
  npu_dma_block_movement_11 b = block_of(r.levels == 2 ? 1 : 2, slide0, slide1);
  npu_dma_block_dim_11& channels = b.dim[0];
  npu_dma_block_dim_11& columns = b.dim[1];
  npu_dma_block_dim_11& rows = b.dim[2];
  const uint32_t bpv = r.bpv;
  if (r.levels == 2) {
    channels.blk_size = channels.last_blk_size = t.ni_slice * bpv;
    channels.num_blk = t.ni_blocks;
    // A single block takes no step, so the record's default stays.
    if (t.ni_blocks >= 2) channels.stride = channels.stride_first = t.ni_slice * bpv;
    rows.blk_size = rows.last_blk_size = t.y_blocks;
    rows.num_blk = 1;
    b.row_incr = t.x_blocks;
    return b;
  }
  // Bytes of one compute-unit block of channels, and the channel unit of the x steps: a whole row
  // for three levels, one such block for four.
  const uint32_t cu_block = r.cu_channels * bpv;
  const uint32_t unit = r.levels == 3 ? r.row_channels * bpv : cu_block;
  if (r.levels == 3) {
    channels.blk_size = channels.last_blk_size = t.ni_slice * bpv;
    channels.num_blk = t.ni_blocks;
    channels.stride = channels.stride_first = r.channel_step;
  } else {
    channels.blk_size = channels.last_blk_size = cu_block;
    // A slice of 64 in 2 blocks with 16 channels per compute-unit block gives 128 / 16 = 8.
    channels.num_blk = t.ni_slice * t.ni_blocks / r.cu_channels;
    // Blocks lie a full plane apart: 16 one-byte channels over a plane of 32 values step by 512
    // bytes.
    if (channels.num_blk >= 2) channels.stride = channels.stride_first = cu_block * r.plane;
    b.c_dim0_last_size = b.c_dim0_size = cu_block * t.xin_slice;
    // Spans a whole channel slice across the plane: 32 values of one byte and 64 channels give
    // 2048.
    b.p_stride = b.p_stride_first = r.plane * bpv * t.ni_slice;
  }
  columns.blk_size = columns.last_blk_size = t.xin_slice;
  columns.num_blk = t.x_blocks;
  if (t.x_blocks >= 2) {
    // Adjacent tiles share overlap_x columns, so the step is shorter than the slice: width 18,
    // overlap 2 and unit 64 give 64 * 16 = 1024. The first step is shorter still by the padding,
    // 64 * 15 = 960 for one column, because padded columns are not in memory.
    columns.stride = unit * (t.xin_slice - r.overlap_x);
    columns.stride_first = unit * (t.xin_slice - r.overlap_x - r.pad_x);
  }
  b.dim0_incr = unit;
  rows.blk_size = rows.last_blk_size = t.yin_slice;
  rows.num_blk = t.y_blocks;
  const uint32_t row_bytes = r.row_channels * bpv;
  // Weights lie tile after tile without overlap or padding, so their row step counts the tiled
  // columns; other ports step over the full plane in memory.
  if (r.port == NPU_DATA_WEIGHT) {
    if (t.y_blocks >= 2)
      rows.stride = rows.stride_first = row_bytes * t.yin_slice * t.xin_slice * t.x_blocks;
    b.row_incr = row_bytes * t.xin_slice * t.x_blocks;
  } else {
    if (t.y_blocks >= 2) {
      rows.stride = r.plane * row_bytes * (t.yin_slice - r.overlap_y);
      rows.stride_first = r.plane * row_bytes * (t.yin_slice - r.overlap_y - r.pad_y);
    }
    b.row_incr = row_bytes * r.plane;
  }
  return b;
}

// Fills the padding record from the trailing pads of get_pad_bottom and the layer's leading pads.
// A failure returns before the record can reach the section.
int32_t npu_kernel::read_padding(const input_read& r, const npu_tiling_descriptor_i& t,
                                 npu_dma_pad_11& pad) {
  const int32_t after_x = get_pad_bottom(r.port, true);
  if (after_x < 0) {
    log_error("dma xpad error: invalid tiling configuration\n");
    return NPU_SECTION_VALUE;
  }
  const int32_t after_y = get_pad_bottom(r.port, false);
  if (after_y < 0) log_error("dma ypad error: invalid tiling configuration\n");
  // A trailing pad as tall as the tile would leave no real row in it, so it is refused like a
  // negative one.
  if (after_y < 0 || static_cast<uint32_t>(after_y) >= t.yin_slice) return NPU_SECTION_VALUE;
  if (m_padding_type == NPU_PADDING_ZERO) {
    pad.zero_pad = 1;
    const uint32_t quant = static_cast<uint32_t>(m_desc[r.port].quant);
    // Unsigned: a model may give the most negative zero point, whose negation overflows int.
    const uint16_t value = static_cast<uint16_t>(0u - static_cast<uint32_t>(m_desc[r.port].offset));
    // One-byte values need the pad in both halves of the 16-bit field: offset -128 negates to 0x80
    // and becomes 0x8080. TF16 and TF32 use the low 16 bits of the negation; other kinds leave the
    // record's default.
    if (quant == NPU_QUANT_TF8)
      pad.pad_value = static_cast<uint16_t>((value & 0xFFu) | ((value & 0xFFu) << 8));
    else if (quant == NPU_QUANT_TF16 || quant == NPU_QUANT_TF32)
      pad.pad_value = value;
  }
  pad.pad_tb_en = 1;
  // The order is trailing columns, leading columns, trailing rows, leading rows.
  pad.pad_tb[0] = static_cast<uint32_t>(after_x);
  pad.pad_tb[1] = m_padding_x;
  pad.pad_tb[2] = static_cast<uint32_t>(after_y);
  pad.pad_tb[3] = m_padding_y;
  if (r.levels == 4) {
    const uint32_t block = r.cu_channels * r.bpv;
    // Here the column pads are in bytes, not columns: a block of 16 one-byte channels padded by
    // one column gives 16.
    pad.c_pad[0] = pad.c_pad[1] = block * m_padding_x;
    pad.c_pad[2] = pad.c_pad[3] = block * static_cast<uint32_t>(after_x);
  }
  return NPU_SECTION_OK;
}

// Sets up a tiled read of a port at two to four levels. The tiling checks run before the memory
// record is touched, and a new section reaches its slot at the end, so a refusal frees it.
int32_t npu_kernel::init_dma_input_cfg(npu_data_type port, npu_data_descriptor_i& dd,
                                       npu_dma_slide_dir slide0, npu_dma_slide_dir slide1,
                                       npu_tiling_descriptor_i& t, bool no_y_overlap,
                                       uint32_t levels, bool re_concat) {
  if (!valid_port(port) || levels < 2 || levels > 4) return NPU_SECTION_SELECTOR;
  // read_blocks and the stripe count divide by num_cus at four levels.
  if (levels == 4 && t.num_cus == 0) return NPU_SECTION_VALUE;
  bool made = false;
  npu_dma_section* section = read_section(port, made);
  if (!section) return NPU_SECTION_SELECTOR;
  made_section held(section, made);
  const input_read r = input_read_of(port, dd, t, no_y_overlap, levels);
  // The step must not be smaller than the leading padding, or the shortened first step in
  // read_blocks would wrap to a huge value. Weights skip the row test because their row steps
  // ignore padding.
  if ((levels >= 3 && t.xin_slice - r.overlap_x < r.pad_x) ||
      (port != NPU_DATA_WEIGHT && t.yin_slice - r.overlap_y < r.pad_y)) {
    log_error("dma error: invalid tiling configuration\n");
    return NPU_SECTION_VALUE;
  }

  npu_mem_info& m = m_mem_info[port];
  // Changes the symbol in the memory record itself, while the numeric offset is added to ddr.addr
  // alone. Another set-up of the port needs the record restored first, as initialize does. The
  // symbol's pointer is taken afterwards, since the change may move its characters.
  npu_helper::add_offset_to_addr_symbol(m.addr_symbol, r.start);
  npu_dma_ddr_info ddr;
  ddr.addr_symbol = m.addr_symbol.c_str();
  ddr.addr = m.addr + r.start;
  int32_t status = section->configure(NPU_DMA_DDR_INFO, &ddr);
  npu_dma_tcm_info tcm = dma_tcm(dd);
  status |= section->configure(NPU_DMA_TCM_INFO, &tcm);
  npu_dma_block_movement_11 blocks = read_blocks(r, t, slide0, slide1);
  status |= section->configure(NPU_DMA_BLOCK_11, &blocks);

  npu_dma_general_20 general;
  general.extend16 = r.bpv == 1 && dd.tcm_bpv == 2;
  general.sign_ext = m_desc[port].is_signed;
  general.pixel_size = pixel_size_code(r.bpv);
  // Deconvolution brings its own command count; other operations use the number of output blocks.
  general.num_cmd_it = m_op_type == NPU_OP_DECONV ? t.cmd_count : t.no_blocks;
  if (levels == 4) {
    general.concat = 1;
    general.slide_dir0_first = 1;
    // A slice of 64 channels with 16 per block gives 4 blocks in a stripe.
    general.stripe_num_blk = t.ni_slice / r.cu_channels;
  }
  general.re_concat = re_concat;
  status |= section->configure(NPU_DMA_GENERAL_20, &general);
  status |= configure_dlbc(*section, port);

  if (input_like(port) && levels >= 3) {
    npu_dma_pad_11 pad;
    const int32_t padded = read_padding(r, t, pad);
    // Returning here skips keep, so held deletes a section made in this call.
    if (padded != 0) return padded;
    status |= section->configure(NPU_DMA_PAD_11, &pad);
  }
  held.keep(m_dma[port]);
  return status;
}

// Sets up the write of output tiles from TCM to memory: channels, then columns, then rows as the
// levels rise, with four levels splitting the channels by num_cus. Steps in memory use ddr_bpv,
// while the TCM block sizes use tcm_bpv.
int32_t npu_kernel::init_dma_output_cfg(npu_data_descriptor_i& dd, npu_dma_slide_dir slide0,
                                        npu_dma_slide_dir slide1, npu_tiling_descriptor_i& t,
                                        bool last_rows, uint32_t levels) {
  if (levels < 1 || levels > 4) return NPU_SECTION_SELECTOR;
  const uint32_t k = t.num_cus;
  if (levels == 4 && k == 0) return NPU_SECTION_VALUE;
  const bool made = m_dma[NPU_DATA_OUTPUT] == nullptr;
  npu_dma_section* section = made ? new (std::nothrow)
                                        npu_dma_section_output(m_name + "_output_write_dma_cfg")
                                  : m_dma[NPU_DATA_OUTPUT];
  if (!section) return NPU_SECTION_SELECTOR;
  made_section held(section, made);
  const npu_mem_info& m = m_mem_info[NPU_DATA_OUTPUT];
  const uint32_t bpv = dd.ddr_bpv;
  const uint32_t full = t.ni_slice * dd.tcm_bpv * t.xout_slice * t.yout_slice;
  // Stays full unless last_rows is set and a partial or whole last block remains. With 50 output
  // rows and 4 blocks of 16, rows is 50 - 64 + 16 = 2, so the last block holds two rows; with 5
  // blocks it is -14 and full stays.
  uint32_t last = full;
  // Signed: a block count that overshoots the output leaves no last block, not a huge one.
  const int64_t rows =
      int64_t{m_desc[NPU_DATA_OUTPUT].y} - int64_t{t.y_blocks} * t.yout_slice + t.yout_slice;
  if (last_rows && rows >= 1)
    last = t.ni_slice * dd.tcm_bpv * t.xout_slice * static_cast<uint32_t>(rows);
  // A non-zero channel extent replaces the tiled channel count, so steps follow the row in memory:
  // an extent of 96 at one byte steps by 96 even if the tiles hold 64.
  const uint32_t row_bytes =
      (m.channel_extent != 0 ? m.channel_extent : t.ni_slice * t.ni_blocks) * bpv;
  const uint32_t e1 = extent32(m_layout[NPU_DATA_OUTPUT].dims[1]);

  npu_dma_block_movement_11 b = block_of(levels == 1 ? 0 : 2, slide0, slide1);
  npu_dma_block_dim_11& d0 = b.dim[0];
  npu_dma_block_dim_11& d1 = b.dim[1];
  npu_dma_block_dim_11& d2 = b.dim[2];
  d0.num_blk = t.ni_blocks;
  if (levels != 4) {
    d0.blk_size = d0.last_blk_size = d0.stride = t.ni_slice * bpv;
    if (levels >= 2) {
      d1.blk_size = d1.last_blk_size = t.xout_slice;
      d1.num_blk = t.x_blocks;
      d1.stride = row_bytes * t.xout_slice;
      b.dim0_incr = row_bytes;
    }
  } else {
    // The first level moves the tile's columns for k channels in one piece, so the step to the
    // next column tile equals its size: 14 columns of one byte with k = 16 give 224. The ni_slice
    // / k pieces of a tile lie e1 * bpv * k bytes apart.
    d0.blk_size = d0.last_blk_size = d1.stride = t.xout_slice * bpv * k;
    d0.stride = t.ni_slice * bpv * e1;
    d1.blk_size = d1.last_blk_size = t.ni_slice / k;
    d1.num_blk = t.x_blocks;
    b.dim0_incr = e1 * bpv * k;
  }
  if (levels >= 3) {
    d2.blk_size = d2.last_blk_size = t.yout_slice;
    d2.num_blk = t.y_blocks;
    b.row_incr = e1 * row_bytes;
    // A padded output row takes e1 * row_bytes, so the next tile starts yout_slice such rows
    // further on.
    d2.stride = e1 * row_bytes * t.yout_slice;
  }
  int32_t status = section->configure(NPU_DMA_BLOCK_11, &b);

  npu_dma_general_20 general;
  general.pixel_size = pixel_size_code(bpv);
  general.num_cmd_it = 1;
  status |= section->configure(NPU_DMA_GENERAL_20, &general);
  status |= configure_dlbc(*section, NPU_DATA_OUTPUT);

  npu_dma_ddr_info ddr;
  ddr.addr_symbol = m.addr_symbol.c_str();
  ddr.addr = m.addr;
  status |= section->configure(NPU_DMA_DDR_INFO, &ddr);
  npu_dma_tcm_info tcm = dma_tcm(dd);
  tcm.addr_limit = m_desc_configured[NPU_DATA_BIAS] ? 1 : 0;
  // Both are TCM sizes, so a short last tile shows here while the memory levels above keep equal
  // block sizes.
  tcm.wr_blk_size = full;
  tcm.wr_last_blk_size = last;
  status |= section->configure(NPU_DMA_TCM_INFO, &tcm);
  held.keep(m_dma[NPU_DATA_OUTPUT]);
  return status;
}

// ---- compute array ---------------------------------------------------------------------------

npu_cal_section* npu_kernel::new_cal_section(const std::string& name) const {
  return new (std::nothrow) npu_cal_section(name);
}

// Replaces a section already held. The result is null if the allocation fails, so callers must
// test it.
npu_cal_section* npu_kernel::make_cal_section() {
  delete m_cal;
  m_cal = new_cal_section(m_name + "_cal");
  return cal_section();
}

// The cast has no run-time check, so m_cal must hold an npu_cal_section; null passes through.
npu_cal_section* npu_kernel::cal_section() const { return static_cast<npu_cal_section*>(m_cal); }

// Builds an operation record from zeroed fields, so without rounded the rounding mode and value
// stay 0. With it they come from set_algo_config, where a non-zero mode is reduced to 1.
npu_cal_operation npu_kernel::cal_operation(int32_t tag, uint32_t kind, int32_t a, int32_t b,
                                            int32_t c, uint8_t c_interleaved, bool rounded,
                                            const npu_cal_ins_predicate& when) const {
  npu_cal_operation op{};
  op.tag = tag;
  op.kind = kind;
  op.src_a = a;
  op.src_b = b;
  op.src_c = c;
  op.op_c_intlv = c_interleaved;
  if (rounded) {
    op.rnd_mode = m_algo_config[NPU_ALGO_ROUNDING_MODE] != 0;
    op.rnd_val = m_algo_config[NPU_ALGO_ROUNDING_VALUE];
  }
  op.predicate = when;
  return op;
}

// Maps the activation kind to the code the compute section uses; -1 marks a kind without one,
// which callers must test.
int32_t npu_kernel::get_cal_activation_type() const {
  switch (m_activation.type) {
    case NPU_ACTIVATION_NONE:
      return 4;
    case NPU_ACTIVATION_RELU:
      return 2;
    case NPU_ACTIVATION_PRELU:
      return 3;
    case NPU_ACTIVATION_CUBIC:
      return 6;
    default:
      return -1;
  }
}

// ---- control program -------------------------------------------------------------------------

int32_t npu_kernel::init_cpc() {
  // Runs after the DMA and compute sections exist, since it records their names, TCM ids and sync
  // settings. A control section already held is configured again rather than replaced.
  if (!m_cpc) {
    m_cpc = new (std::nothrow) npu_cpc_section(m_name + "_cpc", false);
    if (!m_cpc) return NPU_SECTION_SELECTOR;
  }
  // Channel of each DMA port; the output's engine reads no TCM id.
  static constexpr struct {
    npu_data_type port;
    npu_cpc_configure_type channel;
  } kChannels[] = {
      {NPU_DATA_INPUT, NPU_CPC_DMA_INPUT},   {NPU_DATA_INPUT2, NPU_CPC_DMA_INPUT2},
      {NPU_DATA_WEIGHT, NPU_CPC_DMA_WEIGHT}, {NPU_DATA_BIAS, NPU_CPC_DMA_BIAS},
      {NPU_DATA_COEFF, NPU_CPC_DMA_COEFF},   {NPU_DATA_OUTPUT, NPU_CPC_DMA_OUTPUT},
  };
  int32_t status = 0;
  for (const auto& c : kChannels) {
    const npu_dma_section* dma = m_dma[c.port];
    // A port without a section gets no channel entry.
    if (!dma) continue;
    npu_cpc_config_data data;
    data.valid = true;
    data.tcm = c.port == NPU_DATA_OUTPUT ? 0 : dma->get_tcm();
    data.name = dma->getName().c_str();
    // The record holds the opposite sense: a section with sync on gives 0.
    data.no_sync = dma->get_sync() ? 0 : 1;
    status |= m_cpc->configure(c.channel, data);
  }
  // A layer without a compute section gets no such entry. Where there is one, no_sync is fixed at
  // 1 and the TCM id keeps its default.
  if (m_cal) {
    npu_cpc_config_data data;
    data.valid = true;
    data.name = m_cal->getName().c_str();
    data.no_sync = 1;
    status |= m_cpc->configure(NPU_CPC_CAL, data);
  }
  return status;
}
