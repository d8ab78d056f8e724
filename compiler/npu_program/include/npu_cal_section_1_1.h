#ifndef NPU_CAL_SECTION_1_1_H
#define NPU_CAL_SECTION_1_1_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "npu_cal_config.h"
#include "npu_cal_hw_block.h"
#include "npu_cal_ins_predicate.h"
#include "npu_cal_node.h"
#include "npu_cal_rsb_mgr.h"
#include "npu_ccmb_section.h"
#include "npu_export.h"
#include "npu_section.h"

class Instruction;

// Compute-array (CAL) configuration of one layer, hardware 1.1 behaviour. Kernels construct the
// derived npu_cal_section, which serves both hardware versions.
//
// Lifecycle: the kernel constructs the section and hands it its records through configure (any
// order; set_main_data_source and set_final_data_dest where the records do not decide). The
// assembler then asks get_size (from the records, no build), and generateUboSection; the dump
// stage asks generate. The first of generate and generateUboSection builds the instructions of
// every block (generate_inst_obj) once; its status is kept and answered by every later call.
class NPU_EXPORT npu_cal_section_1_1 : public npu_section {
 public:
  explicit npu_cal_section_1_1(const std::string& name);
  ~npu_cal_section_1_1() override;

  npu_cal_section_1_1(const npu_cal_section_1_1&) = delete;
  npu_cal_section_1_1& operator=(const npu_cal_section_1_1&) = delete;

  // Text: lookup tables, CCMB sub-section, then the section; the build status, else 0.
  int generate(std::ostream& os) override;
  // Binary block of hardware 1.1.
  int generateUboSection(std::ostream& os) override;
  // Bytes the assembler reserves, its 16-byte prefix included; always 0.
  int get_size(int& size) override;
  // Drops the instructions, the CCMB sub-section and the register numbering; the next text or
  // binary request builds them again, the same as the first time.
  void release_built() override;

  // Configuration. Copies the record of the selector's type: 0, or NPU_SECTION_SELECTOR (nothing
  // kept) for an unknown selector, a null record, an id outside its stream table or more than four
  // entries.
  virtual int configure(npu_cal_configure_type type, const void* record);
  int set_main_data_source(npu_cal_source_type source);
  int set_final_data_dest(npu_cal_dest_type dest);
  CAL_OPERAND_TYPE get_operand_type(int stream) const;
  // dst = src with the entries ordered 2, 1, 0 by their order field, stable within each.
  int save_data_loader(npu_cal_data_loader& dst, const npu_cal_data_loader& src) const;
  Instruction* get_instruction(int bank, uint32_t tag) const;

  // Build, run once from the first text or binary request.
  int generate_inst_obj();
  // Builders: 0; NPU_SECTION_SELECTOR when everything was built but a value did not fit its field
  // (or an activation kind is unknown); else the first hard failure (NPU_SECTION_RESOURCE,
  // NPU_SECTION_VALUE, NPU_SECTION_NO_LAYOUT, ISA_NO_ENCODING).
  virtual int generate_sigb(const npu_cal_data_source& source);
  virtual int generate_load(const npu_cal_data_loader& loader);
  virtual int generate_cub(const npu_cal_data_operator& op);
  virtual int generate_store(npu_cal_data_store& store);
  virtual int generate_nonlb(npu_cal_activation& activation);
  virtual int generate_dmib();
  virtual int generate_ccmb();

  // Text writers, one per unit; NPU_SECTION_NO_LAYOUT for a node holding a null instruction.
  virtual int generate_sigb_ilm(std::ostream& os);
  virtual int generate_load_ilm(std::ostream& os);
  virtual int generate_cub_ilm(std::ostream& os);
  virtual int generate_store_ilm(std::ostream& os);
  virtual int generate_dmib_ilm(std::ostream& os);
  virtual int generate_nonlb_ilm(std::ostream& os);
  virtual int generate_ccmb_ref_ilm(std::ostream& os);
  virtual int generate_lut_ilm(std::ostream& os);
  virtual int generate_lut_ref_ilm(std::ostream& os);

  // Binary writers, one per unit; the OR of the instructions' results, NPU_SECTION_NO_LAYOUT for a
  // null one.
  virtual int generate_sigb_ubo(std::ostream& os);
  virtual int generate_load_ubo(std::ostream& os);
  virtual int generate_cub_ubo(std::ostream& os);
  virtual int generate_store_ubo(std::ostream& os);
  virtual int generate_dmib_ubo(std::ostream& os);
  virtual int generate_nonlb_ubo(std::ostream& os);

  // Raises ns of the instructions of (bank, tag); NPU_SECTION_VALUE for a bank without a block.
  int set_ns(int bank, int tag, int ns);
  // Predicates with conditions of the NL entries of activations 5 and 6, in that order.
  std::vector<npu_cal_ins_predicate> gather_all_nonlb_predicates() const;
  // One pairwise reduction pass; true when the list got shorter.
  bool combine_predicates(const std::vector<npu_cal_ins_predicate>& list,
                          std::vector<npu_cal_ins_predicate>& out) const;
  // 1 and the negated combined NL predicate; 0 when no DMIB instruction is needed; -1 when the
  // predicates do not reduce to one.
  int derive_dmib_predicate(npu_cal_ins_predicate& result) const;

 protected:
  static constexpr int NUM_BLOCKS = 6;

  // Bodies shared by both hardware versions; set20 selects the 2.0 instructions and rules.
  int build_sigb(const npu_cal_data_source& source, bool set20);
  int build_load(const npu_cal_data_loader& loader, bool set20);
  int build_cub(const npu_cal_data_operator& op, bool set20);
  int build_store(npu_cal_data_store& store, bool set20);
  int build_nonlb(npu_cal_activation& activation, bool set20);
  int build_dmib(bool set20);
  int write_cub_ubo(std::ostream& os, bool set20);
  // Start word, units, CCMB, tables, configuration and end words, then pad bytes of 0xFF.
  int write_binary(std::ostream& os, bool set20, uint32_t pad);
  // Visits the instructions of a block in output order; NPU_SECTION_NO_LAYOUT at a null
  // instruction.
  template <typename Visit>
  int each_instruction(CAL_HW_BLOCK block, Visit visit);
  // The size of the records without the lookup tables.
  int64_t size_without_tables() const;
  // NPU_SECTION_VALUE when a table is set with a length the hardware has no words for.
  int check_table_lengths(bool set20) const;

  // Node of block and index, made empty and stored in place of any earlier one.
  npu_cal_node* new_node(CAL_HW_BLOCK block, int index);
  npu_cal_node* node(CAL_HW_BLOCK block, int index) const;
  const npu_cal_data_source* source(int stream) const;
  // A tag from the entry (-1: a free one); NPU_SECTION_RESOURCE when none is free,
  // NPU_SECTION_VALUE for a tag the bank cannot hold.
  int take_tag(int bank, int32_t requested);
  // Control fields of a predicated instruction; NPU_SECTION_VALUE without a main source or for a
  // predicate that has no control code.
  int control_fields(const npu_cal_ins_predicate& pred, uint32_t& mask, uint32_t& code) const;
  bool lut0_set() const;
  bool lut1_set() const;

  npu_cal_rsb_mgr rsb_mgr;
  // Holds the built instructions and nodes; the nodes only refer to the instructions.
  npu_cal_build_pool build_pool;
  std::unique_ptr<npu_cal_data_source> data_source[NPU_CAL_NUM_STREAMS];
  std::unique_ptr<npu_cal_data_loader> data_loader[NPU_CAL_NUM_INPUT_STREAMS];
  std::unique_ptr<npu_cal_data_store> data_store[NPU_CAL_NUM_STREAMS];
  std::unique_ptr<npu_cal_data_operator> data_operator;
  std::unique_ptr<npu_cal_activation> activation[NPU_CAL_NUM_STREAMS];
  npu_cal_node* nodes[NUM_BLOCKS][NPU_CAL_NUM_STREAMS];  // the build pool's
  std::unique_ptr<npu_ccmb_section> ccmb;
  const std::vector<uint8_t>* lut0;
  const std::vector<uint8_t>* lut1;
  int32_t operand_source[3];
  int32_t final_dest;
  int32_t main_source;
  bool keep_width;
  bool generated;
  int build_status;
  uint16_t sig_end_mask;
  bool wide_cu;
  uint32_t last_valid;
};

#endif
