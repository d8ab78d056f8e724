#ifndef ZOR_NN_TARGET_BASE_H
#define ZOR_NN_TARGET_BASE_H

#include <cstdint>
#include <iosfwd>

#include "npu_data_layout_descriptor.h"
#include "npu_export.h"
#include "zor_nn_target.h"
#include "zor_nn_tensor_layout.h"

class zor_nn_prop_container;
class zor_nn_tensor;
struct npu_bin_obj;

// Base of the lowering targets: the node's data sizes and offsets and the slots the later stages
// call, in this order: memory planning get_data_size, set_data_offset / get_data_offset,
// set_static_base_addr, set_dynamic_base_addr(base, offset, 2); the data-and-code stage
// generate_data on a pool worker while the code thread calls can_generate_code and
// get_npu_object; the meta-data stage generate_config; the info dump generate_code. Sizes and
// base addresses are served only once process() has succeeded.
class NPU_EXPORT zor_nn_target_base : public zor_nn_target {
 public:
  static constexpr uint32_t NOT_PLACED = 0xFFFFFFFFu;

  zor_nn_target_base(zor_nn_node_base& node, zor_nn_compiler_internal& compiler);
  ~zor_nn_target_base() override;

  // Static (network buffer) and dynamic (intermediate buffer) bytes; 7 unless done.
  virtual unsigned int get_data_size(unsigned int& static_size, unsigned int& dynamic_size);
  // Records the network buffer's address; 7 unless done.
  virtual unsigned int set_static_base_addr(unsigned char* base);
  // Points the input side (mode 0 or 2) and the output side (mode 1 or 2) at the intermediate
  // buffer.
  virtual unsigned int set_dynamic_base_addr(unsigned char* base, unsigned int offset,
                                             int mode) = 0;
  // The layer's configuration text.
  virtual unsigned int generate_config(std::ostream& os) = 0;
  // The layer's sections for the object assembler.
  virtual unsigned int get_npu_object(npu_bin_obj& obj) = 0;
  // Converts the node's constant data at the static address; runs on a pool worker.
  virtual unsigned int generate_data() { return 0; }
  virtual unsigned int get_candidate_count() const { return mCandidateCount; }

  // Static then dynamic offset; NOT_PLACED until memory planning sets them. Always 0.
  unsigned int set_data_offset(unsigned int static_offset, unsigned int dynamic_offset);
  unsigned int get_data_offset(unsigned int& static_offset, unsigned int& dynamic_offset) const;
  unsigned int enable_xtiling(bool on);

  // Rebuilds the tensor's storage records and size from an accelerator layout. 5 for a null
  // tensor, a data type without element size, a descriptor with more than twelve dimensions, or
  // an extent or size that does not fit 32 bits; the tensor is unchanged then.
  static unsigned int setup_tensor_storage(zor_nn_tensor* tensor,
                                           npu_data_layout_descriptor& descriptor);
  // Whether a four-dimensional tensor with a complete quantisation fits tightly coupled memory
  // `tcm`: for TCM 0, a 1024-byte row per unit of width (two for TF16); any other memory fits.
  static bool is_supported_data_size(zor_nn_tensor& tensor, int tcm);
  // The kernel padding (before the data) of a window over NHWC shapes and its type: 0 plain,
  // 1 custom runtime padding, 2 unknown. 5 for an unknown padding, a shape or dilation of fewer
  // than three entries, or an output the padded input cannot cover; 2 for custom padding with
  // a non-zero fill value.
  static unsigned int get_npu_padding(const zor_nn_tensor_shape& in,
                                      const zor_nn_tensor_shape& kernel,
                                      const zor_nn_tensor_shape& out,
                                      const zor_nn_prop_container& props, int stride_x,
                                      int stride_y, int& pad_x, int& pad_y, int& padding_type);

 protected:
  uint32_t mStaticSize = 0;
  uint32_t mDynamicSize = 0;
  uint32_t mStaticOffset = NOT_PLACED;
  uint32_t mDynamicOffset = NOT_PLACED;
  // Compile property 4 at construction, added to every kernel memory address.
  uint32_t mAddressBase;
  uint32_t mCandidateCount = 0;
  bool mXTiling = false;
};

#endif
