#ifndef ZOR_NN_NODE_GENERIC_H
#define ZOR_NN_NODE_GENERIC_H

#include <initializer_list>
#include <vector>

#include "npu_export.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container_base.h"

// An operation with a fixed number of input and output ports held by value.
class NPU_EXPORT zor_nn_node_generic : public zor_nn_node_base {
 public:
  explicit zor_nn_node_generic(zor_nn_op_type op);
  zor_nn_node_generic(zor_nn_op_type op, unsigned int n_in, unsigned int n_out);
  ~zor_nn_node_generic() override;

  zor_nn_prop_container& prop_container() override { return mProps; }
  unsigned int init() override;
  virtual void enable_property(zor_nn_op_prop prop) { mProps.enable_property(prop); }

 protected:
  // Input port names of the RNN, GRU and LSTM kinds, by position.
  static const char* const RECURRENT_INPUT_NAMES[5];

  // Recurrent kinds: names every input port and the output, enables RNN_CONFIG and sets its
  // default with the gate activations.
  void setup_recurrent(const char* const* input_names,
                       std::initializer_list<zor_nn_fused_activation> activations);

  // Sized once at construction and never resized: the base lists point into them.
  std::vector<zor_nn_port_base> mInputPorts;
  std::vector<zor_nn_port_base> mOutputPorts;
  zor_nn_prop_container_base mProps;
};

#endif
