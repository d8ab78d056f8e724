#ifndef NPU_OP_INFO_H
#define NPU_OP_INFO_H

#include <cstddef>
#include <cstdint>

// Operation kind of a kernel.
enum npu_op_type : uint32_t {
  NPU_OP_CONVOLUTION = 0,
  NPU_OP_MAX_POOL = 1,
  NPU_OP_AVERAGE_POOL = 2,
  NPU_OP_CMRN = 3,
  NPU_OP_DEPTHWISE = 4,
  NPU_OP_ELEMENTWISE_ADD = 5,
  NPU_OP_ELEMENTWISE_SUB = 6,
  NPU_OP_CONCAT = 7,
  NPU_OP_RESHAPE = 8,
  NPU_OP_SCALING = 9,
  NPU_OP_DECONV = 10,
  NPU_OP_ELEMENTWISE_MUL = 11,
  NPU_OP_CUSTOM = 12,
};

// Summary of one layer, the key material of the tiling tables: eighteen 32-bit words. Its
// initialiser form is {op, {in x, y, ni}, {out x, y, ni}, {kx, ky, ni, no}, {sx, sy}, {px, py},
// quantisation bits}; the padding array's third word is the reserved word 15.
struct npu_op_info {
  npu_op_type op;
  uint32_t input[3];    // x, y, ni
  uint32_t output[3];   // x, y, ni
  uint32_t weight[4];   // kx, ky, ni, no
  uint32_t stride[2];   // x, y
  uint32_t padding[3];  // x, y, reserved (0)
  // (input quant & 7) << 6 | (weight quant & 7) << 3 | (output quant & 7) in the low word; the
  // high word carries kernel-family values.
  uint64_t quant_bits;
};

static_assert(sizeof(npu_op_info) == 72, "eighteen words");
static_assert(offsetof(npu_op_info, input) == 4, "word 1");
static_assert(offsetof(npu_op_info, output) == 16, "word 4");
static_assert(offsetof(npu_op_info, weight) == 28, "word 7");
static_assert(offsetof(npu_op_info, stride) == 44, "word 11");
static_assert(offsetof(npu_op_info, padding) == 52, "word 13");
static_assert(offsetof(npu_op_info, quant_bits) == 64, "words 16 and 17");

#endif
