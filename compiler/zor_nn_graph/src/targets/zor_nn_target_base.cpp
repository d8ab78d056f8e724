// Construction of zor_nn_target_base, the kernel search and configuration of the lowering, and
// the kernel's code, configuration and object.
#include "zor_nn_target_base.h"

#include <cmath>
#include <mutex>
#include <new>
#include <ostream>

#include "npu_bin_obj.h"
#include "npu_hw.h"
#include "npu_kernel.h"
#include "npu_perf_model.h"
#include "npu_perf_result.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_cubic_base.h"
#include "zor_nn_cubic_hswish.h"
#include "zor_nn_cubic_leakyrelu.h"
#include "zor_nn_cubic_sigmoid.h"
#include "zor_nn_cubic_swish.h"
#include "zor_nn_cubic_tanh.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_target_base_helpers.h"
#include "zor_nn_tensor.h"

namespace {

using zor_nn_target_helpers::as_status;
using zor_nn_target_helpers::tensor_of;

// Keeps the logging level of the search silent and puts it back on every path.
class silent_log {
 public:
  silent_log() : mLevel(zor_nn_logging::level()) { zor_nn_logging::set_level(0); }
  ~silent_log() { restore(); }
  // find_best_kernel calls this early so that its own error is printed; the destructor then sets
  // the same level once more.
  void restore() { zor_nn_logging::set_level(mLevel); }

 private:
  unsigned int mLevel;
};

}  // namespace

zor_nn_target_base::zor_nn_target_base(npu_perf_model& perf, zor_nn_node_base& node,
                                       zor_nn_compiler_internal& compiler)
    : zor_nn_target(node, compiler),
      mPerfModel(perf),
      mAddressBase(compiler.get_compiling_option(ZOR_NN_COMPILE_BASE_ADDRESS)) {}

// The target owns the kernel the search kept and the cubic approximation setup_cubic made; either
// may be null.
zor_nn_target_base::~zor_nn_target_base() {
  delete mKernel;
  delete mCubic;
}

// Takes effect in find_best_kernel, which passes the flag to each candidate, so it has to be set
// before the search.
unsigned int zor_nn_target_base::enable_xtiling(bool on) {
  mXTiling = on;
  return ZOR_NN_OK;
}

// With a fused cubic activation m, p and k come from the approximation. Otherwise they are
// computed from a quantisation made up for the accumulator, offset 0 and the accumulator's scale,
// against that of the output. That path needs the accumulator width to be known already and fails
// while it is below 1.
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
  // A width other than 16 is treated as 32 bits.
  accumulator.type = mAccumulatorBits == 16 ? ZOR_NN_QUANT_TF16 : ZOR_NN_QUANT_TF32;
  accumulator.tf.offset = 0;
  accumulator.tf.scale = mAccumulatorScale;
  const unsigned int r = zor_nn_helper::calculate_mpk(accumulator, output->quantization(), m, p, k);
  bits = mAccumulatorBits;
  scale = mAccumulatorScale;
  return r;
}

// The pointer stays owned by the target and must not outlive it. Without a cubic activation the
// answer is ZOR_NN_ERR_NOT_READY, even for a null out.
unsigned int zor_nn_target_base::get_cubic_info(zor_nn_cubic_base** out) {
  if (mCubic == nullptr) return ZOR_NN_ERR_NOT_READY;
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  *out = mCubic;
  return ZOR_NN_OK;
}

bool zor_nn_target_base::is_supported_data_size(zor_nn_tensor& tensor, int tcm) {
  const zor_nn_tensor_shape& shape = tensor.shape();
  if (shape.size() != 4) return false;
  const zor_nn_quant& quant = tensor.quantization();
  if (!zor_nn_helper::is_quant_complete(quant)) return false;
  // The size limit below applies to NPU_TCM_0 only; for another memory a complete quantisation is
  // enough.
  if (tcm != NPU_TCM_0) return true;
  const int64_t bytes_per_unit = quant.type == ZOR_NN_QUANT_TF16 ? 2 : 1;
  // Asks for 1024 elements per unit of width: a TF16 tensor of width 64 needs 64 * 2 * 1024 =
  // 131072 bytes. The 64-bit product cannot overflow for large widths.
  return int64_t{npu_hw::tcm_size(NPU_TCM_0)} >= int64_t{shape[2]} * bytes_per_unit * 1024;
}

// Turns the node's padding into the left and top pads and the padding type, then checks that the
// padded input covers what the output needs. The outputs may already be written when an error is
// returned, so use them only on ZOR_NN_OK.
unsigned int zor_nn_target_base::get_npu_padding(const zor_nn_tensor_shape& in,
                                                 const zor_nn_tensor_shape& kernel,
                                                 const zor_nn_tensor_shape& out,
                                                 const zor_nn_prop_container& props, int stride_x,
                                                 int stride_y, int& pad_x, int& pad_y,
                                                 int& padding_type) {
  if (in.size() < 3 || kernel.size() < 3 || out.size() < 3) return ZOR_NN_ERR_INVALID;
  // Operations without a dilation property count as undilated.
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
      // An odd total cannot be split evenly: of 3, SAME puts 1 before the data and CAFFE_SAME puts
      // 2.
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
      // The right and bottom pads are not returned; they serve the coverage check below.
      after_x = static_cast<int32_t>(pads[2].second);
      after_y = static_cast<int32_t>(pads[1].second);
      custom = true;
      if (padding.custom.mode == 1) {
        padding_type = 1;
      } else if (padding.custom.mode == 0) {
        // In mode 0 a padding value that differs from 0 by more than a tiny tolerance is refused.
        if (std::fabs(padding.custom.value) > 1.1920929e-7f) return ZOR_NN_ERR_NOT_SUPPORTED;
        padding_type = 0;
      }
      break;
    }
    default:
      padding_type = 2;
      return ZOR_NN_ERR_INVALID;
  }
  // With 224 in, 112 out, kernel 3 and stride 2 the need is 111 * 2 + 3 = 225. A pad_x of 0
  // provides 224; that shortfall of 1 passes with a warning, while 2 would be refused.
  const int64_t needed_x = (int64_t{out[2]} - 1) * stride_x + kernel[2];
  const int64_t needed_y = (int64_t{out[1]} - 1) * stride_y + kernel[1];
  // Apart from custom padding the same pad is counted on both sides, so an odd total comes out one
  // short and shows up as the asymmetric case.
  const int64_t provided_x = custom ? int64_t{in[2]} + pad_x + after_x : in[2] + 2 * int64_t{pad_x};
  const int64_t provided_y = custom ? int64_t{in[1]} + pad_y + after_y : in[1] + 2 * int64_t{pad_y};
  if (needed_x - provided_x > 1 || needed_y - provided_y > 1) return ZOR_NN_ERR_INVALID;
  if (needed_x - provided_x == 1 || needed_y - provided_y == 1) {
    zor_nn_logging::warn("Warning: Detected asymmetric padding.");
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::get_npu_object(npu_bin_obj& obj) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int r = 0;
  initialize_kernel_once(r);
  mKernelInitialized = true;
  // The object is requested even if the initialisation reported an error; the result merges both
  // statuses.
  return as_status(mKernel->get_npu_obj(obj)) | r;
}

unsigned int zor_nn_target_base::generate_config(std::ostream& os) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int r = 0;
  initialize_kernel_once(r);
  mKernel->dump_op_info(os);
  mKernelInitialized = true;
  return r;
}

unsigned int zor_nn_target_base::generate_code(std::ostream& os) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int r = 0;
  // Unlike the object and configuration paths this one stops on failure, leaving
  // mKernelInitialized false so that a later call tries again.
  if (initialize_kernel_once(r) != 0) {
    zor_nn_logging::error("Error: Failed to initialize kernel during codegen.");
    return r;
  }
  mKernelInitialized = true;
  return as_status(mKernel->generate_ilm(os));
}

void zor_nn_target_base::release_sections() {
  // A kernel that no code, configuration or object request has initialised yet is left as it is.
  if (mKernel == nullptr || !mKernelInitialized) return;
  // A data worker may be reading this kernel's configuration.
  std::lock_guard<std::mutex> lock(mKernelMutex);
  mKernel->reset();
}

// Takes over the candidates: the winner becomes mKernel, the others are deleted and every entry is
// set to null. Only the early return for a missing input leaves the list untouched, so callers
// still finish with drop_candidates.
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
      // Taken out before the model is reset below, after which the result must no longer be read.
      chosen = best->params;
    }
  }
  // The results point at the kernels about to go.
  mPerfModel.reset();
  // Without a winner mKernel keeps its earlier value, null on a first search, and then no
  // candidate survives.
  for (npu_kernel*& kernel : candidates) {
    if (kernel != mKernel) delete kernel;
    kernel = nullptr;
  }
  unsigned int status = ZOR_NN_ERR_INVALID;
  if (mKernel != nullptr) {
    // The winning parameters have to be in the kernel before it is initialised. This call passes
    // false; initialize_kernel_once passes true later, when code, configuration or the object is
    // wanted.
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

// Works whether or not the search ran: entries it took over are null, which delete ignores, and a
// kernel kept as mKernel is spared.
void zor_nn_target_base::drop_candidates(std::vector<npu_kernel*>& candidates) {
  for (npu_kernel* k : candidates) {
    if (k != mKernel) delete k;
  }
  candidates.clear();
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

// Checks the geometry ahead of kernel configuration. config_data tests only the number of
// dimensions and casts the extents to unsigned, where a negative one would become a huge size.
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
  // Each dilation entry must be 1, not just those for x and y; a node without the property passes.
  if (!allow_dilation && props.is_supported(ZOR_NN_PROP_DILATION)) {
    for (int d : props.dilation()) {
      if (d != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
    }
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::config_data(npu_kernel& kernel, int data_type,
                                             zor_nn_tensor* tensor) {
  if (tensor == nullptr || tensor->shape().size() != 4) return ZOR_NN_ERR_INVALID;
  const zor_nn_quant& q = tensor->quantization();
  // The descriptor is filled from the offset and scale in q.tf, so other quantisation kinds cannot
  // be expressed.
  if (!q.is_tf_quant()) return ZOR_NN_ERR_NOT_SUPPORTED;
  const zor_nn_tensor_shape& shape = tensor->shape();
  npu_tensor_descriptor d;
  // Weights of shape {64, 3, 3, 32} arrive as x 3, y 3, ni 32 and no 64.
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
  // The bitwise or evaluates both calls, so a failing input does not keep the output from being
  // described.
  return config_data(kernel, NPU_DATA_INPUT, tensor_of(mNode, ZOR_NN_PORT_INPUT, 0)) |
         config_data(kernel, NPU_DATA_OUTPUT, tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0));
}

// Prepares the curve for a fused tanh, sigmoid, swish, hswish or leaky ReLU; with another
// activation it makes nothing and succeeds. The accumulator width and scale must be known before
// the call, as the fit uses them.
unsigned int zor_nn_target_base::setup_cubic() {
  zor_nn_prop_container& props = mNode.prop_container();
  const zor_nn_fused_activation act = props.is_supported(ZOR_NN_PROP_FUSED_ACTIVATION)
                                          ? props.fused_activation()
                                          : ZOR_NN_ACTIVATION_NONE;
  // Made once and kept, since setup_activation runs for each candidate; the ranges and the fit
  // below are redone every time for the current accumulator.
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
  // A maximum below the minimum marks an unknown range, as these defaults do, so without the
  // property speculate_input_range supplies one. Equal bounds or a NaN bound are passed on
  // unchanged.
  float first = 1.0f;
  float second = -1.0f;
  if (props.is_supported(ZOR_NN_PROP_CUBIC_INPUT_RANGE)) {
    first = props.cubic_input_range().min;
    second = props.cubic_input_range().max;
  }
  const bool usable = second >= first || std::isnan(first) || std::isnan(second);
  if (!usable) mCubic->speculate_input_range(&first, &second);
  mCubic->set_input_info(first, second, mAccumulatorScale, mAccumulatorBits);
  // Comes last, once the output and input information is in place.
  return mCubic->generate();
}

unsigned int zor_nn_target_base::setup_activation(npu_kernel& kernel) {
  const unsigned int s = setup_cubic();
  int m = 0, p = 0, k = 0, bits = 0;
  float scale = 0.0f;
  // Must follow setup_cubic, because an existing cubic approximation decides where m, p and k come
  // from.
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
        // Returns before the kernel gets a descriptor, so an unsupported activation leaves its
        // activation data unset by this call.
        if (!zor_nn_helper::is_cubic_activation_fused(act)) return ZOR_NN_ERR_NOT_SUPPORTED;
        d.type = NPU_ACTIVATION_CUBIC;
        // mCubic is null here if setup_cubic could not allocate it.
        c = mCubic != nullptr ? mCubic->get_npu_cubic_descriptor(&d.cubic) : 6;
        break;
    }
  }
  d.m = static_cast<uint32_t>(m);
  d.p = static_cast<uint32_t>(p);
  d.k = static_cast<uint32_t>(k);
  // Done even when an earlier step failed; the caller has to look at the combined status.
  kernel.configure_activation_data(d);
  return s | g | c;
}

// Entries must not be null here, unlike in find_best_kernel. It therefore has to run before the
// search, which empties the list.
unsigned int zor_nn_target_base::setup_activation_and_layout(std::vector<npu_kernel*>& candidates) {
  zor_nn_tensor* input = tensor_of(mNode, ZOR_NN_PORT_INPUT, 0);
  if (input == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int status = 0;
  for (npu_kernel* k : candidates) {
    status |= setup_activation(*k);
    k->set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
    k->set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
    // An input whose storage has no layout yet has nothing to pass on to the kernel.
    if (!input->storage().layout.empty()) status |= setup_input_layout(*k, 0);
  }
  return status;
}

// The caller has made sure that mKernel is set, and sets mKernelInitialized itself afterwards,
// which lets generate_code leave it false on failure. The mutex is the one release_sections takes,
// so its reset cannot overlap the initialisation.
int32_t zor_nn_target_base::initialize_kernel_once(unsigned int& status) {
  status = 0;
  if (mKernelInitialized) return 0;
  std::lock_guard<std::mutex> lock(mKernelMutex);
  const int32_t r = mKernel->initialize(true);
  status = as_status(r);
  return r;
}
