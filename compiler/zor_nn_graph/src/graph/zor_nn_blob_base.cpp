/*
 * Turns a graph into a blob, which is a fixed header of little-endian words followed by the
 * serialised graph, and turns such a blob back into a graph. Reading goes from file to memory to
 * header checks to deserialisation, and each stage returns null on failure. A graph can then be
 * given its constant data from a list of layers matched by normalised name. That data is either
 * borrowed from the caller or converted into a new float array owned by the tensor, so the layers'
 * bytes may have to outlive the graph.
 */
#include "zor_nn_blob_base.h"

#include <cstring>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <new>
#include <ostream>

#include "zor_nn_blob_buf.h"
#include "zor_nn_blob_buf_output.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_traverser_top.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

// Header words that carry something; all others are 0.
constexpr unsigned int W_VERSION = 0;
constexpr unsigned int W_TOTAL = 2;
constexpr unsigned int W_GRAPH = 7;
constexpr unsigned int W_GRAPH_VERSION = 8;
constexpr unsigned int W_GRAPH_END = 10;
// Words 0 to 6, which a blob file must hold before its size is believed.
constexpr size_t FILE_PREFIX = 28;

// Assembles the value byte by byte, so neither the host's byte order nor the blob's alignment
// matters. Bytes 10 02 00 00 (hex) give 0x210, which is 528. The casts come before the shifts
// because a top byte of 0x80 or more would overflow a signed int.
uint32_t word(const uint8_t* blob, unsigned int i) {
  const uint8_t* p = blob + 4 * i;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_word(uint8_t* blob, unsigned int i, uint32_t v) {
  for (unsigned int b = 0; b < 4; ++b) blob[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
}

// Checks that the header agrees with itself before any size in it is used. The sums are taken in
// 64 bits, so a graph size near the 32-bit limit cannot wrap and pass. Bytes after the graph are
// allowed, both within the stated total and beyond it.
bool header_accepted(const uint8_t* blob, size_t length) {
  if (blob == nullptr || length < zor_nn_blob_base::HEADER_BYTES) return false;
  const uint64_t total = word(blob, W_TOTAL);
  const uint64_t graph = word(blob, W_GRAPH);
  if (total == 0 || word(blob, W_VERSION) != zor_nn_blob_base::BLOB_VERSION ||
      word(blob, W_GRAPH_VERSION) != zor_nn_blob_base::BLOB_VERSION || graph == 0 ||
      graph + zor_nn_blob_base::BLOB_VERSION != word(blob, W_GRAPH_END) ||
      zor_nn_blob_base::HEADER_BYTES + graph > total) {
    return false;
  }
  if (total > length) {
    zor_nn_logging::error("Blob: header size %llu exceeds the %llu bytes of the blob\n",
                          static_cast<unsigned long long>(total),
                          static_cast<unsigned long long>(length));
    return false;
  }
  return true;
}

// Operators listed here take weights on input port 1 and bias on port 2, and populate_graph()
// demands both records for them. Adding an operator therefore makes a layer without a bias record
// fail.
bool takes_weight_and_bias(zor_nn_op_type op) {
  switch (op) {
    case ZOR_NN_OP_CONV2D:
    case ZOR_NN_OP_DEPTHWISE_CONV2D:
    case ZOR_NN_OP_DECONV:
    case ZOR_NN_OP_DEPTHWISE_DECONV:
    case ZOR_NN_OP_FULLY_CONNECTED:
    case ZOR_NN_OP_BATCHNORM:
      return true;
    default:
      return false;
  }
}

void log_unsupported(const zor_nn_tensor* tensor, const zor_nn_layer_data& data) {
  zor_nn_logging::error("Unsupported quantization type: node: %d zor_layer: %d\n",
                        static_cast<int>(tensor->quantization().type),
                        static_cast<int>(data.quant.type));
}

// Replaces the tensor's data by `data`, releasing a buffer the tensor owned.
void place_data(zor_nn_tensor* tensor, uint8_t* data, uint32_t size, bool owns) {
  zor_nn_data_storage& s = tensor->storage();
  // The pointer comparison keeps a buffer that is being set again from being freed just before
  // use.
  if (tensor->data_ownership() && s.data != nullptr && s.data != data) delete[] s.data;
  s.data = data;
  s.size = size;
  tensor->set_data_ownership(owns);
}

// Dequantises TF8 or TF32 values into a new float array; statuses as setup_weight_bias_tensor.
unsigned int to_float(const zor_nn_tensor* tensor, const zor_nn_layer_data& data, uint64_t elements,
                      uint64_t bytes, float*& out) {
  const float s = data.quant.tf.scale;
  const int32_t o = data.quant.tf.offset;
  if (data.quant.type == ZOR_NN_QUANT_TF8) {
    // One byte per value grows to a four-byte float: a tensor of 10 elements has 40 bytes and
    // needs a data size of 10.
    if (bytes != 4 * uint64_t{data.size}) {
      log_unsupported(tensor, data);
      return ZOR_NN_ERR_INVALID;
    }
    if (elements > data.size) {
      zor_nn_logging::error("to_float: out of bound!\n");
      return ZOR_NN_ERR_ALLOC;
    }
  } else if (data.quant.type == ZOR_NN_QUANT_TF32) {
    if (bytes != data.size) {
      log_unsupported(tensor, data);
      return ZOR_NN_ERR_INVALID;
    }
    if (bytes < 4 * elements) {
      zor_nn_logging::error("to_float: out of bound!\n");
      return ZOR_NN_ERR_ALLOC;
    }
  } else {
    log_unsupported(tensor, data);
    return ZOR_NN_ERR_INVALID;
  }
  if (elements != 0 && data.data == nullptr) {
    zor_nn_logging::error("Populate graph: no data\n");
    return ZOR_NN_ERR_INVALID;
  }
  // An empty tensor still gets one float, so its data pointer is not null. From here on the caller
  // owns the array.
  out = new (std::nothrow) float[elements == 0 ? 1 : elements];
  if (out == nullptr) return ZOR_NN_ERR_ALLOC;
  for (uint64_t i = 0; i < elements; ++i) {
    if (data.quant.type == ZOR_NN_QUANT_TF8) {
      // With scale 0.5 and offset -128, a stored 130 becomes 0.5 * 2 = 1.0.
      out[i] = s * static_cast<float>(o + static_cast<int32_t>(data.data[i]));
    } else {
      uint32_t w = 0;
      // Copied rather than read through a cast pointer, because the layer's bytes need not be
      // aligned to four.
      std::memcpy(&w, data.data + 4 * i, 4);
      // The sum wraps in 32 bits as the stored words do.
      out[i] = s * static_cast<float>(static_cast<int32_t>(w + static_cast<uint32_t>(o)));
    }
  }
  return ZOR_NN_OK;
}

}  // namespace

zor_nn_blob_base::zor_nn_blob_base() {}

zor_nn_blob_base::~zor_nn_blob_base() { delete[] mBlob; }

// The stream covers only the graph's own bytes, so deserialisation cannot run on into whatever
// follows them. The caller owns the returned graph. It must not keep pointers into the blob, since
// the file overload frees its buffer as soon as this returns.
zor_nn_graph* zor_nn_blob_base::get_graph(const uint8_t* blob, size_t length) {
  if (!header_accepted(blob, length)) return nullptr;
  zor_nn_blob_buf buf(blob + HEADER_BYTES, word(blob, W_GRAPH));
  std::istream is(&buf);
  // Held until returned, so that unwinding frees it.
  std::unique_ptr<zor_nn_graph> graph(zor_nn_factory::get()->create_graph(""));
  if (graph == nullptr) return nullptr;
  const unsigned int st = is.good() ? graph->deserialize(is) : ZOR_NN_ERR_STREAM;
  if (st != 0) {
    zor_nn_logging::error("Fail to serialize the blob: ret=%d\n", static_cast<int>(st));
    return nullptr;
  }
  return graph.release();
}

// Reads the size from a short prefix first, then the whole blob from the start. The remaining
// header words are checked by the in-memory overload, which also rejects a total smaller than the
// header. A file may be longer than the total; the rest is not read.
zor_nn_graph* zor_nn_blob_base::get_graph(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  uint8_t prefix[FILE_PREFIX];
  if (!file.read(reinterpret_cast<char*>(prefix), FILE_PREFIX)) return nullptr;
  const uint32_t total = word(prefix, W_TOTAL);
  if (total == 0 || word(prefix, W_VERSION) != BLOB_VERSION) return nullptr;
  // The header's size is believed only as far as the file really reaches.
  file.seekg(0, std::ios::end);
  const std::streamoff file_size = file.tellg();
  if (file_size < 0 || static_cast<uint64_t>(file_size) < total) {
    zor_nn_logging::error("Blob: header size %u exceeds the file %s\n", total, path.c_str());
    return nullptr;
  }
  // Held while the graph is read, which may run out of memory and unwind.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[total]);
  if (buffer == nullptr) return nullptr;
  file.seekg(0, std::ios::beg);
  if (!file.read(reinterpret_cast<char*>(buffer.get()), total)) return nullptr;
  return get_graph(buffer.get(), total);
}

// If any layer cannot be placed, the whole graph is destroyed and null returned, so no half-filled
// graph reaches the caller. On success, tensors may point straight at the layers' bytes, which
// must then stay alive as long as the graph uses them.
zor_nn_graph* zor_nn_blob_base::get_graph(const uint8_t* blob, size_t length,
                                          const std::vector<zor_nn_layer_info>& layers) {
  std::unique_ptr<zor_nn_graph> graph(get_graph(blob, length));
  if (graph == nullptr) return nullptr;
  if (populate_graph(*graph, layers) != 0) return nullptr;
  return graph.release();
}

// Maps byte by byte to lower-case letters, digits and underscores: "Conv_1/BN" becomes
// "conv_1_bn". Different names can meet in one result, as "conv/1" and "conv_1" do.
std::string zor_nn_blob_base::normalize_string(const std::string& s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      c = '_';
    }
  }
  return out;
}

// Places each layer's data in the operator node of the same normalised name, stopping at the first
// failure; layers handled before it stay placed. Operators that no layer names are left as they
// were and not reported.
unsigned int zor_nn_blob_base::populate_graph(zor_nn_graph& graph,
                                              const std::vector<zor_nn_layer_info>& layers) {
  zor_nn_graph_traverser_top order(graph, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT);
  const unsigned int order_st = order.init();
  if (order_st != 0) return order_st;
  std::map<std::string, zor_nn_node_base*> by_name;
  for (zor_nn_node_base* node : order) {
    // A later node replaces an earlier one under the same key, so operator names must still differ
    // after normalisation.
    if (node->type() == ZOR_NN_NODE_OP) by_name[normalize_string(node->name())] = node;
  }
  for (const zor_nn_layer_info& layer : layers) {
    auto it = by_name.find(normalize_string(layer.name));
    if (it == by_name.end()) {
      zor_nn_logging::error("Populate graph: fail to find the layer: %s\n", layer.name);
      return ZOR_NN_ERR_INVALID;
    }
    zor_nn_node_base* node = it->second;
    unsigned int st = ZOR_NN_OK;
    if (takes_weight_and_bias(node->op_type())) {
      st = setup_weight_bias_tensor(node, layer, zor_nn_layer_data::KIND_WEIGHT, 1);
      // Both calls run even if the first fails, so both problems get logged. The combined status
      // is meant for comparison with 0 only, as two error codes may merge into another number.
      st |= setup_weight_bias_tensor(node, layer, zor_nn_layer_data::KIND_BIAS, 2);
    } else if (node->op_type() == ZOR_NN_OP_PRELU) {
      // The slope input sits on port 1, yet its data is looked up under the bias kind.
      st = setup_weight_bias_tensor(node, layer, zor_nn_layer_data::KIND_BIAS, 1);
    } else {
      zor_nn_logging::warn("Warning Populate graph: does not expect constant data: %s\n",
                           layer.name);
    }
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

// Finds the tensor on the given input port and the first data record of the given kind, then
// either borrows the record's bytes or dequantises them. Sizes are worked out from the tensor, and
// the record has to match them exactly.
unsigned int zor_nn_blob_base::setup_weight_bias_tensor(zor_nn_node_base* node,
                                                        zor_nn_layer_info info, uint32_t kind,
                                                        int port) {
  zor_nn_port_base* p = node == nullptr ? nullptr : node->get_port(ZOR_NN_PORT_INPUT, port);
  zor_nn_tensor* tensor = p == nullptr ? nullptr : p->tensor();
  if (tensor == nullptr) {
    zor_nn_logging::error("Populate graph: no tensor\n");
    return ZOR_NN_ERR_INVALID;
  }
  uint64_t elements = 1;
  // Counts valid elements only, without padding. Stopping once the count passes 32 bits keeps the
  // next product within 64: 65536 * 65536 already ends the loop. A tensor without storage records
  // counts as one element.
  for (const zor_nn_layout_per_dim& d : tensor->storage().layout) {
    elements *= d.valid_size;
    if (elements > UINT32_MAX) break;
  }
  const int element_size = tensor->element_size();
  const uint64_t bytes = element_size < 0 ? 0 : elements * static_cast<uint64_t>(element_size);
  if (element_size < 0 || elements > UINT32_MAX || bytes > UINT32_MAX) {
    zor_nn_logging::error("Populate graph: tensor of %llu elements cannot hold data\n",
                          static_cast<unsigned long long>(elements));
    return ZOR_NN_ERR_INVALID;
  }
  const zor_nn_layer_data* data = nullptr;
  for (const zor_nn_layer_data& d : info.data) {
    if (d.kind == kind) {
      data = &d;
      break;
    }
  }
  if (data == nullptr) {
    zor_nn_logging::error("Populate graph: no tensor type\n");
    return ZOR_NN_ERR_INVALID;
  }
  // The new data begins at its first byte, so an offset into the former buffer must not be kept.
  tensor->storage().offset = 0;
  // Equal types mean the bytes can be used as they are. The tensor keeps its own scale and offset;
  // those of the layer are not copied.
  if (tensor->quantization().type == data->quant.type) {
    if (bytes != data->size) {
      zor_nn_logging::error("Populate graph: expected size:%d actual size: %d \n",
                            static_cast<int>(bytes), static_cast<int>(data->size));
      return ZOR_NN_ERR_INVALID;
    }
    if (bytes != 0 && data->data == nullptr) {
      zor_nn_logging::error("Populate graph: no data\n");
      return ZOR_NN_ERR_INVALID;
    }
    // Borrowed, not copied: the tensor will not free these bytes, and the layer's owner must keep
    // them alive.
    place_data(tensor, data->data, static_cast<uint32_t>(bytes), false);
    return ZOR_NN_OK;
  }
  // Only 32-bit float tensors take dequantised values: the array written holds floats.
  if (tensor->quantization().type != ZOR_NN_QUANT_NONE ||
      tensor->data_type() != ZOR_NN_DATA_FLOAT32) {
    log_unsupported(tensor, *data);
    return ZOR_NN_ERR_INVALID;
  }
  float* values = nullptr;
  const unsigned int st = to_float(tensor, *data, elements, bytes, values);
  if (st != 0) return st;
  place_data(tensor, reinterpret_cast<uint8_t*>(values), static_cast<uint32_t>(bytes), true);
  return ZOR_NN_OK;
}

// Serialises into a growable vector first, because the header needs the graph's final size. The
// blob stays owned by this object: info.buffer is valid until the next call that gets as far as
// replacing it, or until destruction, and the caller must not free it.
unsigned int zor_nn_blob_base::populate_to_blob(zor_nn_graph& graph, uint32_t size_hint,
                                                zor_nn_blob_buf_info& info) {
  if (size_hint > MAX_SIZE_HINT) {
    zor_nn_logging::error("Blob: size hint %u too large\n", size_hint);
    return ZOR_NN_ERR_INVALID;
  }
  std::vector<char> bytes;
  try {
    bytes.assign(size_hint, 0);
  } catch (const std::bad_alloc&) {
    return ZOR_NN_ERR_ALLOC;
  }
  zor_nn_blob_buf_output buf(bytes);
  std::ostream os(&buf);
  const unsigned int st = os.good() ? graph.serialize(os, false) : ZOR_NN_ERR_STREAM;
  if (st != 0) return st;
  // The vector started with size_hint bytes, so its size can be taken as the graph's length only
  // after this call.
  buf.finish();
  const uint32_t g = static_cast<uint32_t>(bytes.size());
  // The former blob is dropped only now, so a failed serialisation leaves it intact. If the
  // allocation below fails, mBlob is null and the destructor's delete[] does nothing.
  delete[] mBlob;
  mBlob = new (std::nothrow) uint8_t[uint64_t{HEADER_BYTES} + g];
  if (mBlob == nullptr) return ZOR_NN_ERR_ALLOC;
  std::memset(mBlob, 0, HEADER_BYTES);
  put_word(mBlob, W_VERSION, BLOB_VERSION);
  put_word(mBlob, W_TOTAL, HEADER_BYTES + g);
  put_word(mBlob, W_GRAPH, g);
  put_word(mBlob, W_GRAPH_VERSION, BLOB_VERSION);
  // Stored as a cross-check for header_accepted(): for a graph of 1000 bytes, word 7 is 1000 and
  // word 10 is 1000 + BLOB_VERSION.
  put_word(mBlob, W_GRAPH_END, g + BLOB_VERSION);
  if (g != 0) std::memcpy(mBlob + HEADER_BYTES, bytes.data(), g);
  info.buffer = mBlob;
  info.size = HEADER_BYTES + g;
  return ZOR_NN_OK;
}
