#ifndef ZOR_NN_BLOB_BUF_H
#define ZOR_NN_BLOB_BUF_H

#include <cstddef>
#include <cstdint>
#include <streambuf>

#include "npu_export.h"

// Read-only stream buffer over a fixed byte range. It cannot reposition, so readers on it see no
// stream length.
class NPU_EXPORT zor_nn_blob_buf : public std::streambuf {
 public:
  zor_nn_blob_buf(const uint8_t* data, size_t size);
};

#endif
