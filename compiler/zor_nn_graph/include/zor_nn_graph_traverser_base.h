#ifndef ZOR_NN_GRAPH_TRAVERSER_BASE_H
#define ZOR_NN_GRAPH_TRAVERSER_BASE_H

#include <cstdint>
#include <cstddef>
#include <vector>

#include "npu_export.h"

class zor_nn_node_base;

// Node types listed by a traversal, one bit each; variable-data nodes are never listed.
enum traverse_scheme : uint32_t {
  TRAVERSE_OP = 1,
  TRAVERSE_INPUT = 2,
  TRAVERSE_OUTPUT = 4,
  TRAVERSE_CONSTANT = 8,
};

// A node order of a graph, computed by init() and served by index or iterator. The graph must
// outlive the traverser, which is initialised again after the graph changes.
// init() statuses: ZOR_NN_OK, ZOR_NN_ERR_INVALID no remaining node can become ready (top,
// depth-first), ZOR_NN_ERR_NOT_SUPPORTED a scheme the order cannot list (ruvo).
class NPU_EXPORT zor_nn_graph_traverser_base {
 public:
  class NPU_EXPORT iterator {
   public:
    iterator(zor_nn_graph_traverser_base& owner, int index) : mIndex(index), mOwner(&owner) {}
    zor_nn_node_base*& operator*() const { return (*mOwner)[mIndex]; }
    // Both forms advance and return the iterator itself.
    iterator& operator++() {
      ++mIndex;
      return *this;
    }
    iterator& operator++(int) {
      ++mIndex;
      return *this;
    }
    bool operator==(const iterator& other) const { return mIndex == other.mIndex; }
    bool operator!=(const iterator& other) const { return mIndex != other.mIndex; }

   private:
    int mIndex;
    zor_nn_graph_traverser_base* mOwner;
  };

  virtual ~zor_nn_graph_traverser_base() {}
  virtual unsigned int init() = 0;
  virtual int count() const = 0;
  // The caller keeps i below count().
  virtual zor_nn_node_base*& operator[](int i) = 0;
  virtual iterator begin() { return iterator(*this, 0); }
  virtual iterator end() { return iterator(*this, count()); }

  // Whether a scheme lists nodes of this node type.
  static bool listed(uint32_t scheme, uint32_t node_type);

 protected:
  // Nodes of every type in the lists: the room a walk's tables take at most.
  static size_t node_count(const std::vector<std::vector<zor_nn_node_base*>>& lists);
};

#endif
