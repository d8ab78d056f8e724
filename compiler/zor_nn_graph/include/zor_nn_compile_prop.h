#ifndef ZOR_NN_COMPILE_PROP_H
#define ZOR_NN_COMPILE_PROP_H

#include <cstdint>

// The numbered compile properties. Clients know them by number; the names say what the stages
// read them for.
enum zor_nn_compile_prop : uint32_t {
  ZOR_NN_COMPILE_REUSE_MEMORY = 0,       // non-zero: planned blocks are released and reused
  ZOR_NN_COMPILE_LOG_LEVEL = 1,          // also sets the logging level
  ZOR_NN_COMPILE_LAYER_COUNT = 2,        // internal: layers that produce code
  ZOR_NN_COMPILE_IO_IN_MEMORY = 3,       // graph inputs and outputs in compiler memory
  ZOR_NN_COMPILE_BASE_ADDRESS = 4,       // intermediate area inside the network buffer
  ZOR_NN_COMPILE_HW_GENERATION = 5,      // 1: hardware 2.0, else 1.1 (read with == 1 only)
  ZOR_NN_COMPILE_DUMP = 6,               // the info dump writes its files
  ZOR_NN_COMPILE_DUMP_DATA = 7,          // targets dump the data they generate
  ZOR_NN_COMPILE_LAYER_SELECT = 8,       // 0xFFFFFFFF all layers, else only that layer index
  ZOR_NN_COMPILE_CANDIDATE_COUNT = 9,    // internal: largest kernel-candidate count
  ZOR_NN_COMPILE_KERNEL_CHOICE = 10,     // 0xFFFFFFFF best, else that candidate
  ZOR_NN_COMPILE_QUANT_CONVERSION = 11,  // 1..4: write a converted copy of the graph
  ZOR_NN_COMPILE_DLBC = 12,              // compression enabled
  ZOR_NN_COMPILE_MACC = 13,              // collect and dump multiply-accumulate counts
  ZOR_NN_COMPILE_CONFIG = 14,            // collect per-layer configuration texts
  ZOR_NN_COMPILE_CPC_OPT = 15,           // control-program optimisation flag
  ZOR_NN_COMPILE_UNREAD_16 = 16,
  ZOR_NN_COMPILE_CONV_KERNELS = 17,     // mask of optional convolution kernels
  ZOR_NN_COMPILE_LUT_MODE = 18,         // lookup-table mode of the performance model
  ZOR_NN_COMPILE_FORCE_TRANSFORM = 19,  // transform a graph already marked transformed
  ZOR_NN_COMPILE_DYNAMIC_BROADCAST = 20,
  ZOR_NN_COMPILE_UNUSED_21 = 21,
  ZOR_NN_COMPILE_UNUSED_22 = 22,
  ZOR_NN_COMPILE_CUSTOM_OP = 23,  // keep custom blocks; low byte: custom padding flag
  ZOR_NN_COMPILE_PROP_COUNT = 24,
};

// What zor_nn_compiler::get_object hands out.
enum zor_nn_obj_type : uint32_t {
  ZOR_NN_OBJ_BIN = 0,           // std::vector<zor_nn_bin_item_info>
  ZOR_NN_OBJ_IO = 1,            // std::vector<zor_nn_io_item_info>
  ZOR_NN_OBJ_INTERMEDIATE = 2,  // std::vector<zor_nn_intermediate_item_info>
  ZOR_NN_OBJ_EXE_SEQUENCE = 3,  // std::vector<zor_nn_exe_sequence_item_info>
};

#endif
