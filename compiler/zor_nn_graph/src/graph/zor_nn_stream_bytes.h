#ifndef ZOR_NN_STREAM_BYTES_H
#define ZOR_NN_STREAM_BYTES_H

#include <cstdint>
#include <istream>
#include <limits>

// Bytes between the read position and the end of a stream, or UINT64_MAX when the stream cannot
// report positions (the blob's memory buffer, pipes). The read position and state are kept.
inline uint64_t zor_nn_stream_bytes_left(std::istream& is) {
  constexpr uint64_t unknown = std::numeric_limits<uint64_t>::max();
  if (is.fail()) return unknown;
  std::streambuf* sb = is.rdbuf();
  if (sb == nullptr) return unknown;
  const std::streampos here = sb->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1)) return unknown;
  const std::streampos end = sb->pubseekoff(0, std::ios::end, std::ios::in);
  sb->pubseekpos(here, std::ios::in);
  if (end == std::streampos(-1) || end < here) return unknown;
  return static_cast<uint64_t>(end - here);
}

#endif
