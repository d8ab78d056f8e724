#ifndef ZOR_NN_BLOB_BUF_OUTPUT_H
#define ZOR_NN_BLOB_BUF_OUTPUT_H

#include <cstddef>
#include <streambuf>
#include <vector>

#include "npu_export.h"

// Output stream buffer over a byte vector: writes overwrite the vector's preset bytes first and
// append after them. finish() leaves the vector at the larger of its preset size and the bytes
// written.
class NPU_EXPORT zor_nn_blob_buf_output : public std::streambuf {
 public:
  static constexpr size_t MAX_BYTES = 0x7fffffff;

  explicit zor_nn_blob_buf_output(std::vector<char>& bytes);
  size_t written() const { return static_cast<size_t>(pptr() - pbase()); }
  void finish();

 protected:
  int_type overflow(int_type c) override;

 private:
  std::vector<char>& mBytes;
  size_t mPreset;
};

#endif
