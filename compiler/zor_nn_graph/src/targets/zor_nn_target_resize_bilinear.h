#ifndef ZOR_NN_TARGET_RESIZE_BILINEAR_H
#define ZOR_NN_TARGET_RESIZE_BILINEAR_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

class zor_nn_node;
class zor_nn_node_base;

// Lowering of bilinear and nearest-neighbour resizes as polyphase convolutions.
class NPU_EXPORT zor_nn_target_resize_bilinear : public zor_nn_target_base {
 public:
  // Whole-number scale factors; with the edge-aligned flag also outputs one short of the rounded
  // factor times the input. Four-dimensional input and output, input extents at least 1.
  static bool is_supported_bilinear_resize(zor_nn_node& node);
  // Whether the edge-aligned resize computes more rows or columns than its output holds (input
  // extent times the rounded ratio). Without that flag only the tensor dimensions are checked.
  // 5 for a missing tensor, an input extent below 1 or a computed size short of the output.
  static unsigned int is_cropping_required(zor_nn_node_base& node, bool& required);
};

#endif
