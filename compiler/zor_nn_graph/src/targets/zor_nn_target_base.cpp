#include "zor_nn_target_base.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <cstring>
#include <new>
#include <ostream>

#include "npu_bin_obj.h"
#include "npu_hw.h"
#include "npu_kernel.h"
#include "npu_perf_model.h"
#include "npu_perf_result.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_cubic_base.h"
#include "zor_nn_factory.h"
#include "zor_nn_cubic_hswish.h"
#include "zor_nn_cubic_leakyrelu.h"
#include "zor_nn_cubic_sigmoid.h"
#include "zor_nn_cubic_swish.h"
#include "zor_nn_cubic_tanh.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_base.h"
#include "zor_nn_tensor_util.h"

uint32_t ZOR_NN_HW_MEM_ALIGNMENT = 256;

namespace {

constexpr uint64_t U32_MAX = std::numeric_limits<uint32_t>::max();

// Layout kind to logical dimension: 1 x is W, 2 y is H, 3 channel is C, 4 the outer one is N;
// none and unknown kinds index no dimension.
uint32_t dim_index_of(uint32_t kind) {
  switch (kind) {
    case NPU_LAYOUT_DIM_X:
      return ZOR_NN_DIM_W;
    case NPU_LAYOUT_DIM_Y:
      return ZOR_NN_DIM_H;
    case NPU_LAYOUT_DIM_CHANNEL:
      return ZOR_NN_DIM_C;
    case NPU_LAYOUT_DIM_OUTER:
      return ZOR_NN_DIM_N;
    default:
      return ZOR_NN_DIM_NONE;
  }
}

// The inverse direction: logical dimension to layout kind.
uint32_t kind_of(uint32_t dim_index) {
  switch (dim_index) {
    case ZOR_NN_DIM_W:
      return NPU_LAYOUT_DIM_X;
    case ZOR_NN_DIM_H:
      return NPU_LAYOUT_DIM_Y;
    case ZOR_NN_DIM_C:
      return NPU_LAYOUT_DIM_CHANNEL;
    case ZOR_NN_DIM_N:
      return NPU_LAYOUT_DIM_OUTER;
    default:
      return NPU_LAYOUT_DIM_NONE;
  }
}

zor_nn_tensor* tensor_of(zor_nn_node_base& node, zor_nn_port_type type, int index) {
  return zor_nn_helper::get_tensor(node, type, index);
}

// Kernel statuses are signed; targets carry them on as the same bits.
unsigned int as_status(int32_t r) { return static_cast<unsigned int>(r); }

// Keeps the logging level of the search silent and puts it back on every path.
class silent_log {
 public:
  silent_log() : mLevel(zor_nn_logging::level()) { zor_nn_logging::set_level(0); }
  ~silent_log() { restore(); }
  void restore() { zor_nn_logging::set_level(mLevel); }

 private:
  unsigned int mLevel;
};

}  // namespace

unsigned int zor_nn_target_base::setup_tensor_storage(zor_nn_tensor* tensor,
                                                      npu_data_layout_descriptor& descriptor) {
  if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
  const int element_size = tensor->element_size();
  if (element_size < 1) return ZOR_NN_ERR_INVALID;
  if (descriptor.num_dims < 0 || descriptor.num_dims > npu_data_layout_descriptor::MAX_DIMS) {
    return ZOR_NN_ERR_INVALID;
  }
  zor_nn_data_layout layout;
  for (int i = 0; i < descriptor.num_dims; ++i) {
    const npu_data_layout_dim& d = descriptor.dims[i];
    const uint64_t stride = uint64_t{d.size} + d.pad_before + d.pad_after;
    if (stride > U32_MAX) return ZOR_NN_ERR_INVALID;
    layout.push_back({dim_index_of(d.dim), d.pad_before, d.size, static_cast<uint32_t>(stride)});
  }
  const uint64_t size = descriptor.get_size_info(static_cast<uint32_t>(element_size), true);
  if (size > U32_MAX) return ZOR_NN_ERR_INVALID;
  zor_nn_data_storage& storage = tensor->storage();
  // Bytes a tensor already holds cannot grow with its layout (a model's graph input with data).
  if (storage.data != nullptr && size > storage.size) return ZOR_NN_ERR_INVALID;
  storage.layout.swap(layout);
  storage.size = static_cast<uint32_t>(size);
  return ZOR_NN_OK;
}

bool zor_nn_target_base::is_supported_data_size(zor_nn_tensor& tensor, int tcm) {
  const zor_nn_tensor_shape& shape = tensor.shape();
  if (shape.size() != 4) return false;
  const zor_nn_quant& quant = tensor.quantization();
  if (!zor_nn_helper::is_quant_complete(quant)) return false;
  if (tcm != NPU_TCM_0) return true;
  const int64_t bytes_per_unit = quant.type == ZOR_NN_QUANT_TF16 ? 2 : 1;
  return int64_t{npu_hw::tcm_size(NPU_TCM_0)} >= int64_t{shape[2]} * bytes_per_unit * 1024;
}

zor_nn_target_base::zor_nn_target_base(npu_perf_model& perf, zor_nn_node_base& node,
                                       zor_nn_compiler_internal& compiler)
    : zor_nn_target(node, compiler),
      mPerfModel(perf),
      mAddressBase(compiler.get_compiling_option(ZOR_NN_COMPILE_BASE_ADDRESS)) {}

zor_nn_target_base::~zor_nn_target_base() {
  delete mKernel;
  delete mCubic;
}

uint64_t zor_nn_target_base::align(uint64_t x) {
  const uint64_t a = ZOR_NN_HW_MEM_ALIGNMENT;
  return x + a - 1 - ((x + a - 1) % a);
}

int32_t zor_nn_target_base::initialize_kernel_once(unsigned int& status) {
  status = 0;
  if (mKernelInitialized) return 0;
  std::lock_guard<std::mutex> lock(mKernelMutex);
  const int32_t r = mKernel->initialize(true);
  status = as_status(r);
  return r;
}

unsigned int zor_nn_target_base::generate_code(std::ostream& os) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int r = 0;
  if (initialize_kernel_once(r) != 0) {
    zor_nn_logging::error("Error: Failed to initialize kernel during codegen.");
    return r;
  }
  mKernelInitialized = true;
  return as_status(mKernel->generate_ilm(os));
}

unsigned int zor_nn_target_base::generate_config(std::ostream& os) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int r = 0;
  initialize_kernel_once(r);
  mKernel->dump_op_info(os);
  mKernelInitialized = true;
  return r;
}

unsigned int zor_nn_target_base::get_npu_object(npu_bin_obj& obj) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int r = 0;
  initialize_kernel_once(r);
  mKernelInitialized = true;
  return as_status(mKernel->get_npu_obj(obj)) | r;
}

unsigned int zor_nn_target_base::get_buffer_id(zor_nn_tensor* tensor, unsigned int& id, bool) {
  if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
  id = INTERMEDIATE_BUFFER_ID;
  if (tensor->flag() != 0) {
    id = tensor->id();
    return ZOR_NN_OK;
  }
  const zor_nn_tensor_base* base = dynamic_cast<const zor_nn_tensor_base*>(tensor);
  const zor_nn_tensor* ref = base != nullptr ? base->ref_tensor() : nullptr;
  if (ref != nullptr && ref->flag() != 0) id = ref->id();
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::config_mem(npu_kernel& kernel, int data_type,
                                            zor_nn_tensor* tensor, unsigned int offset,
                                            unsigned int buffer_id) {
  if (tensor == nullptr || offset == NOT_PLACED) return ZOR_NN_ERR_INVALID;
  uint32_t channels = 1;
  uint32_t pad = 0;
  bool first = true;
  for (const zor_nn_layout_per_dim& d : tensor->storage().layout) {
    if (d.dim_index != ZOR_NN_DIM_C) continue;
    channels *= d.stride;
    if (first) pad = d.left_pad;
    first = false;
  }
  npu_mem_info info;
  info.addr = mAddressBase + offset;
  info.channel_offset = pad;
  info.channel_extent = channels;
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_BASE_ADDRESS) == 0) {
    unsigned int id = buffer_id;
    if (id == 0) {
      if (data_type == NPU_DATA_WEIGHT || data_type == NPU_DATA_BIAS ||
          data_type == NPU_DATA_COEFF) {
        id = NETWORK_BUFFER_ID;
      } else {
        get_buffer_id(tensor, id, false);
      }
    }
    const bool shared = id == NETWORK_BUFFER_ID || id == INTERMEDIATE_BUFFER_ID;
    const uint32_t at = shared ? pad + offset + mAddressBase : 0;
    info.addr_symbol = "$_" + std::to_string(id) + "+" + std::to_string(at);
  }
  const int32_t r = kernel.config_data_mem_info(static_cast<npu_data_type>(data_type), info);
  return r != 0 ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
}

unsigned int zor_nn_target_base::set_dynamic_base_addr(unsigned char* base, unsigned int offset,
                                                       int mode) {
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  if ((mode == 0 || mode == 2) && mNode.type() != ZOR_NN_NODE_INPUT) {
    zor_nn_tensor* input = tensor_of(mNode, ZOR_NN_PORT_INPUT, 0);
    if (input == nullptr) return ZOR_NN_ERR_INVALID;
    if (mKernel != nullptr) {
      const unsigned int r =
          config_mem(*mKernel, NPU_DATA_INPUT, input, input->storage().offset, 0);
      if (r != 0) return r;
    }
  }
  if (mode != 1 && mode != 2) return ZOR_NN_OK;
  if (mNode.type() == ZOR_NN_NODE_OUTPUT) return ZOR_NN_OK;
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_data_storage& storage = output->storage();
  storage.offset = mDynamicOffset == NOT_PLACED ? offset : mDynamicOffset + offset;
  storage.data = base;
  return mKernel != nullptr ? config_mem(*mKernel, NPU_DATA_OUTPUT, output, storage.offset, 0)
                            : ZOR_NN_OK;
}

unsigned int zor_nn_target_base::setup_input_tensor_storage(unsigned int& size, int index) {
  zor_nn_tensor* tensor = tensor_of(mNode, ZOR_NN_PORT_INPUT, index);
  if (mKernel == nullptr || tensor == nullptr) return ZOR_NN_ERR_INVALID;
  // The input port's layout whatever the index: the kernels lay out their first input only.
  npu_data_layout_descriptor layout;
  if (mKernel->get_data_layout(NPU_DATA_INPUT, layout) != 0) return ZOR_NN_ERR_INVALID;
  const unsigned int r = setup_tensor_storage(tensor, layout);
  size = tensor->storage().size;
  return r;
}

unsigned int zor_nn_target_base::get_cubic_info(zor_nn_cubic_base** out) {
  if (mCubic == nullptr) return ZOR_NN_ERR_NOT_READY;
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  *out = mCubic;
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::update_dynamic_size() {
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr) return ZOR_NN_ERR_INVALID;
  const uint64_t size = align(output->storage().size);
  if (size > U32_MAX) return ZOR_NN_ERR_INVALID;
  mDynamicSize = static_cast<uint32_t>(size);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::get_m_p_k(int& m, int& p, int& k, int& bits, float& scale) {
  if (mCubic != nullptr) {
    mCubic->get_m_p_k(&m, &p, &k);
    bits = mAccumulatorBits;
    scale = mAccumulatorScale;
    return ZOR_NN_OK;
  }
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr || mAccumulatorBits < 1) return ZOR_NN_ERR_INVALID;
  zor_nn_quant accumulator;
  accumulator.type = mAccumulatorBits == 16 ? ZOR_NN_QUANT_TF16 : ZOR_NN_QUANT_TF32;
  accumulator.tf.offset = 0;
  accumulator.tf.scale = mAccumulatorScale;
  const unsigned int r = zor_nn_helper::calculate_mpk(accumulator, output->quantization(), m, p, k);
  bits = mAccumulatorBits;
  scale = mAccumulatorScale;
  return r;
}

unsigned int zor_nn_target_base::find_best_kernel(std::vector<npu_kernel*>& candidates) {
  silent_log silence;
  const int32_t index =
      static_cast<int32_t>(mCompiler.get_compiling_option(ZOR_NN_COMPILE_KERNEL_CHOICE));
  zor_nn_tensor* input = tensor_of(mNode, ZOR_NN_PORT_INPUT, 0);
  if (input == nullptr) return ZOR_NN_ERR_INVALID;
  mPerfModel.reset();
  // A candidate that cannot be registered (out of memory) fails the search rather than
  // silently leaving the choice to the others.
  int32_t r = 0;
  for (npu_kernel* kernel : candidates) {
    if (kernel == nullptr || r != 0) continue;
    kernel->enable_xtiling(mXTiling);
    r = mPerfModel.register_kernel(*kernel);
  }
  if (r == 0) r = mPerfModel.run(input->data_type() == ZOR_NN_DATA_UINT8, index);
  npu_param_list chosen;
  if (r == 0) {
    mCandidateCount = mPerfModel.get_candidate_count();
    const npu_perf_result* best = mPerfModel.get_best(index);
    if (best != nullptr && best->kernel != nullptr) {
      mKernel = best->kernel;
      chosen = best->params;
    }
  }
  // The results point at the kernels about to go.
  mPerfModel.reset();
  for (npu_kernel*& kernel : candidates) {
    if (kernel != mKernel) delete kernel;
    kernel = nullptr;
  }
  unsigned int status = ZOR_NN_ERR_INVALID;
  if (mKernel != nullptr) {
    for (const npu_param_value& pair : chosen) mKernel->set_param(pair.id, pair.value);
    status = as_status(mKernel->initialize(false)) | as_status(r);
  }
  silence.restore();
  if (mCandidateCount == 0) {
    zor_nn_logging::error("Error: Failed to find any perf candidate");
    status |= ZOR_NN_ERR_GENERATION;
  }
  return status;
}

unsigned int zor_nn_target_base::config_data(npu_kernel& kernel, int data_type,
                                             zor_nn_tensor* tensor) {
  if (tensor == nullptr || tensor->shape().size() != 4) return ZOR_NN_ERR_INVALID;
  const zor_nn_quant& q = tensor->quantization();
  if (!q.is_tf_quant()) return ZOR_NN_ERR_NOT_SUPPORTED;
  const zor_nn_tensor_shape& shape = tensor->shape();
  npu_tensor_descriptor d;
  d.x = static_cast<uint32_t>(shape[2]);
  d.y = static_cast<uint32_t>(shape[1]);
  d.ni = static_cast<uint32_t>(shape[3]);
  d.no = static_cast<uint32_t>(shape[0]);
  d.quant = static_cast<npu_quantization_type>(q.type);
  d.offset = q.tf.offset;
  d.delta = static_cast<double>(q.tf.scale);
  d.is_signed = q.is_signed ? 1 : 0;
  d.compressed = tensor->dlbc_status() == ZOR_NN_DLBC_ENABLED ? 1 : 0;
  return as_status(kernel.config_data(static_cast<npu_data_type>(data_type), d));
}

unsigned int zor_nn_target_base::setup_input(npu_kernel& kernel) {
  return config_data(kernel, NPU_DATA_INPUT, tensor_of(mNode, ZOR_NN_PORT_INPUT, 0));
}

unsigned int zor_nn_target_base::setup_in_out(npu_kernel& kernel) {
  return config_data(kernel, NPU_DATA_INPUT, tensor_of(mNode, ZOR_NN_PORT_INPUT, 0)) |
         config_data(kernel, NPU_DATA_OUTPUT, tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0));
}

unsigned int zor_nn_target_base::setup_output_tensor(npu_kernel& kernel, int index) {
  if (index != 0) return ZOR_NN_ERR_INVALID;
  npu_data_layout_descriptor layout;
  if (kernel.get_data_layout(NPU_DATA_OUTPUT, layout) != 0) return ZOR_NN_ERR_INVALID;
  return setup_tensor_storage(tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0), layout);
}

unsigned int zor_nn_target_base::setup_input_layout(npu_kernel& kernel, int index) {
  const npu_data_type port_type = index == 0 ? NPU_DATA_INPUT : NPU_DATA_INPUT2;
  zor_nn_port_base* port = mNode.port(ZOR_NN_PORT_INPUT, index);
  if (port == nullptr || port->pair_count() < 1) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* peer = port->pair_port(0);
  zor_nn_node_base* producer = peer != nullptr ? peer->owner() : nullptr;
  if (producer == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_target_base* target = mCompiler.get_target(producer);
  if (target != nullptr && target->get_kernel() != nullptr) {
    npu_data_layout_descriptor layout;
    if (target->get_kernel()->get_data_layout(NPU_DATA_OUTPUT, layout) != 0) {
      return ZOR_NN_ERR_INVALID;
    }
    return kernel.config_data_layout(port_type, layout) != 0 ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
  }
  // A producer whose target has no kernel (io, concat) has laid out its tensor already.
  if (target == nullptr) {
    bool constant = false;
    if (zor_nn_helper::is_constant_tensor(mNode, ZOR_NN_PORT_INPUT, index, constant) != 0 ||
        !constant) {
      return ZOR_NN_ERR_INVALID;
    }
  }
  zor_nn_tensor* tensor = port->tensor();
  if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_data_storage& storage = tensor->storage();
  npu_data_layout_descriptor layout;
  if (storage.layout.size() > static_cast<size_t>(npu_data_layout_descriptor::MAX_DIMS)) {
    return ZOR_NN_ERR_INVALID;
  }
  layout.num_dims = static_cast<int32_t>(storage.layout.size());
  for (size_t i = 0; i < storage.layout.size(); ++i) {
    const zor_nn_layout_per_dim& r = storage.layout[i];
    const uint64_t used = uint64_t{r.left_pad} + r.valid_size;
    if (r.stride < used) return ZOR_NN_ERR_INVALID;
    layout.dims[i] = {kind_of(r.dim_index), r.valid_size, r.left_pad,
                      static_cast<uint32_t>(r.stride - used)};
  }
  const int element_size = tensor->element_size();
  if (element_size < 0) return ZOR_NN_ERR_INVALID;
  const uint64_t data = layout.get_size_info(static_cast<uint32_t>(element_size), true);
  if (data > storage.size) return ZOR_NN_ERR_INVALID;
  layout.header_size = static_cast<uint32_t>(storage.size - data);
  return kernel.config_data_layout(port_type, layout) != 0 ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
}

unsigned int zor_nn_target_base::setup_cubic() {
  zor_nn_prop_container& props = mNode.prop_container();
  const zor_nn_fused_activation act = props.is_supported(ZOR_NN_PROP_FUSED_ACTIVATION)
                                          ? props.fused_activation()
                                          : ZOR_NN_ACTIVATION_NONE;
  if (mCubic == nullptr) {
    switch (act) {
      case ZOR_NN_ACTIVATION_TANH:
        mCubic = new (std::nothrow) zor_nn_cubic_tanh();
        break;
      case ZOR_NN_ACTIVATION_SIGMOID:
        mCubic = new (std::nothrow) zor_nn_cubic_sigmoid();
        break;
      case ZOR_NN_ACTIVATION_SWISH:
        mCubic = new (std::nothrow) zor_nn_cubic_swish();
        break;
      case ZOR_NN_ACTIVATION_HSWISH:
        mCubic = new (std::nothrow) zor_nn_cubic_hswish();
        break;
      case ZOR_NN_ACTIVATION_LEAKYRELU:
        mCubic = new (std::nothrow) zor_nn_cubic_leakyrelu(props.leakyrelu_alpha());
        break;
      default:
        return ZOR_NN_OK;
    }
    if (mCubic == nullptr) return ZOR_NN_ERR_ALLOC;
  }
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr) {
    zor_nn_logging::error("cubic approximation initialization failed: quantization info missing.");
    return 6;
  }
  const zor_nn_quant& q = output->quantization();
  if (!q.is_tf_quant() || (q.type != ZOR_NN_QUANT_TF8 && q.type != ZOR_NN_QUANT_TF16)) {
    zor_nn_logging::error(
        "cubic approximation initialization failed: quantization format not supported.");
    return 6;
  }
  mCubic->set_output_info(q.min, q.max, q.tf.scale, q.tf.offset,
                          q.type == ZOR_NN_QUANT_TF8 ? 8 : 16, q.is_signed);
  float first = 1.0f;
  float second = -1.0f;
  if (props.is_supported(ZOR_NN_PROP_CUBIC_INPUT_RANGE)) {
    first = props.cubic_input_range().min;
    second = props.cubic_input_range().max;
  }
  const bool usable = second >= first || std::isnan(first) || std::isnan(second);
  if (!usable) mCubic->speculate_input_range(&first, &second);
  mCubic->set_input_info(first, second, mAccumulatorScale, mAccumulatorBits);
  return mCubic->generate();
}

unsigned int zor_nn_target_base::setup_activation(npu_kernel& kernel) {
  const unsigned int s = setup_cubic();
  int m = 0, p = 0, k = 0, bits = 0;
  float scale = 0.0f;
  const unsigned int g = get_m_p_k(m, p, k, bits, scale);
  npu_activation_descriptor d;
  unsigned int c = 0;
  zor_nn_prop_container& props = mNode.prop_container();
  if (props.is_supported(ZOR_NN_PROP_FUSED_ACTIVATION)) {
    const zor_nn_fused_activation act = props.fused_activation();
    switch (act) {
      case ZOR_NN_ACTIVATION_RELU:
      case ZOR_NN_ACTIVATION_RELU1:
      case ZOR_NN_ACTIVATION_RELU6:
        d.type = NPU_ACTIVATION_RELU;
        break;
      case ZOR_NN_ACTIVATION_PRELU:
        d.type = NPU_ACTIVATION_PRELU;
        break;
      case ZOR_NN_ACTIVATION_NONE:
      case ZOR_NN_ACTIVATION_CLAMP:
        d.type = NPU_ACTIVATION_NONE;
        break;
      default:
        if (!zor_nn_helper::is_cubic_activation_fused(act)) return ZOR_NN_ERR_NOT_SUPPORTED;
        d.type = NPU_ACTIVATION_CUBIC;
        c = mCubic != nullptr ? mCubic->get_npu_cubic_descriptor(&d.cubic) : 6;
        break;
    }
  }
  d.m = static_cast<uint32_t>(m);
  d.p = static_cast<uint32_t>(p);
  d.k = static_cast<uint32_t>(k);
  kernel.configure_activation_data(d);
  return s | g | c;
}

void zor_nn_target_base::dump_file(const std::string& stem, const char* suffix,
                                   const uint8_t* bytes, uint32_t size) {
  std::string path = stem;
  for (char& ch : path) {
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '_' || ch == '$';
    if (!keep) ch = '_';
  }
  path += suffix;
  // "x": the dump never writes through a file or link that is already there.
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (f == nullptr) {
    zor_nn_logging::warn("data dump %s not written: the file exists or cannot be made", path);
    return;
  }
  if (size != 0 && bytes != nullptr) std::fwrite(bytes, 1, size, f);
  std::fclose(f);
}

void zor_nn_target_base::dump_tensor(const zor_nn_tensor& tensor, const std::string& stem,
                                     const char* suffix) {
  const zor_nn_data_storage& s = tensor.storage();
  if (s.data == nullptr || s.size == 0) return;
  dump_file(stem, suffix, s.data + s.offset, s.size);
}

unsigned int zor_nn_target_base::get_data_size(unsigned int& static_size,
                                               unsigned int& dynamic_size) {
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  static_size = mStaticSize;
  dynamic_size = mDynamicSize;
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::set_static_base_addr(unsigned char*) {
  return mStatus == ZOR_NN_TARGET_DONE ? ZOR_NN_OK : ZOR_NN_ERR_NOT_READY;
}

unsigned int zor_nn_target_base::set_data_offset(unsigned int static_offset,
                                                 unsigned int dynamic_offset) {
  mStaticOffset = static_offset;
  mDynamicOffset = dynamic_offset;
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::get_data_offset(unsigned int& static_offset,
                                                 unsigned int& dynamic_offset) const {
  static_offset = mStaticOffset;
  dynamic_offset = mDynamicOffset;
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::enable_xtiling(bool on) {
  mXTiling = on;
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::get_npu_padding(const zor_nn_tensor_shape& in,
                                                 const zor_nn_tensor_shape& kernel,
                                                 const zor_nn_tensor_shape& out,
                                                 const zor_nn_prop_container& props, int stride_x,
                                                 int stride_y, int& pad_x, int& pad_y,
                                                 int& padding_type) {
  if (in.size() < 3 || kernel.size() < 3 || out.size() < 3) return ZOR_NN_ERR_INVALID;
  int dx = 1;
  int dy = 1;
  if (props.is_supported(ZOR_NN_PROP_DILATION)) {
    const zor_nn_dims_info& dilation = props.dilation();
    if (dilation.size() < 3) return ZOR_NN_ERR_INVALID;
    dy = dilation[1];
    dx = dilation[2];
  }
  const zor_nn_padding& padding = props.padding();
  bool custom = false;
  int64_t after_x = 0;
  int64_t after_y = 0;
  switch (padding.type) {
    case ZOR_NN_PADDING_NONE:
    case ZOR_NN_PADDING_VALID:
      pad_x = 0;
      pad_y = 0;
      padding_type = 0;
      break;
    case ZOR_NN_PADDING_SAME:
    case ZOR_NN_PADDING_CAFFE_SAME: {
      const int tx = zor_nn_helper::calculate_same_padding(kernel[2], in[2], out[2], stride_x, dx);
      const int ty = zor_nn_helper::calculate_same_padding(kernel[1], in[1], out[1], stride_y, dy);
      const bool caffe = padding.type == ZOR_NN_PADDING_CAFFE_SAME;
      pad_x = caffe ? tx - tx / 2 : tx / 2;
      pad_y = caffe ? ty - ty / 2 : ty / 2;
      padding_type = 0;
      break;
    }
    case ZOR_NN_PADDING_CUSTOM: {
      const auto& pads = padding.custom.pads;
      if (pads.size() < 3) return ZOR_NN_ERR_INVALID;
      pad_x = static_cast<int32_t>(pads[2].first);
      pad_y = static_cast<int32_t>(pads[1].first);
      after_x = static_cast<int32_t>(pads[2].second);
      after_y = static_cast<int32_t>(pads[1].second);
      custom = true;
      if (padding.custom.mode == 1) {
        padding_type = 1;
      } else if (padding.custom.mode == 0) {
        if (std::fabs(padding.custom.value) > 1.1920929e-7f) return ZOR_NN_ERR_NOT_SUPPORTED;
        padding_type = 0;
      }
      break;
    }
    default:
      padding_type = 2;
      return ZOR_NN_ERR_INVALID;
  }
  const int64_t needed_x = (int64_t{out[2]} - 1) * stride_x + kernel[2];
  const int64_t needed_y = (int64_t{out[1]} - 1) * stride_y + kernel[1];
  const int64_t provided_x = custom ? int64_t{in[2]} + pad_x + after_x : in[2] + 2 * int64_t{pad_x};
  const int64_t provided_y = custom ? int64_t{in[1]} + pad_y + after_y : in[1] + 2 * int64_t{pad_y};
  if (needed_x - provided_x > 1 || needed_y - provided_y > 1) return ZOR_NN_ERR_INVALID;
  if (needed_x - provided_x == 1 || needed_y - provided_y == 1) {
    zor_nn_logging::warn("Warning: Detected asymmetric padding.");
  }
  return ZOR_NN_OK;
}

namespace {

bool all_positive(const zor_nn_tensor_shape& shape) {
  if (shape.size() != 4) return false;
  for (int v : shape) {
    if (v < 1) return false;
  }
  return true;
}

}  // namespace

unsigned int zor_nn_target_base::check_conv_geometry(bool allow_dilation) {
  zor_nn_tensor* input = tensor_of(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* weights = tensor_of(mNode, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || weights == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  if (!all_positive(input->shape()) || !all_positive(weights->shape()) ||
      !all_positive(output->shape())) {
    return ZOR_NN_ERR_INVALID;
  }
  zor_nn_prop_container& props = mNode.prop_container();
  const zor_nn_dims_info& stride = props.stride();
  if (stride.size() < 3 || stride[1] < 1 || stride[2] < 1) return ZOR_NN_ERR_INVALID;
  if (!allow_dilation && props.is_supported(ZOR_NN_PROP_DILATION)) {
    for (int d : props.dilation()) {
      if (d != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
    }
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::make_hw_weights(const zor_nn_tensor& weights,
                                                 const std::string& name, zor_nn_tensor*& out,
                                                 unsigned int& status) {
  zor_nn_quant quant = weights.quantization();
  zor_nn_data_type type = weights.data_type();
  if (quant.is_per_channel_quant()) {
    zor_nn_quant reduced;
    status = zor_nn_helper::channel_to_tensor_quant(quant, reduced, false);
    if (reduced.type == ZOR_NN_QUANT_TF8) {
      type = ZOR_NN_DATA_INT8;
    } else if (reduced.type == ZOR_NN_QUANT_TF16) {
      type = ZOR_NN_DATA_INT16;
    } else {
      return ZOR_NN_ERR_NOT_SUPPORTED;
    }
    quant = reduced;
  }
  out = zor_nn_factory::get()->create_tensor(name, type, weights.shape(), quant);
  if (out == nullptr) return ZOR_NN_ERR_ALLOC;
  out->set_dlbc_status(weights.dlbc_status());
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::make_hw_bias(const zor_nn_tensor& bias, zor_nn_tensor*& out) {
  zor_nn_quant quant = bias.quantization();
  const bool narrow = mAccumulatorBits == 16;
  quant.type = narrow ? ZOR_NN_QUANT_TF16 : ZOR_NN_QUANT_TF32;
  quant.tf.offset = 0;
  quant.tf.scale = mAccumulatorScale;
  out = zor_nn_factory::get()->create_tensor(
      bias.name(), narrow ? ZOR_NN_DATA_INT16 : ZOR_NN_DATA_INT32, bias.shape(), quant);
  if (out == nullptr) return ZOR_NN_ERR_ALLOC;
  out->set_dlbc_status(bias.dlbc_status());
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::setup_weighted_storage(zor_nn_tensor* weights,
                                                        zor_nn_tensor* bias) {
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr || mKernel == nullptr || weights == nullptr || bias == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  npu_data_layout_descriptor w, b, o;
  if (mKernel->get_data_layout(NPU_DATA_WEIGHT, w) != 0 ||
      mKernel->get_data_layout(NPU_DATA_BIAS, b) != 0 ||
      mKernel->get_data_layout(NPU_DATA_OUTPUT, o) != 0) {
    return ZOR_NN_ERR_INVALID;
  }
  const unsigned int r = setup_tensor_storage(weights, w) | setup_tensor_storage(bias, b) |
                         setup_tensor_storage(output, o);
  if (r != 0) return r;
  const uint64_t static_size = align(weights->storage().size) + align(bias->storage().size);
  const uint64_t dynamic_size = align(output->storage().size);
  if (static_size > U32_MAX || dynamic_size > U32_MAX) return ZOR_NN_ERR_INVALID;
  mStaticSize = static_cast<uint32_t>(static_size);
  mDynamicSize = static_cast<uint32_t>(dynamic_size);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::setup_weight_storage(zor_nn_tensor* weights) {
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr || mKernel == nullptr || weights == nullptr) return ZOR_NN_ERR_INVALID;
  npu_data_layout_descriptor w, o;
  if (mKernel->get_data_layout(NPU_DATA_WEIGHT, w) != 0 ||
      mKernel->get_data_layout(NPU_DATA_OUTPUT, o) != 0) {
    return ZOR_NN_ERR_INVALID;
  }
  const unsigned int r = setup_tensor_storage(weights, w) | setup_tensor_storage(output, o);
  if (r != 0) return r;
  const uint64_t static_size = align(weights->storage().size);
  const uint64_t dynamic_size = align(output->storage().size);
  if (static_size > U32_MAX || dynamic_size > U32_MAX) return ZOR_NN_ERR_INVALID;
  mStaticSize = static_cast<uint32_t>(static_size);
  mDynamicSize = static_cast<uint32_t>(dynamic_size);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::pad_stream_input(zor_nn_tensor& input, const zor_nn_tensor& output,
                                                  uint32_t output_padding) {
  const int in_bytes = input.element_size(), out_bytes = output.element_size();
  if (in_bytes < 1 || out_bytes < 1) return ZOR_NN_ERR_INVALID;
  const uint64_t elements = (uint64_t{output_padding} + out_bytes - 1) / out_bytes;
  const uint64_t grown = input.storage().size + elements * in_bytes;
  if (grown > U32_MAX) return ZOR_NN_ERR_INVALID;
  input.storage().size = static_cast<uint32_t>(grown);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::place_weights(unsigned char* base, zor_nn_tensor* weights) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  if (weights == nullptr) return ZOR_NN_OK;
  if (mStaticOffset == NOT_PLACED) return ZOR_NN_ERR_INVALID;
  weights->storage().data = base + mStaticOffset;
  return config_mem(*mKernel, NPU_DATA_WEIGHT, weights, mStaticOffset, 0);
}

unsigned int zor_nn_target_base::convert_table(const zor_nn_tensor* table, zor_nn_tensor* weights) {
  if (table == nullptr || weights == nullptr) return ZOR_NN_ERR_INVALID;
  const unsigned int r = as_status(zor_nn_tensor_util::convert(*table, *weights));
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_DUMP_DATA) != 0) {
    dump_tensor(*weights, mName, "_w.bin");
  }
  return r;
}

unsigned int zor_nn_target_base::place_bias_and_weights(unsigned char* base, zor_nn_tensor* bias,
                                                        zor_nn_tensor* weights) {
  if (mKernel == nullptr || weights == nullptr || bias == nullptr) return ZOR_NN_ERR_INVALID;
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  const uint32_t bias_span = static_cast<uint32_t>(align(bias->storage().size));
  bias->storage().data = base + mStaticOffset;
  weights->storage().data = base + mStaticOffset + bias_span;
  return config_mem(*mKernel, NPU_DATA_BIAS, bias, mStaticOffset, 0) |
         config_mem(*mKernel, NPU_DATA_WEIGHT, weights, mStaticOffset + bias_span, 0);
}

void zor_nn_target_base::drop_candidates(std::vector<npu_kernel*>& candidates) {
  for (npu_kernel* k : candidates) {
    if (k != mKernel) delete k;
  }
  candidates.clear();
}

unsigned int zor_nn_target_base::convert_bias_and_weights(const zor_nn_tensor* source,
                                                          zor_nn_tensor* hw_weights,
                                                          zor_nn_tensor* hw_bias) {
  zor_nn_tensor* weights = tensor_of(mNode, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* bias = tensor_of(mNode, ZOR_NN_PORT_INPUT, 2);
  if (weights == nullptr || bias == nullptr || source == nullptr || hw_weights == nullptr ||
      hw_bias == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  const unsigned int r = as_status(zor_nn_tensor_util::convert(*bias, *hw_bias)) |
                         as_status(zor_nn_tensor_util::convert(*source, *hw_weights));
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_DUMP_DATA) != 0) {
    dump_tensor(*weights, mName, "_w_o.bin");
    dump_tensor(*bias, mName, "_b_o.bin");
    dump_tensor(*hw_weights, mName, "_w.bin");
    dump_tensor(*hw_bias, mName, "_b.bin");
  }
  return r;
}

unsigned int zor_nn_target_base::setup_activation_and_layout(std::vector<npu_kernel*>& candidates) {
  zor_nn_tensor* input = tensor_of(mNode, ZOR_NN_PORT_INPUT, 0);
  if (input == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int status = 0;
  for (npu_kernel* k : candidates) {
    status |= setup_activation(*k);
    k->set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
    k->set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
    if (!input->storage().layout.empty()) status |= setup_input_layout(*k, 0);
  }
  return status;
}

unsigned int zor_nn_target_base::setup_subkernel_storage(
    zor_nn_tensor* tensor, const std::vector<std::pair<int, int>>& dims) {
  if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_data_storage& st = tensor->storage();
  uint64_t bytes = 1;
  for (const auto& d : dims) {
    if (d.second < 0) return ZOR_NN_ERR_INVALID;
    bytes *= static_cast<uint64_t>(d.second);
    if (bytes > 0xFFFFFFFFu) return ZOR_NN_ERR_ALLOC;
  }
  // The records first: growing them may throw, which must not strand the buffer.
  zor_nn_data_layout layout = st.layout;
  for (const auto& d : dims) {
    const uint32_t n = static_cast<uint32_t>(d.second);
    layout.push_back({static_cast<uint32_t>(d.first), 0, n, n});
  }
  uint8_t* buffer = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
  if (buffer == nullptr) return ZOR_NN_ERR_ALLOC;
  std::memset(buffer, 0, bytes);
  if (tensor->data_ownership()) delete[] st.data;
  st.layout.swap(layout);
  st.data = buffer;
  st.offset = 0;
  st.size = static_cast<uint32_t>(bytes);
  tensor->set_data_ownership(true);
  return ZOR_NN_OK;
}
