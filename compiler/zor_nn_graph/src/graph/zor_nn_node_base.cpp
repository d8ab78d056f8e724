/*
 * Implements what graph nodes share: port lookup, parent and child links, cloning, conversion,
 * dumping and the stream format. mInputs and mOutputs hold plain pointers that this class never
 * deletes; the derived class owns the ports and fills the lists. get_port() only looks up, while
 * port() may create ports on demand, which deserialize() and clone() use to give a node the ports
 * its record or source has. Links are kept one side at a time, so a caller connecting two nodes
 * updates both.
 */
#include "zor_nn_node_base.h"

#include <algorithm>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>

#include "zor_nn_factory.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

typedef zor_nn_serializer codec;

// Ports a record may ask for when the stream cannot tell how many bytes are left.
constexpr uint64_t MAX_RECORD_PORTS = 65536;

// Every port a model really uses is named in the tensor or edge section by at least one 4-byte
// index, so a record cannot ask for more ports than there are bytes left in the stream.
uint64_t port_limit(std::istream& is) {
  // With the read position at 100 and the end at 340 the limit is 240 ports. The position is put
  // back before returning, since the record is still being read.
  const std::streampos here = is.tellg();
  if (here == std::streampos(-1)) return MAX_RECORD_PORTS;
  is.seekg(0, std::ios::end);
  const std::streampos end = is.tellg();
  is.seekg(here);
  if (end == std::streampos(-1) || end < here) {
    // A failed seek sets failbit, which would make the reads that follow fail too; other error
    // bits are left as they are.
    is.clear(is.rdstate() & ~std::ios::failbit);
    return MAX_RECORD_PORTS;
  }
  return static_cast<uint64_t>(end - here);
}

}  // namespace

zor_nn_node_base::zor_nn_node_base(zor_nn_node_type type, zor_nn_op_type op)
    : mNodeType(type), mOpType(op) {}

zor_nn_node_base::~zor_nn_node_base() {}

unsigned int zor_nn_node_base::set_name(const std::string& name) {
  if (&name != &mName) mName = name;
  return ZOR_NN_OK;
}

unsigned int zor_nn_node_base::set_id(unsigned int id) {
  mId = id;
  return ZOR_NN_OK;
}

std::vector<zor_nn_port_base*>* zor_nn_node_base::port_list(zor_nn_port_type type) {
  if (type == ZOR_NN_PORT_INPUT) return &mInputs;
  if (type == ZOR_NN_PORT_OUTPUT) return &mOutputs;
  return nullptr;
}

const std::vector<zor_nn_port_base*>* zor_nn_node_base::port_list(zor_nn_port_type type) const {
  if (type == ZOR_NN_PORT_INPUT) return &mInputs;
  if (type == ZOR_NN_PORT_OUTPUT) return &mOutputs;
  return nullptr;
}

// Returns null for an unknown port type or an index outside the list, and never creates a port.
zor_nn_port_base* zor_nn_node_base::get_port(zor_nn_port_type type, int i) const {
  const std::vector<zor_nn_port_base*>* list = port_list(type);
  if (list == nullptr || i < 0 || static_cast<size_t>(i) >= list->size()) return nullptr;
  return (*list)[static_cast<size_t>(i)];
}

int zor_nn_node_base::port_count(zor_nn_port_type type) const {
  const std::vector<zor_nn_port_base*>* list = port_list(type);
  if (list == nullptr) {
    zor_nn_logging::error("Error incorrect zor_nn_port_type");
    return 0;
  }
  return static_cast<int>(list->size());
}

// Matches by address, not by name, and returns -1 when the port is not in that list.
int zor_nn_node_base::get_port_index(zor_nn_port_base& port, zor_nn_port_type type) const {
  const std::vector<zor_nn_port_base*>* list = port_list(type);
  if (list == nullptr) return -1;
  auto it = std::find(list->begin(), list->end(), &port);
  return it == list->end() ? -1 : static_cast<int>(it - list->begin());
}

// Appends n new ports of this node to list; a zero or negative n adds none. Whoever owns list must
// delete them.
unsigned int zor_nn_node_base::create_ports(std::vector<zor_nn_port_base*>& list,
                                            zor_nn_port_type type, int n) {
  for (int i = 0; i < n; ++i) {
    // Held until listed: growing the list may run out of memory and unwind.
    std::unique_ptr<zor_nn_port_base> port(new zor_nn_port_base(type, this));
    list.push_back(port.get());
    port.release();
  }
  return ZOR_NN_OK;
}

// Fallback for node classes that do not override it, so callers get a container to query and never
// need a null test.
zor_nn_prop_container& zor_nn_node_base::prop_container() {
  return zor_nn_prop_container_base::empty_container();
}

unsigned int zor_nn_node_base::get_children(std::vector<zor_nn_node*>& nodes) const {
  nodes.insert(nodes.end(), mChildren.begin(), mChildren.end());
  return ZOR_NN_OK;
}

unsigned int zor_nn_node_base::get_parents(std::vector<zor_nn_node*>& nodes) const {
  nodes.insert(nodes.end(), mParents.begin(), mParents.end());
  return ZOR_NN_OK;
}

namespace {

// Adding a node that is already listed succeeds and changes nothing, so two edges between the same
// nodes make one link.
unsigned int add_once(std::list<zor_nn_node_base*>& list, zor_nn_node_base* node) {
  if (std::find(list.begin(), list.end(), node) == list.end()) list.push_back(node);
  return ZOR_NN_OK;
}

// Unlike a repeated add, removing a node that is not listed is an error.
unsigned int remove_from(std::list<zor_nn_node_base*>& list, zor_nn_node_base* node) {
  auto it = std::find(list.begin(), list.end(), node);
  if (it == list.end()) return ZOR_NN_ERR_INVALID;
  list.erase(it);
  return ZOR_NN_OK;
}

}  // namespace

unsigned int zor_nn_node_base::add_parent(zor_nn_node_base* node) {
  return add_once(mParents, node);
}
unsigned int zor_nn_node_base::add_child(zor_nn_node_base* node) {
  return add_once(mChildren, node);
}
unsigned int zor_nn_node_base::remove_parent(zor_nn_node_base* node) {
  return remove_from(mParents, node);
}
unsigned int zor_nn_node_base::remove_child(zor_nn_node_base* node) {
  return remove_from(mChildren, node);
}

bool zor_nn_node_base::has_node_in_children(zor_nn_node_type type) const {
  return std::any_of(mChildren.begin(), mChildren.end(),
                     [type](const zor_nn_node_base* n) { return n->type() == type; });
}

// Makes a new node through the factory and copies name, ids and properties, but not the parent and
// child links. Output ports get a clone of their tensor, if they have one; port_map, when given,
// records old port to new port so that a caller can rebuild the edges. Returns null if the node, a
// port or a tensor clone cannot be had.
zor_nn_node* zor_nn_node_base::clone(zor_nn_port_map* port_map) {
  zor_nn_node* made = zor_nn_factory::get()->create_node(mNodeType, mOpType);
  if (made == nullptr) return nullptr;
  // Held until returned, so that unwinding frees it.
  std::unique_ptr<zor_nn_node_base> copy(static_cast<zor_nn_node_base*>(made));
  copy->set_name(mName);
  copy->set_id(mId);
  copy->set_unique_id(mUniqueId);
  copy->prop_container().clone(prop_container());

  const int outputs = port_count(ZOR_NN_PORT_OUTPUT);
  for (int i = 0; i < outputs; ++i) {
    zor_nn_port_base* src = port(ZOR_NN_PORT_OUTPUT, i);
    // Uses port() rather than get_port(), so that a class creating its ports on demand makes them
    // here.
    zor_nn_port_base* dst = copy->port(ZOR_NN_PORT_OUTPUT, i);
    if (src == nullptr || dst == nullptr) return nullptr;
    if (port_map != nullptr) (*port_map)[src] = dst;
    if (src->tensor() != nullptr) {
      zor_nn_tensor* shared = src->tensor()->clone(true);
      if (shared == nullptr) return nullptr;
      dst->set_tensor(shared);
    }
  }
  if (port_map != nullptr) {
    // Input ports matter only for the map and receive no tensor here, so without a map they are
    // not visited.
    const int inputs = port_count(ZOR_NN_PORT_INPUT);
    for (int i = 0; i < inputs; ++i) {
      zor_nn_port_base* src = port(ZOR_NN_PORT_INPUT, i);
      zor_nn_port_base* dst = copy->port(ZOR_NN_PORT_INPUT, i);
      if (src == nullptr || dst == nullptr) return nullptr;
      (*port_map)[src] = dst;
    }
  }
  return copy.release();
}

// Writes port counts but nothing about individual ports. The statuses are ORed, so every write is
// tried and a nonzero result says that something failed, not which code it was.
unsigned int zor_nn_node_base::serialize(std::ostream& os) {
  unsigned int st = codec::serialize(os, mVersion);
  st |= codec::serialize(os, mName);
  st |= codec::serialize(os, mId);
  st |= codec::serialize(os, static_cast<unsigned int>(port_count(ZOR_NN_PORT_INPUT)));
  st |= codec::serialize(os, static_cast<unsigned int>(port_count(ZOR_NN_PORT_OUTPUT)));
  st |= prop_container().serialize(os);
  return st;
}

unsigned int zor_nn_node_base::deserialize_ports(std::istream& is, zor_nn_port_type type,
                                                 uint64_t limit) {
  unsigned int count = 0;
  const unsigned int st = codec::deserialize(is, count);
  if (st != 0) return st;
  if (count > limit) {
    zor_nn_logging::error("Error: node %s lists %u ports, more than the model holds", mName.c_str(),
                          count);
    return ZOR_NN_ERR_INVALID;
  }
  for (unsigned int i = 0; i < count; ++i) {
    // A class with fixed ports has nothing to return past its last one: with three inputs a count
    // of 4 fails at i = 3, while a smaller count passes.
    if (port(type, static_cast<int>(i)) == nullptr) return ZOR_NN_ERR_INVALID;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_node_base::deserialize(std::istream& is) {
  unsigned int version = NODE_VERSION;
  unsigned int st = codec::deserialize(is, version);
  // Checked before the other fields are read, because the layout of a newer record is unknown
  // here.
  if (version > mVersion) {
    zor_nn_logging::error(
        "Error: failed to deserialize node due to version mismatch, current compiler node "
        "version [%d] < input node version [%d]",
        mVersion, version);
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  // From here on the node carries the record's version, so serialize() writes that number back.
  mVersion = version;
  st |= codec::deserialize(is, mName);
  st |= codec::deserialize(is, mId);
  // Kinds with on-demand ports would create whatever a forged count asks for.
  const uint64_t limit = port_limit(is);
  const unsigned int in_st = deserialize_ports(is, ZOR_NN_PORT_INPUT, limit);
  if (in_st != 0) return st | in_st;
  const unsigned int out_st = deserialize_ports(is, ZOR_NN_PORT_OUTPUT, limit);
  if (out_st != 0) return st | out_st;
  zor_nn_prop_container& props = prop_container();
  // Set before the properties are read, so the container knows which record version it is parsing.
  st |= props.set_node_version(mVersion);
  st |= props.deserialize(is);
  return st;
}

// Converts only tensors on output ports, telling each whether its node holds constant or variable
// data. It stops at the first failure, leaving the tensors before it converted. Output nodes
// succeed with nothing to do.
unsigned int zor_nn_node_base::convert(unsigned int mode) {
  if (mNodeType == ZOR_NN_NODE_OUTPUT) return ZOR_NN_OK;
  if (static_cast<unsigned int>(mNodeType) > ZOR_NN_NODE_VARIABLE_DATA) return ZOR_NN_ERR_INVALID;
  const bool is_weight =
      mNodeType == ZOR_NN_NODE_CONSTANT_DATA || mNodeType == ZOR_NN_NODE_VARIABLE_DATA;
  for (zor_nn_port_base* p : mOutputs) {
    if (p == nullptr || p->tensor() == nullptr) continue;
    const unsigned int st = static_cast<zor_nn_tensor_base*>(p->tensor())->convert(is_weight, mode);
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_node_base::dump(std::ostream& os) {
  os << "Name: " << mName << "\n";
  // std::dec follows each hex id because the base sticks to the stream and would change how later
  // numbers print.
  os << "ID: " << std::hex << mId << std::dec << "\n";
  os << mNodeType << ": " << mOpType << "\n";
  os << "Parents: ";
  if (mParents.empty()) {
    os << "None\n";
  } else {
    bool first = true;
    for (const zor_nn_node_base* p : mParents) {
      if (!first) os << ",";
      first = false;
      const zor_nn_node_type t = p->type();
      const zor_nn_op_type op = p->op_type();
      // An operation parent is named by its op, others by node type; an id of 26 follows the name
      // as #1a.
      if (t == ZOR_NN_NODE_OP) {
        os << op;
      } else {
        os << t;
      }
      os << "#" << std::hex << p->id() << std::dec;
    }
    os << "\n";
  }
  for (const std::vector<zor_nn_port_base*>* list : {&mInputs, &mOutputs}) {
    for (const zor_nn_port_base* p : *list) {
      os << p->name() << "\n";
      if (p->tensor() != nullptr) {
        static_cast<const zor_nn_tensor_base*>(p->tensor())->dump_meta_info(os);
      } else {
        os << "\tno tensor defined!";
      }
      os << "\n";
    }
  }
  dump_properties(os);
  os << "\n";
  return ZOR_NN_OK;
}

void zor_nn_node_base::dump_properties(std::ostream& os) {
  const zor_nn_prop_container& props = prop_container();
  // The bound is inclusive and relies on ZOR_NN_PROP_CONSTFILL_CONFIG being the highest id; a
  // property numbered above it would not be listed.
  for (unsigned int id = 0; id <= ZOR_NN_PROP_CONSTFILL_CONFIG; ++id) {
    const zor_nn_op_prop prop = static_cast<zor_nn_op_prop>(id);
    if (!props.is_supported(prop)) continue;
    os << id << ":";
    switch (prop) {
      case ZOR_NN_PROP_STRIDE:
        zor_nn_helper::dump_vector(props.stride(), os);
        break;
      case ZOR_NN_PROP_POOLING_SIZE:
        zor_nn_helper::dump_vector(props.pooling(), os);
        break;
      case ZOR_NN_PROP_RESHAPE:
        zor_nn_helper::dump_vector(props.reshape(), os);
        break;
      case ZOR_NN_PROP_PADDING:
        os << "[" << static_cast<unsigned int>(props.padding().type) << "]";
        if (props.padding().type == ZOR_NN_PADDING_CUSTOM) {
          os << props.padding().custom.mode << " : " << props.padding().custom.value << "\n";
        }
        break;
      case ZOR_NN_PROP_WORKING_AXIS:
        os << "[" << props.axis() << "]";
        break;
      case ZOR_NN_PROP_SOFTMAX_BETA:
        os << "[" << props.softmax_beta() << "]";
        break;
      case ZOR_NN_PROP_FUSED_ACTIVATION:
        os << "[" << static_cast<unsigned int>(props.fused_activation()) << "]";
        break;
      case ZOR_NN_PROP_QUANTIZATION:
        os << "[" << static_cast<unsigned int>(props.quantization().type) << ","
           << props.quantization().min << "," << props.quantization().max << "]";
        break;
      // Supported properties without a case above still print their id and a colon, with no value.
      default:
        break;
    }
    os << "\n";
  }
}
