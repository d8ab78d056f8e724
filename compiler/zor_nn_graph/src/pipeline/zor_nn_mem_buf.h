#ifndef ZOR_NN_MEM_BUF_H
#define ZOR_NN_MEM_BUF_H

#include <cstddef>
#include <streambuf>

// An output stream buffer over a fixed memory range: characters are written in place, and a
// write past the end fails the stream.
class zor_nn_mem_buf : public std::streambuf {
 public:
  zor_nn_mem_buf(char* begin, size_t size) { setp(begin, begin + size); }

  // Bytes written so far.
  size_t written() const { return static_cast<size_t>(pptr() - pbase()); }
};

#endif
