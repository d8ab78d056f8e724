/*
 * Assembles layers into a complete binary object. Layers go into the current chunk until it grows
 * past CHUNK_CLOSE_SIZE, and all chunks feed one shared extern table. initialize closes the last
 * chunk, links the chunks and fixes the sizes; generate_ubo then writes header, chunks and extern
 * tables and compares the byte count with the computed total. The calls must come in that order:
 * closing refuses further layers, and writing needs a successful close.
 */
#include "zor_nn_assembler_file.h"

#include <streambuf>

#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_ubo_writer.h"

namespace {

// Header: magic and thirteen 32-bit fields, the flags byte and seven zero bytes.
static_assert(zor_nn_assembler_file::HEADER_SIZE == 4 + 13 * 4 + 1 + 7, "object header layout");

// Forwards to the caller's stream and counts what it accepted, so a short or full stream shows.
class counting_buf : public std::streambuf {
 public:
  explicit counting_buf(std::streambuf* target) : mTarget(target) {}
  uint64_t count() const { return mCount; }
  bool failed() const { return mFailed; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Without a target nothing is accepted, so any non-empty write marks the buffer as failed.
    const std::streamsize done = mTarget != nullptr ? mTarget->sputn(s, n) : 0;
    mCount += static_cast<uint64_t>(done);
    if (done != n) mFailed = true;
    return done;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    // Single characters take the same path as blocks, so they are counted too.
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  std::streambuf* mTarget;
  uint64_t mCount = 0;
  bool mFailed = false;
};

}  // namespace

zor_nn_assembler_file::zor_nn_assembler_file(unsigned alignment) : mAlignment(alignment) {
  // The extern tables pad to the same alignment as the chunks.
  mExterns.set_alignment(alignment);
}

zor_nn_assembler_file::~zor_nn_assembler_file() {}

void zor_nn_assembler_file::set_pre_execute_time_padding_custom_op(unsigned char value) {
  // Only the value 1 sets bit 0; any other value clears it. The other flag bits are kept.
  mFlags = static_cast<uint8_t>(value == 1 ? (mFlags | 1u) : (mFlags & ~1u));
}

int zor_nn_assembler_file::add_npu_bin_obj(npu_bin_obj& obj) {
  if (mInitialized) {
    zor_nn_logging::error("ubo layer added after the object was closed\n");
    return ZOR_NN_ERR_INVALID;
  }
  zor_nn_assember_layer_obj layer;
  layer.sections = obj;
  return set_current_chunk(layer);
}

void zor_nn_assembler_file::close_current_chunk() {
  mCurrent->update_location();
  // The move leaves mCurrent null, which makes the next layer open a new chunk. Locations are
  // updated first, while the chunk is still reachable through mCurrent.
  mChunks.push_back(std::move(mCurrent));
}

int zor_nn_assembler_file::set_current_chunk(zor_nn_assember_layer_obj& layer) {
  if (layer.sections.cpc_section == nullptr) {
    zor_nn_logging::error("ubo layer without cpc section\n");
    return ZOR_NN_ERR_INVALID;  // nothing of the layer is taken, not even a new chunk
  }
  if (mCurrent == nullptr) {
    mCurrent.reset(new zor_nn_assembler_chunk(mExterns, mAlignment));
    mCurrent->set_chunk_id(static_cast<int>(mNextChunkId++));
  }
  const int st = mCurrent->add_layer(layer, mCpcOpt);
  if (layer.sections.custom_section != nullptr) ++mCustomLayers;
  mCurrent->update_section_count();
  // Tested after the layer is in, so a chunk can exceed the limit by part of its last layer; a
  // layer is never split across chunks.
  if (mCurrent->update_chunk_size() > CHUNK_CLOSE_SIZE) close_current_chunk();
  return st;
}

int zor_nn_assembler_file::initialize() {
  if (mInitialized) return mInitStatus;
  // Set before anything can fail: even an unsuccessful close refuses further layers, and later
  // calls return the stored status.
  mInitialized = true;
  if (mCurrent != nullptr) close_current_chunk();
  if (mChunks.empty()) {
    zor_nn_logging::error("ubo object without layers\n");
    mInitStatus = ZOR_NN_ERR_INVALID;
    return mInitStatus;
  }
  int st = 0;
  // Runs one chunk ahead of the loop. With a 64-byte header and chunks of 1000 and 500 bytes, the
  // first chunk points to 1064, and the loop ends at 1564, where the extern tables begin.
  uint64_t offset = HEADER_SIZE + mChunks[0]->get_chunk_size();
  uint64_t largest = mChunks[0]->get_chunk_size();
  for (size_t i = 0; i + 1 < mChunks.size(); ++i) {
    const uint64_t next = mChunks[i + 1]->get_chunk_size();
    if (mChunks[i]->set_next_chunk_info(
            static_cast<unsigned>(offset),
            next > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(next)) != 0) {
      zor_nn_logging::error("ubo chunk %u of %llu bytes exceeds the next-chunk size field\n",
                            mChunks[i + 1]->get_chunk_id(), static_cast<unsigned long long>(next));
      st = ZOR_NN_ERR_INVALID;
    }
    if (next > largest) largest = next;
    offset += next;
  }
  // The last chunk has no successor and carries zeros.
  mChunks.back()->set_next_chunk_info(0, 0);
  if (mExterns.extern_count() != 0) {
    st |= mExterns.check();
    mExterns.update_extern_offset(offset);
  }
  mTotalSize = offset + mExterns.get_total_size();
  // Offsets above were narrowed to 32 bits as they were stored; this test catches the case where
  // they did not fit, and the failed status then blocks generation.
  if (mTotalSize > UINT32_MAX) {
    zor_nn_logging::error("ubo object of %llu bytes exceeds 32-bit sizes\n",
                          static_cast<unsigned long long>(mTotalSize));
    st = ZOR_NN_ERR_INVALID;
  }
  mLargestChunk = static_cast<uint32_t>(largest);
  mInitStatus = st;
  return st;
}

uint32_t zor_nn_assembler_file::get_total_size() const {
  // Gives 0 until the object has been closed successfully.
  return mInitialized && mInitStatus == 0 ? static_cast<uint32_t>(mTotalSize) : 0u;
}

// Six 32-bit fields follow the magic, then six from the extern tables and the custom layer count,
// thirteen in all as the header size assumes.
int zor_nn_assembler_file::write_ubo_header(std::ostream& os) const {
  os.write("StAr", 4);
  write_ubo_data(os, HEADER_SIZE);
  write_ubo_data(os, FORMAT_VERSION);
  write_ubo_data(os, get_total_size());
  write_ubo_data(os, static_cast<uint32_t>(mChunks.size()));
  write_ubo_data(os, mChunks.empty() ? 0u : static_cast<uint32_t>(mChunks[0]->get_chunk_size()));
  write_ubo_data(os, mLargestChunk);
  mExterns.write_header(os);
  write_ubo_data(os, mCustomLayers);
  write_ubo_data(os, mFlags);
  write_ubo_zeros(os, 7);
  return 0;
}

int zor_nn_assembler_file::generate_ubo(std::ostream& out) {
  if (!mInitialized || mInitStatus != 0) {
    zor_nn_logging::error("ubo generation before the object was closed\n");
    return ZOR_NN_ERR_INVALID;
  }
  counting_buf counter(out.rdbuf());
  std::ostream os(&counter);
  write_ubo_header(os);
  for (const auto& chunk : mChunks) {
    const int st = chunk->write_ubo(os, mReleaseBuilt);
    if (st != 0) {
      zor_nn_logging::error("ubo generation of chunk %u ret = %d\n", chunk->get_chunk_id(), st);
      return ZOR_NN_ERR_GENERATION;
    }
  }
  int st = mExterns.write_ubo(os);
  os.flush();
  // The count must match the computed total, because the header and chunk links already written
  // rest on it.
  if (st != 0 || !os || counter.failed() || counter.count() != mTotalSize) {
    zor_nn_logging::error("ubo object wrote %llu of %llu bytes\n",
                          static_cast<unsigned long long>(counter.count()),
                          static_cast<unsigned long long>(mTotalSize));
    // Errors in the local stream do not show in the caller's stream, so the failure is passed on
    // explicitly.
    out.setstate(std::ios::badbit);
    return ZOR_NN_ERR_GENERATION;
  }
  return 0;
}
