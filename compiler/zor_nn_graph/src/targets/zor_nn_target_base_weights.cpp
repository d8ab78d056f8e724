// The hardware weights of zor_nn_target_base: made at the lowering, placed in the network buffer
// by memory planning, converted (and dumped) at data generation.
#include "zor_nn_target_base.h"

#include <cstdio>
#include <string>

#include "npu_kernel.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_factory.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_target_base_helpers.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

namespace {

using zor_nn_target_helpers::as_status;
using zor_nn_target_helpers::tensor_of;

}  // namespace

// A per-tensor quantization passes through unchanged. A per-channel one is first reduced to a
// single scale, and the reduced type then picks the data type: TF8 gives INT8, TF16 gives INT16,
// and anything else returns ZOR_NN_ERR_NOT_SUPPORTED before out is touched. The caller owns the
// tensor left in out.
unsigned int zor_nn_target_base::make_hw_weights(const zor_nn_tensor& weights,
                                                 const std::string& name, zor_nn_tensor*& out,
                                                 unsigned int& status) {
  zor_nn_quant quant = weights.quantization();
  zor_nn_data_type type = weights.data_type();
  if (quant.is_per_channel_quant()) {
    zor_nn_quant reduced;
    // The result of the reduction travels in status, not in the return value, and status is
    // written only on this branch. A caller must therefore preset it to 0 and test it separately,
    // as config_kernel does.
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

// Must run after mAccumulatorBits and mAccumulatorScale are known, because the bias takes the
// accumulator's scale so that it can be added without rescaling. Exactly 16 bits selects the
// 16-bit form; any other width selects the 32-bit one.
unsigned int zor_nn_target_base::make_hw_bias(const zor_nn_tensor& bias, zor_nn_tensor*& out) {
  zor_nn_quant quant = bias.quantization();
  const bool narrow = mAccumulatorBits == 16;
  quant.type = narrow ? ZOR_NN_QUANT_TF16 : ZOR_NN_QUANT_TF32;
  // With a zero offset and an accumulator scale of 0.5, a real bias of 3.0 is represented as 6.
  quant.tf.offset = 0;
  quant.tf.scale = mAccumulatorScale;
  out = zor_nn_factory::get()->create_tensor(
      bias.name(), narrow ? ZOR_NN_DATA_INT16 : ZOR_NN_DATA_INT32, bias.shape(), quant);
  if (out == nullptr) return ZOR_NN_ERR_ALLOC;
  out->set_dlbc_status(bias.dlbc_status());
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::place_weights(unsigned char* base, zor_nn_tensor* weights) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  // A target without weights succeeds here, ahead of the offset test, so it needs no place in the
  // network buffer.
  if (weights == nullptr) return ZOR_NN_OK;
  if (mStaticOffset == NOT_PLACED) return ZOR_NN_ERR_INVALID;
  weights->storage().data = base + mStaticOffset;
  mConverted[0] = weights;
  return config_mem(*mKernel, NPU_DATA_WEIGHT, weights, mStaticOffset, 0);
}

// The bias lies first and the weights start at its aligned end: if align turns a 40-byte bias into
// 64, the weights begin at mStaticOffset + 64. Both the data pointers and the kernel's offsets use
// this same span and must change together.
unsigned int zor_nn_target_base::place_bias_and_weights(unsigned char* base, zor_nn_tensor* bias,
                                                        zor_nn_tensor* weights) {
  if (mKernel == nullptr || weights == nullptr || bias == nullptr) return ZOR_NN_ERR_INVALID;
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  const uint32_t bias_span = static_cast<uint32_t>(align(bias->storage().size));
  bias->storage().data = base + mStaticOffset;
  weights->storage().data = base + mStaticOffset + bias_span;
  mConverted[0] = bias;
  mConverted[1] = weights;
  // The bitwise OR makes both calls run even when the first fails, so a nonzero result may be a
  // mix of two codes.
  return config_mem(*mKernel, NPU_DATA_BIAS, bias, mStaticOffset, 0) |
         config_mem(*mKernel, NPU_DATA_WEIGHT, weights, mStaticOffset + bias_span, 0);
}

// The conversion writes into the storage of weights, which place_weights points at the network
// buffer, so placement has to come first. The dump follows the conversion and does not alter the
// status returned.
unsigned int zor_nn_target_base::convert_table(const zor_nn_tensor* table, zor_nn_tensor* weights) {
  if (table == nullptr || weights == nullptr) return ZOR_NN_ERR_INVALID;
  const unsigned int r = as_status(zor_nn_tensor_util::convert(*table, *weights));
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_DUMP_DATA) != 0) {
    dump_tensor(*weights, mName, "_w.bin");
  }
  return r;
}

// The weights to convert arrive as source, apart from the node's own input 1, so a caller can hand
// in a rearranged copy. Input 1 is still required, since the dump of the unconverted weights reads
// it.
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
    // The suffixes with _o hold the graph's tensors before conversion, the other two the hardware
    // copies.
    dump_tensor(*weights, mName, "_w_o.bin");
    dump_tensor(*bias, mName, "_b_o.bin");
    dump_tensor(*hw_weights, mName, "_w.bin");
    dump_tensor(*hw_bias, mName, "_b.bin");
  }
  return r;
}

// Everything in the stem but ASCII letters, digits, _ and $ becomes _, so "conv/1:0" with "_w.bin"
// gives "conv_1_0_w.bin" in the working directory. Names that differ only in replaced characters
// share a path, and the later dump is then skipped with a warning.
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
  // Without bytes to write, the file is still created and stays empty.
  if (size != 0 && bytes != nullptr) std::fwrite(bytes, 1, size, f);
  std::fclose(f);
}

void zor_nn_target_base::dump_tensor(const zor_nn_tensor& tensor, const std::string& stem,
                                     const char* suffix) {
  const zor_nn_data_storage& s = tensor.storage();
  if (s.data == nullptr || s.size == 0) return;
  dump_file(stem, suffix, s.data + s.offset, s.size);
}
