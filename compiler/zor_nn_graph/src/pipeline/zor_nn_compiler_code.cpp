/*
 * Walks the node order, has the target of each op node that can generate code build its object,
 * and collects the objects in the assembler. Once the assembler is initialised its total size
 * fixes the size of one buffer, and the assembler writes into that buffer through a stream laid
 * over its memory. The steps depend on each other in that order: add the objects, initialise, ask
 * for the size, generate, and only then release the targets' sections. The assembler stays in
 * mAssembler until cleanup(), the next generate_ubo() or the destructor deletes it.
 */
#include "zor_nn_compiler_code.h"

#include <new>
#include <ostream>

#include "npu_bin_obj.h"
#include "zor_nn_allocator.h"
#include "zor_nn_assembler_file.h"
#include "zor_nn_buffer.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_logging.h"
#include "zor_nn_mem_buf.h"
#include "zor_nn_node_base.h"
#include "zor_nn_profiling.h"
#include "zor_nn_status.h"
#include "zor_nn_target_base.h"

namespace {

constexpr unsigned int ALL_LAYERS = 0xFFFFFFFFu;
constexpr unsigned int PAGE = 4096;

}  // namespace

zor_nn_compiler_code::zor_nn_compiler_code(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "code generation") {}

zor_nn_compiler_code::~zor_nn_compiler_code() { delete mAssembler; }

unsigned int zor_nn_compiler_code::cleanup() {
  delete mAssembler;
  mAssembler = nullptr;
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_code::compile(zor_nn_graph_base& graph) {
  zor_nn_profiling scope(mName + ", paralleled");
  return generate_ubo(graph);
}

unsigned int zor_nn_compiler_code::generate_ubo(zor_nn_graph_base&) {
  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  zor_nn_allocator* allocator = mCompiler.get_allocator();
  if (order == nullptr || allocator == nullptr || zor_nn_factory::get() == nullptr)
    return ZOR_NN_ERR_INVALID;

  // A repeated compilation without cleanup() in between starts from a fresh assembler. The nothrow
  // form leaves null in the member when memory runs out, so a later delete stays harmless.
  delete mAssembler;
  mAssembler = new (std::nothrow) zor_nn_assembler_file(mCompiler.is_second_generation() ? 32 : 16);
  if (mAssembler == nullptr) return ZOR_NN_ERR_ALLOC;
  mAssembler->enable_cpc_opt(mCompiler.get_compiling_option(ZOR_NN_COMPILE_CPC_OPT));
  mAssembler->set_pre_execute_time_padding_custom_op(
      static_cast<unsigned char>(mCompiler.get_compiling_option(ZOR_NN_COMPILE_CUSTOM_OP) & 0xFF));
  // Of the later stages only the info dump's assembly text reads the sections.
  const bool dump = mCompiler.get_compiling_option(ZOR_NN_COMPILE_DUMP) != 0;
  mAssembler->release_built_after_writing(!dump);

  const unsigned int selected = mCompiler.get_compiling_option(ZOR_NN_COMPILE_LAYER_SELECT);
  unsigned int layers = 0;
  unsigned int status = 0;
  for (zor_nn_node_base* node : *order) {
    if (status != 0) break;
    if (node == nullptr || node->type() != ZOR_NN_NODE_OP) continue;
    zor_nn_target_base* target = mCompiler.get_target(node);
    if (target == nullptr) {
      // The assembler is initialised even on this early return, and its status is ORed into the
      // one reported.
      const unsigned int r =
          ZOR_NN_ERR_INVALID | static_cast<unsigned int>(mAssembler->initialize());
      zor_nn_logging::error("code generation UBO init ret = %d\n", static_cast<int>(r));
      return r;
    }
    // Tested before the layer number advances, so a node without code takes no number. dump_ilm()
    // counts the same way.
    if (!target->can_generate_code()) continue;
    npu_bin_obj obj;
    unsigned int r = target->get_npu_object(obj);
    // An unselected layer still builds its object and still counts; it is just not linked. With
    // selected = 2, layers 0 and 1 are built and left out, and layer 2 is added.
    if (r == 0 && (selected == ALL_LAYERS || selected == layers)) {
      r = static_cast<unsigned int>(mAssembler->add_npu_bin_obj(obj));
    }
    ++layers;
    if (r != 0) {
      status = r;
      zor_nn_logging::error("code generation for node %s ret = %d\n", target->name().c_str(),
                            static_cast<int>(r));
    }
  }

  const unsigned int init = static_cast<unsigned int>(mAssembler->initialize()) | status;
  if (init != 0) {
    zor_nn_logging::error("code generation UBO init ret = %d\n", static_cast<int>(init));
    return init;
  }
  const unsigned int size = mAssembler->get_total_size();
  if (size == 0) return ZOR_NN_ERR_INVALID;

  zor_nn_buffer* buffer = allocator->alloc(size, PAGE, 2);
  if (buffer == nullptr) return ZOR_NN_ERR_ALLOC;
  char* address = static_cast<char*>(buffer->native());
  if (address == nullptr) {
    allocator->free(buffer);
    return ZOR_NN_ERR_ALLOC;
  }
  zor_nn_bin_item_info item;
  item.type = ZOR_NN_BIN_UBO;
  item.buffer_id = 0;
  item.buffer = buffer;
  item.size = size;
  try {
    // Recorded before anything is generated, so from here on a failure leaves the buffer to the
    // item list and must not free it.
    mCompiler.get_bin_info().items.push_back(item);
  } catch (const std::bad_alloc&) {
    allocator->free(buffer);  // not yet owned by the item list
    return ZOR_NN_ERR_ALLOC;
  }

  zor_nn_mem_buf memory(address, size);
  std::ostream os(&memory);
  unsigned int r = static_cast<unsigned int>(mAssembler->generate_ubo(os));
  os.flush();
  // A write past the end only fails the stream, and a short one leaves stale bytes.
  if (!os.good() || memory.written() != size) r |= ZOR_NN_ERR_GENERATION;
  // The assembler has let go of the sections. Without the info dump they go now, on the thread
  // that built them, rather than with the compiler.
  if (!dump) {
    for (zor_nn_node_base* node : *order) {
      if (node == nullptr || node->type() != ZOR_NN_NODE_OP) continue;
      zor_nn_target_base* target = mCompiler.get_target(node);
      if (target != nullptr) target->release_sections();
    }
  }
  // Stores the number of code-producing layers, unselected ones included; dump_io() prints it as
  // the op count.
  return r | mCompiler.set_internal_value(ZOR_NN_COMPILE_LAYER_COUNT, layers);
}
