#ifndef NPU_HELPER_H
#define NPU_HELPER_H

#include <algorithm>
#include <cstdint>
#include <string>

#include "npu_export.h"
#include "npu_quantization_type.h"

// Small numeric helpers of the kernels' tiling searches and DMA set-up. Products are taken in 64
// bits, so a wrapped product never passes a capacity test.
class NPU_EXPORT npu_helper {
 public:
  npu_helper() = delete;

  // Splits n into a * b, both at most limit, by peeling the smallest of the primes up to 179 off
  // a; 0, or NPU_SECTION_SELECTOR when no such split is found (a and b then hold where the split
  // stopped).
  static int32_t factorize(uint32_t n, uint32_t limit, uint32_t& a, uint32_t& b);

  // Bytes per value of a quantisation kind; 0 for an unknown kind.
  static uint32_t get_bpv(npu_quantization_type quant);

  // Padding a read of `span` rows needs beyond `size` rows and `pad_before` leading rows: at
  // least 0, -1 above the DMA's four-bit padding field.
  static int32_t calc_pad_bottom(uint32_t span, uint32_t size, uint32_t pad_before);

  // Adds a byte offset to a memory-symbol text: the number after the first "+" grows, or
  // "+offset" is appended; an empty text or offset 0 stays. Returns 0.
  static int32_t add_offset_to_addr_symbol(std::string& symbol, uint64_t offset);

  // Whether the product of the six factors is within `capacity`; a zero factor always fits.
  // Checked for every candidate of the searches, hence inline and without divisions or
  // branches. Three exact pair products side by side rather than one chain of five: a later
  // product can wrap only when a partial product is already beyond the capacity, where the
  // answer is no whatever it holds.
  static bool fit_in_tcm(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                         uint32_t capacity) {
    const uint64_t p = uint64_t{a} * b, q = uint64_t{c} * d, r = uint64_t{e} * f, pq = p * q;
    const bool zero = (p == 0) | (q == 0) | (r == 0);
    return zero | ((p <= capacity) & (q <= capacity) & (r <= capacity) & (pq <= capacity) &
                   (pq * r <= capacity));
  }

  // a * b, or the largest u64 when that does not fit.
  static uint64_t saturating_mul(uint64_t a, uint64_t b);

  // Whether a blocked read with padding stays inside the padded input.
  static bool verify_dma_padding(uint32_t blocks, uint32_t slice, uint32_t pad, uint32_t stride,
                                 uint32_t extent, uint32_t window);
};

#endif
