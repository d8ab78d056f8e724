#ifndef ZOR_NN_GRAPH_TRANSFORM_H
#define ZOR_NN_GRAPH_TRANSFORM_H

#include <cstdint>
#include <vector>

// Number of a graph transformation (pass), 0 to 31; the registry maps it to its class.
typedef uint32_t zor_nn_graph_transform;

constexpr uint32_t ZOR_NN_TRANSFORM_COUNT = 32;

// Row t lists the passes that must run before pass t.
typedef std::vector<std::vector<zor_nn_graph_transform>> zor_nn_transform_table;

#endif
