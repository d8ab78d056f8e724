/*
 * Turns enumeration values into printable names. Each stream operator hands its value and the
 * matching table to print_name, which uses the value as a row index and falls back to a text
 * naming the enumeration when the value is out of range. The tables therefore have to keep the
 * order of their enumerations, and a new enumerator needs its row at the same position.
 */
#include "zor_nn_enums.h"

#include <cstddef>

const char* const zor_node_type_table[6] = {
    "INPUT", "OUTPUT", "OP", "CONSTANT_DATA", "VARIABLE_DATA", "INVALID",
};

// Row number equals the numeric op type, so 2 prints CONV2D and 77 prints GLOBAL_AVERAGE_POOL. The
// explicit size makes a surplus row a compile error, but a forgotten one only leaves a null
// pointer at the end, so change the size and the rows together.
const char* const zor_op_type_table[79] = {
    "UNKNOWN",
    "NOP",
    "CONV2D",
    "DEPTHWISE_CONV2D",
    "DECONV",
    "DEPTHWISE_DECONV",
    "AVGPOOL",
    "MAXPOOL",
    "CONCAT",
    "ELEMENTWISE_ADD",
    "ELEMENTWISE_SUB",
    "ELEMENTWISE_MUL",
    "FULLY_CONNECTED",
    "RESIZE_BILINEAR",
    "RESHAPE",
    "RELU",
    "PRELU",
    "SOFTMAX",
    "QUANTIZE",
    "REQUANTIZE",
    "DEQUANTIZE",
    "BIAS_ADD",
    "PAD",
    "MIN",
    "MAX",
    "DEPTH2SPACE",
    "CLAMP",
    "BATCHNORM",
    "RESIZE_NEAREST_NEIGHBOR",
    "RELUX",
    "SIGMOID",
    "TANH",
    "SWISH",
    "HSWISH",
    "PERMUTE",
    "ARGMAX",
    "ARGMIN",
    "LEAKYRELU",
    "REDUCE",
    "LAYOUT_CONVERT",
    "LOG",
    "POW",
    "SQRT",
    "EXP",
    "SQUEEZE",
    "SLICE",
    "RNN",
    "UNSQUEEZE",
    "GRU",
    "ELEMENTWISE_DIV",
    "TRANSPOSE",
    "LSTM",
    "MATMUL",
    "GEMM",
    "SPACE2DEPTH",
    "LOGSOFTMAX",
    "UNISEQ_LSTM",
    "HARDTANH",
    "MAXOUT",
    "FRAMER",
    "GATHER",
    "INNER_PRODUCT",
    "INPUT_NORMALIZE",
    "FEATURE_NORMALIZE",
    "CONSTANT",
    "FEATURE",
    "SHAPE",
    "ACCUMULATE",
    "CONV1D",
    "CLIP",
    "SVDRNN",
    "CONSTANT_FILL",
    "SMMOP",
    "FSTOP",
    "HMMOP",
    "CLP",
    "PCEN",
    "GLOBAL_AVERAGE_POOL",
    "INVALID",
};

const char* const zor_port_type_table[3] = {
    "INPUT",
    "OUTPUT",
    "INVALID",
};

const char* const zor_quantization_type_table[11] = {
    "NONE", "QMN8",        "QMN16",        "TF8",          "TF16",    "TF32",
    "TF64", "TF8_PerChan", "TF16_PerChan", "TF32_PerChan", "INVALID",
};

const char* const zor_padding_type_table[7] = {
    "ZOR_NN_PADDING_NONE",
    "ZOR_NN_PADDING_UNKNOWN",
    "ZOR_NN_PADDING_VALID",
    "ZOR_NN_PADDING_SAME",
    "ZOR_NN_PADDING_CUSTOM",
    "ZOR_NN_PADDING_CAFFE_SAME",
    "INVALID",
};

const char* const zor_property_type_table[27] = {
    "STRIDE",
    "PADDING",
    "POOLING_SIZE",
    "WORKING_AXIS",
    "SOFTMAX_BETA",
    "ELEMENTWISE_COEFFICIENT",
    "RESHAPE",
    "FUSED_ACTIVATION",
    "QUANTIZATION",
    "RESIZE",
    "IO",
    "DILATION",
    "GROUP",
    "CHANNEL_MULTIPLIER",
    "INCLUDE_PADDING",
    "CUBIC_INPUT_RANGE",
    "PERMUTE_ORDER",
    "LEAKYRELU_ALPHA",
    "MULTI_AXES",
    "REDUCE_TYPE",
    "SLICE_VECTORS",
    "RNN_CONFIG",
    "FRAMER_CONFIG",
    "CLIP_RANGE",
    "HARDTANH_RANGE",
    "CONSTFILL_CONFIG",
    "INVALID",
};

const char* const zor_fused_activation_table[12] = {
    "NONE",  "RELU",  "RELU1", "RELU6",  "TANH",      "SIGMOID",
    "PRELU", "CLAMP", "SWISH", "HSWISH", "LEAKYRELU", "INVALID",
};

// Has no closing INVALID row, so print_name would treat ENABLED as out of range if it were given
// this table.
const char* const zor_dlbc_status_table[3] = {
    "DEFAULT",
    "DISABLED",
    "ENABLED",
};

// Built at run time during static initialisation, unlike the constant tables above, so another
// source file's static initialiser cannot count on it being filled.
const std::vector<zor_nn_op_type> custom_ops = {
    ZOR_NN_OP_RESHAPE, ZOR_NN_OP_DEPTH2SPACE,     ZOR_NN_OP_SPACE2DEPTH, ZOR_NN_OP_TRANSPOSE,
    ZOR_NN_OP_ARGMAX,  ZOR_NN_OP_ARGMIN,          ZOR_NN_OP_SLICE,       ZOR_NN_OP_PAD,
    ZOR_NN_OP_POW,     ZOR_NN_OP_ELEMENTWISE_DIV,
};

namespace {
// The last row of each table is "INVALID" and is never printed; the value is compared unsigned
// so a negative number passed through the enumeration is out of range too.
template <size_t N>
std::ostream& print_name(std::ostream& os, uint32_t value, const char* const (&table)[N],
                         const char* invalid_text) {
  // N is deduced from the array, so each table carries its own bound. With the 3 rows of the port
  // table, 0 and 1 print INPUT and OUTPUT, while 2 gets the fallback text, and so does -1, which
  // arrives as 4294967295.
  return os << (value < N - 1 ? table[value] : invalid_text);
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const zor_nn_node_type& v) {
  return print_name(os, v, zor_node_type_table, "INVALID zor_nn_node_type");
}
std::ostream& operator<<(std::ostream& os, const zor_nn_op_type& v) {
  return print_name(os, v, zor_op_type_table, "INVALID zor_nn_op_type");
}
std::ostream& operator<<(std::ostream& os, const zor_nn_port_type& v) {
  return print_name(os, v, zor_port_type_table, "INVALID zor_nn_port_type");
}
std::ostream& operator<<(std::ostream& os, const zor_nn_quant_type& v) {
  return print_name(os, v, zor_quantization_type_table, "INVALID zor_nn_quant_type");
}
std::ostream& operator<<(std::ostream& os, const zor_nn_padding_type& v) {
  return print_name(os, v, zor_padding_type_table, "INVALID zor_nn_padding_type");
}
std::ostream& operator<<(std::ostream& os, const zor_nn_op_prop& v) {
  return print_name(os, v, zor_property_type_table, "INVALID zor_nn_op_prop");
}
std::ostream& operator<<(std::ostream& os, const zor_nn_fused_activation& v) {
  return print_name(os, v, zor_fused_activation_table, "INVALID zor_nn_fused_activation");
}
