/*
 * Lets a stream write into a caller's byte vector, starting over its existing bytes and growing it
 * when full; finish() must follow the last write to trim the spare room.
 */
#include "zor_nn_blob_buf_output.h"

#include <algorithm>
#include <new>

zor_nn_blob_buf_output::zor_nn_blob_buf_output(std::vector<char>& bytes)
    : mBytes(bytes), mPreset(bytes.size()) {
  setp(mBytes.data(), mBytes.data() + mBytes.size());
}

zor_nn_blob_buf_output::int_type zor_nn_blob_buf_output::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const size_t used = written();
  if (used >= MAX_BYTES) return traits_type::eof();
  // Full at capacity 100 grows to 200, unless MAX_BYTES is lower; capacity 0 gives 1.
  const size_t grown = std::min(std::max(used + 1, 2 * mBytes.capacity()), MAX_BYTES);
  try {
    mBytes.resize(grown);
  } catch (const std::bad_alloc&) {
    return traits_type::eof();
  }
  setp(mBytes.data(), mBytes.data() + mBytes.size());
  pbump(static_cast<int>(used));
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

void zor_nn_blob_buf_output::finish() { mBytes.resize(std::max(mPreset, written())); }
