/*
 * Holds one tensor as metadata plus a raw data buffer that it may own or only borrow. The
 * accessors for shape, quantisation and storage return references to the fields, so outside code
 * rewrites them in place and whoever changes one must keep the others in agreement with it.
 * Ownership is a flag kept beside the buffer and the reference count is a plain counter; both
 * depend on callers to update them in step with what they do.
 */
#ifndef ZOR_NN_TENSOR_BASE_H
#define ZOR_NN_TENSOR_BASE_H

#include <iosfwd>
#include <string>

#include "npu_export.h"
#include "zor_nn_serializer.h"
#include "zor_nn_tensor.h"

// Bit-width conversions of a model (mode argument of convert).
enum zor_nn_convert_quantization : unsigned int {
  // Numbering starts at 1, so a mode of 0 matches no conversion.
  ZOR_NN_CONVERT_W8A8_TO_W16A16 = 1,
  ZOR_NN_CONVERT_W8A8_TO_W8A16 = 2,
  ZOR_NN_CONVERT_W16A16_TO_W8A16 = 3,
  ZOR_NN_CONVERT_W16A16_TO_W8A8 = 4,
};

class NPU_EXPORT zor_nn_tensor_base : public zor_nn_tensor, public zor_nn_serializer {
 public:
  static constexpr unsigned int NO_ID = 0xFFFFFFFFu;
  static constexpr int MAX_RANK = 4;

  zor_nn_tensor_base(const std::string& name, zor_nn_data_type data_type,
                     const zor_nn_tensor_shape& shape, const zor_nn_quant& quant);
  ~zor_nn_tensor_base() override;

  // A member-wise copy would carry both the buffer pointer and mOwnsData, leaving two tensors that
  // claim the same buffer. A second tensor is made with clone(), which settles who owns the data.
  zor_nn_tensor_base(const zor_nn_tensor_base&) = delete;
  zor_nn_tensor_base& operator=(const zor_nn_tensor_base&) = delete;

  const std::string& name() const override { return mName; }
  zor_nn_tensor_shape& shape() override { return mShape; }
  const zor_nn_tensor_shape& shape() const override { return mShape; }
  zor_nn_quant& quantization() override { return mQuant; }
  const zor_nn_quant& quantization() const override { return mQuant; }
  unsigned int set_quantization(const zor_nn_quant& quant) override;
  zor_nn_data_type data_type() const override { return mDataType; }
  zor_nn_data_storage& storage() override { return mStorage; }
  const zor_nn_data_storage& storage() const override { return mStorage; }
  bool same_tensor(const zor_nn_tensor& other) const override;
  // Changes the flag only: nothing is freed or copied. Code that swaps the data pointer through
  // storage() must release an owned buffer first and then set the flag for the new one.
  void set_data_ownership(bool owns) override { mOwnsData = owns; }
  bool data_ownership() const override { return mOwnsData; }
  // Test for -1 before multiplying by an element count; converted to unsigned it would become a
  // huge size.
  int element_size() const override { return element_size_of(mDataType); }
  unsigned int set_data_type(zor_nn_data_type type) override;
  unsigned int id() const override { return mId; }
  unsigned int flag() const override { return mFlag; }
  zor_nn_tensor_layout layout() const override;
  void set_dlbc_status(zor_nn_tesnor_dlbc_status status) override { mDlbcStatus = status; }
  zor_nn_tesnor_dlbc_status dlbc_status() const override { return mDlbcStatus; }
  int rank() const override { return mRank; }
  unsigned int set_rank(int rank) override;
  zor_nn_tensor* clone(bool shallow) override;
  unsigned int serialize(std::ostream& os) override;
  unsigned int deserialize(std::istream& is) override;

  // Bytes per element of a data type; -1 for the invalid type and unknown values.
  static int element_size_of(zor_nn_data_type type);

  // Reference count held by the ports that carry the tensor.
  void add_ref() { ++mRefCount; }
  // Returns the count after the decrement and deletes nothing, so the caller has to act when it
  // sees 0. The count is a plain int, so threads that share a tensor need their own locking.
  int remove_ref() { return --mRefCount; }
  int ref_count() const { return mRefCount; }

  unsigned int set_id(unsigned int id);
  void set_flag(unsigned int flag) { mFlag = flag; }
  // Stores the bare pointer without taking a reference, so the other tensor has to outlive its use
  // through ref_tensor().
  void set_ref_tensor(zor_nn_tensor* tensor) { mRefTensor = tensor; }
  zor_nn_tensor* ref_tensor() const { return mRefTensor; }
  unsigned int set_graph_version(unsigned int version);
  unsigned int graph_version() const { return mGraphVersion; }

  // With with_data false only constant-data tensors carry their bytes.
  unsigned int serialize(std::ostream& os, bool with_data);
  unsigned int dump_data(const std::string& path) const;
  unsigned int dump_meta_info(std::ostream& os) const;

  unsigned int convert(bool is_weight, unsigned int mode);
  unsigned int requantize_to_16(zor_nn_quant& quant);
  unsigned int requantize_to_8(zor_nn_quant& quant);
  unsigned int convert_to_16();
  unsigned int convert_to_8();

 private:
  unsigned int convert_w8a8_to_w16a16(bool is_weight);
  unsigned int convert_w16a16_to_w8a8(bool is_weight);
  unsigned int convert_w8a8_to_w8a16(bool is_weight);
  unsigned int convert_w16a16_to_w8a16(bool is_weight);
  unsigned int deserialize_quant(std::istream& is);
  unsigned int deserialize_data(std::istream& is);
  // Replaces the storage by an owned buffer holding the first `size` bytes of `buffer`.
  void adopt_buffer(uint8_t* buffer, uint32_t size);
  void release_data();

  int mRefCount = 0;
  std::string mName;
  unsigned int mId = NO_ID;
  zor_nn_data_type mDataType;
  zor_nn_tensor_shape mShape;
  zor_nn_quant mQuant;
  zor_nn_data_storage mStorage;
  // True when the data buffer is this tensor's to free. Such a buffer is released with delete[],
  // so it must come from new[].
  bool mOwnsData = false;
  zor_nn_tensor* mRefTensor = nullptr;
  unsigned int mFlag = ZOR_NN_TENSOR_NONE;
  zor_nn_tesnor_dlbc_status mDlbcStatus = ZOR_NN_DLBC_DEFAULT;
  unsigned int mGraphVersion = 105;
  int mRank = MAX_RANK;
};

#endif
