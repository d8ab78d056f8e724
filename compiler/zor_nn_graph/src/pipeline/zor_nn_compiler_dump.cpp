/*
 * Writes the results of the compilation to files whose paths are the graph's name plus a suffix.
 * compile() checks the option and the name once, then calls the dump methods in turn and ORs their
 * statuses, so one failed file does not suppress the rest. The binary dumps look up their item by
 * kind and copy its bytes; the text dumps walk the node order or the recorded lists. A walk stops
 * at its first error but still closes its file, which then holds what was written up to there.
 */
#include "zor_nn_compiler_dump.h"

#include <fstream>
#include <ios>
#include <ostream>

#include "zor_nn_buffer.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_dump_path.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_target_base.h"
#include "zor_nn_tensor_base.h"

// Indexed directly by zor_nn_bin_item_type, so the entries must keep the order of that enum.
const char* const zor_bin_item_type_table[3] = {"UBO", "NETWORK", "INTERMEDIATE"};

namespace {

constexpr uint32_t ALL_LAYERS = 0xFFFFFFFFu;

// ZOR_NN_ERR_STREAM unless everything written reached the file and it closed cleanly.
unsigned int close_status(std::ofstream& file) {
  // Closing flushes what is still buffered, so a full disk may show up only here. Failure bits
  // from earlier writes stay set, which lets the writers skip checking each one.
  file.close();
  return file.fail() ? ZOR_NN_ERR_STREAM : ZOR_NN_OK;
}

const char* bin_kind_name(zor_nn_bin_item_type kind) {
  // The bound keeps a kind beyond the table's last entry from reading past it.
  return kind <= ZOR_NN_BIN_INTERMEDIATE ? zor_bin_item_type_table[kind] : "UNKNOWN";
}

// The bytes of an item, from the buffer's CPU address; null when the buffer has none.
const unsigned char* item_bytes(const zor_nn_bin_item_info& item) {
  auto* base = static_cast<const unsigned char*>(item.buffer->native());
  return base == nullptr ? nullptr : base + item.offset;
}

}  // namespace

zor_nn_compiler_dump::zor_nn_compiler_dump(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "info dump") {}

zor_nn_compiler_dump::~zor_nn_compiler_dump() {}

unsigned int zor_nn_compiler_dump::compile(zor_nn_graph_base& graph) {
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_DUMP) == 0) return ZOR_NN_OK;
  const std::string& name = graph.name();
  // Has to precede the dumps, since each of them opens a path built from this name.
  if (!zor_nn_dump_path::accept(name)) return ZOR_NN_ERR_INVALID;
  // Every file is attempted whatever the earlier ones gave.
  unsigned int r = dump_ubo(name);
  r |= dump_ilm(graph);
  r |= dump_netwrok_bin(name);
  r |= dump_io(name);
  r |= dump_buf_info(name);
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_MACC) != 0) r |= dump_macc_info(name);
  return r;
}

// The result points into the item list itself, so it must not be kept across an append to that
// list.
zor_nn_bin_item_info* zor_nn_compiler_dump::get_bin_obj(zor_nn_bin_item_type kind) {
  for (zor_nn_bin_item_info& item : mCompiler.get_bin_info().items) {
    if (item.type == kind) return &item;
  }
  return nullptr;
}

unsigned int zor_nn_compiler_dump::save_to_file(const std::string& path, const unsigned char* data,
                                                uint32_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return ZOR_NN_ERR_STREAM;
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return close_status(file);
}

unsigned int zor_nn_compiler_dump::dump_ubo(const std::string& name) {
  const zor_nn_bin_item_info* ubo = get_bin_obj(ZOR_NN_BIN_UBO);
  // A missing object is worth a warning, not an error: the remaining dumps still make sense
  // without it.
  if (ubo == nullptr || ubo->buffer == nullptr) {
    zor_nn_logging::warn("No UBO generated!\n");
    return ZOR_NN_OK;
  }
  const unsigned char* bytes = item_bytes(*ubo);
  if (bytes == nullptr) return ZOR_NN_ERR_INVALID;
  return save_to_file(name + ".ubo", bytes, ubo->size);
}

unsigned int zor_nn_compiler_dump::dump_ilm(zor_nn_graph_base& graph) {
  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  if (order == nullptr) return ZOR_NN_ERR_INVALID;
  std::ofstream file(graph.name() + ".ilm", std::ios::trunc);
  if (!file) return ZOR_NN_ERR_STREAM;
  const uint32_t selected = mCompiler.get_compiling_option(ZOR_NN_COMPILE_LAYER_SELECT);
  // Numbers the layers that produce code, as code generation does, so that property 8 picks
  // the same layer here and in the object.
  uint32_t layer = 0;
  unsigned int status = 0;
  // The status is part of the loop condition, so a target that fails to print ends the walk after
  // its blank line is written.
  for (auto it = order->begin(); status == 0 && it != order->end(); ++it) {
    zor_nn_node_base* node = *it;
    if (node == nullptr) {
      status = ZOR_NN_ERR_INVALID;
      break;
    }
    if (node->type() != ZOR_NN_NODE_OP) continue;
    zor_nn_target_base* target = mCompiler.get_target(node);
    if (target == nullptr) {
      status = ZOR_NN_ERR_INVALID;
      break;
    }
    if (!target->can_generate_code()) continue;
    // A layer that is not selected must still advance the number. With selected = 2 the file holds
    // one section, headed "//layer id=2".
    if (selected != ALL_LAYERS && selected != layer) {
      ++layer;
      continue;
    }
    file << "//layer id=" << layer << "\n";
    status = target->generate_code(file);
    file << "\n";
    ++layer;
  }
  // The operands of | are both evaluated, so the file is closed and checked even when the walk
  // failed.
  return status | close_status(file);
}

unsigned int zor_nn_compiler_dump::dump_netwrok_bin(const std::string& name) {
  const zor_nn_bin_item_info* net = get_bin_obj(ZOR_NN_BIN_NETWORK);
  const zor_nn_bin_item_info* inter = get_bin_obj(ZOR_NN_BIN_INTERMEDIATE);
  if (net == nullptr || net->buffer == nullptr) {
    zor_nn_logging::warn("No network bin generated!\n");
    return ZOR_NN_OK;
  }
  uint32_t size = net->size;
  // With a base address allocate_mem() appends the intermediate area to the network buffer. Only
  // the part in front of it is written: a network item of 0x5000 bytes and an intermediate one of
  // 0x1000 give a file of 0x4000 bytes.
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_BASE_ADDRESS) != 0) {
    // The intermediate area follows the static data inside the network buffer.
    if (inter != nullptr && inter->buffer != nullptr) {
      // The sizes are unsigned, so without this check the subtraction could wrap to a huge length
      // and read far past the buffer.
      if (inter->size > net->size) return ZOR_NN_ERR_INVALID;
      size = net->size - inter->size;
    } else {
      zor_nn_logging::warn("No intermediate buffer!\n");
    }
  }
  const unsigned char* bytes = item_bytes(*net);
  if (bytes == nullptr) return ZOR_NN_ERR_INVALID;
  return save_to_file(name + ".bin", bytes, size);
}

unsigned int zor_nn_compiler_dump::dump_io(const std::string& name) {
  std::ofstream file(name + "_io.txt", std::ios::trunc);
  if (!file) return ZOR_NN_ERR_STREAM;
  const uint32_t base = mCompiler.get_compiling_option(ZOR_NN_COMPILE_BASE_ADDRESS);
  // The stream stays hexadecimal from here on, which also affects integer columns written without
  // a 0x prefix.
  file << std::hex;
  file << "op count:0x" << mCompiler.get_compiling_option(ZOR_NN_COMPILE_LAYER_COUNT) << "\n";
  file << "base address: 0x" << base << "\n";
  file << "type\tpatch_id\tsize\n";
  for (const zor_nn_bin_item_info& item : mCompiler.get_bin_info().items) {
    file << bin_kind_name(item.type) << "\t0x" << static_cast<uint32_t>(item.buffer_id) << "\t0x"
         << item.size << "\n";
  }
  file << "input\tref_id\tpatch_id\toffset\tsize\tflag\tlayout_dims\tlayout_size\n";
  for (const zor_nn_io_item_info& item : mCompiler.get_io_info().items) {
    file << (item.is_input ? 1 : 0) << "\t" << item.node_id << "\t" << item.tensor_id << "\t";
    if (item.tensor != nullptr) {
      const zor_nn_data_storage& storage = item.tensor->storage();
      // The offset is shifted by the base address: storage offset 0x40 with base 0x10000000 is
      // printed as 0x10000040.
      file << "0x" << static_cast<uint32_t>(storage.offset + base) << "\t0x" << storage.size;
    } else {
      // Placeholders keep the number of columns the same for an item without a tensor.
      file << "0\t0";
    }
    file << "\t" << item.io_role << "\t";
    if (item.tensor != nullptr) {
      const zor_nn_data_layout& layout = item.tensor->storage().layout;
      // The helper is told which field to print by its byte offset within zor_nn_layout_per_dim,
      // so one routine gives both the dimension indices and the valid sizes.
      zor_nn_helper::dump_tensor_layout(layout, file, offsetof(zor_nn_layout_per_dim, dim_index));
      file << "\t";
      zor_nn_helper::dump_tensor_layout(layout, file, offsetof(zor_nn_layout_per_dim, valid_size));
    } else {
      file << "[]\t[]";
    }
    file << "\n";
  }
  return close_status(file);
}

unsigned int zor_nn_compiler_dump::dump_buf_info(const std::string& name) {
  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  if (order == nullptr) return ZOR_NN_ERR_INVALID;
  std::ofstream file(name + "_buf.txt", std::ios::trunc);
  if (!file) return ZOR_NN_ERR_STREAM;
  unsigned int status = 0;
  for (auto it = order->begin(); status == 0 && it != order->end(); ++it) {
    zor_nn_node_base* node = *it;
    if (node == nullptr) {
      status = ZOR_NN_ERR_INVALID;
      break;
    }
    // Relies on the order of the node type enum: types that come before ZOR_NN_NODE_OP are left
    // out.
    if (node->type() < ZOR_NN_NODE_OP) continue;
    zor_nn_target_base* target = mCompiler.get_target(node);
    if (target == nullptr) {
      status = ZOR_NN_ERR_INVALID;
      break;
    }
    file << target->name();
    for (int k = 0; k < node->port_count(ZOR_NN_PORT_OUTPUT); ++k) {
      zor_nn_port_base* port = node->port(ZOR_NN_PORT_OUTPUT, k);
      auto* tensor = port == nullptr ? nullptr : static_cast<zor_nn_tensor_base*>(port->tensor());
      if (tensor == nullptr) {
        // Leaves the port loop only; the line is still ended, and the status then stops the outer
        // loop.
        status = ZOR_NN_ERR_INVALID;
        break;
      }
      const zor_nn_data_storage& storage = tensor->storage();
      // Decimal is restored before dump_meta_info() so that its numbers do not inherit the
      // hexadecimal format.
      file << std::hex << " 0x" << storage.offset << " 0x" << storage.size << std::dec;
      tensor->dump_meta_info(file);
    }
    file << "\n";
  }
  return status | close_status(file);
}

unsigned int zor_nn_compiler_dump::dump_macc_info(const std::string& name) {
  std::ofstream file(name + "_macc.csv", std::ios::trunc);
  if (!file) return ZOR_NN_ERR_STREAM;
  const zor_nn_macc_info& macc = mCompiler.get_macc_info();
  file << "id,op id,op name,layer name,macc,hw macc\n";
  for (const zor_nn_macc_item_info& item : macc.items) {
    // Op types from ZOR_NN_OP_INVALID upwards share that entry's name, which keeps the index
    // inside the table.
    const char* op_name = item.op_type < ZOR_NN_OP_INVALID ? zor_op_type_table[item.op_type]
                                                           : zor_op_type_table[ZOR_NN_OP_INVALID];
    file << item.node_id << "," << static_cast<uint32_t>(item.op_type) << "," << op_name << ","
         << item.name << "," << item.count << "," << item.hw_count << "\n";
  }
  // The four commas leave the op id, op name and layer name columns empty, so the totals line up
  // under "macc" and "hw macc".
  file << "total macc,,,," << macc.total << "," << macc.hw_total << "\n";
  return close_status(file);
}
