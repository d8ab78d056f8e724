#ifndef ZOR_NN_HELPER_H
#define ZOR_NN_HELPER_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "npu_export.h"
#include "zor_nn_data_storage.h"
#include "zor_nn_enums.h"
#include "zor_nn_quant.h"
#include "zor_nn_tensor_layout.h"

class zor_nn_tensor;
class zor_nn_node;
class zor_nn_graph;
enum zor_nn_convert_quantization : unsigned int;

// Static helpers of the compiler, grouped by topic; each group lives in its own source file.
class NPU_EXPORT zor_nn_helper {
 public:
  zor_nn_helper() = delete;

  // ---- Quantisation arithmetic (zor_nn_helper_quant.cpp) ----
  // Statuses: ZOR_NN_OK success, ZOR_NN_ERR_NOT_SUPPORTED kind without an integer range,
  // ZOR_NN_ERR_INVALID symmetric asked of an unsigned record (and the other invalid arguments named
  // per function).

  // Integer range of a kind and signedness into tf.qmin / tf.qmax.
  static unsigned int set_quantized_range(zor_nn_quant_tf& tf, zor_nn_quant_type type,
                                          bool is_signed, bool symmetric);
  // Stores [min, max] and derives range, scale and offset; writes them also on a non-zero status.
  static unsigned int re_quantization(zor_nn_quant& quant, float min, float max, bool symmetric);
  // Stores scale and offset and derives range, min and max.
  static unsigned int re_quantization_delta_offset(zor_nn_quant& quant, float scale, int offset,
                                                   bool symmetric);
  // Per-channel parameters from the per-channel ranges; always 0.
  static unsigned int compute_per_channel_delta_offset(zor_nn_quant& quant, bool symmetric);
  // Folds the per-channel ranges into the per-tensor fields.
  static unsigned int compute_global_quant(zor_nn_quant& quant, bool symmetric);
  // Per-tensor replacement (out) of a per-channel record (in); out may be in.
  static unsigned int channel_to_tensor_quant(zor_nn_quant& in, zor_nn_quant& out, bool force);
  static bool is_quant_complete(const zor_nn_quant& quant);
  static bool is_same_range(const zor_nn_quant& a, const zor_nn_quant& b);
  // Always ZOR_NN_OK; logs a warning for an unusable record.
  static unsigned int is_valid_quant(const zor_nn_tensor* tensor);
  // Multiplier M, shift P and pre-shift K requantising accumulator encoding a into b.
  static unsigned int calculate_mpk(const zor_nn_quant& a, const zor_nn_quant& b, int& M, int& P,
                                    int& K);
  static unsigned int float_to_tf_quant(const zor_nn_quant& quant, float value, uint8_t& out);
  static unsigned int float_to_tf_quant(const zor_nn_quant& quant, float value, uint16_t& out);
  // The scale the tensor's range would have under another kind.
  static unsigned int get_quant_delta(const zor_nn_tensor* tensor, double& scale,
                                      zor_nn_quant_type type);
  // Default 32-bit accumulator output encoding.
  static unsigned int set_default_jad_output_quantization(zor_nn_tensor* tensor);

  // ---- Requantisation of stored data (zor_nn_helper_requant.cpp) ----
  // Statuses: ZOR_NN_OK success, ZOR_NN_ERR_ALLOC no memory, ZOR_NN_ERR_NOT_SUPPORTED kind without
  // an integer range, ZOR_NN_ERR_INVALID incomplete record, shape that is not four-dimensional, no
  // elements, or data that does not hold them.

  // Re-encodes the tensor's elements (type S) from its record into new_quant as type D. Stores
  // neither the record nor the data type: the caller does.
  template <typename S, typename D>
  static int requant_data(zor_nn_tensor& tensor, zor_nn_quant& new_quant);
  // Gives the tensor a new real range and re-encodes its data.
  static unsigned int re_quant_tensor_min_max(zor_nn_tensor& tensor, float min, float max);
  // The same with the new encoding given as scale and offset.
  static unsigned int re_quant_tensor_delta_offset(zor_nn_tensor& tensor, float scale, int offset);

  // ---- Printers of the dumps (zor_nn_helper_dump.cpp) ----

  // "[" elements separated by "," "]".
  static void dump_vector(const std::vector<int>& values, std::ostream& os);
  static void dump_vector(const std::vector<unsigned int>& values, std::ostream& os);
  static void dump_vector(const std::vector<float>& values, std::ostream& os);
  // One field of every record, chosen by its byte position (0, 4, 8 or 12), in the same frame.
  static void dump_tensor_layout(const zor_nn_data_layout& layout, std::ostream& os,
                                 unsigned int field);

  // ---- Graph and tensor helpers (zor_nn_helper_graph.cpp) ----
  // Statuses: ZOR_NN_OK success, ZOR_NN_ERR_ALLOC allocation failure, ZOR_NN_ERR_NOT_SUPPORTED not
  // supported, ZOR_NN_ERR_INVALID invalid argument or missing object.

  // The tensor of a node's port; null past the port count or for a missing port.
  static zor_nn_tensor* get_tensor(zor_nn_node& node, zor_nn_port_type type, int index);
  // The owner of the port's single peer; null unless there is exactly one.
  static zor_nn_node* get_connected_node(zor_nn_node& node, zor_nn_port_type type, int index);
  // Whether the port is fed by (or is) constant data.
  static unsigned int is_constant_tensor(zor_nn_node& node, zor_nn_port_type type, int index,
                                         bool& is_constant);
  // Width, height, channels and batch of a four-dimensional shape.
  static unsigned int get_tensor_dims(const zor_nn_tensor& tensor, int& width, int& height,
                                      int& channels, int& batch);
  static unsigned int get_tensor_elems(const zor_nn_tensor& tensor, int& count);
  static bool is_same_shape(const zor_nn_tensor& a, const zor_nn_tensor& b);
  // The smallest multiple of k not below n (n >= 0, k > 0).
  static int ge_num_divisible_by_k(int n, int k);
  static bool is_activation_op(zor_nn_op_type op);
  static bool is_cubic_activation_op(zor_nn_op_type op);
  static bool is_cubic_activation_fused(zor_nn_fused_activation act);
  static bool is_convolution_family(zor_nn_op_type op);
  static bool if_support_requant(zor_nn_node& node);
  // A pooling node whose window covers its whole input plane.
  static bool is_global_pooling(zor_nn_node& node);
  static zor_nn_quant_type get_quant_type(const zor_nn_data_type& type);
  // A new tensor owned by the caller holding the source's data as the given type; null on
  // failure.
  static zor_nn_tensor* copy_tensor(const zor_nn_tensor& source, const zor_nn_data_type& type);
  // Fresh zeroed storage in the given dimension order.
  static unsigned int alloc_tensor(zor_nn_tensor& tensor, const zor_nn_tensor_layout& layout);
  // Total padding of one dimension so that `output` positions cover `input`.
  static int calculate_same_padding(int kernel, int input, int output, int stride, int dilation);
  // Whether the graph's first input carries quantised data.
  static bool is_fixed_model(zor_nn_graph& graph);
  // Switches every quantised output tensor between signed and unsigned encodings; stored data
  // is not converted.
  static unsigned int update_graph_signedness(zor_nn_graph& graph, bool is_signed);
  // Converts the listed nodes (and for conversions 1 and 4 their constant inputs) to other bit
  // widths.
  static unsigned int requant_node(std::vector<zor_nn_node*>& nodes,
                                   zor_nn_convert_quantization conversion);
  static unsigned int requant_node_by_name(zor_nn_graph& graph, std::vector<std::string>& names,
                                           zor_nn_convert_quantization conversion);
  static unsigned int requant_node_by_id(zor_nn_graph& graph, std::vector<unsigned int>& ids,
                                         zor_nn_convert_quantization conversion);
  // The graph as a model file with its tensor data, and back; true on success.
  static bool save(zor_nn_graph& graph, const std::string& path);
  static bool restore(zor_nn_graph& graph, const std::string& path);
};

#endif
