/*
 * Gathers layers into one chunk of the binary object and writes it out. add_layer measures each
 * section, assigns it an offset inside its area and passes its patch records to the shared extern
 * tables. Then update_section_count, update_chunk_size and update_location, in that order, fix the
 * header length, place the areas and shift the records to chunk offsets. write_ubo must emit
 * exactly the order and sizes that were measured, since the offsets already depend on them.
 */
#include "zor_nn_assembler_chunk.h"

#include <ostream>
#include <streambuf>
#include <string>

#include "npu_cpc_section.h"
#include "npu_custom_cmd_section.h"
#include "npu_dma_section.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_ubo_writer.h"

namespace {

// Type codes for the area entries of the chunk header, indexed by area.
constexpr uint16_t kAreaType[zor_nn_assembler_chunk::AREA_COUNT] = {3, 2, 1, 6};
// The CPC channel that receives the offset of each DMA slot's block.
constexpr npu_cpc_configure_type kDmaChannel[NPU_DATA_TYPE_COUNT] = {
    NPU_CPC_DMA_INPUT, NPU_CPC_DMA_WEIGHT, NPU_CPC_DMA_BIAS,
    NPU_CPC_DMA_COEFF, NPU_CPC_DMA_OUTPUT, NPU_CPC_DMA_INPUT2};

}  // namespace

// One stream and buffer for every block of the chunk, emptied before each: a string stream per
// block would set up a stream and copy its bytes out each time.
class zor_nn_assembler_chunk::block_bytes : public std::streambuf {
 public:
  block_bytes() : mStream(this) {}
  // The stream to write the next block into, empty and good.
  std::ostream& next() {
    mBytes.clear();
    // An error flag left by the previous block would make the stream drop everything written to
    // it.
    mStream.clear();
    return mStream;
  }
  // The reference shows the current block only until next() empties the buffer again.
  const std::string& bytes() const { return mBytes; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    mBytes.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    // End-of-file is not a character, so nothing is appended and success is reported.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    mBytes.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::string mBytes;
  std::ostream mStream;
};

zor_nn_assembler_chunk::zor_nn_assembler_chunk(zor_nn_assembler_extern& externs, unsigned alignment)
    : mExterns(externs), mAlignment(alignment) {}

zor_nn_assembler_chunk::~zor_nn_assembler_chunk() {}

// ---- taking layers in ----

int zor_nn_assembler_chunk::query_size(npu_section& section, uint32_t& size) const {
  int value = 0;  // every query starts from 0: the custom section adds to what it is given
  const int st = section.get_size(value);
  // A negative size counts as a failure too. The output argument is then left as it was.
  if (st != 0 || value < 0) {
    zor_nn_logging::error("size of section %s ret = %d size = %d\n", section.getName().c_str(), st,
                          value);
    return ZOR_NN_ERR_GENERATION;
  }
  size = static_cast<uint32_t>(value);
  return 0;
}

// Moves record locations from section-relative to area-relative: a record at byte 8 of a section
// that starts at 64 in its area becomes 72. The area's own offset is added later by
// update_location.
int zor_nn_assembler_chunk::update_patch_info(npu_section& section, uint32_t offset) {
  // The sections' own records stay as the sections made them; the tables get moved copies.
  for (const npu_patch_info& r : section.get_patch_info()) {
    npu_patch_info copy = r;
    copy.location += offset;
    copy.chunk_id = mChunkId;
    mExterns.add_extern(copy);
  }
  return 0;
}

// Only a missing CPC section turns a layer away untouched. A failed query shows in the result, but
// the layer is still appended, so the caller has to act on the status.
int zor_nn_assembler_chunk::add_layer(zor_nn_assember_layer_obj& layer, unsigned cpc_opt) {
  npu_bin_obj& s = layer.sections;
  if (s.cpc_section == nullptr) return ZOR_NN_ERR_INVALID;
  int st = 0;
  bool cal_failed = false;
  if (s.cal_section != nullptr) {
    const int q = query_size(*s.cal_section, layer.cal_size);
    st |= q;
    cal_failed = q != 0;
    // The area size is still the start of this section here; growing it first would shift the
    // records and the stored offset by the section's own size.
    update_patch_info(*s.cal_section, static_cast<uint32_t>(mAreaSize[CAL]));
    layer.cal_offset = static_cast<uint32_t>(mAreaSize[CAL]);
    mAreaSize[CAL] += layer.cal_size;
    ++mEntries[CAL];
    mPresent[CAL] = true;
  }
  // A failed query of cal_section skips all DMA slots, and the first failing slot ends the loop,
  // so the slots after it take no space.
  for (uint32_t k = 0; !cal_failed && k < NPU_DATA_TYPE_COUNT; ++k) {
    npu_dma_section* dma = s.dma_section[k];
    if (dma == nullptr) continue;
    const int q = query_size(*dma, layer.dma_size[k]);
    if (q != 0) {
      st |= q;
      break;
    }
    update_patch_info(*dma, static_cast<uint32_t>(mAreaSize[DMA]));
    layer.dma_offset[k] = static_cast<uint32_t>(mAreaSize[DMA]);
    mAreaSize[DMA] += layer.dma_size[k];
    ++mEntries[DMA];
    mPresent[DMA] = true;
  }
  // The option goes in before the size query, so that the size is reported with it in place.
  s.cpc_section->setCpcOpt(static_cast<int>(cpc_opt));
  st |= query_size(*s.cpc_section, layer.cpc_size);
  update_patch_info(*s.cpc_section, static_cast<uint32_t>(mAreaSize[CPC]));
  mAreaSize[CPC] += layer.cpc_size;
  int entries = 0;
  const int e = s.cpc_section->get_entry_count(entries);
  if (e != 0 || entries < 0) {
    zor_nn_logging::error("entry count of section %s ret = %d\n", s.cpc_section->getName().c_str(),
                          e);
    st |= ZOR_NN_ERR_GENERATION;
  } else {
    // A CPC section may hold several entries, while the sections of the other areas count as one
    // each.
    mEntries[CPC] += static_cast<uint32_t>(entries);
  }
  mPresent[CPC] = true;
  if (s.custom_section != nullptr) {
    st |= query_size(*s.custom_section, layer.custom_size);
    update_patch_info(*s.custom_section, static_cast<uint32_t>(mAreaSize[CUSTOM]));
    layer.custom_offset = static_cast<uint32_t>(mAreaSize[CUSTOM]);
    mAreaSize[CUSTOM] += layer.custom_size;
    ++mEntries[CUSTOM];
    mPresent[CUSTOM] = true;
  }
  // The copy keeps the section pointers, and write_ubo follows them later, so the sections must
  // stay alive until then.
  mLayers.push_back(layer);
  ++mLayerCount;
  return st;
}

void zor_nn_assembler_chunk::update_section_count() {
  uint32_t present = 0;
  for (bool p : mPresent) present += p ? 1u : 0u;
  // Has to run before update_chunk_size, which derives the header length from this count.
  if (present > mAreaCount) mAreaCount = present;
}

uint64_t zor_nn_assembler_chunk::update_chunk_size() {
  // Twelve fixed bytes (id, next offset, two 16-bit fields) and eight per area (two 16-bit fields
  // and an offset). Four areas give 12 + 32 = 44 bytes.
  const uint64_t header = 12u + 8u * mAreaCount;
  uint64_t end = header;
  if (mPresent[CAL]) {
    // This area is padded in front, so that its data starts aligned after the header. The other
    // areas carry their padding behind their data.
    mPadding[CAL] = ubo_padding(header, mAlignment);
    mAreaOffset[CAL] = static_cast<uint32_t>(header + mPadding[CAL]);
    end = mAreaOffset[CAL] + mAreaSize[CAL];
  }
  for (uint32_t a = DMA; a < AREA_COUNT; ++a) {
    if (!mPresent[a]) continue;
    // Padded by the area's own size, not its position.
    mAreaOffset[a] = static_cast<uint32_t>(end);
    mPadding[a] = ubo_padding(mAreaSize[a], mAlignment);
    end += mAreaSize[a] + mPadding[a];
  }
  mChunkSize = end;
  // The header writes these copies, so this must run again after the last add_layer. Everything is
  // computed afresh from the area sizes, which makes repeated calls harmless to the result.
  for (uint32_t a = 0; a < AREA_COUNT; ++a) mEntriesWritten[a] = mEntries[a];
  return mChunkSize;
}

int zor_nn_assembler_chunk::set_next_chunk_info(unsigned offset, unsigned size) {
  mNextOffset = offset;
  // The header holds this size in a 16-bit field, so a larger one is refused instead of being cut.
  // The offset has been stored by then.
  if (size > MAX_NEXT_CHUNK_SIZE) return ZOR_NN_ERR_INVALID;
  mNextSize = size;
  return 0;
}

int zor_nn_assembler_chunk::update_location() {
  return mExterns.update_extern_location(mChunkId, mAreaOffset[CAL], mAreaOffset[DMA],
                                         mAreaOffset[CPC], mAreaOffset[CUSTOM]);
}

// ---- writing ----

int zor_nn_assembler_chunk::write_chunk_header(std::ostream& os) const {
  write_ubo_data(os, mChunkId);
  write_ubo_data(os, mNextOffset);
  write_ubo_data(os, static_cast<uint16_t>(mNextSize));
  write_ubo_data(os, static_cast<uint16_t>(mAreaCount));
  for (uint32_t a = 0; a < AREA_COUNT; ++a) {
    // One entry per present area, which has to agree with the area count the header length was
    // computed from.
    if (!mPresent[a]) continue;
    write_ubo_data(os, kAreaType[a]);
    write_ubo_data(os, static_cast<uint16_t>(mEntriesWritten[a]));
    write_ubo_data(os, mAreaOffset[a]);
  }
  if (mPresent[CAL]) write_ubo_zeros(os, mPadding[CAL]);
  return 0;
}

int zor_nn_assembler_chunk::write_block(std::ostream& os, block_bytes& scratch,
                                        npu_section& section, uint32_t expected,
                                        uint32_t layer) const {
  // The block goes to the scratch buffer first, so a failed or wrongly sized block never reaches
  // the output.
  const int st = section.generateUboSection(scratch.next());
  if (st != 0) {
    zor_nn_logging::error("section %s ret = %d\n", section.getName().c_str(), st);
    return st;
  }
  const std::string& bytes = scratch.bytes();
  if (bytes.size() != expected) {
    // A block of another size than reported would move every later offset and patch location.
    zor_nn_logging::error("section %s of layer %u in chunk %u wrote %u bytes, reported %u\n",
                          section.getName().c_str(), layer, mChunkId,
                          static_cast<unsigned>(bytes.size()), expected);
    return ZOR_NN_ERR_GENERATION;
  }
  os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return 0;
}

int zor_nn_assembler_chunk::write_ubo(std::ostream& os, bool release_built) const {
  block_bytes scratch;
  write_chunk_header(os);
  const uint32_t count = static_cast<uint32_t>(mLayers.size());
  for (uint32_t i = 0; i < count; ++i) {
    const zor_nn_assember_layer_obj& l = mLayers[i];
    if (l.sections.cal_section == nullptr) continue;
    // The prefix is the size word and zero words up to the alignment.
    const uint32_t binary = l.cal_size >= mAlignment ? l.cal_size - mAlignment : 0xFFFFFFFFu;
    write_ubo_data(os, l.cal_size);
    write_ubo_zeros(os, mAlignment - 4u);
    if (write_block(os, scratch, *l.sections.cal_section, binary, i) != 0) {
      zor_nn_logging::error("ubo generation for layer %d ret = %d\n", static_cast<int>(i),
                            static_cast<int>(ZOR_NN_ERR_GENERATION));
      return ZOR_NN_ERR_GENERATION;
    }
    // Freed while still in cache, the instructions' memory serves the next layer's.
    if (release_built) l.sections.cal_section->release_built();
  }
  // Layer by layer and slot by slot, the same order in which add_layer handed out the offsets.
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t k = 0; k < NPU_DATA_TYPE_COUNT; ++k) {
      npu_dma_section* dma = mLayers[i].sections.dma_section[k];
      if (dma == nullptr) continue;
      if (write_block(os, scratch, *dma, mLayers[i].dma_size[k], i) != 0) {
        zor_nn_logging::error("dma generation for layer %d ret = %d\n", static_cast<int>(i),
                              static_cast<int>(ZOR_NN_ERR_GENERATION));
        return ZOR_NN_ERR_GENERATION;
      }
    }
  }
  if (mPresent[DMA]) write_ubo_zeros(os, mPadding[DMA]);
  for (uint32_t i = 0; i < count; ++i) {
    const zor_nn_assember_layer_obj& l = mLayers[i];
    npu_cpc_section& cpc = *l.sections.cpc_section;
    // The channels take offsets relative to their area, not to the chunk, and must be set before
    // write_block lets the section produce its bytes. A section the layer lacks gets 0.
    cpc.setConfigCpcAddr(NPU_CPC_CAL, l.sections.cal_section != nullptr ? l.cal_offset : 0);
    for (uint32_t k = 0; k < NPU_DATA_TYPE_COUNT; ++k)
      cpc.setConfigCpcAddr(kDmaChannel[k],
                           l.sections.dma_section[k] != nullptr ? l.dma_offset[k] : 0);
    cpc.setConfigCpcAddr(NPU_CPC_CUSTOM,
                         l.sections.custom_section != nullptr ? l.custom_offset : 0);
    write_ubo_data(os, CPC_PREFIX);
    // cpc_size includes the prefix word: of 100 reported bytes the section itself writes 96. A
    // size under 4 is made to fail the size check.
    const uint32_t binary = l.cpc_size >= 4u ? l.cpc_size - 4u : 0xFFFFFFFFu;
    if (write_block(os, scratch, cpc, binary, i) != 0) return ZOR_NN_ERR_GENERATION;
  }
  if (mPresent[CPC]) write_ubo_zeros(os, mPadding[CPC]);
  for (uint32_t i = 0; i < count; ++i) {
    const zor_nn_assember_layer_obj& l = mLayers[i];
    if (l.sections.custom_section == nullptr) continue;
    // Custom blocks have no prefix, so the whole reported size is expected from the section.
    if (write_block(os, scratch, *l.sections.custom_section, l.custom_size, i) != 0)
      return ZOR_NN_ERR_GENERATION;
  }
  if (mPresent[CUSTOM]) write_ubo_zeros(os, mPadding[CUSTOM]);
  return 0;
}
