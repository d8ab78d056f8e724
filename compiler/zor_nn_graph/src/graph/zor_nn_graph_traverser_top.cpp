#include "zor_nn_graph_traverser_top.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "zor_nn_node_base.h"
#include "zor_nn_node_numbers.h"
#include "zor_nn_status.h"

namespace {

// The walk's container nodes, cut from a few blocks that go back all at once when the walk
// ends: every node goes in and out of the ring, the ready map and the state table, and a heap
// call per container node cost more than the walk's own work.
class walk_arena {
 public:
  explicit walk_arena(size_t first_block) : mNextSize(std::max<size_t>(first_block, 1024)) {}
  ~walk_arena() {
    for (void* b : mBlocks) ::operator delete(b);
  }
  walk_arena(const walk_arena&) = delete;
  walk_arena& operator=(const walk_arena&) = delete;

  void* take(size_t bytes, size_t align) {
    uintptr_t at = aligned(mNext, align);
    if (mNext == 0 || at > mEnd || bytes > mEnd - at) {
      const size_t size = std::max(mNextSize, bytes + align);
      // Room for the record first, so a failed allocation leaves no block unrecorded.
      mBlocks.reserve(mBlocks.size() + 1);
      void* block = ::operator new(size);
      mBlocks.push_back(block);
      mNext = reinterpret_cast<uintptr_t>(block);
      mEnd = mNext + size;
      mNextSize = size * 2;
      at = aligned(mNext, align);
    }
    mNext = at + bytes;
    return reinterpret_cast<void*>(at);
  }

 private:
  static uintptr_t aligned(uintptr_t at, size_t align) {
    return (at + align - 1) & ~(uintptr_t{align} - 1);
  }

  std::vector<void*> mBlocks;
  uintptr_t mNext = 0;
  uintptr_t mEnd = 0;
  size_t mNextSize;
};

// Containers of one walk take their nodes from its arena and never give one back on their own.
template <typename T>
struct walk_allocator {
  typedef T value_type;
  explicit walk_allocator(walk_arena& a) : arena(&a) {}
  template <typename U>
  walk_allocator(const walk_allocator<U>& other) : arena(other.arena) {}
  T* allocate(size_t n) { return static_cast<T*>(arena->take(n * sizeof(T), alignof(T))); }
  void deallocate(T*, size_t) {}
  template <typename U>
  bool operator==(const walk_allocator<U>& other) const {
    return arena == other.arena;
  }
  template <typename U>
  bool operator!=(const walk_allocator<U>& other) const {
    return arena != other.arena;
  }

  walk_arena* arena;
};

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
  typedef std::list<slot, walk_allocator<slot>>::iterator entry;

  // `lists`: the graph's nodes, numbered in list order; a node met that no list holds gets the
  // next number.
  ring_walk(const std::vector<zor_nn_node_list>& lists, size_t nodes)
      : mArena(nodes * kBytesPerNode),
        mNumbers(nodes),
        mRing(walk_allocator<slot>(mArena)),
        mReady(std::less<uint64_t>(), walk_allocator<std::pair<const uint64_t, entry>>(mArena)) {
    mStates.reserve(nodes);
    for (const zor_nn_node_list& list : lists) {
      for (zor_nn_node_base* n : list) {
        if (n != nullptr) number(n);
      }
    }
  }

  void append(zor_nn_node_base* node) {
    mFresh.assign(1, node);
    insert(mRing.end(), mFresh);
  }

  void visit(zor_nn_node_base* node) { mStates[number(node)].visited = true; }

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
    state& s = state_of(node);
    s.known = true;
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
        const uint32_t k = c == nullptr ? zor_nn_node_numbers::NONE : mNumbers.find(c);
        if (k == zor_nn_node_numbers::NONE || mStates[k].waiting == 0) continue;
        if (--mStates[k].waiting == 0) {
          for (entry x : mStates[k].entries) mReady.emplace(x->label, x);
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
  // Room taken for a node's ring entry, ready entry and state in one walk, with some to spare.
  static constexpr size_t kBytesPerNode = 256;

  struct state {
    explicit state(walk_arena& arena) : entries(walk_allocator<entry>(arena)) {}
    uint32_t waiting = 0;  // op-node parents not visited yet
    bool known = false;    // admitted to the walk (its waiting count is set)
    bool visited = false;
    std::vector<entry, walk_allocator<entry>> entries;
  };
  typedef std::map<uint64_t, entry, std::less<uint64_t>,
                   walk_allocator<std::pair<const uint64_t, entry>>>
      ready_map;

  // The node's number; a new node gets its state here.
  uint32_t number(const zor_nn_node_base* n) {
    const uint32_t k = mNumbers.add(n);
    if (k == mStates.size()) mStates.emplace_back(mArena);
    return k;
  }
  state& state_of(const zor_nn_node_base* n) { return mStates[number(n)]; }

  bool is_visited(const zor_nn_node_base* n) const {
    const uint32_t k = mNumbers.find(n);
    return k != zor_nn_node_numbers::NONE && mStates[k].visited;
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
    const uint32_t k = number(n);
    if (mStates[k].known) return mStates[k];
    mStates[k].known = true;
    uint32_t waiting = 0;
    for (zor_nn_node_base* p : n->parents()) {
      if (p != nullptr && p->type() == ZOR_NN_NODE_OP && !is_visited(p)) ++waiting;
    }
    mStates[k].waiting = waiting;
    return mStates[k];
  }

  // Spreads the labels evenly again, leaving room for `more` entries.
  void relabel(uint64_t more) {
    const uint64_t gap = UINT64_MAX / (mRing.size() + more + 2);
    uint64_t label = 0;
    for (slot& s : mRing) s.label = (label += gap);
    ready_map ready(std::less<uint64_t>(), mReady.get_allocator());
    for (auto& r : mReady) ready.emplace(r.second->label, r.second);
    mReady.swap(ready);
  }

  walk_arena mArena;  // first: the containers below live in it
  zor_nn_node_numbers mNumbers;
  std::vector<zor_nn_node_base*> mFresh;  // the children take puts in, reused
  std::list<slot, walk_allocator<slot>> mRing;
  entry mFront = mRing.end();
  ready_map mReady;
  std::vector<state> mStates;  // by node number
};

// The same walk on the queue itself: the front is taken, or put at the back while its node is
// not ready, and entries of visited nodes are dropped as they come. A waiting node costs a step
// each time the front passes it, so the walk gives up once the turns pass sixteen per entry
// queued (a graph that never gets ready turns for ever) and the ring walks again from the
// start. In the usual graph a node is ready by the time the front reaches it, where the queue
// is much the cheaper walk. Readiness is counted as the ring counts it.
class queue_walk {
 public:
  queue_walk(const std::vector<zor_nn_node_list>& lists, size_t nodes) : mNumbers(nodes) {
    mStates.reserve(nodes);
    mQueue.reserve(2 * nodes + 16);
    for (const zor_nn_node_list& list : lists) {
      for (zor_nn_node_base* n : list) {
        if (n != nullptr) number(n);
      }
    }
  }

  void append(zor_nn_node_base* node) { push(node); }

  // The order into `order` and true with the walk's status; false when it gave up.
  bool run(uint32_t scheme, std::vector<zor_nn_node_base*>& order, unsigned int& status) {
    size_t turned = 0;
    for (size_t head = 0; head < mQueue.size(); ++head) {
      const item it = mQueue[head];
      state& s = mStates[it.number];
      if (s.visited) continue;
      if (s.waiting != 0) {
        // Entries queued other than by turning measure the walk so far.
        const size_t queued = mQueue.size() - turned;
        if (++turned > kTurnsPerEntry * queued + 64) return false;
        mQueue.push_back(it);
        continue;
      }
      zor_nn_node_base* node = it.node;
      s.visited = true;
      if (zor_nn_graph_traverser_base::listed(scheme, node->type())) order.push_back(node);
      const std::list<zor_nn_node_base*>& children = node->children();
      if (node->type() == ZOR_NN_NODE_OP) {
        for (zor_nn_node_base* c : children) {
          const uint32_t k = c == nullptr ? zor_nn_node_numbers::NONE : mNumbers.find(c);
          if (k == zor_nn_node_numbers::NONE || mStates[k].waiting == 0) continue;
          --mStates[k].waiting;
        }
      }
      for (zor_nn_node_base* c : children) {
        if (c != nullptr && !is_visited(c)) push(c);
      }
    }
    status = ZOR_NN_OK;
    return true;
  }

 private:
  struct state {
    uint32_t waiting = 0;  // op-node parents not visited yet
    bool known = false;    // queued once (its waiting count is set)
    bool visited = false;
  };
  struct item {
    zor_nn_node_base* node;
    uint32_t number;
  };
  static constexpr size_t kTurnsPerEntry = 16;

  uint32_t number(const zor_nn_node_base* n) {
    const uint32_t k = mNumbers.add(n);
    if (k == mStates.size()) mStates.emplace_back();
    return k;
  }
  bool is_visited(const zor_nn_node_base* n) const {
    const uint32_t k = mNumbers.find(n);
    return k != zor_nn_node_numbers::NONE && mStates[k].visited;
  }
  void push(zor_nn_node_base* n) {
    const uint32_t k = number(n);
    if (!mStates[k].known) {
      uint32_t waiting = 0;
      for (zor_nn_node_base* p : n->parents()) {
        if (p != nullptr && p->type() == ZOR_NN_NODE_OP && !is_visited(p)) ++waiting;
      }
      mStates[k].known = true;
      mStates[k].waiting = waiting;
    }
    mQueue.push_back(item{n, k});
  }

  zor_nn_node_numbers mNumbers;
  std::vector<state> mStates;  // by node number
  std::vector<item> mQueue;    // taken from the front by index, never shortened
};

}  // namespace

zor_nn_graph_traverser_top::zor_nn_graph_traverser_top(const zor_nn_graph& graph, uint32_t scheme)
    : mScheme(scheme),
      mNodeLists(static_cast<const zor_nn_graph_base&>(graph).node_lists()),
      mOpLists(static_cast<const zor_nn_graph_base&>(graph).op_lists()) {}

zor_nn_graph_traverser_top::~zor_nn_graph_traverser_top() {}

unsigned int zor_nn_graph_traverser_top::init() {
  mOrder.clear();
  const size_t nodes = node_count(mNodeLists) + node_count(mOpLists);
  mOrder.reserve(nodes);
  {
    queue_walk walk(mNodeLists, nodes);
    for (zor_nn_node_type type : {ZOR_NN_NODE_INPUT, ZOR_NN_NODE_CONSTANT_DATA}) {
      for (zor_nn_node_base* n : mNodeLists[type]) {
        if (n != nullptr) walk.append(n);
      }
    }
    unsigned int status = ZOR_NN_OK;
    if (walk.run(mScheme, mOrder, status)) return status;
  }
  mOrder.clear();
  ring_walk walk(mNodeLists, nodes);
  for (zor_nn_node_type type : {ZOR_NN_NODE_INPUT, ZOR_NN_NODE_CONSTANT_DATA}) {
    for (zor_nn_node_base* n : mNodeLists[type]) {
      if (n != nullptr) walk.append(n);
    }
  }
  for (;;) {
    ring_walk::entry e = walk.next_ready();
    if (walk.at_end(e)) return walk.stuck() ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
    zor_nn_node_base* node = e->node;
    walk.visit(node);
    if (listed(mScheme, node->type())) mOrder.push_back(node);
    walk.take(e, node->children(), node->type() == ZOR_NN_NODE_OP);
  }
}
