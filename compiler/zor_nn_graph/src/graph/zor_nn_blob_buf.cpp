#include "zor_nn_blob_buf.h"

zor_nn_blob_buf::zor_nn_blob_buf(const uint8_t* data, size_t size) {
  // The get area is never written through.
  char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
  setg(begin, begin, begin + size);
}
