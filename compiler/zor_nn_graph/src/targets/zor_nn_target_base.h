#ifndef ZOR_NN_TARGET_BASE_H
#define ZOR_NN_TARGET_BASE_H

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "npu_data_layout_descriptor.h"
#include "npu_data_type.h"
#include "npu_export.h"
#include "zor_nn_status.h"
#include "zor_nn_target.h"
#include "zor_nn_tensor_layout.h"

class npu_kernel;
class npu_perf_model;
class zor_nn_cubic_base;
class zor_nn_prop_container;
class zor_nn_tensor;
struct npu_bin_obj;

// Every target data size is rounded up to this. Each compilation starts it at 256; a custom-op
// target raises it to 4096 for the rest of that compilation.
NPU_EXPORT extern uint32_t ZOR_NN_HW_MEM_ALIGNMENT;

// Base of the lowering targets: the node's data sizes and offsets and the slots the later stages
// call, in this order: memory planning get_data_size, set_data_offset / get_data_offset,
// set_static_base_addr, set_dynamic_base_addr(base, offset, 2); the data-and-code stage
// generate_data on a pool worker while the code thread calls can_generate_code and
// get_npu_object, then release_sections once the object is written; the meta-data stage
// generate_config; the info dump generate_code. Sizes and base addresses are served only once
// process() has succeeded. The kernel's full initialisation runs once, at the first code,
// configuration or object request.
//
// The members follow that order, after construction and the lowering that process() runs; the
// protected helpers the targets lower, place and convert with follow it again. The definitions:
// zor_nn_target_base.cpp construction, kernel search and configuration, and the kernel's output;
// zor_nn_target_base_memory.cpp storage records, sizes, offsets and base addresses;
// zor_nn_target_base_weights.cpp the hardware weights, made, placed, converted and dumped.
class NPU_EXPORT zor_nn_target_base : public zor_nn_target {
 public:
  static constexpr uint32_t NOT_PLACED = 0xFFFFFFFFu;
  // The two planned buffers' ids as the unsigned words buffer ids and memory symbols carry.
  static constexpr uint32_t NETWORK_BUFFER_ID = static_cast<uint32_t>(ZOR_NN_BUFFER_NETWORK);
  static constexpr uint32_t INTERMEDIATE_BUFFER_ID =
      static_cast<uint32_t>(ZOR_NN_BUFFER_INTERMEDIATE);

  // ---- construction, by the target stage ----
  zor_nn_target_base(npu_perf_model& perf, zor_nn_node_base& node,
                     zor_nn_compiler_internal& compiler);
  // Deletes the kernel, then the cubic object.
  ~zor_nn_target_base() override;

  // ---- lowering ----
  // The target stage sets x tiling before process() and reads the candidate count after it; the
  // static members also answer the partitioner and the transformations before any target exists.

  unsigned int enable_xtiling(bool on);
  virtual unsigned int get_candidate_count() const { return mCandidateCount; }
  npu_kernel* get_kernel() const { return mKernel; }
  // The tensors place_bias_and_weights or place_weights put in the network buffer (index 0 and
  // 1; null past them): generate_data converts every element of each, which memory planning
  // leaves unzeroed where the layout is dense.
  zor_nn_tensor* converted_tensor(int index) const {
    return index >= 0 && index < 2 ? mConverted[index] : nullptr;
  }
  // Multiplier, shift and offset from the value entering the activation to the output.
  virtual unsigned int get_m_p_k(int& m, int& p, int& k, int& bits, float& scale);
  // ZOR_NN_ERR_NOT_READY without cubic object, ZOR_NN_ERR_INVALID for a null `out`.
  virtual unsigned int get_cubic_info(zor_nn_cubic_base** out);
  // Whether a four-dimensional tensor with a complete quantisation fits tightly coupled memory
  // `tcm`: for TCM 0, a 1024-byte row per unit of width (two for TF16); any other memory fits.
  static bool is_supported_data_size(zor_nn_tensor& tensor, int tcm);
  // The kernel padding (before the data) of a window over NHWC shapes and its type: 0 plain,
  // 1 custom runtime padding, 2 unknown. ZOR_NN_ERR_INVALID for an unknown padding, a shape or
  // dilation of fewer than three entries, or an output the padded input cannot cover;
  // ZOR_NN_ERR_NOT_SUPPORTED for custom padding with a non-zero fill value.
  static unsigned int get_npu_padding(const zor_nn_tensor_shape& in,
                                      const zor_nn_tensor_shape& kernel,
                                      const zor_nn_tensor_shape& out,
                                      const zor_nn_prop_container& props, int stride_x,
                                      int stride_y, int& pad_x, int& pad_y, int& padding_type);
  // Rebuilds the tensor's storage records and size from an accelerator layout. ZOR_NN_ERR_INVALID
  // for a null tensor, a data type without element size, a descriptor with more than twelve
  // dimensions, or an extent or size that does not fit 32 bits; the tensor is unchanged then.
  static unsigned int setup_tensor_storage(zor_nn_tensor* tensor,
                                           npu_data_layout_descriptor& descriptor);
  // Appends one layout record per (dimension, size) and gives the tensor zeroed storage of their
  // product in bytes, owned by the tensor. ZOR_NN_ERR_ALLOC when it cannot be allocated,
  // ZOR_NN_ERR_INVALID for a null tensor or a negative size.
  static unsigned int setup_subkernel_storage(zor_nn_tensor* tensor,
                                              const std::vector<std::pair<int, int>>& dims);

  // ---- memory planning ----
  // Static (network buffer) and dynamic (intermediate buffer) bytes; ZOR_NN_ERR_NOT_READY unless
  // done.
  virtual unsigned int get_data_size(unsigned int& static_size, unsigned int& dynamic_size);
  // Static then dynamic offset; NOT_PLACED until memory planning sets them. Always ZOR_NN_OK.
  unsigned int set_data_offset(unsigned int static_offset, unsigned int dynamic_offset);
  unsigned int get_data_offset(unsigned int& static_offset, unsigned int& dynamic_offset) const;
  // Records the network buffer's address; ZOR_NN_ERR_NOT_READY unless done.
  virtual unsigned int set_static_base_addr(unsigned char* base);
  // Points the input side (mode 0 or 2) and the output side (mode 1 or 2) at the intermediate
  // buffer; ZOR_NN_ERR_NOT_READY unless done.
  virtual unsigned int set_dynamic_base_addr(unsigned char* base, unsigned int offset, int mode);
  // Lays out the consumed graph input as the kernel's input port wants it and reports its size.
  virtual unsigned int setup_input_tensor_storage(unsigned int& size, int index);
  // Dynamic size := the aligned storage size of output tensor 0; ZOR_NN_ERR_INVALID without it.
  virtual unsigned int update_dynamic_size();
  // The buffer a tensor lives in: its own id for a graph input or output (also through its
  // reference tensor), else the intermediate buffer. ZOR_NN_ERR_INVALID for a null tensor.
  static unsigned int get_buffer_id(zor_nn_tensor* tensor, unsigned int& id, bool unused);
  // Hands the kernel the memory record of one data port at `offset`; `buffer_id` 0 lets the port
  // and tensor choose. ZOR_NN_ERR_INVALID for a null tensor, an unplaced offset or a refusing
  // kernel.
  unsigned int config_mem(npu_kernel& kernel, int data_type, zor_nn_tensor* tensor,
                          unsigned int offset, unsigned int buffer_id);
  // x rounded up to ZOR_NN_HW_MEM_ALIGNMENT; 64 bits so that a model size cannot wrap.
  static uint64_t align(uint64_t x);

  // ---- data and code, meta data, info dump ----
  // Converts the node's constant data at the static address; runs on a pool worker.
  virtual unsigned int generate_data() { return ZOR_NN_OK; }
  bool can_generate_code() const override { return mKernel != nullptr; }
  // The layer's sections for the object assembler; ZOR_NN_ERR_INVALID without kernel.
  virtual unsigned int get_npu_object(npu_bin_obj& obj);
  // The kernel's op-info line; ZOR_NN_ERR_INVALID without kernel.
  virtual unsigned int generate_config(std::ostream& os);
  // The kernel's assembly text; ZOR_NN_ERR_INVALID without kernel.
  unsigned int generate_code(std::ostream& os) override;
  // Deletes the kernel's sections once the object holds them. The kernel still counts as
  // initialised here, so neither the configuration text nor another object request builds them
  // again, and generate_code would print the layer's comment alone: the code thread keeps them
  // while the info dump is to print them.
  void release_sections();

 protected:
  // ---- lowering: the candidates and the search ----
  // Runs the performance model over the candidates, keeps the best one as the target's kernel
  // and deletes (and nulls) the others. Property 10 forces a candidate. ZOR_NN_ERR_INVALID
  // without input or best result; ZOR_NN_ERR_GENERATION is added when no candidate could be
  // evaluated (ZOR_NN_ERR_NO_KERNEL with the ZOR_NN_ERR_INVALID).
  unsigned int find_best_kernel(std::vector<npu_kernel*>& candidates);
  // Deletes every candidate but the target's kernel and empties the list.
  void drop_candidates(std::vector<npu_kernel*>& candidates);
  // Lowers onto the one kernel `make` returns: `configure` it, let the search judge it, then
  // `finish` (the hardware tensors). Room in the list comes first, so a kernel made is always
  // listed; running out of memory gives ZOR_NN_ERR_ALLOC and deletes the kernel unless the search
  // chose it.
  template <typename Make, typename Configure, typename Finish>
  unsigned int lower_on_one_kernel(Make make, Configure configure, Finish finish) {
    std::vector<npu_kernel*> candidates;
    unsigned int r = ZOR_NN_ERR_ALLOC;
    try {
      candidates.reserve(1);
      auto* kernel = make();
      if (kernel == nullptr) return ZOR_NN_ERR_ALLOC;
      candidates.push_back(kernel);
      r = configure(*kernel);
      if (r == 0) r = find_best_kernel(candidates);
      if (r == 0) r = finish();
    } catch (const std::bad_alloc&) {
      r = ZOR_NN_ERR_ALLOC;
    }
    drop_candidates(candidates);
    return r;
  }
  // The windowed ops' geometry before a kernel divides by it: four-dimensional input, weights
  // and output with extents of at least 1 and strides of at least 1 (ZOR_NN_ERR_INVALID);
  // without `allow_dilation` an enabled dilation other than 1 gives ZOR_NN_ERR_NOT_SUPPORTED.
  unsigned int check_conv_geometry(bool allow_dilation);

  // ---- lowering: the kernel's ports and activation ----
  // Describes a four-dimensional TF-quantised tensor to one kernel port: ZOR_NN_ERR_INVALID
  // missing or not 4-D, ZOR_NN_ERR_NOT_SUPPORTED not TF; else the kernel's answer.
  unsigned int config_data(npu_kernel& kernel, int data_type, zor_nn_tensor* tensor);
  unsigned int setup_input(npu_kernel& kernel);
  unsigned int setup_in_out(npu_kernel& kernel);
  // Makes and generates the cubic approximation of a fused cubic activation; 6 on failure.
  unsigned int setup_cubic();
  // The fused activation into the kernel's activation descriptor.
  unsigned int setup_activation(npu_kernel& kernel);
  // Activation, rounding and (when the input has a storage layout) the input layout of every
  // candidate.
  unsigned int setup_activation_and_layout(std::vector<npu_kernel*>& candidates);

  // ---- lowering: layouts, storage records and sizes ----
  // The kernel's output layout into output tensor 0 (index 0 only).
  unsigned int setup_output_tensor(npu_kernel& kernel, int index);
  // The layout of input `index` (the producer kernel's, else the tensor's storage) into the
  // kernel's input (index 0) or input2 port.
  unsigned int setup_input_layout(npu_kernel& kernel, int index);
  // Storage of the hardware weights, bias and output from the chosen kernel; static size holds
  // bias and weights, dynamic size the output.
  unsigned int setup_weighted_storage(zor_nn_tensor* weights, zor_nn_tensor* bias);
  // The same for weights alone (a table the target generated).
  unsigned int setup_weight_storage(zor_nn_tensor* weights);
  // Grows an element-wise input's storage by the output layout's padding (`output_padding`
  // bytes at the output's width) counted at the input's own width: the kernel reads as many whole
  // blocks as it writes. ZOR_NN_ERR_INVALID for a tensor without element size or a size past 32
  // bits; the input is unchanged then.
  static unsigned int pad_stream_input(zor_nn_tensor& input, const zor_nn_tensor& output,
                                       uint32_t output_padding);

  // ---- lowering: the hardware weights ----
  // The hardware copy of `weights` named `name`: per-channel weights reduced to one TF8 or TF16
  // encoding (ZOR_NN_ERR_NOT_SUPPORTED otherwise; `status` gets the reduction's status).
  // ZOR_NN_ERR_ALLOC when it cannot be made.
  static unsigned int make_hw_weights(const zor_nn_tensor& weights, const std::string& name,
                                      zor_nn_tensor*& out, unsigned int& status);
  // The bias at the accumulator's width and scale. ZOR_NN_ERR_ALLOC when it cannot be made.
  unsigned int make_hw_bias(const zor_nn_tensor& bias, zor_nn_tensor*& out);

  // ---- memory planning: the constants in the network buffer ----
  // The weights at the static offset: ZOR_NN_ERR_INVALID without kernel or unplaced,
  // ZOR_NN_ERR_NOT_READY unless done, ZOR_NN_OK without weights. A target placing them here
  // converts them whole with convert_table.
  unsigned int place_weights(unsigned char* base, zor_nn_tensor* weights);
  // The bias at the static offset, the weights after it. A target placing them here converts
  // both whole with convert_bias_and_weights.
  unsigned int place_bias_and_weights(unsigned char* base, zor_nn_tensor* bias,
                                      zor_nn_tensor* weights);

  // ---- data generation ----
  // Converts a generated table into its hardware weights; property 7 dumps them as "_w.bin".
  unsigned int convert_table(const zor_nn_tensor* table, zor_nn_tensor* weights);
  // Converts the node's bias into `hw_bias` and `source` (the weights or a rearranged copy)
  // into `hw_weights`; property 7 dumps the node's weights and bias and both copies.
  unsigned int convert_bias_and_weights(const zor_nn_tensor* source, zor_nn_tensor* hw_weights,
                                        zor_nn_tensor* hw_bias);
  // Writes `bytes` to "<stem><suffix>" in the working directory: characters of the stem outside
  // [A-Za-z0-9_$] become '_', and an existing file or link is left alone with a warning.
  static void dump_file(const std::string& stem, const char* suffix, const uint8_t* bytes,
                        uint32_t size);
  // The tensor's stored bytes as a data dump (nothing without data).
  static void dump_tensor(const zor_nn_tensor& tensor, const std::string& stem, const char* suffix);

  // ---- code, meta data and info dump ----
  // Full initialisation of the kernel once; the kernel mutex keeps data generation on a worker
  // from reading the kernel's figures while they are written.
  int32_t initialize_kernel_once(unsigned int& status);

  // Set at construction.
  npu_perf_model& mPerfModel;
  // Compile property 4 at construction, added to every kernel memory address.
  uint32_t mAddressBase;

  // Set by the lowering.
  bool mXTiling = false;
  npu_kernel* mKernel = nullptr;
  uint32_t mCandidateCount = 0;
  int32_t mAccumulatorBits = -1;
  float mAccumulatorScale = 1.0f;
  zor_nn_cubic_base* mCubic = nullptr;

  // Sizes set by the lowering, offsets by memory planning.
  uint32_t mStaticSize = 0;
  uint32_t mDynamicSize = 0;
  uint32_t mStaticOffset = NOT_PLACED;
  uint32_t mDynamicOffset = NOT_PLACED;
  // Set while memory planning places the tensors, before the data workers start.
  zor_nn_tensor* mConverted[2] = {nullptr, nullptr};

  // Code generation.
  bool mKernelInitialized = false;
  // Taken around the first full initialisation and the release of the sections, and by data
  // generation where it reads the kernel's configuration.
  std::mutex mKernelMutex;
};

#endif
