#ifndef ZOR_NN_SERIALIZER_H
#define ZOR_NN_SERIALIZER_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "npu_export.h"
#include "zor_nn_data_storage.h"
#include "zor_nn_enums.h"
#include "zor_nn_prop_types.h"
#include "zor_nn_quant.h"

// Base of every object stored in a model file, and home of the field codecs those records are built
// from. Codecs are little-endian with no padding. Statuses: ZOR_NN_OK success, ZOR_NN_ERR_ALLOC a
// buffer could not be allocated, ZOR_NN_ERR_STREAM the stream is in a failed state after the
// codec's last transfer (a failed stream stays failed, so every later codec returns
// ZOR_NN_ERR_STREAM), ZOR_NN_ERR_INVALID an argument that cannot be encoded or a count that does
// not fit the caller's array.
//
// Readers never trust a count from the stream: a block or array that would reach past the bytes
// left in a seekable stream fails at once (failbit set, ZOR_NN_ERR_STREAM); on other streams
// buffers grow only with the bytes that really arrive. Element-by-element readers stop at the first
// failed read.
//
// Derived classes that override serialize/deserialize hide these overloads; call them qualified.
class NPU_EXPORT zor_nn_serializer {
 public:
  virtual ~zor_nn_serializer() {}
  virtual unsigned int serialize(std::ostream& os) = 0;
  virtual unsigned int deserialize(std::istream& is) = 0;

  // Scalars: the value's own bytes.
  static unsigned int serialize(std::ostream& os, int value);
  static unsigned int serialize(std::ostream& os, unsigned int value);
  static unsigned int serialize(std::ostream& os, float value);
  static unsigned int serialize(std::ostream& os, long long value);
  static unsigned int serialize(std::ostream& os, unsigned long long value);
  static unsigned int serialize(std::ostream& os, unsigned char value);
  static unsigned int serialize(std::ostream& os, bool value);  // one byte, 0 or 1
  static unsigned int deserialize(std::istream& is, int& value);
  static unsigned int deserialize(std::istream& is, unsigned int& value);
  static unsigned int deserialize(std::istream& is, float& value);
  static unsigned int deserialize(std::istream& is, long long& value);
  static unsigned int deserialize(std::istream& is, unsigned long long& value);
  static unsigned int deserialize(std::istream& is, unsigned char& value);
  static unsigned int deserialize(std::istream& is, bool& value);  // any non-zero byte is true

  // String: u32 (length + 1), the characters, NUL.
  static unsigned int serialize(std::ostream& os, const std::string& value);
  static unsigned int deserialize(std::istream& is, std::string& value);

  // Lists of 4-byte values: u32 count, then the values.
  static unsigned int serialize(std::ostream& os, const std::vector<int>& values);
  static unsigned int serialize(std::ostream& os, const std::vector<unsigned int>& values);
  static unsigned int serialize(std::ostream& os, const std::vector<float>& values);
  static unsigned int serialize(std::ostream& os,
                                const std::vector<zor_nn_fused_activation>& values);
  // Replaces the list; for int, unsigned int, float and zor_nn_fused_activation.
  template <typename T>
  static unsigned int deserialize_pod_vec(std::istream& is, std::vector<T>& values);

  // Byte block: u32 size, then the bytes. The reader's buffer is the caller's, freed with
  // delete[]; it is null for size 0 and after a failure. *size gets the stored size word.
  static unsigned int serialize(std::ostream& os, const unsigned char* data, unsigned int size);
  static unsigned int deserialize(std::istream& is, unsigned char*& data, unsigned int* size);

  // Arrays of 4-byte values with an explicit count: u32 n, then n values.
  static unsigned int serialize(std::ostream& os, const unsigned int* values, unsigned int n);
  static unsigned int serialize(std::ostream& os, const int* values, unsigned int n);
  // Into a caller array whose capacity is the count on entry; the count gets the stored count.
  static unsigned int deserialize(std::istream& is, unsigned int* values, unsigned int* count);
  static unsigned int deserialize(std::istream& is, int* values, unsigned int& count);
  // Into a new array (the caller's, freed with delete[]; null for count 0 and after a failure);
  // for unsigned int.
  template <typename T>
  static unsigned int deserialize_pod_array(std::istream& is, T*& values, unsigned int* count);

  // Structured records.
  static unsigned int serialize(std::ostream& os, const zor_nn_padding_custom& value);
  static unsigned int deserialize(std::istream& is, zor_nn_padding_custom& value);  // appends
  static unsigned int serialize(std::ostream& os, const zor_nn_quant_tf& value);
  static unsigned int deserialize(std::istream& is, zor_nn_quant_tf& value);
  static unsigned int serialize(std::ostream& os, const zor_nn_data_layout& value);
  static unsigned int deserialize(std::istream& is, zor_nn_data_layout& value);  // appends
  static unsigned int serialize(std::ostream& os, const zor_nn_rnn_config& value);
  static unsigned int deserialize(std::istream& is, zor_nn_rnn_config& value);
  static unsigned int serialize(std::ostream& os, const zor_nn_framer_config& value);
  static unsigned int deserialize(std::istream& is, zor_nn_framer_config& value);
  static unsigned int serialize(std::ostream& os, const zor_nn_constfill_config& value);
  static unsigned int deserialize(std::istream& is, zor_nn_constfill_config& value);

  // Quantisation record. Version 1: type, min, max, signed, offset, scale (24 bytes); version 2
  // adds qmin, qmax, the per-channel records and the channel ranges.
  static unsigned int serialize_v1(std::ostream& os, const zor_nn_quant& value);
  static unsigned int deserialize_v1(std::istream& is, zor_nn_quant& value);
  static unsigned int serialize_v2(std::ostream& os, const zor_nn_quant& value);
  static unsigned int deserialize_v2(std::istream& is, zor_nn_quant& value);
};

#endif
