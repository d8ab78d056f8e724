#ifndef NPU_KERNEL_DECONV_TNTI_H
#define NPU_KERNEL_DECONV_TNTI_H

#include <cstdint>
#include <string>

#include "deconv_tiled_param.h"
#include "npu_export.h"
#include "npu_hw.h"
#include "npu_kernel_conv_tnti.h"

// Base of the deconvolution kernels. A deconvolution of strides (sx, sy) runs as sx * sy
// stride-1 phases on sub-kernels the deconv target prepares; the output port is the expected
// output (multiples of the strides) and the crop window names the real output inside it. The
// target calls configure_stride, configure_padding (of the sub-convolutions) and
// config_cropping_window before the search; the lifecycle is that of npu_kernel_conv_tnti.
class NPU_EXPORT npu_kernel_deconv_tnti : public npu_kernel_conv_tnti {
 public:
  npu_kernel_deconv_tnti(const std::string& name, const constants& row);
  ~npu_kernel_deconv_tnti() override;

  // Keeps the deconvolution strides; the phases themselves run with stride 1.
  void configure_stride(uint32_t stride_x, uint32_t stride_y) override;
  int32_t config_cropping_window(int32_t x, int32_t width, int32_t y, int32_t height);

  const std::string& get_op_name() const override;
  int32_t get_overlap(npu_data_type port, bool horizontal) const override;
  int32_t get_pad_bottom(npu_data_type port, bool horizontal) override;
  int32_t init_dma_input() override;
  int32_t verify_param() override;

  // Whether input tiles of `blocks` output slices reach over the leading and trailing padding.
  bool verify_dma_padding(uint32_t blocks, uint32_t out_slice, uint32_t stride, uint32_t pad,
                          uint32_t input_extent, uint32_t sub_k) const;
  void setup_dma_layout_requirement();

  const deconv_tiled_param& phases() const { return *m_dp; }

 protected:
  // Layer geometry including non-zero strides that divide the sub-kernel tensor.
  bool usable() const override;
  // NPU_SECTION_SELECTOR unless the crop window lies inside the expected output the tiles cover.
  int32_t check_cropping_window() const;
  // Parameters every deconvolution reads: NPU_SECTION_SELECTOR for a zero, an unset o_buf, a MAC
  // count the layer is not offered or slices that are not whole compute-unit groups.
  int32_t read_common_params(uint32_t& xs, uint32_t& ys, uint32_t& ns, uint32_t& ni,
                             uint32_t& i_buf, uint32_t& k_buf, uint32_t& o_buf);
  // CAL records shared by the deconvolution kernels: the phase-wise partial sums (phase counts
  // py, px), the interleaving output source and the input loops inside a tile.
  int32_t configure_phase_psum(uint32_t py, uint32_t px, uint8_t rollover, int32_t reset_loop);
  int32_t configure_phase_output(int32_t reset_loop);
  // Appends the loops of one input tile after the block loops already in `s`.
  void append_input_tile_loops(npu_cal_data_source& s) const;
  // Appends the weight loops inside one kernel block after those already in `s`, then the
  // loops over the py x px phase blocks it holds.
  void append_weight_block_loops(npu_cal_data_source& s, uint64_t py, uint64_t px) const;
  // Visits the output tiles of the search for one MAC setting; `tile` returns false to leave
  // the y loop.
  template <typename Tile>
  void walk_tiles(Tile tile) const;
  // At most `per_tile` candidates for each MAC setting and each tile walk_tiles visits: the bound
  // a search reserves its list by.
  uint64_t deconv_candidate_bound(uint64_t per_tile) const;

  std::string m_op_name;
  deconv_tiled_param* m_dp;
  int32_t m_crop[4] = {};  // x, width, y, height
};

template <typename Tile>
void npu_kernel_deconv_tnti::walk_tiles(Tile tile) const {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint32_t sx = m_dp->deconv_stride_x, sy = m_dp->deconv_stride_y;
  const uint32_t sub_kx = w.x / sx, sub_ky = w.y / sy;
  const int64_t out_cap =
      npu_hw::tcm_size(static_cast<npu_tcm_id>(m_tiled->desc[NPU_DATA_OUTPUT].tcm));
  if (sx > out.x || sy > out.y || out_cap <= 0) return;
  for (uint64_t xs = sx; xs <= out.x; xs += sx) {
    const uint64_t nx = (out.x + xs - 1) / xs;
    const uint64_t waste = nx * xs - out.x;
    if (waste > (m_xtiling ? 2ull * sx : 0)) continue;
    if (!verify_dma_padding(static_cast<uint32_t>(nx), static_cast<uint32_t>(xs), sx, m_padding_x,
                            in.x, sub_kx))
      continue;
    for (uint64_t ys = sy; ys <= out.y; ys += sy) {
      const uint64_t ny = (out.y + ys - 1) / ys;
      if (ny * ys - out.y >= 2ull * sy) continue;
      if (ys * xs * 32 > static_cast<uint64_t>(out_cap)) break;
      if (!verify_dma_padding(static_cast<uint32_t>(ny), static_cast<uint32_t>(ys), sy, m_padding_y,
                              in.y, sub_ky))
        continue;
      if (!tile(static_cast<uint32_t>(xs), static_cast<uint32_t>(ys))) break;
    }
  }
}

#endif
