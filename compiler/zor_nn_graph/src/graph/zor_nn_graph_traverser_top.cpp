#include "zor_nn_graph_traverser_top.h"

#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <unordered_map>

#include "zor_nn_node_base.h"
#include "zor_nn_status.h"

namespace {

// The queue of the breadth-first walk, kept as a ring: taking the front and putting a node that
// is not ready at the back only turns the ring, and the children of a node that is taken come
// just before the new front, that is in the taken node's place. So the walk takes, from the
// front on, the first ready node in ring order; the ring keeps labels in that order so that the
// ready nodes can be found in a map instead of by turning the ring once per node. Queue entries
// of visited nodes never decide anything and are left out.
class ring_walk {
 public:
  struct slot {
    zor_nn_node_base* node;
    uint64_t label;
  };
  typedef std::list<slot>::iterator entry;

  // `nodes`: how many nodes the graph has, the most the walk keeps state for.
  ring_walk(std::unordered_map<zor_nn_node_base*, bool>& visited, size_t nodes)
      : mVisited(visited) {
    mStates.reserve(nodes);
  }

  void append(zor_nn_node_base* node) {
    mFresh.assign(1, node);
    insert(mRing.end(), mFresh);
  }

  // The ready entry met first from the front, or end.
  entry next_ready() {
    if (mReady.empty()) return mRing.end();
    const uint64_t from = mFront == mRing.end() ? 0 : mFront->label;
    auto it = mReady.lower_bound(from);
    if (it == mReady.end()) it = mReady.begin();
    return it->second;
  }
  bool at_end(entry e) const { return e == mRing.end(); }

  // The taken entry's node is visited now: its other entries go, its children take its place.
  void take(entry e, const std::list<zor_nn_node_base*>& children, bool is_op) {
    zor_nn_node_base* node = e->node;
    state& s = mStates[node];
    entry after = std::next(e);
    for (entry other : s.entries) {
      mReady.erase(other->label);
      if (other == after) ++after;
    }
    // The taken node's entries that follow it go too; the front is the first entry after them.
    while (after != mRing.end() && after->node == node) ++after;
    for (entry other : s.entries) mRing.erase(other);
    s.entries.clear();
    if (is_op) {
      for (zor_nn_node_base* c : children) {
        auto it = c == nullptr ? mStates.end() : mStates.find(c);
        if (it == mStates.end() || it->second.waiting == 0) continue;
        if (--it->second.waiting == 0) {
          for (entry x : it->second.entries) mReady.emplace(x->label, x);
        }
      }
    }
    mFresh.clear();
    for (zor_nn_node_base* c : children) {
      if (c != nullptr && !is_visited(c)) mFresh.push_back(c);
    }
    insert(after, mFresh);
    mFront = after;
  }

  // Whether a node of the ring is still waiting: the walk cannot finish.
  bool stuck() const { return !mRing.empty(); }

 private:
  struct state {
    uint32_t waiting = 0;  // op-node parents not visited yet
    std::vector<entry> entries;
  };

  bool is_visited(zor_nn_node_base* n) const {
    auto it = mVisited.find(n);
    return it != mVisited.end() && it->second;
  }

  // Puts the nodes before `before`, with labels between its neighbours'.
  void insert(entry before, const std::vector<zor_nn_node_base*>& nodes) {
    if (nodes.empty()) return;
    const uint64_t lo = before == mRing.begin() ? 0 : std::prev(before)->label;
    const uint64_t hi = before == mRing.end() ? UINT64_MAX : before->label;
    const uint64_t k = nodes.size();
    if (hi - lo <= k) {
      relabel(k);
      insert(before, nodes);
      return;
    }
    const uint64_t step = (hi - lo) / (k + 1);
    uint64_t label = lo;
    for (zor_nn_node_base* n : nodes) {
      label += step;
      entry e = mRing.insert(before, slot{n, label});
      state& s = admit(n);
      s.entries.push_back(e);
      if (s.waiting == 0) mReady.emplace(label, e);
    }
  }

  state& admit(zor_nn_node_base* n) {
    auto it = mStates.find(n);
    if (it != mStates.end()) return it->second;
    state& s = mStates[n];
    for (zor_nn_node_base* p : n->parents()) {
      if (p != nullptr && p->type() == ZOR_NN_NODE_OP && !is_visited(p)) ++s.waiting;
    }
    return s;
  }

  // Spreads the labels evenly again, leaving room for `more` entries.
  void relabel(uint64_t more) {
    const uint64_t gap = UINT64_MAX / (mRing.size() + more + 2);
    uint64_t label = 0;
    for (slot& s : mRing) s.label = (label += gap);
    std::map<uint64_t, entry> ready;
    for (auto& r : mReady) ready.emplace(r.second->label, r.second);
    mReady.swap(ready);
  }

  std::unordered_map<zor_nn_node_base*, bool>& mVisited;
  std::vector<zor_nn_node_base*> mFresh;  // the children take puts in, reused
  std::list<slot> mRing;
  entry mFront = mRing.end();
  std::map<uint64_t, entry> mReady;
  // Looked up by node, never walked: its order decides nothing.
  std::unordered_map<zor_nn_node_base*, state> mStates;
};

}  // namespace

zor_nn_graph_traverser_top::zor_nn_graph_traverser_top(const zor_nn_graph& graph, uint32_t scheme)
    : mScheme(scheme), mNodeLists(static_cast<const zor_nn_graph_base&>(graph).node_lists()) {}

zor_nn_graph_traverser_top::~zor_nn_graph_traverser_top() {}

unsigned int zor_nn_graph_traverser_top::init() {
  mOrder.clear();
  mVisited.clear();
  const size_t nodes = node_count(mNodeLists);
  mVisited.reserve(nodes);
  ring_walk walk(mVisited, nodes);
  for (zor_nn_node_type type : {ZOR_NN_NODE_INPUT, ZOR_NN_NODE_CONSTANT_DATA}) {
    for (zor_nn_node_base* n : mNodeLists[type]) {
      if (n != nullptr) walk.append(n);
    }
  }
  for (;;) {
    ring_walk::entry e = walk.next_ready();
    if (walk.at_end(e)) return walk.stuck() ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
    zor_nn_node_base* node = e->node;
    mark(node, mScheme, mVisited, mOrder);
    walk.take(e, node->children(), node->type() == ZOR_NN_NODE_OP);
  }
}
