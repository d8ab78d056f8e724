#ifndef ZOR_NN_BLOB_H
#define ZOR_NN_BLOB_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npu_export.h"
#include "zor_nn_layer_info.h"

class zor_nn_graph;

// A blob the writer built: valid until the same blob object builds another or is deleted.
struct zor_nn_blob_buf_info {
  const uint8_t* buffer = nullptr;
  uint32_t size = 0;  // header included
};

// A model blob: the 156-byte version-2 header followed by a model file without weight data.
// Graphs returned belong to the caller.
class NPU_EXPORT zor_nn_blob {
 public:
  virtual ~zor_nn_blob() {}

  virtual zor_nn_graph* get_graph(const std::string& path) = 0;
  // `length` is the number of bytes at `blob`; a header that points past them is refused.
  virtual zor_nn_graph* get_graph(const uint8_t* blob, size_t length) = 0;
  // Also fills the weights and biases of the graph's op nodes from the layer records.
  virtual zor_nn_graph* get_graph(const uint8_t* blob, size_t length,
                                  const std::vector<zor_nn_layer_info>& layers) = 0;
  // Pads the model file with zero bytes up to size_hint; ZOR_NN_OK or the graph writer's status.
  virtual unsigned int populate_to_blob(zor_nn_graph& graph, uint32_t size_hint,
                                        zor_nn_blob_buf_info& info) = 0;
};

#endif
