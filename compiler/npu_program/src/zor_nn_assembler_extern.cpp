/*
 * Collects the patch records of the whole object by symbol and writes them as two tables, extern
 * records followed by symbol names. Records arrive with area-relative locations, and closing a
 * chunk turns them into chunk-relative ones. After the last chunk, check and update_extern_offset
 * have to run before the header and tables are written. Both tables walk the same sorted map,
 * which is what makes their indices agree.
 */
#include "zor_nn_assembler_extern.h"

#include "npu_section.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_ubo_writer.h"

namespace {
// Extern record: size, index, value word and count; each location five fields and the addend.
constexpr uint32_t kRecordHeader = 2 + 2 + 4 + 2;
constexpr uint32_t kLocation = 4 + 2 + 2 + 2 + 4 + 4;
static_assert(kRecordHeader == 10 && kLocation == 18, "extern record layout");
// 3640 locations give 10 + 18 * 3640 = 65530 bytes; one more would give 65548, past the limit of
// 65535.
static_assert(kRecordHeader + kLocation * zor_nn_assembler_extern::MAX_LOCATIONS <= 0xFFFF &&
                  kRecordHeader + kLocation * (zor_nn_assembler_extern::MAX_LOCATIONS + 1) > 0xFFFF,
              "the most locations a 16-bit record size describes");
static_assert(zor_nn_assembler_extern::SYMBOL_ENTRY_SIZE ==
                  2 + zor_nn_assembler_extern::SYMBOL_NAME_SIZE,
              "symbol entry layout");
}  // namespace

zor_nn_assembler_extern::zor_nn_assembler_extern() {}

zor_nn_assembler_extern::~zor_nn_assembler_extern() {}

int zor_nn_assembler_extern::add_extern(const npu_patch_info& info) {
  // Most records name a symbol seen already: look it up before making an entry to insert.
  auto it = mExterns.lower_bound(info.symbol);
  // lower_bound yields either the symbol's entry or the place where it belongs, so the same
  // iterator serves as the insertion hint.
  if (it == mExterns.end() || it->first != info.symbol)
    it = mExterns.emplace_hint(it, info.symbol, std::vector<npu_patch_info>());
  it->second.push_back(info);
  // Kept as map iterator and index because the vector may reallocate as it grows, which would
  // invalidate a pointer to the record. Map iterators survive later insertions.
  mPending.emplace_back(it, it->second.size() - 1);
  return 0;
}

int zor_nn_assembler_extern::update_extern_location(unsigned chunk_id, unsigned cal, unsigned dma,
                                                    unsigned cpc, unsigned custom) {
  // Only the records of the chunk being closed are visited, so closing stays cheap however
  // large the object has grown.
  size_t kept = 0;
  for (size_t i = 0; i < mPending.size(); ++i) {
    npu_patch_info& r = mPending[i].first->second[mPending[i].second];
    if (r.chunk_id != chunk_id) {
      // Records of other chunks are moved to the front in place; kept never passes i, so no unread
      // entry is overwritten.
      mPending[kept++] = mPending[i];
      continue;
    }
    // A location of 72 in a DMA area at offset 640 becomes 712. Kinds without an area here keep
    // their location.
    switch (r.area_kind) {
      case NPU_SECTION_CAL:
        r.location += cal;
        break;
      case NPU_SECTION_DMA:
        r.location += dma;
        break;
      case NPU_SECTION_CPC:
        r.location += cpc;
        break;
      case NPU_SECTION_CUSTOM:
        r.location += custom;
        break;
      default:
        break;
    }
  }
  // Dropping the handled records keeps a second call from adding the area offsets twice.
  mPending.resize(kept);
  return 0;
}

// write_ubo narrows indices, location counts and record sizes to 16 bits without testing them, so
// these limits must be checked beforehand.
int zor_nn_assembler_extern::check() const {
  if (mExterns.size() > MAX_EXTERNS) {
    zor_nn_logging::error("ubo object has %u externs, at most %u fit\n",
                          static_cast<unsigned>(mExterns.size()), MAX_EXTERNS);
    return ZOR_NN_ERR_INVALID;
  }
  for (const auto& e : mExterns) {
    if (e.first.empty() || e.first.size() > SYMBOL_NAME_SIZE) {
      zor_nn_logging::error("ubo symbol name of %u bytes does not fit: %s\n",
                            static_cast<unsigned>(e.first.size()), e.first.c_str());
      return ZOR_NN_ERR_INVALID;
    }
    if (e.second.size() > MAX_LOCATIONS) {
      zor_nn_logging::error("ubo symbol %s has %u locations, at most %u fit\n", e.first.c_str(),
                            static_cast<unsigned>(e.second.size()), MAX_LOCATIONS);
      return ZOR_NN_ERR_INVALID;
    }
  }
  return 0;
}

int zor_nn_assembler_extern::update_extern_offset(uint64_t offset) {
  uint64_t size = 0;
  // Two symbols with one and three locations take 2 * 10 + 4 * 18 = 92 bytes before padding.
  for (const auto& e : mExterns) size += kRecordHeader + uint64_t{kLocation} * e.second.size();
  mExternPadding = ubo_padding(size, mAlignment);
  mExternSize = static_cast<uint32_t>(size + mExternPadding);
  mSymbolSize = static_cast<uint32_t>(SYMBOL_ENTRY_SIZE * mExterns.size());
  mExternOffset = static_cast<uint32_t>(offset);
  // The symbol table follows directly after the padded extern records, in the order write_ubo
  // emits them.
  mSymbolOffset = static_cast<uint32_t>(offset + mExternSize);
  return 0;
}

int zor_nn_assembler_extern::write_header(std::ostream& os) const {
  if (mExterns.empty()) {
    // As many bytes as the six 32-bit fields below, so the object header keeps its size without
    // externs.
    write_ubo_zeros(os, 24);
    return 0;
  }
  const uint32_t count = extern_count();
  ubo_batch out(os);
  out.put(mSymbolOffset);
  out.put(count);
  out.put(mSymbolSize);
  out.put(mExternOffset);
  out.put(count);
  out.put(mExternSize);
  return 0;
}

int zor_nn_assembler_extern::write_ubo(std::ostream& os) const {
  if (mExterns.empty()) return 0;
  uint16_t index = 0;
  ubo_batch out(os);
  for (const auto& e : mExterns) {
    const uint16_t n = static_cast<uint16_t>(e.second.size());
    out.put(static_cast<uint16_t>(kRecordHeader + kLocation * n));
    out.put(index++);
    out.put(uint32_t{0});
    out.put(n);
    for (const npu_patch_info& r : e.second) {
      out.put(r.chunk_id);
      out.put(r.byte_size);
      out.put(r.bit_width);
      out.put(r.bit_offset);
      out.put(r.location);
      out.put(static_cast<uint32_t>(r.addend));
    }
  }
  // Uses the padding from update_extern_offset; without that call the symbol table would not start
  // at the offset given in the header.
  out.zeros(mExternPadding);
  return write_symbol_ubo(out);
}

int zor_nn_assembler_extern::write_symbol_ubo(ubo_batch& out) const {
  uint16_t index = 0;
  for (const auto& e : mExterns) {
    out.put(index++);
    const int st = write_symbol_name(out, e.first);
    if (st != 0) return st;
  }
  return 0;
}

int zor_nn_assembler_extern::write_symbol_name(std::ostream& os, const std::string& name) {
  ubo_batch out(os);
  return write_symbol_name(out, name);
}

int zor_nn_assembler_extern::write_symbol_name(ubo_batch& out, const std::string& name) {
  // A name of exactly SYMBOL_NAME_SIZE bytes is accepted and fills the field with no zero byte
  // after it.
  if (name.empty() || name.size() > SYMBOL_NAME_SIZE) return ZOR_NN_ERR_INVALID;
  out.bytes(name.data(), name.size());
  out.zeros(SYMBOL_NAME_SIZE - name.size());
  return 0;
}
