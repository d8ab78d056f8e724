#ifndef NPU_DMA_SECTION_H
#define NPU_DMA_SECTION_H

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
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

// One configured field as the text form prints it: a number, or a symbol text and its addend.
struct npu_dma_field_entry {
  npu_dma_field_kind kind;
  uint32_t value;
  std::string text;  // the symbol text; empty for a number
};

struct npu_dma_reg_offset_value_pair {
  uint32_t value;
  uint32_t offset;
};

// The register image of a section: a value and block offset for each register set so far, held
// in a flat table indexed by register with a mask of the set ones. Iterates the set registers in
// register order as (register, value and offset) pairs.
class NPU_EXPORT npu_dma_image {
 public:
  using entry = std::pair<int32_t, npu_dma_reg_offset_value_pair>;
  class iterator {
   public:
    iterator(const npu_dma_image* image, uint32_t reg) : mImage(image), mReg(reg) {}
    entry operator*() const { return {static_cast<int32_t>(mReg), mImage->mRegs[mReg]}; }
    iterator& operator++() {
      mReg = mImage->next_set(mReg + 1);
      return *this;
    }
    bool operator!=(const iterator& other) const { return mReg != other.mReg; }
    bool operator==(const iterator& other) const { return mReg == other.mReg; }

   private:
    const npu_dma_image* mImage;
    uint32_t mReg;
  };

  iterator begin() const { return iterator(this, next_set(0)); }
  iterator end() const { return iterator(this, NPU_DMA_REGISTER_COUNT); }
  bool empty() const { return mSet == 0; }
  // reg must lie below NPU_DMA_REGISTER_COUNT.
  bool has(uint32_t reg) const { return (mSet >> reg & 1u) != 0; }
  const npu_dma_reg_offset_value_pair& at(uint32_t reg) const { return mRegs[reg]; }
  void set(uint32_t reg, const npu_dma_reg_offset_value_pair& v) {
    mRegs[reg] = v;
    mSet |= uint64_t{1} << reg;
  }

 private:
  static_assert(NPU_DMA_REGISTER_COUNT <= 64, "one mask bit per register");
  // The first set register from reg on, or NPU_DMA_REGISTER_COUNT. The mask has no bit at or
  // above NPU_DMA_REGISTER_COUNT.
  uint32_t next_set(uint32_t reg) const {
    const uint64_t rest = reg < NPU_DMA_REGISTER_COUNT ? mSet >> reg : 0;
    return rest == 0 ? NPU_DMA_REGISTER_COUNT : reg + static_cast<uint32_t>(__builtin_ctzll(rest));
  }

  npu_dma_reg_offset_value_pair mRegs[NPU_DMA_REGISTER_COUNT] = {};
  uint64_t mSet = 0;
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
  // The name is taken by value so that a kernel's freshly built name moves in.
  explicit npu_dma_section(std::string name);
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
  // The text line of a register with its configured fields in print order; NPU_SECTION_NO_LAYOUT
  // for a register without a print order.
  virtual int generate_line(std::ostream& os, npu_dma_register reg);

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
  // Text step alone. The text keeps registers and fields of the enumerations only.
  int configure_reg_legacy(npu_dma_register reg, npu_dma_register_field field, unsigned value);
  // A memory-symbol text: the field holds the addend and the register gets a patch record (the
  // last text given to a register stands).
  int configure_reg_string(npu_dma_register reg, npu_dma_register_field field, const char* text);

  // The text form's entry of a register's field: false when the field was never configured there.
  bool find_field(npu_dma_register reg, npu_dma_register_field field,
                  npu_dma_field_entry& out) const;
  const npu_dma_image& get_image() const { return mImage; }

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
  // The first N items in place, further ones on the heap, in insertion order: a section's few
  // address records and texts then need no heap block of their own.
  template <typename T, uint32_t N>
  class inline_list {
   public:
    uint32_t size() const { return mCount; }
    T& operator[](uint32_t i) { return i < N ? mInline[i] : mMore[i - N]; }
    const T& operator[](uint32_t i) const { return i < N ? mInline[i] : mMore[i - N]; }
    // The new last item, default-constructed.
    T& grow() {
      ++mCount;
      if (mCount <= N) return mInline[mCount - 1];
      return mMore.emplace_back();
    }
    // Later items move down by one.
    void erase(uint32_t i) {
      for (uint32_t j = i; j + 1 < mCount; ++j) (*this)[j] = std::move((*this)[j + 1]);
      if (mCount > N)
        mMore.pop_back();
      else
        mInline[mCount - 1] = T();
      --mCount;
    }

   private:
    T mInline[N];
    std::vector<T> mMore;
    uint32_t mCount = 0;
  };

  struct address_patch {
    npu_dma_register reg;
    std::string symbol;
    int32_t addend;
  };
  // One configured field of the text form. The fields of a register form a chain from
  // mFirstText; a symbol field's text is kept apart, in mSymbolTexts.
  struct text_field {
    uint8_t field;
    uint8_t kind;
    int16_t next;  // the register's next field, -1 at the end
    uint32_t value;
  };
  // A symbol field's text as given. Address texts fit in place; a longer one goes on the heap.
  struct symbol_text {
    static constexpr uint32_t kHeld = 32;
    int32_t entry;  // index in mTextFields
    uint32_t size = 0;
    char held[kHeld] = {};
    std::string more;
    std::string_view view() const {
      return size <= kHeld ? std::string_view(held, size) : std::string_view(more);
    }
    void assign(std::string_view text);
  };
  // Text fields held in place: more than a descriptor set configures.
  static constexpr uint32_t kTextInline = 64;
  static constexpr uint32_t kPatchesInline = 2;  // an address and a compression meta address
  // The register layout of a hardware version.
  struct layout {
    const npu_dma_reg_field* fields;
    uint32_t count;
    uint32_t version;
    const uint8_t* places;  // npu_dma_layout::field_places of the version
  };

  // The layout of the version in npu_hw::VERSION, looked up again whenever the version differs
  // from the one looked up last.
  const layout& current_layout();

  // The image and text steps behind the public register steps. places, when given, are
  // layout's field places (npu_dma_layout::field_places of the version layout belongs to).
  int image_step(npu_dma_register reg, npu_dma_register_field field, unsigned value,
                 const npu_dma_reg_field* layout, uint32_t count, const uint8_t* places);
  void text_step(npu_dma_register reg, npu_dma_register_field field, unsigned value);
  // The index in mTextFields of the register's field, made on first use; -1 for an id outside
  // the enumerations.
  int32_t text_entry(npu_dma_register reg, npu_dma_register_field field);
  int32_t find_text(npu_dma_register reg, npu_dma_register_field field) const;
  // The symbol text of an entry of mTextFields: its index in mSymbolTexts (or their count), or
  // whether it has one and the text.
  uint32_t symbol_slot(int32_t entry) const;
  bool symbol_of(int32_t entry, std::string_view& text) const;
  // Lowest and highest offset of the image; 0 or the status of a block that cannot be written.
  // Measured once per state of the image.
  int image_extent(uint32_t& lowest, uint32_t& highest) const;
  int measure_image(uint32_t& lowest, uint32_t& highest) const;

  int16_t mFirstText[NPU_DMA_REGISTER_COUNT];
  // One bit per register and field that has an entry: a field's first step, the common one,
  // then needs no walk of its register's chain.
  uint64_t mTextKnown[(NPU_DMA_REGISTER_COUNT * NPU_DMA_FIELD_COUNT + 63) / 64] = {};
  inline_list<text_field, kTextInline> mTextFields;
  inline_list<symbol_text, kPatchesInline> mSymbolTexts;
  uint32_t mTcmId = 0;
  uint8_t mSync = 0;
  npu_dma_image mImage;
  // One per address register, in first-set order.
  inline_list<address_patch, kPatchesInline> mAddressPatches;
  uint64_t mPatched = 0;  // the registers of mAddressPatches
  layout mLayout = {nullptr, 0, 0, nullptr};
  // The image's extent as last measured; known until the next register step.
  struct extent {
    bool known;
    int status;
    uint32_t lowest;
    uint32_t highest;
  };
  mutable extent mExtent = {false, 0, 0, 0};
};

#endif
