/*
 * Runs a graph through a fixed pipeline of compiler stages and hands out what the meta stage
 * collected. init builds and initialises the stages, compile cleans them all up and then runs them
 * in order until one fails, and get_object and get_model_config copy results to the caller. The
 * object owns the stages and the traverser, while the target and meta pointers only refer to
 * members of the stage list. Both init and compile hold the hardware lock for their whole
 * duration.
 */
#include "zor_nn_compiler_base.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "npu_hw.h"
#include "zor_nn_compiler_composite.h"
#include "zor_nn_compiler_dlbc.h"
#include "zor_nn_compiler_dump.h"
#include "zor_nn_compiler_graph.h"
#include "zor_nn_compiler_mem.h"
#include "zor_nn_compiler_meta.h"
#include "zor_nn_compiler_shape.h"
#include "zor_nn_compiler_sort.h"
#include "zor_nn_compiler_target.h"
#include "zor_nn_compiler_validation.h"
#include "zor_nn_dump_path.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_profiling.h"
#include "zor_nn_status.h"

namespace {

// Ids set_property accepts: all but 2, 9, 21 and 22.
constexpr uint32_t SETTABLE_PROPERTIES = 0x9ffdfbu;

// The argument out must point to a std::vector of exactly T, since the cast from void* checks
// nothing. A caller that passes the source vector itself gets it back untouched.
template <typename T>
void copy_unless_same(std::vector<T>& from, void* out) {
  std::vector<T>* to = static_cast<std::vector<T>*>(out);
  if (to != &from) *to = from;
}

}  // namespace

zor_nn_compiler_base::zor_nn_compiler_base() {
  std::fill(mProperties, mProperties + ZOR_NN_COMPILE_PROP_COUNT, 0u);
  mProperties[ZOR_NN_COMPILE_REUSE_MEMORY] = 1;
  mProperties[ZOR_NN_COMPILE_LAYER_SELECT] = 0xFFFFFFFFu;
  mProperties[ZOR_NN_COMPILE_KERNEL_CHOICE] = 0xFFFFFFFFu;
  mProperties[ZOR_NN_COMPILE_UNREAD_16] = 1;
  mProperties[ZOR_NN_COMPILE_CONV_KERNELS] = 1;
  std::fill(mCustomOps, mCustomOps + OP_TYPES, 0u);
}

zor_nn_compiler_base::~zor_nn_compiler_base() {
  delete mTraverser;
  mTraverser = nullptr;
  // Named with its class because a destructor does not reach an override in a derived class.
  zor_nn_compiler_base::destroy_stage_pipline();
}

unsigned int zor_nn_compiler_base::init(zor_nn_allocator& allocator) {
  // The target stage's init sets up the hardware description and the performance model reads it.
  const npu_hw_lock lock;
  // Only the first call builds the pipeline; later ones return the stored status and ignore their
  // allocator.
  if (mAllocator != nullptr) return mInitStatus;
  mAllocator = &allocator;
  mInitStatus = create_stage_pipline();
  return mInitStatus;
}

unsigned int zor_nn_compiler_base::deinit() {
  delete mTraverser;
  mTraverser = nullptr;
  destroy_stage_pipline();
  mInitStatus = ZOR_NN_OK;
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_base::compile(zor_nn_graph& g) {
  // For the whole compilation: the target stage sets the description up again and later stages
  // (and their worker threads) read it.
  const npu_hw_lock lock;
  try {
    zor_nn_profiling total("======Total Compilation======");
    // A traverser still held from before is dropped first, even when the compilation is then
    // refused.
    delete mTraverser;
    mTraverser = nullptr;
    if (mInitStatus != 0) return mInitStatus;
    zor_nn_graph_base* graph = dynamic_cast<zor_nn_graph_base*>(&g);
    if (graph == nullptr) return ZOR_NN_ERR_INVALID;
    mGraph = graph;
    if (mProperties[ZOR_NN_COMPILE_QUANT_CONVERSION] != 0) {
      convert_quantization(mProperties[ZOR_NN_COMPILE_QUANT_CONVERSION]);
    }
    // A loop of its own, so that no stage compiles while a later one has yet to be cleaned up.
    for (zor_nn_compiler_stage* stage : mStages) stage->cleanup();
    for (zor_nn_compiler_stage* stage : mStages) {
      unsigned int r = 0;
      {
        // The inner braces end this object together with its stage, before a failure can return.
        zor_nn_profiling scope(stage->name());
        r = stage->compile(*graph);
        zor_nn_logging::info("Compiling %s ret = %d\n", stage->name().c_str(), static_cast<int>(r));
      }
      if (r != 0) return r;
    }
    return ZOR_NN_OK;
  } catch (const std::bad_alloc&) {
    return ZOR_NN_ERR_ALLOC;
  }
}

unsigned int zor_nn_compiler_base::get_object(zor_nn_obj_type kind, void* out) {
  if (out == nullptr || mMetaStage == nullptr || kind > ZOR_NN_OBJ_EXE_SEQUENCE)
    return ZOR_NN_ERR_INVALID;
  try {
    switch (kind) {
      case ZOR_NN_OBJ_BIN:
        copy_unless_same(mMetaStage->get_bin_info().items, out);
        // Comes after the copy, so a copy that runs out of memory leaves the ownership as it was.
        mMetaStage->clear_ownership(ZOR_NN_OBJ_BIN);
        break;
      case ZOR_NN_OBJ_IO:
        copy_unless_same(mMetaStage->get_io_info().items, out);
        break;
      case ZOR_NN_OBJ_INTERMEDIATE:
        copy_unless_same(mMetaStage->get_intermediate_info().items, out);
        break;
      case ZOR_NN_OBJ_EXE_SEQUENCE:
        copy_unless_same(mMetaStage->get_exe_sequence_info().items, out);
        break;
    }
  } catch (const std::bad_alloc&) {
    return ZOR_NN_ERR_ALLOC;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_base::set_property(zor_nn_compile_prop id, unsigned int value) {
  // The range test comes first and keeps the shift small. For id 2 the shifted mask ends in a 0
  // bit and the id is refused; for id 3 it ends in 1 and passes.
  if (id >= ZOR_NN_COMPILE_PROP_COUNT || ((SETTABLE_PROPERTIES >> id) & 1u) == 0)
    return ZOR_NN_ERR_NOT_SUPPORTED;
  mProperties[id] = value;
  if (id == ZOR_NN_COMPILE_LOG_LEVEL) zor_nn_logging::set_level(value);
  return ZOR_NN_OK;
}

// An id out of range reads as 0, just like a property that holds 0.
unsigned int zor_nn_compiler_base::get_property(zor_nn_compile_prop id) const {
  return id < ZOR_NN_COMPILE_PROP_COUNT ? mProperties[id] : 0;
}

unsigned int zor_nn_compiler_base::get_model_config(zor_nn_config_info& out) {
  if (mMetaStage == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_config_info& own = mMetaStage->get_config_info();
  if (&out == &own) return ZOR_NN_OK;
  try {
    out = own;
  } catch (const std::bad_alloc&) {
    return ZOR_NN_ERR_ALLOC;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_base::set_custom_op(zor_nn_op_type op, bool on) {
  if (op >= OP_TYPES) return ZOR_NN_ERR_NOT_SUPPORTED;
  // Cleared before the search in custom_ops, so a request refused there also leaves the operator
  // switched off.
  mCustomOps[op] = 0;
  if (!on) return ZOR_NN_OK;
  if (std::find(custom_ops.begin(), custom_ops.end(), op) == custom_ops.end())
    return ZOR_NN_ERR_NOT_SUPPORTED;
  mCustomOps[op] = 1;
  return ZOR_NN_OK;
}

// Takes ownership: compile, cleanup, deinit and the destructor delete the traverser, so it must
// come from new and the caller must not delete it.
unsigned int zor_nn_compiler_base::set_graph_traverser(zor_nn_graph_traverser_base* traverser) {
  mTraverser = traverser;
  return ZOR_NN_OK;
}

zor_nn_target_base* zor_nn_compiler_base::get_target(zor_nn_node_base* node) {
  return mTargetStage != nullptr ? mTargetStage->get_target(node) : nullptr;
}

// Stages reach the records only while the pipeline exists; the empty stand-ins keep a caller
// without pipeline from dereferencing nothing.
zor_nn_bin_info& zor_nn_compiler_base::get_bin_info() {
  return mMetaStage != nullptr ? mMetaStage->get_bin_info() : mNoBin;
}

zor_nn_io_info& zor_nn_compiler_base::get_io_info() {
  return mMetaStage != nullptr ? mMetaStage->get_io_info() : mNoIo;
}

zor_nn_intermediate_info& zor_nn_compiler_base::get_intermediate_info() {
  return mMetaStage != nullptr ? mMetaStage->get_intermediate_info() : mNoIntermediate;
}

zor_nn_exe_sequence_info& zor_nn_compiler_base::get_exe_sequence_info() {
  return mMetaStage != nullptr ? mMetaStage->get_exe_sequence_info() : mNoExeSequence;
}

zor_nn_macc_info& zor_nn_compiler_base::get_macc_info() {
  return mMetaStage != nullptr ? mMetaStage->get_macc_info() : mNoMacc;
}

unsigned int zor_nn_compiler_base::get_compiling_option(zor_nn_compile_prop id) const {
  return get_property(id);
}

// Writes these two properties without consulting SETTABLE_PROPERTIES; any other id is refused.
unsigned int zor_nn_compiler_base::set_internal_value(zor_nn_compile_prop id, unsigned int value) {
  if (id != ZOR_NN_COMPILE_LAYER_COUNT && id != ZOR_NN_COMPILE_CANDIDATE_COUNT)
    return ZOR_NN_ERR_INVALID;
  mProperties[id] = value;
  return ZOR_NN_OK;
}

bool zor_nn_compiler_base::get_custom_op_status(zor_nn_op_type op) const {
  return op < OP_TYPES && mCustomOps[op] == 1;
}

// The caller owns the new stage; create_stage_pipline puts it in a unique_ptr at once.
zor_nn_compiler_target* zor_nn_compiler_base::create_target_stage() {
  return new zor_nn_compiler_target(*this);
}

// Builds all stages first and initialises them only when the whole list stands. Until the handover
// each stage sits in a unique_ptr, so running out of memory part way destroys those already made.
// They run in the order of mStages, not of construction: dlbc, for example, comes before target.
unsigned int zor_nn_compiler_base::create_stage_pipline() {
  try {
    zor_nn_compiler_internal& self = *this;
    std::unique_ptr<zor_nn_compiler_stage> shape(new zor_nn_compiler_shape(self));
    std::unique_ptr<zor_nn_compiler_stage> graph(new zor_nn_compiler_graph(self));
    std::unique_ptr<zor_nn_compiler_stage> sort(new zor_nn_compiler_sort(self));
    std::unique_ptr<zor_nn_compiler_stage> validation(new zor_nn_compiler_validation(self));
    std::unique_ptr<zor_nn_compiler_target> target(create_target_stage());
    if (target == nullptr) throw std::bad_alloc();
    std::unique_ptr<zor_nn_compiler_stage> mem(new zor_nn_compiler_mem(self));
    std::unique_ptr<zor_nn_compiler_meta> meta(new zor_nn_compiler_meta(self));
    std::unique_ptr<zor_nn_compiler_stage> dump(new zor_nn_compiler_dump(self));
    std::unique_ptr<zor_nn_compiler_stage> dlbc(new zor_nn_compiler_dlbc(self));
    std::unique_ptr<zor_nn_compiler_stage> composite(new zor_nn_compiler_composite(self));
    mStages.reserve(10);
    // Plain pointers to stages that mStages will own; destroy_stage_pipline has to reset them
    // along with the list.
    mTargetStage = target.get();
    mMetaStage = meta.get();
    // The capacity is there: handing the stages over cannot fail half way.
    mStages = {shape.release(), graph.release(),  sort.release(), validation.release(),
               dlbc.release(),  target.release(), mem.release(),  composite.release(),
               meta.release(),  dump.release()};
  } catch (const std::bad_alloc&) {
    mTargetStage = nullptr;
    mMetaStage = nullptr;
    return ZOR_NN_ERR_ALLOC;
  }
  // A failed init leaves the stages in mStages; the caller stores the code in mInitStatus, and
  // compile then refuses to run.
  try {
    for (zor_nn_compiler_stage* stage : mStages) {
      const unsigned int r = stage->init();
      if (r != 0) return r;
    }
  } catch (const std::bad_alloc&) {
    return ZOR_NN_ERR_ALLOC;  // a stage's own tables (the pass order) could not be built
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_base::destroy_stage_pipline() {
  for (zor_nn_compiler_stage* stage : mStages) delete stage;
  mStages.clear();
  mTargetStage = nullptr;
  mMetaStage = nullptr;
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_base::cleanup() {
  delete mTraverser;
  mTraverser = nullptr;
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_base::init_custom_op_status() {
  std::fill(mCustomOps, mCustomOps + OP_TYPES, 0u);
  return ZOR_NN_OK;
}

// Converts and saves a clone, so the graph that the stages compile keeps its own quantization. A
// failed conversion is only logged and does not stop the compilation.
void zor_nn_compiler_base::convert_quantization(unsigned int mode) {
  if (mGraph == nullptr) return;
  const std::string name = mGraph->name();
  if (!zor_nn_dump_path::accept(name)) return;
  // Held while it is converted and written, which may run out of memory and unwind.
  std::unique_ptr<zor_nn_graph_base> copy(mGraph->clone());
  if (copy == nullptr) return;
  const unsigned int r = copy->convert(mode);
  if (r != 0) {
    zor_nn_logging::error("Fail to convert model ret = %d\n", static_cast<int>(r));
    return;
  }
  const char* suffix = "";
  if (mode == 1) suffix = "_16_16.zor";
  if (mode == 2 || mode == 3) suffix = "_8_16.zor";
  if (mode == 4) suffix = "_8_8.zor";
  // The copy's name loses its directory while the path keeps it: models/net in mode 4 is named net
  // and saved as models/net_8_8.zor.
  const size_t slash = name.rfind('/');
  copy->set_name(slash == std::string::npos ? name : name.substr(slash + 1));
  zor_nn_helper::save(*copy, name + suffix);
}
