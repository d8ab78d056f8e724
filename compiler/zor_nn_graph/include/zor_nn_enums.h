/*
 * Fixes the numbers that stand for node kinds, operations, ports, quantisation, properties and
 * activations in memory and in model files, and gives them printed names. Each enumeration but the
 * compression setting counts up from 0 without gaps and closes with an invalid value, which
 * therefore equals the number of real ones. That value can size a list indexed by the enumeration,
 * while a name table needs one entry more, for the invalid value itself. The underlying type is
 * fixed at 32 bits, so a number read from a file can be held and compared before it is known to be
 * a real value.
 */
#ifndef ZOR_NN_ENUMS_H
#define ZOR_NN_ENUMS_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "npu_export.h"

// The numbers of these enumerations are written to model files: never renumber them.

// Kind of a graph node.
enum zor_nn_node_type : uint32_t {
  ZOR_NN_NODE_INPUT = 0,
  ZOR_NN_NODE_OUTPUT = 1,
  ZOR_NN_NODE_OP = 2,
  ZOR_NN_NODE_CONSTANT_DATA = 3,
  // The factory's create_node returns null for this type and the traversal schemes have no bit for
  // it.
  ZOR_NN_NODE_VARIABLE_DATA = 4,
  // Also the count of the kinds above, 5; zor_nn_graph_base uses it as NODE_TYPES.
  ZOR_NN_NODE_INVALID = 5,
};

// Operation of an op node.
enum zor_nn_op_type : uint32_t {
  ZOR_NN_OP_UNKNOWN = 0,
  ZOR_NN_OP_NOP = 1,
  ZOR_NN_OP_CONV2D = 2,
  ZOR_NN_OP_DEPTHWISE_CONV2D = 3,
  ZOR_NN_OP_DECONV = 4,
  ZOR_NN_OP_DEPTHWISE_DECONV = 5,
  ZOR_NN_OP_AVGPOOL = 6,
  ZOR_NN_OP_MAXPOOL = 7,
  ZOR_NN_OP_CONCAT = 8,
  ZOR_NN_OP_ELEMENTWISE_ADD = 9,
  ZOR_NN_OP_ELEMENTWISE_SUB = 10,
  ZOR_NN_OP_ELEMENTWISE_MUL = 11,
  ZOR_NN_OP_FULLY_CONNECTED = 12,
  ZOR_NN_OP_RESIZE_BILINEAR = 13,
  ZOR_NN_OP_RESHAPE = 14,
  ZOR_NN_OP_RELU = 15,
  ZOR_NN_OP_PRELU = 16,
  ZOR_NN_OP_SOFTMAX = 17,
  ZOR_NN_OP_QUANTIZE = 18,
  ZOR_NN_OP_REQUANTIZE = 19,
  ZOR_NN_OP_DEQUANTIZE = 20,
  ZOR_NN_OP_BIAS_ADD = 21,
  ZOR_NN_OP_PAD = 22,
  ZOR_NN_OP_MIN = 23,
  ZOR_NN_OP_MAX = 24,
  ZOR_NN_OP_DEPTH2SPACE = 25,
  ZOR_NN_OP_CLAMP = 26,
  ZOR_NN_OP_BATCHNORM = 27,
  ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR = 28,
  ZOR_NN_OP_RELUX = 29,
  ZOR_NN_OP_SIGMOID = 30,
  ZOR_NN_OP_TANH = 31,
  ZOR_NN_OP_SWISH = 32,
  ZOR_NN_OP_HSWISH = 33,
  ZOR_NN_OP_PERMUTE = 34,
  ZOR_NN_OP_ARGMAX = 35,
  ZOR_NN_OP_ARGMIN = 36,
  ZOR_NN_OP_LEAKYRELU = 37,
  ZOR_NN_OP_REDUCE = 38,
  ZOR_NN_OP_LAYOUT_CONVERT = 39,
  ZOR_NN_OP_LOG = 40,
  ZOR_NN_OP_POW = 41,
  ZOR_NN_OP_SQRT = 42,
  ZOR_NN_OP_EXP = 43,
  ZOR_NN_OP_SQUEEZE = 44,
  ZOR_NN_OP_SLICE = 45,
  ZOR_NN_OP_RNN = 46,
  ZOR_NN_OP_UNSQUEEZE = 47,
  ZOR_NN_OP_GRU = 48,
  ZOR_NN_OP_ELEMENTWISE_DIV = 49,
  ZOR_NN_OP_TRANSPOSE = 50,
  ZOR_NN_OP_LSTM = 51,
  ZOR_NN_OP_MATMUL = 52,
  ZOR_NN_OP_GEMM = 53,
  ZOR_NN_OP_SPACE2DEPTH = 54,
  ZOR_NN_OP_LOGSOFTMAX = 55,
  ZOR_NN_OP_UNISEQ_LSTM = 56,
  ZOR_NN_OP_HARDTANH = 57,
  ZOR_NN_OP_MAXOUT = 58,
  ZOR_NN_OP_FRAMER = 59,
  ZOR_NN_OP_GATHER = 60,
  ZOR_NN_OP_INNER_PRODUCT = 61,
  ZOR_NN_OP_INPUT_NORMALIZE = 62,
  ZOR_NN_OP_FEATURE_NORMALIZE = 63,
  ZOR_NN_OP_CONSTANT = 64,
  ZOR_NN_OP_FEATURE = 65,
  ZOR_NN_OP_SHAPE = 66,
  ZOR_NN_OP_ACCUMULATE = 67,
  ZOR_NN_OP_CONV1D = 68,
  ZOR_NN_OP_CLIP = 69,
  ZOR_NN_OP_SVDRNN = 70,
  ZOR_NN_OP_CONSTANT_FILL = 71,
  ZOR_NN_OP_SMMOP = 72,
  ZOR_NN_OP_FSTOP = 73,
  ZOR_NN_OP_HMMOP = 74,
  ZOR_NN_OP_CLP = 75,
  ZOR_NN_OP_PCEN = 76,
  ZOR_NN_OP_GLOBAL_AVERAGE_POOL = 77,
  // One past the last real operation, 77, and so the number of operations. An operation added at
  // 78 moves this value to 79, and zor_op_type_table then has to grow from 79 to 80 entries.
  ZOR_NN_OP_INVALID = 78,
};

// Direction of a port.
enum zor_nn_port_type : uint32_t {
  ZOR_NN_PORT_INPUT = 0,
  ZOR_NN_PORT_OUTPUT = 1,
  ZOR_NN_PORT_INVALID = 2,
};

// Quantisation kind of a tensor or property.
enum zor_nn_quant_type : uint32_t {
  ZOR_NN_QUANT_NONE = 0,
  ZOR_NN_QUANT_QMN8 = 1,
  ZOR_NN_QUANT_QMN16 = 2,
  ZOR_NN_QUANT_TF8 = 3,
  ZOR_NN_QUANT_TF16 = 4,
  ZOR_NN_QUANT_TF32 = 5,
  ZOR_NN_QUANT_TF64 = 6,
  // Each per-channel kind lies 4 above its plain one: 3 to 7, 4 to 8, 5 to 9. TF64 has no such
  // partner: 6 + 4 is 10, the invalid value.
  ZOR_NN_QUANT_TF8_PerChan = 7,
  ZOR_NN_QUANT_TF16_PerChan = 8,
  ZOR_NN_QUANT_TF32_PerChan = 9,
  ZOR_NN_QUANT_INVALID = 10,
};

// Padding kind of the padding property.
enum zor_nn_padding_type : uint32_t {
  ZOR_NN_PADDING_NONE = 0,
  ZOR_NN_PADDING_UNKNOWN = 1,
  ZOR_NN_PADDING_VALID = 2,
  ZOR_NN_PADDING_SAME = 3,
  ZOR_NN_PADDING_CUSTOM = 4,
  ZOR_NN_PADDING_CAFFE_SAME = 5,
  ZOR_NN_PADDING_INVALID = 6,
};

// Operator property kinds.
enum zor_nn_op_prop : uint32_t {
  ZOR_NN_PROP_STRIDE = 0,
  ZOR_NN_PROP_PADDING = 1,
  ZOR_NN_PROP_POOLING_SIZE = 2,
  ZOR_NN_PROP_WORKING_AXIS = 3,
  ZOR_NN_PROP_SOFTMAX_BETA = 4,
  ZOR_NN_PROP_ELEMENTWISE_COEFFICIENT = 5,
  ZOR_NN_PROP_RESHAPE = 6,
  ZOR_NN_PROP_FUSED_ACTIVATION = 7,
  ZOR_NN_PROP_QUANTIZATION = 8,
  ZOR_NN_PROP_RESIZE = 9,
  ZOR_NN_PROP_IO = 10,
  ZOR_NN_PROP_DILATION = 11,
  ZOR_NN_PROP_GROUP = 12,
  ZOR_NN_PROP_CHANNEL_MULTIPLIER = 13,
  ZOR_NN_PROP_INCLUDE_PADDING = 14,
  ZOR_NN_PROP_CUBIC_INPUT_RANGE = 15,
  ZOR_NN_PROP_PERMUTE_ORDER = 16,
  ZOR_NN_PROP_LEAKYRELU_ALPHA = 17,
  ZOR_NN_PROP_MULTI_AXES = 18,
  ZOR_NN_PROP_REDUCE_TYPE = 19,
  ZOR_NN_PROP_SLICE_VECTORS = 20,
  ZOR_NN_PROP_RNN_CONFIG = 21,
  ZOR_NN_PROP_FRAMER_CONFIG = 22,
  ZOR_NN_PROP_CLIP_RANGE = 23,
  ZOR_NN_PROP_HARDTANH_RANGE = 24,
  ZOR_NN_PROP_CONSTFILL_CONFIG = 25,
  ZOR_NN_PROP_INVALID = 26,
};

// Activation folded into an operation.
enum zor_nn_fused_activation : uint32_t {
  ZOR_NN_ACTIVATION_NONE = 0,
  // These numbers are not those of the operations: relu is 1 here but 15 as an operation, sigmoid
  // 5 against 30. Going from one to the other takes a mapping, not a cast.
  ZOR_NN_ACTIVATION_RELU = 1,
  ZOR_NN_ACTIVATION_RELU1 = 2,
  ZOR_NN_ACTIVATION_RELU6 = 3,
  ZOR_NN_ACTIVATION_TANH = 4,
  ZOR_NN_ACTIVATION_SIGMOID = 5,
  ZOR_NN_ACTIVATION_PRELU = 6,
  ZOR_NN_ACTIVATION_CLAMP = 7,
  ZOR_NN_ACTIVATION_SWISH = 8,
  ZOR_NN_ACTIVATION_HSWISH = 9,
  ZOR_NN_ACTIVATION_LEAKYRELU = 10,
  ZOR_NN_ACTIVATION_INVALID = 11,
};

// Per-tensor compression setting.
enum zor_nn_tesnor_dlbc_status : uint32_t {
  // A zero-filled setting means the default. With no invalid value here, zor_dlbc_status_table has
  // just the 3 real names, so an index of 3 or more must be caught before the lookup.
  ZOR_NN_DLBC_DEFAULT = 0,
  ZOR_NN_DLBC_DISABLED = 1,
  ZOR_NN_DLBC_ENABLED = 2,
};

// Element type of a tensor; it has no name table.
enum zor_nn_data_type : uint32_t {
  // Zero is a real type, so a zero-filled field reads as float32 and not as unset. The order
  // follows neither width nor sign (uint8 is 2, int8 is 5), so a group of types cannot be tested
  // as a range.
  ZOR_NN_DATA_FLOAT32 = 0,
  ZOR_NN_DATA_FLOAT16 = 1,
  ZOR_NN_DATA_UINT8 = 2,
  ZOR_NN_DATA_UINT16 = 3,
  ZOR_NN_DATA_INT32 = 4,
  ZOR_NN_DATA_INT8 = 5,
  ZOR_NN_DATA_INT16 = 6,
  ZOR_NN_DATA_UINT32 = 7,
  ZOR_NN_DATA_8BYTE = 8,
  ZOR_NN_DATA_INVALID = 9,
};

// Printed names, indexed by value; each table but the compression one ends with "INVALID".
NPU_EXPORT extern const char* const zor_node_type_table[6];
// 78 operations plus the invalid name. An initialiser list that is one name short still compiles
// and leaves a null last entry, so names and size have to change together.
NPU_EXPORT extern const char* const zor_op_type_table[79];
NPU_EXPORT extern const char* const zor_port_type_table[3];
NPU_EXPORT extern const char* const zor_quantization_type_table[11];
NPU_EXPORT extern const char* const zor_padding_type_table[7];
NPU_EXPORT extern const char* const zor_property_type_table[27];
NPU_EXPORT extern const char* const zor_fused_activation_table[12];
NPU_EXPORT extern const char* const zor_dlbc_status_table[3];

// Op types a client may declare as custom operations, in search order.
NPU_EXPORT extern const std::vector<zor_nn_op_type> custom_ops;

// Each printer writes the value's name, or "INVALID <enumeration>" for any value that is not a
// real one (the invalid value included). No separator, no newline.
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const zor_nn_node_type& v);
// An unscoped enumeration converts to an integer by itself, so without an overload a stream prints
// 15 and not the name. That is what happens with zor_nn_data_type and zor_nn_tesnor_dlbc_status,
// which have no printer here.
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const zor_nn_op_type& v);
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const zor_nn_port_type& v);
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const zor_nn_quant_type& v);
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const zor_nn_padding_type& v);
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const zor_nn_op_prop& v);
NPU_EXPORT std::ostream& operator<<(std::ostream& os, const zor_nn_fused_activation& v);

#endif
