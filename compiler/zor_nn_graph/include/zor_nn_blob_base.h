#ifndef ZOR_NN_BLOB_BASE_H
#define ZOR_NN_BLOB_BASE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npu_export.h"
#include "zor_nn_blob.h"

class zor_nn_graph_base;
class zor_nn_node_base;

// Statuses: ZOR_NN_OK success, ZOR_NN_ERR_ALLOC allocation failure or too few stored values,
// ZOR_NN_ERR_INVALID a layer without its op node, a missing port, tensor or data kind, a size
// mismatch or an unsupported quantisation.
class NPU_EXPORT zor_nn_blob_base : public zor_nn_blob {
 public:
  static constexpr uint32_t HEADER_BYTES = 156;
  static constexpr uint32_t HEADER_WORDS = HEADER_BYTES / 4;
  static constexpr uint32_t BLOB_VERSION = 0x20000;
  static constexpr uint32_t MAX_SIZE_HINT = 0x7FFFFFFF;

  zor_nn_blob_base();
  ~zor_nn_blob_base() override;
  zor_nn_blob_base(const zor_nn_blob_base&) = delete;
  zor_nn_blob_base& operator=(const zor_nn_blob_base&) = delete;

  zor_nn_graph* get_graph(const std::string& path) override;
  zor_nn_graph* get_graph(const uint8_t* blob, size_t length) override;
  zor_nn_graph* get_graph(const uint8_t* blob, size_t length,
                          const std::vector<zor_nn_layer_info>& layers) override;
  unsigned int populate_to_blob(zor_nn_graph& graph, uint32_t size_hint,
                                zor_nn_blob_buf_info& info) override;

  unsigned int populate_graph(zor_nn_graph& graph, const std::vector<zor_nn_layer_info>& layers);
  // ASCII letters and digits lower-cased, every other byte '_'.
  static std::string normalize_string(const std::string& s);
  unsigned int setup_weight_bias_tensor(zor_nn_node_base* node, zor_nn_layer_info info,
                                        uint32_t kind, int port);

 private:
  uint8_t* mBlob = nullptr;
};

#endif
