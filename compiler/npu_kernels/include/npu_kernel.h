#ifndef NPU_KERNEL_H
#define NPU_KERNEL_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "npu_activation_descriptor.h"
#include "npu_data_layout_descriptor.h"
#include "npu_dma_descriptors.h"
#include "npu_export.h"
#include "npu_kernel_types.h"
#include "npu_mem_info.h"
#include "npu_op_info.h"
#include "npu_param_value.h"
#include "npu_perf_data.h"
#include "npu_bin_obj.h"
#include "npu_cal_config.h"
#include "npu_cpc_section.h"
#include "npu_dma_section.h"
#include "npu_data_type.h"
#include "npu_section.h"
#include "npu_tensor_descriptor.h"

class npu_cal_section;
class npu_mem_model;

// One layer on the accelerator; every kernel family derives from it.
//
// A lowering target drives a kernel in this order:
//   1. construct (name, op type);
//   2. config_data, config_data_layout, config_data_mem_info per port; padding, stride,
//      activation and algorithm settings; enable_xtiling;
//   3. the performance model: get_param_space, then per candidate set_param for every pair,
//      initialize(false) and get_perf;
//   4. after the choice: set_param for the chosen pairs and initialize(false);
//   5. code generation: initialize(true) once (init_dlbc_addr, init_dma, init_cal, init_cpc),
//      then generate_ilm, dump_op_info and get_npu_obj.
// reset() deletes the sections and allows a new full initialisation.
//
// The combined data-and-code stage runs the target's data generation on a worker while the code
// thread runs initialize(true). A full initialisation therefore writes no figure that data
// generation reads: set_param marks derived figures stale, and a family re-derives them in a full
// run (derive_if_stale) only while they are.
class NPU_EXPORT npu_kernel {
 public:
  static constexpr uint32_t PORT_COUNT = 6;

  // 1. Construction.
  npu_kernel(const std::string& name, npu_op_type op);
  virtual ~npu_kernel();
  npu_kernel(const npu_kernel&) = delete;
  npu_kernel& operator=(const npu_kernel&) = delete;
  const std::string& get_name() const { return m_name; }
  void set_name(const std::string& name) { m_name = name; }
  npu_op_type get_op_type() const { return m_op_type; }
  virtual const std::string& get_op_name() const;
  virtual int32_t get_implementation_id() const;

  // 2. Configuration by the target; per-port operations give NPU_SECTION_SELECTOR for a port
  // outside 0 to 5.
  virtual int32_t config_data(npu_data_type port, const npu_tensor_descriptor& desc);
  virtual int32_t get_data_tensor_info(npu_data_type port, npu_tensor_descriptor& out) const;
  virtual int32_t config_data_layout(npu_data_type port, const npu_data_layout_descriptor& layout);
  // NPU_SECTION_SELECTOR when the port is not configured or its layout has no dimensions.
  virtual int32_t get_data_layout(npu_data_type port, npu_data_layout_descriptor& out) const;
  // By value: a record built for the call moves in, and only the kept copy allocates.
  virtual int32_t config_data_mem_info(npu_data_type port, npu_mem_info info);
  virtual int32_t get_data_mem_info(npu_data_type port, npu_mem_info& info);
  void configure_activation_data(const npu_activation_descriptor& activation);
  virtual int32_t set_algo_config(npu_algo_config_type type, uint32_t value);
  virtual int32_t enable_xtiling(bool enable);
  virtual bool xtiling_enabled() const;

  // 3. The performance model's search and 4. the chosen set.
  virtual std::vector<npu_param_value_set>& get_param_space();
  virtual int32_t set_param(uint32_t id, uint32_t value);
  // Value of a tiling parameter; NPU_PARAM_UNSET for one never set.
  uint32_t get_param(uint32_t id) const {
    return id < NPU_PARAM_COUNT ? m_params[id] : get_extra_param(id);
  }
  // false: the families validate a candidate and derive its geometry, then call the base, which
  // returns 0. true: builds the sections once (a failed build can be retried and starts clean).
  virtual int32_t initialize(bool full);
  virtual const npu_perf_data& get_perf(npu_mem_model& model);
  virtual int32_t get_op_info(npu_op_info& out);
  virtual int32_t accumulator_info(int32_t& bits, float& scale) = 0;
  // Buffers of `unit` bytes that fit `capacity`, at most `max`.
  uint32_t cal_buf_count(uint32_t max, uint32_t unit, uint32_t capacity) const;
  // Elements of a port: x * y * ni without layout, else the width extents times the
  // descriptor's y times the channel extents. May exceed 32 bits.
  uint64_t calculate_data_elements(npu_data_type port) const;
  bool is_16bit_mode() const;
  // Kernel extent minus stride for the input when a weight is configured, else 0; below zero
  // when the stride exceeds the kernel, which the DMA arithmetic relies on.
  virtual int32_t get_overlap(npu_data_type port, bool horizontal) const;
  virtual int32_t get_pad_bottom(npu_data_type port, bool horizontal);

  // 5. Code generation: initialize(true) builds the sections in this order (the families' init_dma
  // and init_cal with the helpers below).
  // Moves the data of every compressed port behind its meta data; NPU_SECTION_SELECTOR when a
  // compressed port has no meta size (the other ports are still moved).
  int32_t init_dlbc_addr();
  virtual int32_t init_dma() = 0;
  virtual int32_t init_cal() = 0;
  virtual int32_t init_cpc();
  // DMA set-up of the families' init_dma. Each returns the OR of the section statuses, or
  // NPU_SECTION_VALUE from a tiling or padding check (a section the call made is then dropped);
  // NPU_SECTION_SELECTOR for a level count the helper has no form for.
  // One-dimensional read of `blocks` blocks of `bytes` bytes.
  int32_t init_1d_dma(npu_data_type port, uint32_t bytes, npu_data_descriptor_i& dd,
                      uint32_t blocks);
  // Tiled read of an input-like port with 2, 3 or 4 levels.
  int32_t init_dma_input_cfg(npu_data_type port, npu_data_descriptor_i& dd,
                             npu_dma_slide_dir slide0, npu_dma_slide_dir slide1,
                             npu_tiling_descriptor_i& t, bool no_y_overlap, uint32_t levels,
                             bool re_concat);
  // Tiled write of the output with 1 to 4 levels.
  int32_t init_dma_output_cfg(npu_data_descriptor_i& dd, npu_dma_slide_dir slide0,
                              npu_dma_slide_dir slide1, npu_tiling_descriptor_i& t, bool last_rows,
                              uint32_t levels);
  // Byte offset of the first valid input element; `stride` receives the layout's second extent.
  uint32_t calc_input_offset_stride(uint32_t row, uint32_t bpv, uint32_t& stride) const;
  // The activation kind of the CAL program; -1 for an activation it has none for.
  int32_t get_cal_activation_type() const;

  // Then, after the full initialisation, the outputs.
  virtual int32_t generate_ilm(std::ostream& os);
  virtual int32_t generate_ilm_comment(std::ostream& os, int32_t unused);
  // The line that initialises a tiling-table record for this layer.
  int32_t dump_op_info(std::ostream& os);
  virtual int32_t get_npu_obj(npu_bin_obj& obj);
  // The layer's row of a tiling summary.
  virtual int32_t dump(std::ostream& os);

  // Deletes the sections and allows a new full initialisation.
  virtual void reset();

 protected:
  // Configuration.
  static bool valid_port(npu_data_type port) { return static_cast<uint32_t>(port) < PORT_COUNT; }
  // Stores a layout the kernel wants for a port (meta size computed as for a configured one)
  // without marking it configured by the target.
  int32_t store_data_layout(npu_data_type port, const npu_data_layout_descriptor& layout);
  // The same for a layout of `dims` (innermost first) and no header, written in place: the
  // searches store several per candidate. NPU_SECTION_SELECTOR for more than MAX_DIMS.
  int32_t store_data_layout(npu_data_type port, std::initializer_list<npu_data_layout_dim> dims);
  // Whether the port's layout is still one the in-place store_data_layout wrote: a family may
  // then write new sizes over its dimensions, which leaves the bytes that store would.
  bool layout_in_place(uint32_t port) const { return m_layout_in_place[port]; }
  // The memory record of a port as the target configured it.
  const npu_mem_info& configured_mem_info(uint32_t port) const { return m_mem_configured[port]; }

  // Search and derivation.
  // Changes with every change to the configuration (ports, layouts, memory records, activation,
  // algorithm settings, padding, strides, x tiling, a family's own settings): what a family
  // derives from the configuration alone it keeps across the candidates of a search while this
  // stays the same. Every setter of a configured figure calls configuration_changed.
  uint64_t configuration() const { return m_configuration; }
  void configuration_changed() { ++m_configuration; }
  bool params_stale() const { return m_params_stale; }
  void clear_params_stale() { m_params_stale = false; }
  // First step of a family's initialize: a light initialisation, or a full one after the
  // parameters changed or the last derivation failed, runs `derive` and returns its status; a
  // full one right after a successful light one keeps what that derived (0), so the data threads
  // read fixed figures.
  template <typename Derive>
  int32_t derive_if_stale(bool full, Derive derive);
  // After a failed build: the next full initialisation derives again.
  void forget_derivation() { m_derived = false; }
  // Room for a search that lists at most `bound` candidates, so its list is allocated once; a
  // bound past any real layer's list reserves that much and the list grows past it as it goes.
  void reserve_param_space(uint64_t bound);

  // Section set-up.
  // The memory and TCM records a DMA starts from: the port's symbol and address (up to the top
  // of memory), and the TCM, address, buffer count and sync of its descriptor.
  npu_dma_ddr_info dma_ddr(npu_data_type port) const;
  static npu_dma_tcm_info dma_tcm(const npu_data_descriptor_i& dd);
  // The compression record of a compressed port's DMA; 0 and nothing configured otherwise.
  int32_t configure_dlbc(npu_dma_section& section, uint32_t port);
  // The CAL section a family's init_cal fills: make_cal_section makes it (dropping one an earlier
  // call left) and returns null when out of memory; cal_section is null until then.
  npu_cal_section* make_cal_section();
  npu_cal_section* cal_section() const;
  // Makes the section make_cal_section keeps; a test double may hand a probing one.
  virtual npu_cal_section* new_cal_section(const std::string& name) const;
  // A compute-unit operation `kind` of tag `tag` on streams a, b and c (CAL_SOURCE_NONE for
  // none), c interleaved or not, under `when`; `rounded` takes the rounding of the algorithm
  // settings, else none.
  npu_cal_operation cal_operation(int32_t tag, uint32_t kind, int32_t a, int32_t b, int32_t c,
                                  uint8_t c_interleaved, bool rounded,
                                  const npu_cal_ins_predicate& when) const;

  npu_op_type m_op_type;
  std::string m_name;
  npu_tensor_descriptor m_desc[PORT_COUNT];
  bool m_desc_configured[PORT_COUNT] = {};
  // Owned sections: DMA of ports 0 to 5 (made by the DMA helpers), compute array (made by the
  // families in init_cal), control program (made by init_cpc).
  npu_dma_section* m_dma[PORT_COUNT] = {};
  npu_section* m_cal = nullptr;
  npu_cpc_section* m_cpc = nullptr;
  uint32_t m_algo_config[NPU_ALGO_CONFIG_COUNT] = {1, 0};
  // Working memory records: a full build starts from what config_data_mem_info stored and moves
  // compressed data and input starts from there.
  npu_mem_info m_mem_info[PORT_COUNT];
  bool m_initialized = false;
  npu_activation_descriptor m_activation;
  uint32_t m_padding_x = 0;
  uint32_t m_padding_y = 0;
  uint32_t m_stride_x = 1;
  uint32_t m_stride_y = 1;
  uint32_t m_padding_type = NPU_PADDING_ZERO;
  npu_data_layout_descriptor m_layout[PORT_COUNT];
  bool m_layout_configured[PORT_COUNT] = {};
  std::vector<npu_param_value_set> m_param_space;
  npu_perf_data m_perf;
  bool m_xtiling = false;
  int32_t m_implementation_id = -1;

 private:
  void store_layout(uint32_t port, const npu_data_layout_descriptor& layout);
  void update_meta_size(uint32_t port);
  [[gnu::noinline]] int32_t set_extra_param(uint32_t id, uint32_t value);
  uint32_t get_extra_param(uint32_t id) const;
  // The port's read section, made when it has none (`made` tells).
  npu_dma_section* read_section(uint32_t port, bool& made);
  // The steps of init_dma_input_cfg: the figures of a tiled read, its block movement, and its
  // padding record (NPU_SECTION_VALUE, logged, for trailing padding the DMA cannot give).
  struct input_read;
  input_read input_read_of(npu_data_type port, const npu_data_descriptor_i& dd,
                           const npu_tiling_descriptor_i& t, bool no_y_overlap,
                           uint32_t levels) const;
  static npu_dma_block_movement_11 read_blocks(const input_read& r,
                                               const npu_tiling_descriptor_i& t,
                                               npu_dma_slide_dir slide0, npu_dma_slide_dir slide1);
  int32_t read_padding(const input_read& r, const npu_tiling_descriptor_i& t, npu_dma_pad_11& pad);
  void delete_sections();

  // Ids 0 to 16 are set once per candidate in the search, so they live in an array; any other
  // id goes to the side map.
  uint32_t m_params[NPU_PARAM_COUNT];
  std::map<uint32_t, uint32_t> m_extra_params;
  bool m_params_stale = true;
  uint64_t m_configuration = 0;
  // The figures of the last successful derivation still match the parameters.
  bool m_derived = false;
  // Memory records as the target configured them: every full build starts from these.
  npu_mem_info m_mem_configured[PORT_COUNT];
  // The port's layout is what the in-place store_data_layout last wrote, for the port's
  // descriptor as it is: nothing has stored a layout or configured the port since.
  bool m_layout_in_place[PORT_COUNT] = {};
};

template <typename Derive>
int32_t npu_kernel::derive_if_stale(bool full, Derive derive) {
  if (full && !m_params_stale && m_derived) return 0;
  m_derived = false;
  const int32_t status = derive();
  if (status != 0) return status;
  m_derived = true;
  m_params_stale = false;
  return 0;
}

#endif
