// Compiling model blobs on the device, and resizing them, through the compiler's interfaces.

#include "npu_compiler.h"

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "npu_allocator.h"
#include "npu_ioctl.h"
#include "npu_ion.h"
#include "npu_load_roads.h"
#include "npu_network.h"
#include "npu_network_internal.h"
#include "os_api.h"
#include "zor_nn_blob.h"
#include "zor_nn_compiler.h"
#include "zor_nn_factory.h"
#include "zor_nn_float_cast.h"
#include "zor_nn_graph.h"
#include "zor_nn_graph_resize.h"
#include "zor_nn_partition.h"
#include "zor_nn_tensor.h"

namespace {

constexpr uint32_t kCompilerVersion = 0x01060108u;
// Marks an accelerator layer with no client node. remap_stat_lut passes over it, so it survives in
// the finished map beside ordinary descriptor indexes.
constexpr uint32_t kUnmapped = 0xFFFFFFFFu;
constexpr uint32_t kIoFormat = 7;
// These statuses pass through convert_zor_err: 5 has no case there and becomes NPU_STS_FAILURE,
// while 2 becomes NPU_STS_NOT_SUPPORTED.
constexpr unsigned int kZorInvalid = 5;
constexpr unsigned int kZorNotSupported = 2;

// Reading a blob resets and refills the factory's reserved tensor ids, which a compilation's
// lowering reads on its worker threads: compilations and resizes never overlap.
std::mutex g_compiler_lock;

// Fills the compiler's quantisation from the driver's setting by using cfg.type as an index into
// kinds, so the table's order must follow the NPU_QUANT_* values. Kinds without parameters, such
// as the entries that map to ZOR_NN_QUANT_NONE, leave q.tf as it was.
void quant_from_cfg(const _quantize_cfg_t& cfg, zor_nn_quant& q) {
  static const zor_nn_quant_type kinds[] = {
      ZOR_NN_QUANT_NONE, ZOR_NN_QUANT_TF8,  ZOR_NN_QUANT_QMN8, ZOR_NN_QUANT_QMN16,
      ZOR_NN_QUANT_NONE, ZOR_NN_QUANT_TF32, ZOR_NN_QUANT_TF16};
  q.min = cfg.min;
  q.max = cfg.max;
  q.is_signed = cfg.is_signed != 0;
  // A type of 7 or more lies past the table. The range and sign are already copied by then, and
  // q.type and q.tf keep what they held before.
  if (cfg.type >= sizeof kinds / sizeof kinds[0]) return;
  q.type = kinds[cfg.type];
  if (cfg.type == NPU_QUANT_TF8 || cfg.type == NPU_QUANT_TF32 || cfg.type == NPU_QUANT_TF16) {
    // The TF kinds carry their offset as a float in the driver's record but as an integer in the
    // compiler's. The FXP kinds below hold an integer on both sides and need no conversion.
    q.tf.offset = zor_nn_float_to_int<int32_t>(cfg.offset);
    q.tf.scale = cfg.delta;
  } else if (cfg.type == NPU_QUANT_FXP8 || cfg.type == NPU_QUANT_FXP16) {
    q.tf.offset = cfg.fxp_offset;
    q.tf.scale = cfg.fxp_scale;
  }
}

// The way back from quant_from_cfg, used when a compiled tensor is described to the client. It is
// not a full inverse: two driver types map to ZOR_NN_QUANT_NONE, and both come back as
// NPU_QUANT_TFNONE.
uint32_t driver_quant_type(zor_nn_quant_type kind) {
  switch (kind) {
    case ZOR_NN_QUANT_QMN8:
      return NPU_QUANT_FXP8;
    case ZOR_NN_QUANT_QMN16:
      return NPU_QUANT_FXP16;
    case ZOR_NN_QUANT_TF8:
      return NPU_QUANT_TF8;
    case ZOR_NN_QUANT_TF16:
      return NPU_QUANT_TF16;
    case ZOR_NN_QUANT_TF32:
      return NPU_QUANT_TF32;
    default:
      return NPU_QUANT_TFNONE;
  }
}

// The data blocks of a layer type, weights first; null where it has none.
void blocks_of(_npu_layer_descriptor_t& d, const npu_layer_data_block_t** weights,
               const npu_layer_data_block_t** bias) {
  *weights = *bias = nullptr;
  // The layer type decides which arm of the descriptor's union is read, so a new type needs a case
  // here before its data can reach the compiler. A type without a case yields two null pointers,
  // and translate_layer_desc then skips the layer.
  switch (d.layer_type) {
    case 3:
    case 8:
      *weights = &d.u.a.weights;
      *bias = &d.u.a.bias;
      break;
    case 5:
    case 6:
      *weights = &d.u.b.weights;
      *bias = &d.u.b.bias;
      break;
    // The slope block travels in the bias position, so translate_layer_desc hands it on as
    // KIND_BIAS with no weights in front of it.
    case 11:
      *bias = &d.u.slope.slope;
      break;
    // Shares the union arm of types 3 and 8 but reports the weights alone; the bias stays null.
    case 18:
      *weights = &d.u.a.weights;
      break;
    default:
      break;
  }
}

// Wraps a client block without copying its contents, so the client's memory must stay valid until
// the blob reader has finished with the record.
zor_nn_layer_data layer_data(uint32_t kind, const npu_layer_data_block_t& block) {
  zor_nn_layer_data data;
  data.kind = kind;
  quant_from_cfg(block.quant, data.quant);
  // The blob reader only reads through it.
  data.data = static_cast<uint8_t*>(const_cast<void*>(block.data));
  data.size = block.size;
  return data;
}

// Gives back the ION memory of one input or output record. A null CPU address means that the
// record never got memory, which lets a partly filled array be released with the same loop.
void release_record(_npu_buffer_v2_t& r) {
  npu_memory_t& m = r.mem;
  if (m.cpu_address == nullptr) return;
  // Unmapping comes before the free because it needs the descriptor that npu_ion_free is given
  // next. An accelerator address of 0 means there is no mapping to undo.
  if (m.npu_address != 0) ioctl_unmap_npu_buf(m.fd, m.npu_address);
  npu_ion_free(m.cpu_address, m.size, m.fd);
  m.cpu_address_word = 0;
  m.npu_address = 0;
  m.fd = 0;
}

// Frees the memory of the first count records, then the array itself. The pointer is taken by
// reference so that the caller's own copy becomes null and a second call does nothing.
void release_records(_npu_buffer_v2_t*& records, unsigned int count) {
  if (records == nullptr) return;
  for (unsigned int i = 0; i < count; ++i) release_record(records[i]);
  os_mem_free(records);
  records = nullptr;
}

template <class T>
struct deleter {
  void operator()(T* p) const { delete p; }
};
template <class T>
using owned = std::unique_ptr<T, deleter<T>>;

// The binary items into the driver's records; other kinds are skipped.
void take_bin_items(const std::vector<zor_nn_bin_item_info>& items, npu_load_buffer_t* intermediate,
                    npu_load_buffer_t* network, npu_memory_t* ubo) {
  // Copies the memory records, not the memory: the buffers still belong to the allocator, so the
  // copies are valid only as long as it keeps them. If two items have the same type, the later one
  // overwrites the earlier.
  for (const zor_nn_bin_item_info& item : items) {
    if (item.buffer == nullptr) continue;
    // The compiler allocates only from the allocator the load gave it.
    const npu_memory_t* m = static_cast<zor_nn_buffer_android*>(item.buffer)->get_memory_object();
    if (m == nullptr) continue;
    switch (item.type) {
      case ZOR_NN_BIN_UBO:
        *ubo = *m;
        OS_LOG(OS_LOG_INFO, "UBO buffer size %d fd %d off %d", static_cast<int>(item.size), m->fd,
               static_cast<int>(item.offset));
        break;
      case ZOR_NN_BIN_NETWORK:
        network->mem = *m;
        network->buffer_id = item.buffer_id;
        OS_LOG(OS_LOG_INFO, "NET size %d off %u id=%x", static_cast<int>(item.size), item.offset,
               static_cast<uint32_t>(item.buffer_id));
        break;
      case ZOR_NN_BIN_INTERMEDIATE:
        intermediate->mem = *m;
        intermediate->buffer_id = item.buffer_id;
        OS_LOG(OS_LOG_INFO, "INTERMEDIATE size %d off %d id=%x", static_cast<int>(item.size),
               static_cast<int>(item.offset), static_cast<uint32_t>(item.buffer_id));
        break;
      default:
        break;
    }
  }
}

// Steps from the blob to the compiled items; a compiler status. The layer map is this call's.
struct compile_run {
  // The fields up to flags are inputs and the pointers after them are where results go.
  // npu_compile_get_objs fills the struct by position, so a field added or moved here must be
  // matched there.
  const void* model;
  uint32_t model_size;
  _npu_layer_descriptor_t* descriptors;
  uint32_t num_descriptors;
  uint32_t hw_version;
  zor_nn_allocator_android* allocator;
  uint32_t flags;
  npu_load_buffer_t* intermediate;
  npu_load_buffer_t* network;
  npu_memory_t* ubo;
  uint32_t* num_inputs;
  _npu_buffer_v2_t** inputs;
  uint32_t* num_outputs;
  _npu_buffer_v2_t** outputs;
  uint32_t* num_layers;
  // Allocated by fill_layer_map and not freed by this struct. npu_compile_get_objs either hands it
  // to the client or frees it after a failure.
  uint32_t* map = nullptr;

  // Takes one model from blob to graph to compiled items, returning at the first status that is
  // not 0. The caller must hold g_compiler_lock, and layers must stay alive for the call because
  // the graph is built with them.
  unsigned int run(zor_nn_factory& factory, const std::vector<zor_nn_layer_info>& layers) {
    // Released in the order graph, compiler, blob, partitioner.
    owned<zor_nn_partition> partition;
    owned<zor_nn_blob> blob(factory.create_blob());
    owned<zor_nn_compiler> compiler;
    owned<zor_nn_graph> graph;
    if (!blob) {
      OS_LOG(OS_LOG_ERROR, "create blob error\n");
      return kZorInvalid;
    }
    graph.reset(blob->get_graph(static_cast<const uint8_t*>(model), model_size, layers));
    if (!graph) {
      OS_LOG(OS_LOG_ERROR, "get_graph error\n");
      return kZorInvalid;
    }
    compiler.reset(factory.create_compiler());
    if (!compiler) {
      OS_LOG(OS_LOG_ERROR, "create compiler error\n");
      return kZorInvalid;
    }
    // These two hardware versions select generation 0; any other value, known or not, gets
    // generation 1.
    const bool first_generation = hw_version == 0x10010000u || hw_version == 0x10020000u;
    compiler->set_property(ZOR_NN_COMPILE_HW_GENERATION, first_generation ? 0u : 1u);
    compiler->set_property(ZOR_NN_COMPILE_CONV_KERNELS, 3u);
    if (flags & NPU_COMPILE_FLAG_COMPRESSION) {
      OS_LOG(OS_LOG_INFO, "compression enabled\n");
      compiler->set_property(ZOR_NN_COMPILE_DLBC, 1u);
    } else {
      OS_LOG(OS_LOG_INFO, "compression disabled");
      compiler->set_property(ZOR_NN_COMPILE_DLBC, 0u);
    }
    // The properties are set before init, which also receives the load's allocator. The buffers
    // that take_bin_items later casts come from there.
    unsigned int sts = compiler->init(*allocator);
    if (sts != 0) {
      OS_LOG(OS_LOG_ERROR, "init compiler error %d\n", static_cast<int>(sts));
      return sts;
    }
    partition.reset(factory.create_partition());
    if (!partition) {
      OS_LOG(OS_LOG_ERROR, "create partition error\n");
      return kZorInvalid;
    }
    // The partitioner judges the graph before any compiling starts, so an unsupported model ends
    // as NPU_STS_NOT_SUPPORTED instead of as a compile error.
    sts = partition->init(*graph);
    if (sts != 0) {
      OS_LOG(OS_LOG_ERROR, "partition init error %d\n", static_cast<int>(sts));
      return sts;
    }
    if (!partition->supported()) {
      OS_LOG(OS_LOG_ERROR, "graph not supported\n");
      OS_LOG(OS_LOG_ERROR, "compiler error: number of supported graph %d\n", 0);
      return kZorNotSupported;
    }
    sts = compiler->compile(*graph);
    if (sts != 0) {
      OS_LOG(OS_LOG_ERROR, "compiler error %d\n", static_cast<int>(sts));
      return sts;
    }
    std::vector<zor_nn_bin_item_info> bins;
    std::vector<zor_nn_io_item_info> ios;
    std::vector<zor_nn_exe_sequence_item_info> sequence;
    // The object kind and the vector's element type must agree, since the kind is what tells
    // get_object which sort of item to deliver.
    if ((sts = compiler->get_object(ZOR_NN_OBJ_BIN, &bins)) != 0) {
      OS_LOG(OS_LOG_ERROR, "compiler get bin object error %d\n", static_cast<int>(sts));
      return sts;
    }
    if ((sts = compiler->get_object(ZOR_NN_OBJ_IO, &ios)) != 0) {
      OS_LOG(OS_LOG_ERROR, "compiler get io object error %d\n", static_cast<int>(sts));
      return sts;
    }
    if ((sts = compiler->get_object(ZOR_NN_OBJ_EXE_SEQUENCE, &sequence)) != 0) {
      OS_LOG(OS_LOG_ERROR, "compiler get sequence object error %d", static_cast<int>(sts));
      return sts;
    }
    take_bin_items(bins, intermediate, network, ubo);
    // Status 1 becomes NPU_STS_NO_MEMORY in convert_zor_err, which fits the one way fill_layer_map
    // can fail.
    if (!fill_layer_map(sequence)) return 1;
    zor_nn_io_info io;
    // Swapping hands the items over without copying them; ios is empty afterwards.
    io.items.swap(ios);
    unsigned int in = 0, out = 0;
    // Creating the input and output memory is the last step that can fail, so no later failure has
    // to undo it. On its own failure convert_io_obj has already released what it made.
    sts = static_cast<unsigned int>(convert_io_obj(io, &in, inputs, &out, outputs));
    if (sts != 0) {
      OS_LOG(OS_LOG_ERROR, "compiler convert_io_obj error %d\n", static_cast<int>(sts));
      return sts;
    }
    *num_inputs = in;
    *num_outputs = out;
    return 0;
  }

  // False when the map cannot be had: the statistics would all fall on client layer 0.
  bool fill_layer_map(const std::vector<zor_nn_exe_sequence_item_info>& sequence) {
    // The count is widened to 64 bits before it is multiplied by the 4 bytes of an entry, so the
    // allocation size cannot wrap at 32 bits.
    const uint64_t layers = sequence.size();
    *num_layers = static_cast<uint32_t>(layers);
    // An empty sequence is a success: the client gets a count of 0 and a null map.
    if (layers == 0) return true;
    void* p = nullptr;
    if (npu_alloc_cleared(4 * layers, &p) != NPU_STS_SUCCESS) return false;
    map = static_cast<uint32_t*>(p);
    OS_LOG(OS_LOG_VERBOSE, "=============================================");
    OS_LOG(OS_LOG_VERBOSE, "Number of HW layers [%d]", static_cast<int>(layers));
    for (size_t i = 0; i < sequence.size(); ++i) {
      OS_LOG(OS_LOG_VERBOSE, "-----------------------------------------");
      // The entry first holds the primary node's id; remap_stat_lut turns it into a descriptor
      // index after the loop. The combined ids are logged and do not enter the map.
      map[i] = sequence[i].id;
      OS_LOG(OS_LOG_VERBOSE, "HW Layer [%d], Primary Node: [%d]", static_cast<int>(i),
             static_cast<int>(map[i]));
      for (uint32_t id : sequence[i].combined_ids) {
        OS_LOG(OS_LOG_VERBOSE, "HW Layer Associated Node id: [%d]", static_cast<int>(id));
      }
    }
    remap_stat_lut(num_descriptors, descriptors, static_cast<unsigned int>(layers), map);
    return true;
  }
};

}  // namespace

extern "C" uint32_t get_nnc_compiler_version(void) { return kCompilerVersion; }

npu_sts_t translate_layer_desc(unsigned int count, _npu_layer_descriptor_t* descriptors,
                               std::vector<zor_nn_layer_info>& layers) {
  // A compile therefore needs at least one descriptor: npu_compile_get_objs turns this status into
  // NPU_STS_FAILURE and stops.
  if (count == 0 || descriptors == nullptr) return NPU_STS_INVALID_PARAM;
  // The vector may already hold records. Remembering its length lets the out-of-memory path drop
  // just the ones added here.
  const size_t before = layers.size();
  try {
    for (unsigned int i = 0; i < count; ++i) {
      _npu_layer_descriptor_t& d = descriptors[i];
      const npu_layer_data_block_t* weights;
      const npu_layer_data_block_t* bias;
      blocks_of(d, &weights, &bias);
      // A layer without data adds no record, so positions in layers do not match positions in
      // descriptors; node_id is the link between them.
      if (weights == nullptr && bias == nullptr) continue;
      zor_nn_layer_info info;
      info.node_id = d.node_id;
      info.reserved = 0;
      // The name field need not end in a zero byte. strnlen stops at NPU_LAYER_NAME_SIZE, so a
      // name that fills the field is taken whole without reading past it.
      info.name.assign(d.name, strnlen(d.name, NPU_LAYER_NAME_SIZE));
      if (weights != nullptr)
        info.data.push_back(layer_data(zor_nn_layer_data::KIND_WEIGHT, *weights));
      if (bias != nullptr) info.data.push_back(layer_data(zor_nn_layer_data::KIND_BIAS, *bias));
      layers.push_back(std::move(info));
    }
  } catch (const std::bad_alloc&) {
    layers.resize(before);
    return NPU_STS_NO_MEMORY;
  }
  return NPU_STS_SUCCESS;
}

void convert_quant_info(_quantize_cfg_t* cfg, zor_nn_quant* quant) {
  if (cfg != nullptr && quant != nullptr) quant_from_cfg(*cfg, *quant);
}

// Statuses without a case, such as the 5 used across this bridge for invalid input, end as
// NPU_STS_FAILURE.
npu_sts_t convert_zor_err(int status) {
  switch (status) {
    case 0:
      return NPU_STS_SUCCESS;
    case 1:
      return NPU_STS_NO_MEMORY;
    case 2:
      return NPU_STS_NOT_SUPPORTED;
    case 7:
      return NPU_STS_RESULT_NOT_READY;
    default:
      return NPU_STS_FAILURE;
  }
}

// Rewrites the map in place, so it must run once per map: a second pass would take the indexes for
// node ids. With node ids {10, 20, 10} in the descriptors, a map of {10, 30, 0xFFFFFFFF} becomes
// {2, 0, 0xFFFFFFFF}. Index 0 can thus mean either the first descriptor or no match.
void remap_stat_lut(unsigned int count, _npu_layer_descriptor_t* descriptors, unsigned int hw_count,
                    unsigned int* map) {
  if (map == nullptr) return;
  for (unsigned int k = 0; k < hw_count; ++k) {
    if (map[k] == kUnmapped) continue;
    unsigned int index = 0;
    // The last descriptor naming the node wins.
    for (unsigned int i = count; descriptors != nullptr && i-- > 0;) {
      if (descriptors[i].node_id == map[k]) {
        index = i;
        break;
      }
    }
    map[k] = index;
  }
}

// Checks the layout, writes three dimension records innermost first, and only then allocates
// memory, so a rejected layout costs no allocation. The description may be partly written when 5
// is returned. The caller sets record->mem.size itself, because this function leaves it alone and
// release_record needs it.
int translate_tensor_to_buffer(zor_nn_tensor* tensor, _npu_buffer_v2_t* record) {
  if (tensor == nullptr || record == nullptr) return 5;
  const zor_nn_data_layout& layout = tensor->storage().layout;
  const zor_nn_tensor_shape& shape = tensor->shape();
  const zor_nn_quant& q = tensor->quantization();
  // Four entries are required because shape is indexed below by dimension number, N, H, W or C.
  if (shape.size() < 4) return 5;
  bool blocked = false;
  size_t first = 0;
  uint64_t block = 1;
  // Four layout entries mean channels split into blocks: a block of channels innermost, then
  // width, then the number of blocks, then height. Any other order is refused, since the three
  // records below could not express it.
  if (layout.size() == 4) {
    static const uint32_t order[4] = {ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_C, ZOR_NN_DIM_H};
    for (int i = 0; i < 4; ++i) {
      if (layout[i].dim_index != order[i]) {
        OS_LOG(OS_LOG_ERROR, "Unsupported buffer dimension order detected at index: %d - %d %d", i,
               static_cast<int>(layout[i].dim_index), static_cast<int>(order[i]));
        return 5;
      }
    }
    // The inner block gets no record of its own. It is skipped by starting at entry 1 and folded
    // into the others: its stride is the starting step, and its valid size goes into the width's
    // blockSize and the channels' length.
    blocked = true;
    first = 1;
    block = layout[0].stride;
  } else if (layout.size() < 3) {
    return 5;
  }
  _npu_buffer_desc_v2_t& desc = record->desc;
  desc.num_dims = 3;
  desc.format = kIoFormat;
  const bool tf16 = q.type == ZOR_NN_QUANT_TF16;
  bool has_channel = false;
  // Worked example: block stride and valid size 16, then width 224, 4 channel blocks and height
  // 224. Width gets stride 16 and length 224; channels get stride 16 * 224 = 3584 and length 16 *
  // 4 = 64; height gets stride 3584 * 4 = 14336 and length 224. The size comes to 224 * 64 * 224 =
  // 3211264.
  uint64_t stride = block;
  uint64_t size = 1;
  for (size_t k = 0; k < 3; ++k) {
    const zor_nn_layout_per_dim& r = layout[first + k];
    const uint32_t d = r.dim_index;
    // Keeps the index inside both dimtypes and the four checked entries of shape.
    if (d > ZOR_NN_DIM_C) return 5;
    static const uint32_t dimtypes[4] = {3, NPU_DIM_Y, NPU_DIM_X, NPU_DIM_I};  // by N, H, W, C
    npu_dimension_t& dim = desc.dims[k];
    dim.dimtype = dimtypes[d];
    // A layout entry's stride is used as the extent of its dimension, padding included. For
    // blocked channels it counts blocks, so it is multiplied by the channels in each block.
    uint64_t length = r.stride;
    if (blocked && d == ZOR_NN_DIM_C)
      length = static_cast<uint64_t>(layout[0].valid_size) * r.stride;
    dim.length = static_cast<uint32_t>(length);
    dim.blockSize = blocked && d == ZOR_NN_DIM_W ? layout[0].valid_size : 1;
    dim.num_elements = static_cast<uint32_t>(shape[d]);
    dim.element_size = tf16 && d == ZOR_NN_DIM_C ? 2 : 1;
    dim.offset = dim.alignment = dim.flags = 0;
    dim.stride = static_cast<uint32_t>(stride);
    // The step to the next dimension is taken after the record has its own, so each dimension is
    // measured by the extents inside it.
    stride *= r.stride;
    // What the extent leaves after the left padding and the real elements: 60 channels in 4 blocks
    // of 16 with no left padding give 64 - 0 - 60 = 4.
    dim.padding = static_cast<uint32_t>(length - r.left_pad - static_cast<uint32_t>(shape[d]));
    size *= length;
    has_channel = has_channel || d == ZOR_NN_DIM_C;
  }
  // The lengths count elements, and TF16 elements take two bytes, so the total doubles once:
  // 3211264 becomes 6422528. The strides written above remain undoubled.
  if (tf16 && has_channel) size *= 2;
  const uint32_t storage_size = tensor->storage().size;
  // The described layout must fit in the memory the compiler planned. A smaller result is
  // accepted, and the allocation below uses the compiler's size. Working in 64 bits keeps 65536 *
  // 65536 from wrapping to 0 and passing this test.
  if (size > storage_size) {
    OS_LOG(OS_LOG_ERROR, "Calculated buffer size %d is greater than compiler size = %d\n",
           static_cast<int>(size), static_cast<int>(storage_size));
    return 5;
  }
  npu_memory_t& m = record->mem;
  void* cpu = nullptr;
  int32_t fd = -1;
  if (npu_ion_malloc(storage_size, &cpu, &fd, 0) != NPU_STS_SUCCESS || cpu == nullptr) return 5;
  m.cpu_address_word = 0;
  m.cpu_address = cpu;
  m.fd = fd;
  // Memory the accelerator cannot reach is of no use as an input or output, so a failed mapping
  // gives the allocation back at once.
  if (ioctl_map_npu_buf(fd, storage_size, &m.npu_address) != NPU_STS_SUCCESS) {
    npu_ion_free(cpu, storage_size, fd);
    m.cpu_address_word = 0;
    m.fd = 0;
    m.npu_address = 0;
    return 5;
  }
  // The reverse of quant_from_cfg: the integer offset returns to a float for the TF kinds and
  // stays an integer for the FXP kinds. Other kinds receive just the type and range.
  desc.quant.type = driver_quant_type(q.type);
  desc.quant.min = q.min;
  desc.quant.max = q.max;
  if (desc.quant.type == NPU_QUANT_TF8 || desc.quant.type == NPU_QUANT_TF32 ||
      desc.quant.type == NPU_QUANT_TF16) {
    desc.quant.offset = static_cast<float>(q.tf.offset);
    desc.quant.delta = q.tf.scale;
  } else if (desc.quant.type == NPU_QUANT_FXP8 || desc.quant.type == NPU_QUANT_FXP16) {
    desc.quant.fxp_scale = q.tf.scale;
    desc.quant.fxp_offset = q.tf.offset;
  }
  return 0;
}

// Counts first, allocates one array per direction, then fills both in a single pass. Order within
// a direction is kept: items input, output, input land in inputs[0], outputs[0] and inputs[1].
int convert_io_obj(zor_nn_io_info& io, unsigned int* input_count, _npu_buffer_v2_t** inputs,
                   unsigned int* output_count, _npu_buffer_v2_t** outputs) {
  uint64_t in = 0;
  for (const zor_nn_io_item_info& item : io.items) in += item.is_input ? 1 : 0;
  const uint64_t out = io.items.size() - in;
  *input_count = static_cast<unsigned int>(in);
  *output_count = static_cast<unsigned int>(out);
  *inputs = *outputs = nullptr;
  void* a = nullptr;
  void* b = nullptr;
  // A direction without items keeps a null array and is not an error. The arrays must start
  // cleared, because release_record recognises a record without memory by its null address.
  if ((in != 0 && npu_alloc_cleared(in * sizeof(_npu_buffer_v2_t), &a) != NPU_STS_SUCCESS) ||
      (out != 0 && npu_alloc_cleared(out * sizeof(_npu_buffer_v2_t), &b) != NPU_STS_SUCCESS)) {
    // The first array may exist when the second allocation fails, so each is checked on its own.
    if (a != nullptr) os_mem_free(a);
    if (b != nullptr) os_mem_free(b);
    return 1;
  }
  _npu_buffer_v2_t* ins = static_cast<_npu_buffer_v2_t*>(a);
  _npu_buffer_v2_t* outs = static_cast<_npu_buffer_v2_t*>(b);
  unsigned int i = 0, o = 0;
  for (const zor_nn_io_item_info& item : io.items) {
    // The index moves on before the record is translated, so on failure i and o also cover the
    // record that failed. Records beyond them were never touched.
    _npu_buffer_v2_t& r = item.is_input ? ins[i++] : outs[o++];
    // The size has to be set before translating, as release_record frees by it. An item without a
    // tensor gets size 0 and is then refused with 5.
    r.mem.size = item.tensor != nullptr ? item.tensor->storage().size : 0;
    r.desc.BufferID = item.tensor_id;
    const int sts = translate_tensor_to_buffer(item.tensor, &r);
    if (sts != 0) {
      release_records(ins, i);
      release_records(outs, o);
      return sts;
    }
  }
  *inputs = ins;
  *outputs = outs;
  return 0;
}

void print_buffer_info(_npu_buffer_desc_v2_t* desc) {
  if (desc == nullptr) return;
  OS_LOG(OS_LOG_INFO, "BufferID: 0x%8x", desc->BufferID);
  // Indexed by the driver's quantisation type. The null entries, 2 and 3, and values from 7 up are
  // printed as numbers, so type 2 appears as "OTHER: 2".
  static const char* const types[] = {"TFNONE", "TF8", nullptr, nullptr, "FLOAT", "TF32", "TF16"};
  const uint32_t type = desc->quant.type;
  if (type < 7 && types[type] != nullptr) {
    OS_LOG(OS_LOG_INFO, "Quantization Type:  %s", types[type]);
  } else {
    OS_LOG(OS_LOG_INFO, "OTHER: %d", static_cast<int>(type));
  }
  if (type == NPU_QUANT_TF8) {
    OS_LOG(OS_LOG_INFO, "Quantization min:    %f", static_cast<double>(desc->quant.min));
    OS_LOG(OS_LOG_INFO, "Quantization max:    %f", static_cast<double>(desc->quant.max));
    OS_LOG(OS_LOG_INFO, "Quantization offset: %f", static_cast<double>(desc->quant.offset));
    OS_LOG(OS_LOG_INFO, "Quantization delta:  %f\n", static_cast<double>(desc->quant.delta));
  }
  // Bounded by the array's capacity, so an oversized num_dims in a record cannot lead the loop
  // past dims.
  const uint32_t dims = desc->num_dims < NPU_MAX_DIMENSIONS ? desc->num_dims : NPU_MAX_DIMENSIONS;
  for (uint32_t i = 0; i < dims; ++i) {
    const npu_dimension_t& d = desc->dims[i];
    OS_LOG(OS_LOG_INFO, "Dim Traversal Order[%d]", static_cast<int>(i));
    if (d.dimtype == NPU_DIM_X) {
      OS_LOG(OS_LOG_INFO, "dimtype: X");
    } else if (d.dimtype == NPU_DIM_Y) {
      OS_LOG(OS_LOG_INFO, "dimtype: Y");
    } else if (d.dimtype == NPU_DIM_I) {
      OS_LOG(OS_LOG_INFO, "dimtype: I");
    } else {
      OS_LOG(OS_LOG_INFO, "dimtype: OTHER: %d", static_cast<int>(d.dimtype));
    }
    OS_LOG(OS_LOG_INFO, "blockSize: %d", static_cast<int>(d.blockSize));
    OS_LOG(OS_LOG_INFO, "alignment: %d", static_cast<int>(d.alignment));
    OS_LOG(OS_LOG_INFO, "offset: %d", static_cast<int>(d.offset));
    OS_LOG(OS_LOG_INFO, "num elements: %d", static_cast<int>(d.num_elements));
    OS_LOG(OS_LOG_INFO, "element size: %d", static_cast<int>(d.element_size));
    OS_LOG(OS_LOG_INFO, "length: %d", static_cast<int>(d.length));
    OS_LOG(OS_LOG_INFO, "padding: %d", static_cast<int>(d.padding));
    OS_LOG(OS_LOG_INFO, "stride: %d", static_cast<int>(d.stride));
    OS_LOG(OS_LOG_INFO, "flags: %d\n", static_cast<int>(d.flags));
  }
}

extern "C" npu_sts_t npu_compile_get_objs(
    const void* model, uint32_t model_size, struct _npu_layer_descriptor* descriptors,
    uint32_t num_descriptors, uint32_t hw_version, struct zor_nn_allocator_android* allocator,
    npu_load_buffer_t* intermediate, npu_load_buffer_t* network, npu_memory_t* ubo,
    uint32_t* num_inputs, _npu_buffer_v2_t** inputs, uint32_t* num_outputs,
    _npu_buffer_v2_t** outputs, uint32_t* num_layers, uint32_t** layer_map,
    uint32_t compile_flags) {
  // Cleared ahead of the argument check, so a caller that passes a map pointer finds null there
  // even when the call is refused.
  if (layer_map != nullptr) *layer_map = nullptr;
  if (model == nullptr || allocator == nullptr || intermediate == nullptr || network == nullptr ||
      ubo == nullptr || num_inputs == nullptr || inputs == nullptr || num_outputs == nullptr ||
      outputs == nullptr || num_layers == nullptr || layer_map == nullptr) {
    return NPU_STS_INVALID_PARAM;
  }
  *inputs = *outputs = nullptr;
  // Positional initialisation in the field order of compile_run, where flags stand before the
  // three memory records, unlike in this function's parameters. The map is left to its null
  // default.
  compile_run run{model,      model_size,    descriptors,  num_descriptors, hw_version,
                  allocator,  compile_flags, intermediate, network,         ubo,
                  num_inputs, inputs,        num_outputs,  outputs,         num_layers};
  npu_sts_t result;
  // The work runs inside a try block because callers reach this through a C interface, where a C++
  // exception has no place to be handled. Standard exceptions become driver statuses below.
  try {
    std::vector<zor_nn_layer_info> layers;
    const npu_sts_t sts = translate_layer_desc(num_descriptors, descriptors, layers);
    // The exact reason is logged but not returned: running out of memory here also reaches the
    // caller as NPU_STS_FAILURE.
    if (sts != NPU_STS_SUCCESS) {
      OS_LOG(OS_LOG_ERROR, "translate_layer_desc %d\n", static_cast<int>(sts));
      return NPU_STS_FAILURE;
    }
    zor_nn_factory* factory = zor_nn_factory::get();
    if (factory == nullptr) {
      OS_LOG(OS_LOG_ERROR, "zor_nn_factory get error\n");
      return NPU_STS_FAILURE;
    }
    // Taken once the layer records are ready and held through the whole run. It is dropped on
    // leaving the try block, so the cleanup after a failure happens without it.
    std::lock_guard<std::mutex> lock(g_compiler_lock);
    result = convert_zor_err(static_cast<int>(run.run(*factory, layers)));
  } catch (const std::bad_alloc&) {
    result = NPU_STS_NO_MEMORY;
  } catch (const std::exception&) {
    result = NPU_STS_FAILURE;
  }
  if (result != NPU_STS_SUCCESS) {
    // Nothing of a failed compile reaches the load; the buffers stay with the allocator.
    if (run.map != nullptr) os_mem_free(run.map);
    if (*inputs != nullptr) release_records(*inputs, *num_inputs);
    if (*outputs != nullptr) release_records(*outputs, *num_outputs);
    return result;
  }
  *layer_map = run.map;
  return NPU_STS_SUCCESS;
}

// Reads the blob into a graph, resizes that graph in place, writes it out as a new blob and gives
// the client a copy. param and param->model are used unchecked, so callers must test them first,
// as npu_resize_network_init does.
npu_sts_t npu_resize_graph(npu_resize_network_param_t* param) {
  zor_nn_resize_param resize;
  npu_sts_t result = NPU_STS_SUCCESS;
  try {
    resize.shape.assign(param->dims, param->dims + 4);
    zor_nn_factory* factory = zor_nn_factory::get();
    if (factory == nullptr) {
      OS_LOG(OS_LOG_ERROR, "npu_resize_graph: zor_nn_factory get error\n");
      return NPU_STS_FAILURE;
    }
    std::lock_guard<std::mutex> lock(g_compiler_lock);
    // Released in the order resizer, graph, blob.
    owned<zor_nn_blob> blob(factory->create_blob());
    owned<zor_nn_graph> graph;
    owned<zor_nn_graph_resize> resizer;
    if (!blob) {
      OS_LOG(OS_LOG_ERROR, "npu_resize_graph: create blob error\n");
      return NPU_STS_NO_MEMORY;
    }
    // The request carries no length: the blob's own total size bounds the read.
    const uint8_t* model = static_cast<const uint8_t*>(param->model);
    // Bytes 8 to 11 hold the total size, lowest byte first. Building it byte by byte works at any
    // alignment and on any host byte order: 00 10 00 00 gives 4096.
    const uint32_t total = static_cast<uint32_t>(model[8]) | static_cast<uint32_t>(model[9]) << 8 |
                           static_cast<uint32_t>(model[10]) << 16 |
                           static_cast<uint32_t>(model[11]) << 24;
    graph.reset(blob->get_graph(model, total));
    if (!graph) {
      OS_LOG(OS_LOG_ERROR, "npu_resize_graph: get_graph error");
      return NPU_STS_FAILURE;
    }
    resizer.reset(factory->create_graph_resize());
    if (!resizer) {
      OS_LOG(OS_LOG_ERROR, "npu_resize_graph: create graph resize object error");
      return NPU_STS_NO_MEMORY;
    }
    if (resizer->graph_resize(graph.get(), &resize) != 0) {
      OS_LOG(OS_LOG_ERROR, "npu_resize_graph: graph resize failure");
      return NPU_STS_FAILURE;
    }
    zor_nn_blob_buf_info info;
    if (blob->populate_to_blob(*graph, param->size_hint, info) != 0 || info.buffer == nullptr) {
      OS_LOG(OS_LOG_ERROR, "npu_resize_graph: populate to blob error");
      return NPU_STS_FAILURE;
    }
    // Set before the copy is allocated, so after a failed allocation it still shows the size that
    // was needed while new_model is null.
    param->new_model_size = info.size;
    void* copy = nullptr;
    // An empty result is treated like a failed allocation and returns NPU_STS_NO_MEMORY.
    if (info.size == 0 || os_mem_alloc(info.size, &copy) != OS_STS_SUCCESS || copy == nullptr) {
      param->new_model = nullptr;
      OS_LOG(OS_LOG_ERROR, "npu_resize_graph: allocate memory for new blob buffer failure");
      return NPU_STS_NO_MEMORY;
    }
    // The client gets its own copy, which outlives the blob object destroyed on return.
    // npu_resize_network_deinit frees it with the matching os_mem_free.
    std::memcpy(copy, info.buffer, info.size);
    param->new_model = copy;
  } catch (const std::bad_alloc&) {
    result = NPU_STS_NO_MEMORY;
  } catch (const std::exception&) {
    result = NPU_STS_FAILURE;
  }
  return result;
}

// Checks the request before npu_resize_graph does the work. The first four bytes are read as a
// version number, lowest byte first, and anything below NPU_MODEL_VERSION_2 is refused with the
// same status as a null request or model.
extern "C" npu_sts_t npu_resize_network_init(npu_resize_network_param_t* param) {
  if (param == nullptr || param->model == nullptr) return NPU_STS_NOT_SUPPORTED;
  const uint8_t* m = static_cast<const uint8_t*>(param->model);
  const uint32_t first = static_cast<uint32_t>(m[0]) | static_cast<uint32_t>(m[1]) << 8 |
                         static_cast<uint32_t>(m[2]) << 16 | static_cast<uint32_t>(m[3]) << 24;
  if (first < NPU_MODEL_VERSION_2) return NPU_STS_NOT_SUPPORTED;
  return npu_resize_graph(param);
}

// Ends the life of the blob made by npu_resize_network_init. Clearing the pointer makes a second
// call return NPU_STS_FAILURE instead of freeing the memory twice; new_model_size keeps its value.
extern "C" npu_sts_t npu_resize_network_deinit(npu_resize_network_param_t* param) {
  if (param == nullptr || param->new_model == nullptr) return NPU_STS_FAILURE;
  os_mem_free(param->new_model);
  param->new_model = nullptr;
  return NPU_STS_SUCCESS;
}
