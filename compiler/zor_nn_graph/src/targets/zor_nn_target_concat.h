#ifndef ZOR_NN_TARGET_CONCAT_H
#define ZOR_NN_TARGET_CONCAT_H

#include <cstdint>
#include <vector>

#include "npu_export.h"
#include "zor_nn_data_storage.h"
#include "zor_nn_target_base.h"

class zor_nn_node;

// Lowering of channel concatenations without a kernel: every input tensor lives inside the
// output (its reference tensor) in channel-blocked layout, and memory planning moves each
// producer's output to its slice. Memory planning must visit the concat after its producers.
class NPU_EXPORT zor_nn_target_concat : public zor_nn_target_base {
 public:
  zor_nn_target_concat(npu_perf_model& perf, zor_nn_node_base& node,
                       zor_nn_compiler_internal& compiler);

  // ZOR_NN_ERR_NOT_SUPPORTED for an axis other than channels; ZOR_NN_ERR_INVALID for missing
  // tensors, inputs of other layouts or widths, or a bad dimension index.
  unsigned int do_process() override;
  // Places the output, then re-places every producer's output at its slice (mode 1).
  unsigned int set_dynamic_base_addr(unsigned char* base, unsigned int offset, int mode) override;

  // Both of four records that agree in every field but the channel counts and heights.
  static bool layout_match(const zor_nn_data_layout& a, const zor_nn_data_layout& b);
  // [N, H, W, C] as the products of the records' strides; ZOR_NN_ERR_INVALID for a dimension
  // index above 3.
  static unsigned int get_logical_shape(const zor_nn_data_storage& storage,
                                        zor_nn_tensor_shape& shape);

  // Channel axis; every input connected, four-dimensional and, from a constant, of batch 1;
  // beyond 4096 channels in total every input but the last a whole number of 32-channel blocks.
  static bool is_supported_concat(zor_nn_node& node);

  const std::vector<uint32_t>& input_offsets() const { return mInputOffsets; }

 private:
  // Element offset of each input's slice within one output row.
  std::vector<uint32_t> mInputOffsets;
  uint32_t mChannelBlocks = 0;
};

#endif
