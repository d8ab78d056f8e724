#ifndef ZOR_NN_PARTITION_H
#define ZOR_NN_PARTITION_H

#include <cstdint>
#include <vector>

#include "npu_export.h"
#include "zor_nn_enums.h"

class zor_nn_graph;

// One run of consecutive nodes of a partition. Whoever receives an item owns its graph; its
// tensors refer to the source graph's stored data, so the source graph must outlive it.
struct zor_nn_partition_item {
  bool supported = false;
  zor_nn_graph* graph = nullptr;
};

// Settings of a partitioner, taken by number.
enum zor_nn_partition_prop : uint32_t {
  ZOR_NN_PARTITION_DISABLE_OP = 0,  // the op type given as value is never supported
  ZOR_NN_PARTITION_TRAVERSER = 1,   // 0 breadth-first, 1 depth-first, 2 by ascending node id
  ZOR_NN_PARTITION_PLATFORM = 2,    // what the transformations read as the hardware generation
  ZOR_NN_PARTITION_BROADCAST = 3,   // non-zero: the broadcast pass broadcasts dynamically
};

// Decides whether the accelerator runs a graph, judged on a private copy that the graph
// transformations rewrite as a compilation would, and cuts a graph into runs of supported and
// unsupported nodes. Calling order: properties and custom ops, then init, then supported, then
// optionally partition; init again starts over with another graph. The driver's load road
// makes one through the factory and asks only init and supported.
class NPU_EXPORT zor_nn_partition {
 public:
  virtual ~zor_nn_partition() {}

  // Copies and transforms the graph, which must outlive the partitioner's use of it, under the
  // compile lock (zor_nn_compiler). ZOR_NN_OK; ZOR_NN_ERR_ALLOC no node order or copy could be
  // made; a transformation status otherwise.
  virtual unsigned int init(zor_nn_graph& graph) = 0;
  // 1 when every op node of the transformed copy is supported, else 0 (also before init).
  virtual unsigned int supported() = 0;
  // Appends one item per run of the source order; ZOR_NN_OK; ZOR_NN_ERR_NOT_READY before supported;
  // ZOR_NN_ERR_ALLOC when a run's graph cannot be built, with `items` untouched.
  virtual unsigned int partition(std::vector<zor_nn_partition_item>& items) = 0;
  // ZOR_NN_OK; ZOR_NN_ERR_INVALID for a property above 3 or disabling an op type above 77.
  virtual unsigned int set_property(zor_nn_partition_prop prop, unsigned int value) = 0;
  // ZOR_NN_OK; ZOR_NN_ERR_NOT_SUPPORTED when enabling an op type that may not be custom;
  // ZOR_NN_ERR_INVALID when disabling one above 77.
  virtual unsigned int set_custom_op(zor_nn_op_type op, bool enable) = 0;
};

#endif
