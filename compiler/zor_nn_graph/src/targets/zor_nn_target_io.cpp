/*
 * Handles graph inputs and outputs, which need no kernel of their own. For an input, get_data_size
 * has the first consumer's target set up the storage, and set_dynamic_base_addr later binds the
 * planned address; output nodes pass through both with nothing to do.
 */
#include "zor_nn_target_io.h"

#include "zor_nn_compiler_internal.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_tensor.h"

zor_nn_target_io::zor_nn_target_io(npu_perf_model& perf, zor_nn_node_base& node,
                                   zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

unsigned int zor_nn_target_io::get_data_size(unsigned int& static_size,
                                             unsigned int& dynamic_size) {
  // Cleared first, so errors and output nodes report zero bytes.
  static_size = 0;
  dynamic_size = 0;
  if (mNode.type() != ZOR_NN_NODE_INPUT) return ZOR_NN_OK;
  if (mNode.children().empty()) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (mNode.children().size() > 1) {
    zor_nn_logging::info("Same input feed to multiple ops: check tensor layout compatbility\n");
  }
  zor_nn_node_base* child = mNode.children().front();
  zor_nn_target_base* target = child != nullptr ? mCompiler.get_target(child) : nullptr;
  if (target == nullptr) return ZOR_NN_ERR_INVALID;
  int index = 0;
  const int ports = child->port_count(ZOR_NN_PORT_INPUT);
  // Finds which of the consumer's ports this node feeds. If it feeds port 1 only, index becomes 1;
  // if it feeds several, the lowest wins.
  for (int i = 0; i < ports; ++i) {
    zor_nn_port_base* port = child->port(ZOR_NN_PORT_INPUT, i);
    if (port != nullptr && port->pair_count() > 0 && port->pair_port(0) != nullptr &&
        port->pair_port(0)->owner() == &mNode) {
      index = i;
      break;
    }
  }
  unsigned int size = 0;
  // Runs even when inputs are not kept in memory, because the tensor's storage must still be
  // described; only the reported size depends on the option.
  const unsigned int r = target->setup_input_tensor_storage(size, index);
  if (r != 0) return r;
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_IO_IN_MEMORY) != 0) dynamic_size = size;
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_io::set_dynamic_base_addr(unsigned char* base, unsigned int offset,
                                                     int) {
  if (mDynamicOffset == NOT_PLACED || mNode.type() != ZOR_NN_NODE_INPUT ||
      mCompiler.get_compiling_option(ZOR_NN_COMPILE_IO_IN_MEMORY) == 0) {
    return ZOR_NN_OK;
  }
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr) return ZOR_NN_ERR_INVALID;
  output->storage().data = base;
  // The data pointer stays at the buffer's start and the offset carries the position: offset 4096
  // plus mDynamicOffset 512 gives 4608.
  output->storage().offset = offset + mDynamicOffset;
  return ZOR_NN_OK;
}
