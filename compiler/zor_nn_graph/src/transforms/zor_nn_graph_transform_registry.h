#ifndef ZOR_NN_GRAPH_TRANSFORM_REGISTRY_H
#define ZOR_NN_GRAPH_TRANSFORM_REGISTRY_H

#include <string>

#include "npu_export.h"
#include "zor_nn_graph_transform.h"

class zor_nn_factory;
class zor_nn_graph_transform_base;

// Prerequisites of the passes, one row per number; built at library load, read-only afterwards.
NPU_EXPORT extern const zor_nn_transform_table transform_dependencies;

// Number to pass. The transformation stage asks it for each pass it installs; a new pass is its
// maker in the one table of the source.
class NPU_EXPORT zor_nn_graph_transform_registry {
 public:
  zor_nn_graph_transform_registry() = delete;

  // The display name; empty above 31.
  static std::string display_name(zor_nn_graph_transform t);
  // Whether this library carries the class of pass t.
  static bool is_built(zor_nn_graph_transform t);
  // A new pass made over the factory, set up; null for a number without a built class or when
  // memory runs out. dynamic_broadcast is the broadcast pass's set-up value.
  static zor_nn_graph_transform_base* create(zor_nn_graph_transform t, zor_nn_factory& factory,
                                             bool dynamic_broadcast);
};

#endif
