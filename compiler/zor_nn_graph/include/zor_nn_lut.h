#ifndef ZOR_NN_LUT_H
#define ZOR_NN_LUT_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "npu_export.h"

// Accelerator platform a measured table was taken on. A table's own code names a hardware
// generation (1 or 2). Asking the graph metadata for a table with code 2 matches a table of any
// platform; that rule belongs to the metadata lookup only.
enum zor_nn_platform : uint32_t {
  ZOR_NN_PLATFORM_NONE = 0,
  ZOR_NN_PLATFORM_GEN1 = 1,
  ZOR_NN_PLATFORM_GEN2 = 2,
};
constexpr zor_nn_platform ZOR_NN_PLATFORM_ANY = ZOR_NN_PLATFORM_GEN2;

// One measured entry. Its first 36 words have the layout of the kernel library's tiling-table
// record (layer summary, implementation id, tiling parameters 0 to 16).
struct zor_lut_param {
  uint32_t op_type;
  uint32_t input[3];    // x, y, channels
  uint32_t output[3];   // x, y, channels
  uint32_t weight[4];   // kx, ky, ni, no
  uint32_t stride[2];   // x, y
  uint32_t padding[3];  // x, y, and a reserved word that no file carries (0)
  uint64_t quant_bits;
  int32_t impl_id;
  int32_t values[18];
};

static_assert(offsetof(zor_lut_param, input) == 4, "word 1");
static_assert(offsetof(zor_lut_param, output) == 16, "word 4");
static_assert(offsetof(zor_lut_param, weight) == 28, "word 7");
static_assert(offsetof(zor_lut_param, stride) == 44, "word 11");
static_assert(offsetof(zor_lut_param, padding) == 52, "word 13");
static_assert(offsetof(zor_lut_param, quant_bits) == 64, "words 16 and 17");
static_assert(offsetof(zor_lut_param, impl_id) == 72, "word 18");
static_assert(offsetof(zor_lut_param, values) == 76, "words 19 to 36");

// The measured per-platform table of kernel tilings that a model file can carry.
class NPU_EXPORT zor_nn_lut {
 public:
  // Builds the table from measurement lines; 5 for no lines or a line that does not parse.
  virtual unsigned int init(const std::vector<std::string>& lines) = 0;
  virtual unsigned int serialize(std::ostream& os) = 0;
  virtual unsigned int deserialize(std::istream& is) = 0;
  // Drops one reference; the last one deletes the table. Returns ZOR_NN_OK.
  virtual unsigned int rm_ref() = 0;
  virtual unsigned int set_platform(zor_nn_platform platform) = 0;
  virtual zor_nn_platform platform() const = 0;

  virtual ~zor_nn_lut() {}
};

#endif
