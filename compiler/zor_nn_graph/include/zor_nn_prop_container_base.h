/*
 * Implements the property container as one field per property plus a set of enabled ids that
 * decides which setters may write. A node kind or the factory first enables ids, then the setters
 * fill the fields, and serialization walks the set, so a field whose id is not enabled never
 * reaches the record. The single serialize and deserialize pair overrides the virtuals of both
 * base classes. Since empty_container() is shared by the whole process, enabling an id on it would
 * open that property for every node using it.
 */
#ifndef ZOR_NN_PROP_CONTAINER_BASE_H
#define ZOR_NN_PROP_CONTAINER_BASE_H

#include <iosfwd>
#include <set>

#include "npu_export.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_serializer.h"

class NPU_EXPORT zor_nn_prop_container_base : public zor_nn_prop_container,
                                              public zor_nn_serializer {
 public:
  zor_nn_prop_container_base();
  zor_nn_prop_container_base(const zor_nn_prop_container_base& other) = default;
  // Replaces the enabled set and the node version along with the values, so the target afterwards
  // accepts exactly the setters that the source accepts.
  zor_nn_prop_container_base& operator=(const zor_nn_prop_container_base& other) = default;
  ~zor_nn_prop_container_base() override;

  // The process-wide container of the node kinds without properties; nothing enables any on it.
  static zor_nn_prop_container_base& empty_container();

  // Adds the id to the enabled set; the id is not range-checked (serialize refuses it).
  void enable_property(zor_nn_op_prop prop) { mEnabled.insert(prop); }

  unsigned int clone(const zor_nn_prop_container& other) override;
  bool is_supported(zor_nn_op_prop prop) const override;

  unsigned int set_stride(const zor_nn_dims_info& v) override;
  // This and the other getters that return a reference expose the member itself, so a later
  // successful setter, clone or assignment changes what the caller sees; copy the value to keep
  // it.
  const zor_nn_dims_info& stride() const override { return mStride; }
  unsigned int set_padding(const zor_nn_padding& v) override;
  const zor_nn_padding& padding() const override { return mPadding; }
  unsigned int set_pooling(const zor_nn_dims_info& v) override;
  const zor_nn_dims_info& pooling() const override { return mPooling; }
  unsigned int set_softmax_beta(float v) override;
  float softmax_beta() const override { return mSoftmaxBeta; }
  unsigned int set_elementwise_coefficient(const zor_nn_multi_scalars& v) override;
  const zor_nn_multi_scalars& elementwise_coefficient() const override { return mCoefficient; }
  unsigned int set_reshape(const zor_nn_dims_info& v) override;
  const zor_nn_dims_info& reshape() const override { return mReshape; }
  unsigned int set_axis(int v) override;
  int axis() const override { return mAxis; }
  unsigned int set_multi_axis(zor_nn_multi_axis& v) override;
  const zor_nn_multi_axis& multi_axis() const override { return mMultiAxis; }
  unsigned int set_fused_activation(zor_nn_fused_activation v) override;
  zor_nn_fused_activation fused_activation() const override { return mActivation; }
  unsigned int set_quantization(const zor_nn_quant& v) override;
  const zor_nn_quant& quantization() const override { return mQuant; }
  unsigned int set_resize(const zor_nn_resize& v) override;
  const zor_nn_resize& resize() const override { return mResize; }
  unsigned int set_io_info(const zor_nn_io_prop& v) override;
  const zor_nn_io_prop& io_info() const override { return mIo; }
  unsigned int set_dilation(const zor_nn_dims_info& v) override;
  const zor_nn_dims_info& dilation() const override { return mDilation; }
  unsigned int set_group(int v) override;
  int group() const override { return mGroup; }
  unsigned int set_channel_multiplier(int v) override;
  int channel_multiplier() const override { return mChannelMultiplier; }
  unsigned int set_include_padding(bool v) override;
  bool include_padding() const override { return mIncludePadding; }
  unsigned int set_cubic_input_range(const zor_nn_float_range& v) override;
  const zor_nn_float_range& cubic_input_range() const override { return mCubicRange; }
  unsigned int set_permute_order(const zor_nn_permute_order& v) override;
  const zor_nn_permute_order& permute_order() const override { return mPermute; }
  unsigned int set_leakyrelu_alpha(float v) override;
  float leakyrelu_alpha() const override { return mLeakyAlpha; }
  unsigned int set_reduce_type(zor_nn_reduce_type v) override;
  zor_nn_reduce_type reduce_type() const override { return mReduceType; }
  unsigned int set_slice_vectors(const zor_nn_slice_vectors& v) override;
  const zor_nn_slice_vectors& slice_vectors() const override { return mSlice; }
  unsigned int set_rnn_config(const zor_nn_rnn_config& v) override;
  const zor_nn_rnn_config& rnn_config() const override { return mRnn; }
  unsigned int set_framer_config(const zor_nn_framer_config& v) override;
  const zor_nn_framer_config& framer_config() const override { return mFramer; }
  unsigned int set_clip_range(const zor_nn_int_range& v) override;
  const zor_nn_int_range& clip_range() const override { return mClip; }
  unsigned int set_hardtanh_range(const zor_nn_int_range& v) override;
  const zor_nn_int_range& hardtanh_range() const override { return mHardtanh; }
  unsigned int set_constfill_config(const zor_nn_constfill_config& v) override;
  const zor_nn_constfill_config& constfill_config() const override { return mConstfill; }

  // The version is not part of the property record, so whoever reads the enclosing node record has
  // to pass it in.
  unsigned int set_node_version(unsigned int version) override;
  unsigned int node_version() const override { return mNodeVersion; }

  // The property record: enabled count, then id and value of each in ascending id order.
  unsigned int serialize(std::ostream& os) override;
  // The record carries no length per value, so each value must be consumed exactly for the next id
  // to be found.
  unsigned int deserialize(std::istream& is) override;

 private:
  // Takes the property id beside the field, so that one template can apply the enabled check to
  // fields of different types.
  template <typename T>
  unsigned int store(zor_nn_op_prop prop, T& field, const T& value);
  // Must write the same parts in the same order as read_value() expects for that id; a mismatch
  // shifts everything that follows in the stream.
  unsigned int write_value(std::ostream& os, zor_nn_op_prop prop);
  unsigned int read_value(std::istream& is, zor_nn_op_prop prop);

  // Being an ordered set, it ignores repeats and yields the ascending order the record needs:
  // enabling ids 7, 2 and 7 leaves 2 and 7, so the count written is 2.
  std::set<zor_nn_op_prop> mEnabled;
  zor_nn_dims_info mStride;
  zor_nn_padding mPadding;
  zor_nn_dims_info mPooling;
  zor_nn_dims_info mReshape;
  // Counted from zero, 3 is the last of four dimensions, which is C in N, H, W, C order.
  int mAxis = 3;
  zor_nn_multi_axis mMultiAxis;
  float mSoftmaxBeta = 0.0f;
  zor_nn_multi_scalars mCoefficient;
  zor_nn_fused_activation mActivation = ZOR_NN_ACTIVATION_NONE;
  // Starts with type NONE and with min, max and scale as NaN, which compares unequal even to
  // itself, so test for an unset range with isnan rather than ==.
  zor_nn_quant mQuant;
  zor_nn_resize mResize;
  zor_nn_io_prop mIo;
  zor_nn_dims_info mDilation;
  int mGroup = 0;
  // The unset marker is 5 because 0 already means MEAN; zeroing this field would silently select a
  // mean reduction.
  zor_nn_reduce_type mReduceType = ZOR_NN_REDUCE_UNSET;
  int mChannelMultiplier = 0;
  // Starts as true, so a false reading shows that a value was stored, while true may be just the
  // default.
  bool mIncludePadding = true;
  zor_nn_float_range mCubicRange;
  zor_nn_permute_order mPermute;
  float mLeakyAlpha = 0.0f;
  zor_nn_slice_vectors mSlice;
  zor_nn_rnn_config mRnn;
  zor_nn_framer_config mFramer;
  // Both bounds start at 0, so an unset range looks the same as a stored range of 0 to 0; the same
  // holds for mHardtanh.
  zor_nn_int_range mClip;
  zor_nn_int_range mHardtanh;
  zor_nn_constfill_config mConstfill;
  unsigned int mNodeVersion = 0;
};

#endif
