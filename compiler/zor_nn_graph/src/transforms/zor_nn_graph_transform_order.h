#ifndef ZOR_NN_GRAPH_TRANSFORM_ORDER_H
#define ZOR_NN_GRAPH_TRANSFORM_ORDER_H

#include <cstdint>
#include <vector>

#include "npu_export.h"
#include "zor_nn_graph_transform.h"
#include "zor_nn_status.h"

// The order in which the passes 0 .. n-1 run under a prerequisite table: repeatedly the
// lowest-numbered pass whose prerequisites below n are placed. ZOR_NN_OK, or ZOR_NN_ERR_INVALID on
// a cycle, which is logged; out then holds the passes placed before the deadlock.
NPU_EXPORT int order_transform_passes(const zor_nn_transform_table& table, uint32_t n,
                                      std::vector<zor_nn_graph_transform>& out);

// One step of the cycle report (strongly connected components over the prerequisite masks): a
// component of two or more passes is logged as an error.
NPU_EXPORT void find_scc(int v, std::vector<int>& index, std::vector<int>& lowlink,
                         std::vector<int>& stack, uint32_t& on_stack, int& counter,
                         const std::vector<uint32_t>& masks, const int& n);

#endif
