#ifndef ZOR_NN_GRAPH_PATTERN_H
#define ZOR_NN_GRAPH_PATTERN_H

#include <cstdint>
#include <utility>
#include <vector>

#include "npu_export.h"

// One position of a pattern tree: the (node type, op type) kinds a node may have there, and one
// pattern per input port describing the producer that feeds it. Passes build their patterns once,
// at library load, and only read them afterwards.
struct NPU_EXPORT zor_nn_graph_pattern {
  // Matches any node type or op type; not allowed at a root, which is looked up by kind.
  static constexpr uint32_t ANY = 0xFFFFFFFFu;
  typedef std::pair<uint32_t, uint32_t> kind;

  std::vector<kind> alternatives;
  std::vector<zor_nn_graph_pattern> inputs;

  zor_nn_graph_pattern() = default;
  zor_nn_graph_pattern(std::vector<kind> alternatives,
                       std::vector<zor_nn_graph_pattern> inputs = {})
      : alternatives(std::move(alternatives)), inputs(std::move(inputs)) {}
};

#endif
