/*
 * Defines the typed interface through which the operator properties of a node are read and
 * written, with a setter and a getter for each property. A setter's status has to be checked,
 * because a refused write leaves the old value in place and the getter gives no sign of it.
 * Copying a whole container goes through clone(), and storing or reloading one goes through the
 * stream pair at the end.
 */
#ifndef ZOR_NN_PROP_CONTAINER_H
#define ZOR_NN_PROP_CONTAINER_H

#include <iosfwd>

#include "npu_export.h"
#include "zor_nn_enums.h"
#include "zor_nn_prop_types.h"
#include "zor_nn_quant.h"

// The operator properties of one node. A setter returns ZOR_NN_ERR_NOT_SUPPORTED and changes
// nothing unless the node kind (or the factory) has enabled its property; getters answer either
// way.
class NPU_EXPORT zor_nn_prop_container {
 public:
  virtual ~zor_nn_prop_container() {}

  // Makes this container an exact copy of other.
  virtual unsigned int clone(const zor_nn_prop_container& other) = 0;
  // Tells beforehand whether the setter of this property will be accepted; a getter cannot show
  // it, since it also answers for a property that is not enabled.
  virtual bool is_supported(zor_nn_op_prop prop) const = 0;

  virtual unsigned int set_stride(const zor_nn_dims_info& v) = 0;
  virtual const zor_nn_dims_info& stride() const = 0;
  // The custom part reaches a model file only when the type is ZOR_NN_PADDING_CUSTOM, so pads left
  // there under another type are lost on a save and reload.
  virtual unsigned int set_padding(const zor_nn_padding& v) = 0;
  virtual const zor_nn_padding& padding() const = 0;
  virtual unsigned int set_pooling(const zor_nn_dims_info& v) = 0;
  virtual const zor_nn_dims_info& pooling() const = 0;
  virtual unsigned int set_softmax_beta(float v) = 0;
  virtual float softmax_beta() const = 0;
  virtual unsigned int set_elementwise_coefficient(const zor_nn_multi_scalars& v) = 0;
  virtual const zor_nn_multi_scalars& elementwise_coefficient() const = 0;
  virtual unsigned int set_reshape(const zor_nn_dims_info& v) = 0;
  virtual const zor_nn_dims_info& reshape() const = 0;
  virtual unsigned int set_axis(int v) = 0;
  virtual int axis() const = 0;
  // Takes a non-const reference, unlike the other list setters, so a temporary or a const list
  // cannot be passed.
  virtual unsigned int set_multi_axis(zor_nn_multi_axis& v) = 0;
  virtual const zor_nn_multi_axis& multi_axis() const = 0;
  virtual unsigned int set_fused_activation(zor_nn_fused_activation v) = 0;
  virtual zor_nn_fused_activation fused_activation() const = 0;
  virtual unsigned int set_quantization(const zor_nn_quant& v) = 0;
  virtual const zor_nn_quant& quantization() const = 0;
  virtual unsigned int set_resize(const zor_nn_resize& v) = 0;
  virtual const zor_nn_resize& resize() const = 0;
  virtual unsigned int set_io_info(const zor_nn_io_prop& v) = 0;
  virtual const zor_nn_io_prop& io_info() const = 0;
  virtual unsigned int set_dilation(const zor_nn_dims_info& v) = 0;
  virtual const zor_nn_dims_info& dilation() const = 0;
  virtual unsigned int set_group(int v) = 0;
  virtual int group() const = 0;
  virtual unsigned int set_channel_multiplier(int v) = 0;
  virtual int channel_multiplier() const = 0;
  virtual unsigned int set_include_padding(bool v) = 0;
  virtual bool include_padding() const = 0;
  virtual unsigned int set_cubic_input_range(const zor_nn_float_range& v) = 0;
  virtual const zor_nn_float_range& cubic_input_range() const = 0;
  virtual unsigned int set_permute_order(const zor_nn_permute_order& v) = 0;
  virtual const zor_nn_permute_order& permute_order() const = 0;
  virtual unsigned int set_leakyrelu_alpha(float v) = 0;
  virtual float leakyrelu_alpha() const = 0;
  // A value without a name in zor_nn_reduce_type is kept as it is, so a switch over the result
  // needs a default case.
  virtual unsigned int set_reduce_type(zor_nn_reduce_type v) = 0;
  virtual zor_nn_reduce_type reduce_type() const = 0;
  // The begin, end, step and axes lists are separate vectors whose lengths the type does not tie
  // together, so code that indexes them in parallel must compare the sizes first.
  virtual unsigned int set_slice_vectors(const zor_nn_slice_vectors& v) = 0;
  virtual const zor_nn_slice_vectors& slice_vectors() const = 0;
  virtual unsigned int set_rnn_config(const zor_nn_rnn_config& v) = 0;
  virtual const zor_nn_rnn_config& rnn_config() const = 0;
  virtual unsigned int set_framer_config(const zor_nn_framer_config& v) = 0;
  virtual const zor_nn_framer_config& framer_config() const = 0;
  // Bounds are whole numbers here, whereas the cubic input range uses float: assigning 0.5 to a
  // bound stores 0.
  virtual unsigned int set_clip_range(const zor_nn_int_range& v) = 0;
  virtual const zor_nn_int_range& clip_range() const = 0;
  virtual unsigned int set_hardtanh_range(const zor_nn_int_range& v) = 0;
  virtual const zor_nn_int_range& hardtanh_range() const = 0;
  virtual unsigned int set_constfill_config(const zor_nn_constfill_config& v) = 0;
  virtual const zor_nn_constfill_config& constfill_config() const = 0;

  // Version of the node record the properties were read from; not a property.
  virtual unsigned int set_node_version(unsigned int version) = 0;
  virtual unsigned int node_version() const = 0;

  virtual unsigned int serialize(std::ostream& os) = 0;
  virtual unsigned int deserialize(std::istream& is) = 0;
};

#endif
