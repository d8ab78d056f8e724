#ifndef NPU_KERNEL_CONV_LOOPC_TXTN_H
#define NPU_KERNEL_CONV_LOOPC_TXTN_H

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "npu_cal_config.h"
#include "npu_dma_descriptor.h"
#include "npu_export.h"
#include "npu_kernel_conv.h"
#include "txtn_tiled_param.h"

// Convolution in the txtn layout: the input planar per channel, all input channels and the
// whole weights in one block, one output tile across the row; only the buffer counts are
// searched and the tile height follows from the TCM space. The input DMA pads at run time; when
// no height fits the padded geometry the input comes pre-padded in y. Driven as npu_kernel says.
class NPU_EXPORT npu_kernel_conv_loopc_txtn : public npu_kernel_conv {
 public:
  explicit npu_kernel_conv_loopc_txtn(const std::string& name);
  ~npu_kernel_conv_loopc_txtn() override;

  int32_t generate_ilm_comment(std::ostream& os, int32_t unused) override;
  // Light: NPU_SECTION_SELECTOR for an unusable layer or parameter, a stride x above 3, a
  // trailing padding that cannot be split, no tile height; NPU_KERNEL_TILE_EXCEEDS_TCM when the
  // weights do not fit. Full: writes the derived
  // tiling back into the parameters and builds the sections.
  int32_t initialize(bool full) override;
  std::vector<npu_param_value_set>& get_param_space() override;
  const npu_perf_data& get_perf(npu_mem_model& model) override;
  int32_t dump(std::ostream& os) override;
  int32_t init_dma() override;
  int32_t init_cal() override;
  int32_t get_pad_bottom(npu_data_type port, bool horizontal) override;

  virtual int32_t init_dma_input();
  virtual int32_t init_cal_input_data_source();
  virtual void setup_dma_layout_requirement();

  void config(int32_t in_tcm, int32_t weight_tcm, int32_t out_tcm);
  // Input rows of a tile for an input of `in_y` rows with `pad_y` leading rows; -1 when none fits.
  int32_t calc_yin_slice(int32_t in_y, int32_t pad_y);
  // Splits a trailing x padding into unit, repeat and cut; NPU_SECTION_SELECTOR when it cannot be
  // split.
  int32_t calc_x_padding(uint32_t pad, uint32_t& unit, uint32_t& repeat, uint32_t& cut) const;

  const txtn_tiled_param& tiling() const { return *m_tp; }

 protected:
  int32_t derive(bool full);
  // Checks shared by both txtn kernels before any geometry: NPU_SECTION_SELECTOR for an unusable
  // layer, stride or buffer count, NPU_KERNEL_TILE_EXCEEDS_TCM for weights beyond their TCM.
  int32_t check_layer(uint32_t i_buf, uint32_t o_buf) const;
  void write_back_params();
  void setup_weight_bias_layout();
  // Builds the sections with the input height and padding the DMA reads.
  int32_t build_sections();

  int32_t init_dma_kernel();
  int32_t init_dma_bias();
  npu_cal_data_source make_source(npu_cal_source_type id, npu_data_type port,
                                  std::initializer_list<npu_cal_loop> loops, uint64_t iterations,
                                  uint8_t rollover) const;
  int32_t input_data_source(uint32_t start);
  int32_t init_cal_data_source();
  int32_t init_cal_data_loader();
  int32_t init_cal_data_operator();
  int32_t init_cal_activation();
  // Padding record of the input read; x padding only when the kernel pads rows itself.
  npu_dma_pad input_pad(bool pad_x);
  // The planar input read of both txtn kernels: tiles of `width` bytes a row, `x_step` bytes apart,
  // from rows of `row` bytes, padded in x by the DMA or not; NPU_SECTION_VALUE for a stride beyond
  // 32 bits.
  int32_t read_planar_input(uint64_t width, uint64_t x_step, uint64_t row, bool pad_x);

  txtn_tiled_param* m_tp;
};

#endif
