/*
 * Implements a node's connection point, which shares a reference-counted tensor and keeps a list
 * of peer ports. Copying a port or setting its tensor takes a reference, and replacing the tensor
 * or destroying the port drops one. The owner and the peers are plain pointers that are never
 * deleted here.
 */
#include "zor_nn_port_base.h"

#include <algorithm>

#include "zor_nn_node_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

// The count and flags live on the base type, so each tensor handed to a port must really be a
// zor_nn_tensor_base; the cast is unchecked.
zor_nn_tensor_base* counted(zor_nn_tensor* tensor) {
  return static_cast<zor_nn_tensor_base*>(tensor);
}

// Drops one reference; the port that drops the last one deletes the tensor.
void release(zor_nn_tensor* tensor) {
  if (tensor != nullptr && counted(tensor)->remove_ref() == 0) delete tensor;
}

}  // namespace

zor_nn_port_base::zor_nn_port_base(zor_nn_port_type type, zor_nn_node_base* owner)
    : mType(type), mName(type == ZOR_NN_PORT_INPUT ? "Input" : "Output"), mOwner(owner) {}

// The copy shares the tensor, so it takes its own reference to balance the release in its
// destructor.
zor_nn_port_base::zor_nn_port_base(const zor_nn_port_base& other)
    : zor_nn_port(),
      zor_nn_serializer(),
      mType(other.mType),
      mName(other.mName),
      mOwner(other.mOwner),
      mPairPorts(other.mPairPorts),
      mTensor(other.mTensor) {
  if (mTensor != nullptr) counted(mTensor)->add_ref();
}

zor_nn_port_base::~zor_nn_port_base() { release(mTensor); }

unsigned int zor_nn_port_base::set_name(const std::string& name) {
  if (&name != &mName) mName = name;
  return ZOR_NN_OK;
}

unsigned int zor_nn_port_base::set_tensor(zor_nn_tensor* tensor) {
  if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
  // Take the new reference first so that re-setting the held tensor never frees it.
  counted(tensor)->add_ref();
  release(mTensor);
  mTensor = tensor;
  // An IO node's port also marks the tensor as a graph input or output, so the owner must be set
  // before the tensor for the flag to appear.
  if (mOwner != nullptr) {
    if (mOwner->type() == ZOR_NN_NODE_INPUT) counted(tensor)->set_flag(ZOR_NN_TENSOR_GRAPH_INPUT);
    if (mOwner->type() == ZOR_NN_NODE_OUTPUT) counted(tensor)->set_flag(ZOR_NN_TENSOR_GRAPH_OUTPUT);
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_port_base::set_owner(zor_nn_node_base* owner) {
  mOwner = owner;
  return ZOR_NN_OK;
}

unsigned int zor_nn_port_base::add_pair_port(zor_nn_port_base* port) {
  mPairPorts.push_back(port);
  return ZOR_NN_OK;
}

// Removes only the first match, so a port added twice stays paired once.
unsigned int zor_nn_port_base::remove_pair_port(zor_nn_port_base* port) {
  auto it = std::find(mPairPorts.begin(), mPairPorts.end(), port);
  if (it == mPairPorts.end()) return ZOR_NN_ERR_INVALID;
  mPairPorts.erase(it);
  return ZOR_NN_OK;
}

zor_nn_port_base* zor_nn_port_base::pair_port(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= mPairPorts.size()) return nullptr;
  return mPairPorts[static_cast<size_t>(i)];
}

unsigned int zor_nn_port_base::serialize(std::ostream&) { return ZOR_NN_OK; }

unsigned int zor_nn_port_base::deserialize(std::istream&) { return ZOR_NN_OK; }
