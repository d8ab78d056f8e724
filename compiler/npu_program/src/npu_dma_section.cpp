/*
 * Keeps the settings of one DMA transfer in two forms side by side: a register image for the
 * binary block and per-register lists of named fields for the text. configure hands a descriptor
 * to the matching config_ method, whose values arrive in configure_reg or configure_reg_string,
 * and these update both forms. An address text also leaves a patch record for its register, which
 * get_patch_info later turns into a position in the binary block. Size, block and patch positions
 * share one cached extent of the image, so they agree as long as no register step comes between
 * them.
 */
#include "npu_dma_section.h"

#include <cstring>

#include "npu_hw.h"
#include "npu_memory_symbol.h"
#include "npu_section_status.h"
#include "zor_nn_ubo_writer.h"

npu_dma_section::npu_dma_section(std::string name) : npu_section(NPU_SECTION_DMA, std::string()) {
  mName = std::move(name);
  // -1 marks a register without text fields and also ends each list, since 0 is a valid entry
  // index.
  for (int16_t& first : mFirstText) first = -1;
}

npu_dma_section::~npu_dma_section() {}

int npu_dma_section::configure(npu_dma_param_type type, void* descriptor) {
  if (descriptor == nullptr) return NPU_SECTION_VALUE;
  // The void pointer carries no type to check, so the caller must pass exactly the struct that
  // belongs to the selector. An unlisted selector falls out of the switch to the last return.
  switch (type) {
    case NPU_DMA_DDR_INFO:
      return config_ddr_info(*static_cast<npu_dma_ddr_info*>(descriptor));
    case NPU_DMA_TCM_INFO:
      return config_tcm_info(*static_cast<npu_dma_tcm_info*>(descriptor));
    case NPU_DMA_BLOCK:
      return config_block(*static_cast<npu_dma_block_movement*>(descriptor));
    case NPU_DMA_PAD:
      return config_pad(*static_cast<npu_dma_pad*>(descriptor));
    case NPU_DMA_CROP:
      return config_crop(*static_cast<npu_dma_crop*>(descriptor));
    case NPU_DMA_GENERAL:
      return config_general(*static_cast<npu_dma_general*>(descriptor));
    case NPU_DMA_GENERAL_11:
      return config_general_11(*static_cast<npu_dma_general_11*>(descriptor));
    case NPU_DMA_BLOCK_11:
      return config_block_11(*static_cast<npu_dma_block_movement_11*>(descriptor));
    case NPU_DMA_PAD_11:
      return config_pad_11(*static_cast<npu_dma_pad_11*>(descriptor));
    case NPU_DMA_GENERAL_20:
      return config_general_20(*static_cast<npu_dma_general_20*>(descriptor));
    case NPU_DMA_DLBC:
      return config_dlbc(*static_cast<npu_dma_dlbc*>(descriptor));
  }
  return NPU_SECTION_SELECTOR;
}

// ---- register steps ----

// The register steps are defined inline, first: every descriptor operation runs through them.

inline const npu_dma_section::layout& npu_dma_section::current_layout() {
  const uint32_t version = npu_hw::VERSION;
  // The table lookups run again only when the version changes. A null field table is not treated
  // as cached, so it is asked for again on the next call.
  if (mLayout.fields == nullptr || mLayout.version != version)
    mLayout = {npu_dma_layout::reg_field(version, 0), npu_dma_layout::register_count(version),
               version, npu_dma_layout::field_places(version)};
  return mLayout;
}

inline int32_t npu_dma_section::text_entry(npu_dma_register reg, npu_dma_register_field field) {
  if (reg < 0 || static_cast<uint32_t>(reg) >= NPU_DMA_REGISTER_COUNT || field < 0 ||
      static_cast<uint32_t>(field) >= NPU_DMA_FIELD_COUNT)
    return -1;
  // One bit per register and field pair tells whether an entry exists, so a field seen for the
  // first time skips the list walk. Bit 130, for example, is bit 2 of word 2.
  const uint32_t bit =
      static_cast<uint32_t>(reg) * NPU_DMA_FIELD_COUNT + static_cast<uint32_t>(field);
  uint64_t& known = mTextKnown[bit / 64];
  const uint64_t mask = uint64_t{1} << (bit % 64);
  if ((known & mask) != 0) {
    for (int16_t i = mFirstText[reg]; i >= 0; i = mTextFields[static_cast<uint32_t>(i)].next)
      if (mTextFields[static_cast<uint32_t>(i)].field == field) return i;
  }
  known |= mask;
  // Filled in place: a braced temporary is stored piecewise and read back whole, which stalls.
  text_field& made = mTextFields.grow();
  made.field = static_cast<uint8_t>(field);
  made.kind = NPU_DMA_FIELD_NUMERIC;
  // The new entry goes to the front of the register's list. It must take over the old head before
  // mFirstText is overwritten, or the entries already there would be lost.
  made.next = mFirstText[reg];
  const int32_t index = static_cast<int32_t>(mTextFields.size() - 1);
  mFirstText[reg] = static_cast<int16_t>(index);
  return index;
}

// Returns mSymbolTexts.size() when the entry has no kept text, so callers have to compare before
// indexing.
uint32_t npu_dma_section::symbol_slot(int32_t entry) const {
  uint32_t i = 0;
  while (i < mSymbolTexts.size() && mSymbolTexts[i].entry != entry) ++i;
  return i;
}

inline void npu_dma_section::text_step(npu_dma_register reg, npu_dma_register_field field,
                                       unsigned value) {
  const int32_t index = text_entry(reg, field);
  if (index < 0) return;
  text_field& entry = mTextFields[static_cast<uint32_t>(index)];
  // A number replaces the address text here, so the kept string goes too; otherwise mSymbolTexts
  // would hold a string for a field that is no longer a symbol.
  if (entry.kind == NPU_DMA_FIELD_SYMBOL) {
    const uint32_t kept = symbol_slot(index);
    if (kept < mSymbolTexts.size()) mSymbolTexts.erase(kept);
  }
  entry.kind = NPU_DMA_FIELD_NUMERIC;
  entry.value = value;
}

inline int npu_dma_section::image_step(npu_dma_register reg, npu_dma_register_field field,
                                       unsigned value, const npu_dma_reg_field* layout,
                                       uint32_t count, const uint8_t* places) {
  if (layout == nullptr) return NPU_SECTION_NO_LAYOUT;
  const uint32_t r = static_cast<uint32_t>(reg);
  // Two upper bounds apply: count is the length of the given table, and NPU_DMA_REGISTER_COUNT
  // limits the ids this class handles at all.
  if (reg < 0 || r >= count || r >= NPU_DMA_REGISTER_COUNT) return NPU_SECTION_VALUE;
  const npu_dma_reg_field& entry = layout[reg];
  const uint32_t f = static_cast<uint32_t>(field);
  const npu_dma_field_info* info = nullptr;
  if (places != nullptr && f < NPU_DMA_FIELD_COUNT) {
    // Places are one-based, with 0 for a field the register does not have. A place of 3 therefore
    // selects fields[2].
    const uint8_t place = places[r * NPU_DMA_FIELD_COUNT + f];
    if (place != 0) info = &entry.fields[place - 1].info;
  } else {
    info = entry.find(field);
  }
  if (info == nullptr) return NPU_SECTION_VALUE;
  // The 64-bit shift lets a field of width 32 give the mask 0xFFFFFFFF; shifting a 32-bit one by
  // 32 would be undefined. A value wider than the field is refused, not cut, and the image stays
  // as it was.
  const uint64_t mask = (uint64_t{1} << info->width) - 1u;
  if (value > mask) return NPU_SECTION_VALUE;
  // The first step on a register starts from its reset value, so fields that are not set keep
  // their reset bits. For a field of width 4 at bit 8, the value 5 turns 0xF03 into 0x503.
  uint32_t start = mImage.has(r) ? mImage.at(r).value : entry.reset_value;
  // A field set again takes the new value rather than the OR of both.
  start &= ~static_cast<uint32_t>(mask << info->bit);
  mImage.set(r, {start | static_cast<uint32_t>(uint64_t{value} << info->bit), entry.offset});
  // The step may have added a register, so the next image_extent call has to measure again.
  mExtent.known = false;
  return NPU_SECTION_OK;
}

int npu_dma_section::configure_reg(npu_dma_register reg, npu_dma_register_field field,
                                   unsigned value, const npu_dma_reg_field* layout,
                                   uint32_t count) {
  // Works on the image alone, with the caller's table: no text entry is made and patch records
  // stay untouched. Without a place table the field is looked up through find.
  return image_step(reg, field, value, layout, count, nullptr);
}

int npu_dma_section::configure_reg(npu_dma_register reg, npu_dma_register_field field,
                                   unsigned value) {
  const layout& now = current_layout();
  const int status = image_step(reg, field, value, now.fields, now.count, now.places);
  // The text form takes the value even if the image refused it, so the returned status is the sign
  // that the two forms differ.
  text_step(reg, field, value);
  // A number given after an address text replaces it, so the loader must not patch over it.
  if (status == NPU_SECTION_OK && (mPatched >> reg & 1u) != 0) {
    mPatched &= ~(uint64_t{1} << reg);
    for (uint32_t i = 0; i < mAddressPatches.size(); ++i) {
      if (mAddressPatches[i].reg == reg) {
        mAddressPatches.erase(i);
        break;
      }
    }
  }
  return status;
}

int npu_dma_section::configure_reg(npu_dma_register reg, npu_dma_register_field field1,
                                   unsigned value1, npu_dma_register_field field2,
                                   unsigned value2) {
  // With | instead of || both fields are written even if one is refused. The order of the two
  // calls is not fixed, which is harmless for two different fields.
  return configure_reg(reg, field1, value1) | configure_reg(reg, field2, value2);
}

int32_t npu_dma_section::find_text(npu_dma_register reg, npu_dma_register_field field) const {
  if (reg < 0 || static_cast<uint32_t>(reg) >= NPU_DMA_REGISTER_COUNT) return -1;
  // A plain search: unlike text_entry it creates nothing for a field that was not set.
  for (int16_t i = mFirstText[reg]; i >= 0; i = mTextFields[static_cast<uint32_t>(i)].next)
    if (mTextFields[static_cast<uint32_t>(i)].field == field) return i;
  return -1;
}

bool npu_dma_section::symbol_of(int32_t entry, std::string_view& text) const {
  const uint32_t kept = symbol_slot(entry);
  if (kept >= mSymbolTexts.size()) return false;
  // The view refers to the text held in mSymbolTexts, so it must be used before a register step
  // changes that container.
  text = mSymbolTexts[kept].view();
  return true;
}

void npu_dma_section::symbol_text::assign(std::string_view text) {
  size = static_cast<uint32_t>(text.size());
  // Texts of up to kHeld bytes are copied into the object itself, longer ones go to the string.
  // Swapping with an empty string gives back the memory of an earlier long text, and the empty
  // check keeps memcpy from a possibly null pointer.
  if (text.size() <= kHeld) {
    if (!text.empty()) std::memcpy(held, text.data(), text.size());
    std::string().swap(more);
  } else {
    more.assign(text);
  }
}

int npu_dma_section::configure_reg_legacy(npu_dma_register reg, npu_dma_register_field field,
                                          unsigned value) {
  // Reaches the text form only, so the value shows up in the printed line but not in the image or
  // its size.
  text_step(reg, field, value);
  return NPU_SECTION_OK;
}

int npu_dma_section::configure_reg_string(npu_dma_register reg, npu_dma_register_field field,
                                          const char* text) {
  // A null text is treated as an empty one, because a string_view must not be built from a null
  // pointer.
  const std::string_view given = text != nullptr ? text : "";
  const npu_memory_symbol split = npu_memory_symbol::split(given);
  const int32_t index = text_entry(reg, field);
  if (index >= 0) {
    text_field& entry = mTextFields[static_cast<uint32_t>(index)];
    // The text form keeps the address as given, while the image receives only the addend. The
    // symbol itself travels in the patch record.
    entry.kind = NPU_DMA_FIELD_SYMBOL;
    entry.value = static_cast<uint32_t>(split.addend);
    const uint32_t kept = symbol_slot(index);
    if (kept < mSymbolTexts.size()) {
      mSymbolTexts[kept].assign(given);
    } else {
      symbol_text& made = mSymbolTexts.grow();
      made.entry = index;
      made.assign(given);
    }
  }
  const layout& now = current_layout();
  const int status = image_step(reg, field, static_cast<uint32_t>(split.addend), now.fields,
                                now.count, now.places);
  // A register the image could not hold gets no patch record: it would point outside the block.
  if (status != NPU_SECTION_OK) return status;
  // A register has one patch record at most. A second address text rewrites the existing one,
  // whose bit in mPatched is already set.
  for (uint32_t i = 0; i < mAddressPatches.size(); ++i) {
    address_patch& p = mAddressPatches[i];
    if (p.reg == reg) {
      p.symbol = split.symbol;
      p.addend = split.addend;
      return status;
    }
  }
  address_patch& made = mAddressPatches.grow();
  made.reg = reg;
  made.symbol = split.symbol;
  made.addend = split.addend;
  // Set along with the new record, so that a later configure_reg knows there is something to
  // remove.
  mPatched |= uint64_t{1} << reg;
  return status;
}

bool npu_dma_section::find_field(npu_dma_register reg, npu_dma_register_field field,
                                 npu_dma_field_entry& out) const {
  const int32_t index = find_text(reg, field);
  if (index < 0) return false;
  const text_field& entry = mTextFields[static_cast<uint32_t>(index)];
  out.kind = static_cast<npu_dma_field_kind>(entry.kind);
  out.value = entry.value;
  std::string_view text;
  // A numeric field clears out.text, so an entry object used for several lookups does not carry
  // over an earlier symbol. When the field is not found, out is left unchanged.
  if (entry.kind == NPU_DMA_FIELD_SYMBOL && symbol_of(index, text))
    out.text.assign(text.data(), text.size());
  else
    out.text.clear();
  return true;
}

int npu_dma_section::configure_address(npu_dma_register reg, npu_dma_register_field field,
                                       const char* text, unsigned value) {
  // A non-empty text wins and value is then ignored; null or empty text selects the number.
  return text != nullptr && text[0] != '\0' ? configure_reg_string(reg, field, text)
                                            : configure_reg(reg, field, value);
}

void npu_dma_section::keep_tcm(const npu_dma_tcm_info& info) {
  mTcmId = info.tcm_id;
  mSync = info.sync;
}

int npu_dma_section::buffer_count_code(uint32_t num_buf, uint32_t& code) {
  if (npu_hw::VERSION != NPU_VERSION_1_1) {
    code = num_buf - 1u;  // 0 wraps and fails the field width
    return NPU_SECTION_OK;
  }
  // Version 1.1 encodes the count as a power of two: 1, 2, 4 and 8 become 0, 1, 2 and 3. Another
  // count, such as 3, is refused and leaves code unchanged. Other versions store the count less
  // one, so 4 becomes 3.
  switch (num_buf) {
    case 1:
      code = 0;
      return NPU_SECTION_OK;
    case 2:
      code = 1;
      return NPU_SECTION_OK;
    case 4:
      code = 2;
      return NPU_SECTION_OK;
    case 8:
      code = 3;
      return NPU_SECTION_OK;
  }
  return NPU_SECTION_VALUE;
}

// ---- block geometry shared by both directions ----

npu_dma_section::block_plan npu_dma_section::plan_of(const npu_dma_block_movement& b) {
  block_plan p{};
  p.dimension = b.dimension;
  p.slide_dir_0 = b.slide_dir_0;
  p.slide_dir_1 = b.slide_dir_1;
  for (int k = 0; k < 3; ++k) p.dim[k] = b.dim[k];
  p.stride[0] = b.stride[0];
  p.stride_first[0] = b.stride_first[0];
  // Dimension code 1 means two dimensions, and apply_block programs the second one through slot 2.
  // Stride entry 1 therefore moves to slot 2, while the block sizes are already read from entry 2.
  if (b.dimension == 1) {
    p.stride[2] = b.stride[1];
    p.stride_first[2] = b.stride_first[1];
  } else {
    for (int k = 1; k < 3; ++k) {
      p.stride[k] = b.stride[k];
      p.stride_first[k] = b.stride_first[k];
    }
  }
  p.row_incr = b.row_incr;
  p.dim0_incr = b.dim0_incr;
  return p;
}

npu_dma_section::block_plan npu_dma_section::plan_of(const npu_dma_block_movement_11& b) {
  block_plan p{};
  p.dimension = b.dimension;
  p.slide_dir_0 = b.slide_dir_0;
  p.slide_dir_1 = b.slide_dir_1;
  for (int k = 0; k < 3; ++k)
    p.dim[k] = {b.dim[k].blk_size, b.dim[k].last_blk_size, b.dim[k].num_blk};
  p.stride[0] = b.dim[0].stride;
  p.stride_first[0] = b.dim[0].stride_first;
  // A two-dimensional transfer takes its second stride from entry 1 here too.
  const int second = b.dimension == 1 ? 1 : 2;
  p.stride[2] = b.dim[second].stride;
  p.stride_first[2] = b.dim[second].stride_first;
  p.stride[1] = b.dim[1].stride;
  p.stride_first[1] = b.dim[1].stride_first;
  p.row_incr = b.row_incr;
  p.dim0_incr = b.dim0_incr;
  return p;
}

int npu_dma_section::apply_block(const block_registers& r, const block_plan& p) {
  const uint32_t w = npu_hw::DMA_WORD_SIZE;
  // From here on statuses are combined with | and the work goes on, so one refused field does not
  // keep the others from being set.
  int st = configure_reg(r.cfg, DMA_DIMENSION, p.dimension);
  st |= configure_reg(r.cfg, SLIDE_DIR_0, p.slide_dir_0);
  st |= configure_reg(r.cfg, SLIDE_DIR_1, p.slide_dir_1);
  // Codes 0, 1 and 2 stand for one, two and three dimensions. A larger code stops here, after the
  // three configuration fields have been tried but before a stride or size is written.
  if (p.dimension > 2) return st | NPU_SECTION_SELECTOR;

  static const npu_dma_register_field kStride[3] = {STRIDE_DIM0, STRIDE_DIM1, STRIDE_DIM2};
  static const npu_dma_register_field kStrideFirst[3] = {STRIDE_DIM0_FIRST, STRIDE_DIM1_FIRST,
                                                         STRIDE_DIM2_FIRST};
  auto strides = [&](int k) {
    st |= configure_reg(static_cast<npu_dma_register>(r.stride[k]), kStride[k], p.stride[k] / w);
    // A negative id in the register table means there is no first-stride register for this
    // dimension, so the value is skipped.
    if (r.stride_first[k] >= 0)
      st |= configure_reg(static_cast<npu_dma_register>(r.stride_first[k]), kStrideFirst[k],
                          p.stride_first[k] / w);
  };
  strides(0);
  // Bytes turn into words less one: with 8-byte words a block of 64 is stored as 7. The division
  // drops a remainder, so sizes have to be multiples of the word size.
  st |= configure_reg(r.size[0], DIM0_BLK_SIZE_DWORD, p.dim[0].blk_size / w - 1u,
                      DIM0_LAST_BLK_SIZE, p.dim[0].last_blk_size / w - 1u);
  st |= configure_reg(r.count[0], DIM0_NUM_BLKS, p.dim[0].num_blk - 1u);
  if (p.dimension == 0) return st;

  if (p.dimension == 2) {
    strides(1);
    st |= configure_reg(r.dim0_incr, DIM0_INCR, p.dim0_incr / w);
    // Sizes in dimensions 1 and 2 are not divided by the word size, just reduced by one, so 16 is
    // stored as 15.
    st |= configure_reg(r.size[1], DIM1_BLK_SIZE, p.dim[1].blk_size - 1u, DIM1_LAST_BLK_SIZE,
                        p.dim[1].last_blk_size - 1u);
    st |= configure_reg(r.count[1], DIM1_NUM_BLKS, p.dim[1].num_blk - 1u);
  }
  // Runs for codes 1 and 2 alike. With code 1 the slot 1 registers are left out entirely, which is
  // why plan_of fills slot 2 for it.
  strides(2);
  st |= configure_reg(r.row_incr, ROW_INCR, p.row_incr / w);
  st |= configure_reg(r.size[2], DIM2_BLK_SIZE, p.dim[2].blk_size - 1u, DIM2_LAST_BLK_SIZE,
                      p.dim[2].last_blk_size - 1u);
  st |= configure_reg(r.count[2], DIM2_NUM_BLKS, p.dim[2].num_blk - 1u);
  return st;
}

// ---- text form ----

int npu_dma_section::generate_registers(std::ostream& os, int32_t first, int32_t last) {
  int st = npu_section::generate(os);
  os << mName << ":\n";
  const uint32_t version = npu_hw::VERSION;
  for (int32_t reg = first; reg <= last; ++reg) {
    // The bounds come first because reg indexes mFirstText. A register appears in the text when a
    // field was set on it and the version has a text order for it.
    const bool configured =
        reg >= 0 && static_cast<uint32_t>(reg) < NPU_DMA_REGISTER_COUNT && mFirstText[reg] >= 0;
    if (configured && npu_dma_layout::text_order(version, reg) != nullptr)
      st |= generate_line(os, static_cast<npu_dma_register>(reg));
  }
  os << ".dmacfg_end_of_label " << mName << '\n';
  return st;
}

int npu_dma_section::generate_line(std::ostream& os, npu_dma_register reg) {
  const npu_dma_text_order* order = npu_dma_layout::text_order(npu_hw::VERSION, reg);
  if (order == nullptr) return NPU_SECTION_NO_LAYOUT;
  int st = NPU_SECTION_OK;
  os << "\tset " << npu_dma_layout::register_name(reg);
  // Fields print in the order of the version's table, not in the order they were set. A field that
  // is set but absent from that table does not appear.
  for (uint32_t i = 0; i < order->field_count; ++i) {
    const int32_t index = find_text(reg, order->fields[i]);
    if (index < 0) continue;
    const text_field& entry = mTextFields[static_cast<uint32_t>(index)];
    os << ", " << npu_dma_layout::field_name(entry.field) << " = ";
    if (entry.kind == NPU_DMA_FIELD_SYMBOL) {
      std::string_view text;
      if (symbol_of(index, text)) os << text;
    } else if (entry.kind == NPU_DMA_FIELD_NUMERIC) {
      // Hex mode stays on in a stream until changed, so it is switched back for whatever is
      // printed next.
      os << "0x" << std::hex << entry.value << std::dec;
    } else {
      st |= NPU_SECTION_VALUE;
    }
  }
  os << ";\n";
  return st;
}

// ---- binary form, size, patch records ----

int npu_dma_section::image_extent(uint32_t& lowest, uint32_t& highest) const {
  // Size, block and patch records each ask; the image changes only in a register step.
  if (!mExtent.known) {
    mExtent.status = measure_image(mExtent.lowest, mExtent.highest);
    mExtent.known = true;
  }
  if (mExtent.status == NPU_SECTION_OK) {
    lowest = mExtent.lowest;
    highest = mExtent.highest;
  }
  return mExtent.status;
}

int npu_dma_section::measure_image(uint32_t& lowest, uint32_t& highest) const {
  if (mImage.empty()) return NPU_SECTION_NO_LAYOUT;
  // Ids ascend with offsets except the pairs that share one; a block cannot hold both of a pair.
  bool first = true;
  for (const npu_dma_image::entry& reg : mImage) {
    // Offsets have to rise strictly from one register to the next. An equal or lower one means
    // that two registers claim the same word, and the whole image is refused.
    if (!first && reg.second.offset <= highest) return NPU_SECTION_VALUE;
    if (first) lowest = reg.second.offset;
    highest = reg.second.offset;
    first = false;
  }
  return NPU_SECTION_OK;
}

int npu_dma_section::get_size(int& size) {
  uint32_t lowest = 0, highest = 0;
  const int st = image_extent(lowest, highest);
  if (st != NPU_SECTION_OK) return st;
  // The 12 bytes are the size word, the offset word and the last register's own word. Offsets from
  // 0x100 to 0x10C give 12 + 12 = 24 bytes. Unlike the custom section, this sets size instead of
  // adding to it.
  size = static_cast<int>(highest - lowest + 12u);
  return NPU_SECTION_OK;
}

void npu_dma_section::dmaWriteUboData(std::ostream& os, unsigned value) {
  write_ubo_data(os, uint32_t{value});
}

int npu_dma_section::generateUboSection(std::ostream& os) {
  uint32_t lowest = 0, highest = 0;
  const int st = image_extent(lowest, highest);
  if (st != NPU_SECTION_OK) return st;
  // The words go out in a few large writes rather than a stream call per word.
  char words[256];
  size_t used = 0;
  auto put = [&](uint32_t value) {
    // The buffer holds 64 whole words, so a word is never split between two writes. The write
    // after the loop sends what is left.
    if (used == sizeof(words)) {
      os.write(words, static_cast<std::streamsize>(used));
      used = 0;
    }
    // Bytes are taken from the lowest up, so the output is little-endian whatever the host's byte
    // order.
    for (int b = 0; b < 4; ++b) words[used++] = static_cast<char>((value >> (8 * b)) & 0xFFu);
  };
  put((highest - lowest + 12u) & ~3u);
  put(lowest);
  uint32_t previous = lowest;
  bool first = true;
  for (const npu_dma_image::entry& reg : mImage) {
    // Offsets between two set registers are filled with zero words, so each register sits at its
    // own distance from lowest. After 0x104, a register at 0x10C gives gap = 2 and one zero word.
    if (!first)
      for (uint32_t gap = (reg.second.offset - previous) / 4u; gap > 1; --gap) put(0);
    put(reg.second.value);
    previous = reg.second.offset;
    first = false;
  }
  os.write(words, static_cast<std::streamsize>(used));
  return NPU_SECTION_OK;
}

std::vector<npu_patch_info>& npu_dma_section::get_patch_info() {
  // Rebuilt on every call from the address registers, so each record is placed exactly once.
  mPatchInfo.clear();
  uint32_t lowest = 0, highest = 0;
  // Without a valid extent there is no block to point into, so the list is returned empty.
  if (image_extent(lowest, highest) != NPU_SECTION_OK) return mPatchInfo;
  mPatchInfo.reserve(mAddressPatches.size());
  for (uint32_t i = 0; i < mAddressPatches.size(); ++i) {
    const address_patch& p = mAddressPatches[i];
    const uint32_t reg = static_cast<uint32_t>(p.reg);
    if (reg >= NPU_DMA_REGISTER_COUNT || !mImage.has(reg)) continue;
    npu_patch_info info;
    info.symbol = p.symbol;
    // With lowest at 0x100, a register at 0x104 lands at 4 + 8 = 12, the fourth word of the block.
    info.location = mImage.at(reg).offset - lowest + 8u;  // after the size and offset words
    info.area_kind = NPU_SECTION_DMA;
    info.addend = p.addend;
    mPatchInfo.push_back(info);
  }
  return mPatchInfo;
}
