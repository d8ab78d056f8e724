#ifndef NPU_DMA_LAYOUT_H
#define NPU_DMA_LAYOUT_H

#include <cstdint>

#include "npu_dma_register.h"
#include "npu_export.h"

// Position of one field inside its register, least significant bit 0.
struct npu_dma_field_info {
  uint32_t bit;
  uint32_t width;
};

struct npu_dma_field_layout {
  npu_dma_register_field field;
  npu_dma_field_info info;
};

constexpr uint32_t NPU_DMA_MAX_FIELDS = 20;

// Layout of one register: its byte offset in the block of its direction, reset value and fields.
struct npu_dma_reg_field {
  npu_dma_register reg;
  uint32_t offset;
  uint32_t reset_value;
  uint32_t field_count;
  npu_dma_field_layout fields[NPU_DMA_MAX_FIELDS];

  // The field's position, or nullptr when the register does not carry it.
  const npu_dma_field_info* find(npu_dma_register_field field) const;
};

// The fields a register's text line prints, in print order. A field may have a layout and no
// place here, or a place here and no layout (fields the hardware version lacks).
struct npu_dma_text_order {
  npu_dma_register reg;
  uint32_t field_count;
  npu_dma_register_field fields[NPU_DMA_MAX_FIELDS];
};

// The register layouts of hardware 1.1 (55 registers) and 2.0 (58 registers). Constant data:
// usable from any static initialiser and from any thread.
class NPU_EXPORT npu_dma_layout {
 public:
  npu_dma_layout() = delete;

  // NPU_VERSION_1_1 selects the 1.1 tables, any other value the 2.0 tables.
  static uint32_t register_count(uint32_t version);
  // Layout entry k (entry k describes register k), or nullptr beyond the version's registers.
  static const npu_dma_reg_field* reg_field(uint32_t version, int32_t reg);
  static const npu_dma_text_order* text_order(uint32_t version, int32_t reg);
  // Where each register's fields lie in reg_field's lists: entry reg * NPU_DMA_FIELD_COUNT +
  // field is the field's place plus one, 0 where the register lacks it; as
  // npu_dma_reg_field::find finds them.
  static const uint8_t* field_places(uint32_t version);
  // Enumerator names; nullptr outside the enumerations.
  static const char* register_name(int32_t reg);
  static const char* field_name(int32_t field);
};

#endif
