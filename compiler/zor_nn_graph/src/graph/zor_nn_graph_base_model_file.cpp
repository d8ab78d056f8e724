// The model file of a graph: header, nodes, tensors, edges and metadata. Ports are named by a
// flat index: nodes in file order, each node's input ports and then its output ports.
#include <istream>
#include <memory>
#include <ostream>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_traverser_dftop.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_stream_bytes.h"
#include "zor_nn_tensor_base.h"

namespace {

typedef zor_nn_serializer codec;

// Writer and reader both number ports in this order. Swapping the two entries would make files
// already written bind their tensors and edges to the wrong ports.
constexpr zor_nn_port_type PORT_ORDER[2] = {ZOR_NN_PORT_INPUT, ZOR_NN_PORT_OUTPUT};

// Looks the port up with find, because operator[] would add an unknown port and hand back 0, a
// valid index of another port. On failure the caller's index is left as it was.
unsigned int flat_index(const zor_nn_graph_flat& flat, zor_nn_port_base* port, uint32_t& index) {
  auto it = flat.port_index.find(port);
  if (it == flat.port_index.end()) return ZOR_NN_ERR_INVALID;
  index = it->second;
  return ZOR_NN_OK;
}

// Reads a flat port index and checks it against the ports read so far.
unsigned int read_port(std::istream& is, const std::vector<zor_nn_port_base*>& ports,
                       zor_nn_port_base*& port) {
  unsigned int index = 0;
  const unsigned int st = codec::deserialize(is, index);
  if (st != 0) return st;
  // Valid indices run from 0 to size - 1: with 4 ports, 3 passes and 4 is refused. The caller's
  // port stays unset on failure.
  if (index >= ports.size()) {
    zor_nn_logging::error("Error: port index %u beyond the %u ports of the model", index,
                          static_cast<unsigned int>(ports.size()));
    return ZOR_NN_ERR_INVALID;
  }
  port = ports[index];
  return ZOR_NN_OK;
}

}  // namespace

// Adds one node to the flat tables. The order of the calls is the node order of the file, and so
// decides every port index.
unsigned int zor_nn_graph_base::gather_node_info(zor_nn_graph_flat& flat, zor_nn_node_base* node) {
  flat.nodes.push_back(node);
  for (zor_nn_port_type type : PORT_ORDER) {
    const int count = node->port_count(type);
    for (int i = 0; i < count; ++i) {
      zor_nn_port_base* port = node->get_port(type, i);
      if (port == nullptr) return ZOR_NN_ERR_INVALID;
      if (flat.port_index.count(port) != 0) {
        zor_nn_logging::error("duplicate port");
        return ZOR_NN_ERR_INVALID;
      }
      // The map's size is the next free index and must be read before operator[] adds the port. If
      // the first node has two inputs and one output, they get 0, 1 and 2, and the next node
      // starts at 3.
      const uint32_t index = static_cast<uint32_t>(flat.port_index.size());
      flat.port_index[port] = index;
      zor_nn_tensor* tensor = port->tensor();
      // A port without a tensor still uses up an index, as the reader counts it too, but it adds
      // no tensor and no edges.
      if (tensor == nullptr) continue;
      flat.tensor_ports[tensor].push_back(port);
      // Input ports stop here. A tensor is listed at the port that produces it, not again at each
      // consumer, and an edge is recorded from its source end.
      if (type != ZOR_NN_PORT_OUTPUT) continue;
      flat.tensors.push_back(tensor);
      if (node->type() == ZOR_NN_NODE_CONSTANT_DATA || node->type() == ZOR_NN_NODE_VARIABLE_DATA)
        flat.constant[tensor] = true;
      for (int k = 0; k < port->pair_count(); ++k)
        flat.edges.emplace_back(port, port->pair_port(k));
    }
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_base::gather_info(zor_nn_graph_flat& flat) {
  flat.version = GRAPH_VERSION;
  flat.name = mName;
  zor_nn_graph_traverser_dftop order(
      *this, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT | TRAVERSE_CONSTANT);
  // The constructor has already walked the graph but could not return a status. This call walks
  // again from a clean state and reports a graph whose nodes cannot all be ordered.
  const unsigned int st = order.init();
  if (st != 0) return st;
  for (zor_nn_node_base* node : order) {
    const unsigned int node_st = gather_node_info(flat, node);
    if (node_st != 0) return node_st;
  }
  return ZOR_NN_OK;
}

// The version goes first, so that the reader can refuse a file before it reads anything that
// depends on the layout.
unsigned int zor_nn_graph_base::serialize_header(std::ostream& os, const zor_nn_graph_flat& flat) {
  unsigned int st = codec::serialize(os, flat.version);
  if (st != 0) return st;
  return codec::serialize(os, flat.name);
}

unsigned int zor_nn_graph_base::serialize_nodes(std::ostream& os, const zor_nn_graph_flat& flat) {
  unsigned int st = codec::serialize(os, static_cast<unsigned int>(flat.nodes.size()));
  for (zor_nn_node_base* node : flat.nodes) {
    // Both types precede the node's own data, because the reader needs them to create the object
    // that will read that data.
    st |= codec::serialize(os, static_cast<int>(node->type()));
    st |= codec::serialize(os, static_cast<int>(node->op_type()));
    st |= node->serialize(os);
  }
  return st;
}

// Writes each tensor followed by the flat indices of the ports that share it. The lookups by
// operator[] may add entries, such as a false flag for a tensor that is not constant, so flat
// cannot be const here.
unsigned int zor_nn_graph_base::serialize_tensors(std::ostream& os, zor_nn_graph_flat& flat,
                                                  bool with_data) {
  unsigned int st = codec::serialize(os, static_cast<unsigned int>(flat.tensors.size()));
  for (zor_nn_tensor* tensor : flat.tensors) {
    // Catches a failure of the count or of the previous tensor. The last tensor's status leaves
    // through the final return.
    if (st != 0) return st;
    const std::vector<zor_nn_port_base*>& ports = flat.tensor_ports[tensor];
    if (ports.empty()) return ZOR_NN_ERR_INVALID;
    // The tensor adds constant-data tensors (role 5) to those the graph asks data for.
    st =
        static_cast<zor_nn_tensor_base*>(tensor)->serialize(os, with_data && flat.constant[tensor]);
    st |= codec::serialize(os, static_cast<unsigned int>(ports.size()));
    for (zor_nn_port_base* port : ports) {
      uint32_t index = 0;
      st |= flat_index(flat, port, index);
      st |= codec::serialize(os, index);
    }
  }
  return st;
}

// Writes an edge as two flat indices, source first: output port 2 feeding input port 3 is stored
// as 2, 3. The count is already in the stream when a bad edge is found, so a failed call leaves a
// partial section.
unsigned int zor_nn_graph_base::serialize_edges(std::ostream& os, zor_nn_graph_flat& flat) {
  unsigned int st = codec::serialize(os, static_cast<unsigned int>(flat.edges.size()));
  for (const auto& edge : flat.edges) {
    uint32_t from = 0;
    uint32_t to = 0;
    // An edge to a node the file does not hold would name a port the reader cannot find.
    if (flat_index(flat, edge.first, from) != 0 || flat_index(flat, edge.second, to) != 0) {
      zor_nn_logging::error("Error: edge to a port outside the model");
      return st | 5;
    }
    st |= codec::serialize(os, from);
    st |= codec::serialize(os, to);
  }
  return st;
}

// Fails when the metadata holds no table, since the table is part of every metadata section.
unsigned int zor_nn_graph_base::serialize_meta(std::ostream& os) { return mMeta.serialize(os); }

unsigned int zor_nn_graph_base::serialize(std::ostream& os) { return serialize(os, true); }

// The section order must match deserialize. Nodes come before tensors and edges, whose port
// indices mean nothing until the nodes have been read. Gathering comes first, so a graph that
// cannot be flattened writes nothing.
unsigned int zor_nn_graph_base::serialize(std::ostream& os, bool with_data) {
  zor_nn_graph_flat flat;
  unsigned int st = gather_info(flat);
  if (st != 0) return st;
  st = serialize_header(os, flat);
  if (st != 0) return st;
  st = serialize_nodes(os, flat);
  if (st != 0) return st;
  st = serialize_tensors(os, flat, with_data);
  if (st == 0) st = serialize_edges(os, flat);
  if (st == 0) st = serialize_meta(os);
  return st;
}

unsigned int zor_nn_graph_base::deserialize_header(std::istream& is) {
  unsigned int version = GRAPH_VERSION;
  const unsigned int st = codec::deserialize(is, version);
  if (st != 0) return st;
  // Until the assignment below, mVersion is the newest version accepted: at 105, files of 104 and
  // 105 pass and one of 106 is refused.
  if (mVersion < version) {
    zor_nn_logging::error(
        "Error: failed to deserialize graph due to version mismatch, current compiler graph "
        "version [%d] < input graph version [%d]",
        static_cast<int>(mVersion), static_cast<int>(version));
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  // From here on mVersion is the file's version. It is handed to the tensor and metadata readers
  // and decides whether metadata is expected at all.
  mVersion = version;
  return codec::deserialize(is, mName);
}

unsigned int zor_nn_graph_base::deserialize_node(std::istream& is,
                                                 std::vector<zor_nn_port_base*>& ports) {
  int type = 0;
  int op = 0;
  unsigned int st = codec::deserialize(is, type);
  st |= codec::deserialize(is, op);
  if (st != 0) return st;
  zor_nn_node* made = zor_nn_factory::get()->create_node(static_cast<zor_nn_node_type>(type),
                                                         static_cast<zor_nn_op_type>(op));
  if (made == nullptr) {
    zor_nn_logging::error("Error: cannot create a node of type %d and op type %d", type, op);
    return ZOR_NN_ERR_ALLOC;
  }
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(made));
  zor_nn_node_base* node = held.get();
  st = node->deserialize(is);
  if (st == 0) st = add_node(node);
  if (st != 0) return st;
  // Let go only once add_node has succeeded. Earlier, a failure would leak the node; without the
  // release, the node would be deleted while the graph holds it.
  held.release();
  // Repeats the port order of gather_node_info, so a port's position in this list equals the index
  // the writer gave it.
  for (zor_nn_port_type dir : PORT_ORDER) {
    const int count = node->port_count(dir);
    for (int i = 0; i < count; ++i) {
      zor_nn_port_base* port = node->get_port(dir, i);
      // A missing port cannot be skipped, as each later port would then move down by one index.
      if (port == nullptr) return ZOR_NN_ERR_INVALID;
      ports.push_back(port);
    }
  }
  return ZOR_NN_OK;
}

// Appends the ports of all nodes to one list. A failure ends the loop at once, and nodes added
// before it stay in the graph.
unsigned int zor_nn_graph_base::deserialize_nodes(std::istream& is,
                                                  std::vector<zor_nn_port_base*>& ports) {
  unsigned int count = 0;
  if (codec::deserialize(is, count) != 0) return ZOR_NN_ERR_STREAM;
  for (unsigned int i = 0; i < count; ++i) {
    const unsigned int st = deserialize_node(is, ports);
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_base::deserialize_tensor(std::istream& is,
                                                   std::vector<zor_nn_port_base*>& ports) {
  zor_nn_tensor* made =
      zor_nn_factory::get()->create_tensor("", ZOR_NN_DATA_FLOAT32, {}, zor_nn_quant());
  if (made == nullptr) return ZOR_NN_ERR_ALLOC;
  zor_nn_tensor_base* tensor = static_cast<zor_nn_tensor_base*>(made);
  // The ports own the tensor; one that no port took is the reader's to delete, on every path.
  struct unless_taken {
    zor_nn_tensor_base* t;
    // Runs on success as well: a tensor stored with a port count of 0 is read to keep the stream
    // in step, then deleted here.
    ~unless_taken() {
      if (t->ref_count() == 0) delete t;
    }
  } hold{tensor};
  // Must precede the read below, so that the tensor knows the file's version while it reads.
  tensor->set_graph_version(mVersion);
  unsigned int st = tensor->deserialize(is);
  unsigned int count = 0;
  const unsigned int count_st = codec::deserialize(is, count);
  if (st == 0 && count_st == 0) {
    for (unsigned int i = 0; i < count; ++i) {
      zor_nn_port_base* port = nullptr;
      st = read_port(is, ports, port);
      if (st != 0) break;
      // One tensor object is shared by all its listed ports. If a later index is bad, the ports
      // already set keep it.
      port->set_tensor(tensor);
    }
  }
  st |= count_st;
  return st;
}

unsigned int zor_nn_graph_base::deserialize_tensors(std::istream& is,
                                                    std::vector<zor_nn_port_base*>& ports) {
  unsigned int count = 0;
  if (codec::deserialize(is, count) != 0) return ZOR_NN_ERR_STREAM;
  for (unsigned int i = 0; i < count; ++i) {
    const unsigned int st = deserialize_tensor(is, ports);
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_base::deserialize_edges(std::istream& is,
                                                  std::vector<zor_nn_port_base*>& ports) {
  unsigned int count = 0;
  if (codec::deserialize(is, count) != 0) return ZOR_NN_ERR_STREAM;
  for (unsigned int i = 0; i < count; ++i) {
    zor_nn_port_base* from = nullptr;
    zor_nn_port_base* to = nullptr;
    unsigned int st = read_port(is, ports, from);
    if (st == 0) st = read_port(is, ports, to);
    // Reached only when both indices have been resolved, so add_edge is not given a null port from
    // here.
    if (st == 0) st = add_edge(from, to);
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_base::deserialize_meta(std::istream& is) {
  return mMeta.deserialize(is, mVersion);
}

unsigned int zor_nn_graph_base::deserialize(std::istream& is) {
  // Loading replaces the graph. The old contents are gone even if a later step fails, and what was
  // read up to then remains.
  clear();
  unsigned int st = zor_nn_factory::get()->reset_reserved_id();
  if (st != 0) return st;
  st = deserialize_header(is);
  if (st != 0) return st;
  // Filled by deserialize_nodes and then used to resolve the indices in the tensor and edge
  // sections. It borrows the ports, which belong to the graph's nodes.
  std::vector<zor_nn_port_base*> ports;
  st = deserialize_nodes(is, ports);
  if (st == 0) st = deserialize_tensors(is, ports);
  if (st == 0) st = deserialize_edges(is, ports);
  // A file below version 101 ends after its edges; trying to read metadata from it would fail.
  if (st == 0 && mVersion >= 101) st = deserialize_meta(is);
  if (st != 0) return st;
  // UINT64_MAX is accepted as an unknown length. Any other nonzero rest fails the load, so the
  // model has to be the last thing in such a stream.
  const uint64_t left = zor_nn_stream_bytes_left(is);
  if (left != UINT64_MAX && left != 0) {
    zor_nn_logging::error("Error: %llu bytes after the end of the model",
                          static_cast<unsigned long long>(left));
    return 4;
  }
  return ZOR_NN_OK;
}
