#ifndef ZOR_NN_TENSOR_H
#define ZOR_NN_TENSOR_H

#include <iosfwd>
#include <string>

#include "npu_export.h"
#include "zor_nn_data_storage.h"
#include "zor_nn_enums.h"
#include "zor_nn_quant.h"
#include "zor_nn_tensor_layout.h"

// Role of a tensor in its graph (the tensor's flag).
enum zor_nn_tensor_role : uint32_t {
  ZOR_NN_TENSOR_NONE = 0,
  ZOR_NN_TENSOR_GRAPH_INPUT = 1,
  ZOR_NN_TENSOR_GRAPH_OUTPUT = 2,
  ZOR_NN_TENSOR_WEIGHT = 3,
  ZOR_NN_TENSOR_BIAS = 4,
  ZOR_NN_TENSOR_CONSTANT = 5,
};

// Data flowing along a graph edge, or the constant data of a node.
class NPU_EXPORT zor_nn_tensor {
 public:
  virtual ~zor_nn_tensor() {}

  virtual const std::string& name() const = 0;
  virtual zor_nn_tensor_shape& shape() = 0;
  virtual const zor_nn_tensor_shape& shape() const = 0;
  virtual zor_nn_quant& quantization() = 0;
  virtual const zor_nn_quant& quantization() const = 0;
  virtual unsigned int set_quantization(const zor_nn_quant& quant) = 0;
  virtual zor_nn_data_type data_type() const = 0;
  virtual zor_nn_data_storage& storage() = 0;
  virtual const zor_nn_data_storage& storage() const = 0;
  virtual bool same_tensor(const zor_nn_tensor& other) const = 0;
  virtual void set_data_ownership(bool owns) = 0;
  virtual bool data_ownership() const = 0;
  // Bytes per element; -1 for a data type without size.
  virtual int element_size() const = 0;
  virtual unsigned int set_data_type(zor_nn_data_type type) = 0;
  virtual unsigned int id() const = 0;
  virtual unsigned int flag() const = 0;
  virtual zor_nn_tensor_layout layout() const = 0;
  virtual void set_dlbc_status(zor_nn_tesnor_dlbc_status status) = 0;
  virtual zor_nn_tesnor_dlbc_status dlbc_status() const = 0;
  virtual int rank() const = 0;
  virtual unsigned int set_rank(int rank) = 0;
  // A shallow copy shares this tensor's buffer; a deep copy owns a copy of it. Null on failure.
  virtual zor_nn_tensor* clone(bool shallow) = 0;
  virtual unsigned int serialize(std::ostream& os) = 0;
  virtual unsigned int deserialize(std::istream& is) = 0;
};

#endif
