/*
 * Orders passes by repeatedly taking one whose prerequisite mask is empty and clearing its bit
 * from the other masks. When passes remain and none is free, find_scc() searches the same masks
 * only to log which passes block each other. Bit t of a mask stands for pass t, so pass numbers
 * must stay below 32.
 */
#include "zor_nn_graph_transform_order.h"

#include <algorithm>

#include "zor_nn_logging.h"
#include "zor_nn_status.h"

namespace {

const char* const DEADLOCK = "--- graph trasnformation dependancy deadlock between ---";

uint32_t bit(uint32_t t) { return 1u << t; }

}  // namespace

void find_scc(int v, std::vector<int>& index, std::vector<int>& lowlink, std::vector<int>& stack,
              uint32_t& on_stack, int& counter, const std::vector<uint32_t>& masks, const int& n) {
  const size_t sv = static_cast<size_t>(v);
  if (index[sv] != 0) return;
  ++counter;
  index[sv] = counter;
  lowlink[sv] = counter;
  stack.push_back(v);
  on_stack |= bit(static_cast<uint32_t>(v));
  for (int w = 0; w < n; ++w) {
    const size_t sw = static_cast<size_t>(w);
    if ((masks[sv] & bit(static_cast<uint32_t>(w))) == 0) continue;
    // Index 0 means not yet visited, which is why the counter is raised before it is assigned. A
    // visited pass that has left the stack belongs to a finished component and must not lower this
    // one's link.
    if (index[sw] == 0) {
      find_scc(w, index, lowlink, stack, on_stack, counter, masks, n);
      lowlink[sv] = std::min(lowlink[sv], lowlink[sw]);
    } else if ((on_stack & bit(static_cast<uint32_t>(w))) != 0) {
      lowlink[sv] = std::min(lowlink[sv], index[sw]);
    }
  }
  // Equal values make v the root of its component, whose members are the stack entries from v
  // upwards.
  if (lowlink[sv] != index[sv]) return;
  std::vector<int> component;
  int w = -1;
  do {
    w = stack.back();
    stack.pop_back();
    on_stack &= ~bit(static_cast<uint32_t>(w));
    component.push_back(w);
  } while (w != v);
  if (component.size() < 2) return;
  zor_nn_logging::error(DEADLOCK);
  for (int member : component) zor_nn_logging::error("%d", member);
  zor_nn_logging::error(DEADLOCK);
}

int order_transform_passes(const zor_nn_transform_table& table, uint32_t n,
                           std::vector<zor_nn_graph_transform>& out) {
  out.clear();
  n = std::min(n, ZOR_NN_TRANSFORM_COUNT);
  std::vector<uint32_t> masks(n, 0);
  for (uint32_t t = 0; t < n && t < table.size(); ++t) {
    for (zor_nn_graph_transform d : table[t]) {
      // A prerequisite numbered n or above is dropped, as it would never be placed and would block
      // t for good.
      if (d < n) masks[t] |= bit(d);
    }
  }
  std::vector<zor_nn_graph_transform> remaining;
  for (uint32_t t = 0; t < n; ++t) remaining.push_back(t);
  while (!remaining.empty()) {
    // Erasing keeps the list ascending, so the first hit is the lowest-numbered free pass.
    auto ready = std::find_if(remaining.begin(), remaining.end(),
                              [&masks](zor_nn_graph_transform t) { return masks[t] == 0; });
    if (ready == remaining.end()) {
      const int count = static_cast<int>(n);
      std::vector<int> index(n, 0), lowlink(n, 0), stack;
      uint32_t on_stack = 0;
      int counter = 0;
      for (int v = 0; v < count; ++v)
        find_scc(v, index, lowlink, stack, on_stack, counter, masks, count);
      return ZOR_NN_ERR_INVALID;
    }
    const zor_nn_graph_transform placed = *ready;
    out.push_back(placed);
    remaining.erase(ready);
    for (uint32_t& m : masks) m &= ~bit(placed);
  }
  return ZOR_NN_OK;
}
