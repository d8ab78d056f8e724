#ifndef NPU_DMA_SECTION_H
#define NPU_DMA_SECTION_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "npu_dma_descriptor.h"
#include "npu_dma_layout.h"
#include "npu_dma_register.h"
#include "npu_export.h"
#include "npu_section.h"

enum npu_dma_field_kind : uint32_t {
  NPU_DMA_FIELD_NUMERIC = 1,
  NPU_DMA_FIELD_SYMBOL = 2,
};

// One configured field as the text form prints it; a symbol field keeps its own copy of the text.
struct npu_dma_field_entry {
  npu_dma_register_field field;
  npu_dma_field_kind kind;
  uint32_t value;
  std::string text;
};

// The configured fields of one register, in the order of first configuration.
struct npu_dma_register_definition {
  npu_dma_register reg;
  std::vector<npu_dma_field_entry> fields;
};

struct npu_dma_reg_offset_value_pair {
  uint32_t value;
  uint32_t offset;
};

// Register program of one DMA engine for one layer (read or write direction).
//
// Lifecycle: a kernel constructs the section, then calls configure once per descriptor (each
// descriptor operation ORs the statuses of its register steps). The control program reads
// get_tcm and get_sync. The object assembler then asks get_size, get_patch_info (locations
// relative to the section's binary, one record per address register) and, once the object is
// laid out, generateUboSection; the dump stage calls generate. The layout of the hardware
// version in npu_hw::VERSION at each call is used.
class NPU_EXPORT npu_dma_section : public npu_section {
 public:
  explicit npu_dma_section(const std::string& name);
  ~npu_dma_section() override;

  // Block: size word, offset of the lowest register, then its value and every further register's
  // value in address order with zero words in the gaps. NPU_SECTION_NO_LAYOUT for an empty image,
  // NPU_SECTION_VALUE when two registers of the image share an offset.
  int generateUboSection(std::ostream& os) override;
  int get_size(int& size) override;
  // Locations are the address registers' positions inside the block.
  std::vector<npu_patch_info>& get_patch_info() override;

  // Dispatches to the descriptor operation of the selector; NPU_SECTION_SELECTOR for an unknown
  // selector.
  virtual int configure(npu_dma_param_type type, void* descriptor);
  virtual int generate_line(std::ostream& os, npu_dma_register_definition& def);

  virtual int config_ddr_info(const npu_dma_ddr_info& info) = 0;
  virtual int config_tcm_info(const npu_dma_tcm_info& info) = 0;
  virtual int config_block(const npu_dma_block_movement& block) = 0;
  virtual int config_block_11(const npu_dma_block_movement_11& block) = 0;
  virtual int config_pad(const npu_dma_pad& pad) = 0;
  virtual int config_pad_11(const npu_dma_pad_11& pad) = 0;
  virtual int config_crop(const npu_dma_crop& crop) = 0;
  virtual int config_general(const npu_dma_general& general) = 0;
  virtual int config_general_11(const npu_dma_general_11& general) = 0;
  virtual int config_general_20(const npu_dma_general_20& general) = 0;
  virtual int config_dlbc(const npu_dma_dlbc& dlbc) = 0;

  // Four bytes, least significant first.
  virtual void dmaWriteUboData(std::ostream& os, unsigned value);

  // Image and text step with the current layout; the text entry is kept when the image fails.
  int configure_reg(npu_dma_register reg, npu_dma_register_field field, unsigned value);
  int configure_reg(npu_dma_register reg, npu_dma_register_field field1, unsigned value1,
                    npu_dma_register_field field2, unsigned value2);
  // Image step alone against a layout of count registers. A field set again replaces its bits.
  int configure_reg(npu_dma_register reg, npu_dma_register_field field, unsigned value,
                    const npu_dma_reg_field* layout, uint32_t count);
  // Text step alone.
  int configure_reg_legacy(npu_dma_register reg, npu_dma_register_field field, unsigned value);
  // A memory-symbol text: the field holds the addend and the register gets a patch record (the
  // last text given to a register stands).
  int configure_reg_string(npu_dma_register reg, npu_dma_register_field field, const char* text);

  npu_dma_register_definition* get_register_definition(npu_dma_register reg);
  npu_dma_field_entry* get_field_value(npu_dma_register_field field,
                                       npu_dma_register_definition& def);
  // The register image, keyed by register id.
  const std::map<int32_t, npu_dma_reg_offset_value_pair>& get_image() const { return mImage; }

  uint32_t get_tcm() const { return mTcmId; }
  uint8_t get_sync() const { return mSync; }

  // Registers of one direction that the shared block geometry drives; -1 where absent.
  struct block_registers {
    npu_dma_register cfg;
    int32_t stride[3];
    int32_t stride_first[3];
    npu_dma_register row_incr;
    npu_dma_register dim0_incr;
    npu_dma_register size[3];  // block and last block size of dimension 0, 1, 2
    npu_dma_register count[3];
  };
  // Register-oriented values of a transfer: entry k drives the dimension-k registers.
  struct block_plan {
    uint32_t dimension;
    uint32_t slide_dir_0;
    uint32_t slide_dir_1;
    npu_dma_block_dim dim[3];
    uint32_t stride[3];
    uint32_t stride_first[3];
    uint32_t row_incr;
    uint32_t dim0_incr;
  };

 protected:
  static block_plan plan_of(const npu_dma_block_movement& block);
  static block_plan plan_of(const npu_dma_block_movement_11& block);
  // The CFG fields, then the registers of the transfer's dimension; NPU_SECTION_SELECTOR for a
  // dimension above 2.
  int apply_block(const block_registers& regs, const block_plan& plan);

  // The code of a client buffer count: 1, 2, 4, 8 give 0 to 3 on hardware 1.1, n gives n - 1 on
  // 2.0; NPU_SECTION_VALUE for a count the version cannot hold.
  static int buffer_count_code(uint32_t num_buf, uint32_t& code);
  // The text form of registers first to last: directive, name, lines, end label.
  int generate_registers(std::ostream& os, int32_t first, int32_t last);
  void keep_tcm(const npu_dma_tcm_info& info);
  // The address step for a non-empty text, else the number.
  int configure_address(npu_dma_register reg, npu_dma_register_field field, const char* text,
                        unsigned value);

 private:
  struct address_patch {
    npu_dma_register reg;
    std::string symbol;
    int32_t addend;
  };
  npu_dma_field_entry& text_entry(npu_dma_register reg, npu_dma_register_field field);
  // Lowest and highest offset of the image; 0 or the status of a block that cannot be written.
  int image_extent(uint32_t& lowest, uint32_t& highest) const;

  std::vector<npu_dma_register_definition> mDefinitions;
  uint32_t mTcmId = 0;
  uint8_t mSync = 0;
  std::map<int32_t, npu_dma_reg_offset_value_pair> mImage;
  std::vector<address_patch> mAddressPatches;  // one per address register, in first-set order
};

#endif
