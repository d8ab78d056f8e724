/*
 * Arithmetic and address helpers for tiling and DMA set-up, working from their arguments alone.
 * Results that do not fit are reported by value: a saturated product, a negative padding, zero
 * bytes for an unknown quantization or an error status.
 */
#include "npu_helper.h"

#include <cstddef>
#include <limits>

#include "npu_section_status.h"

namespace {

constexpr uint32_t kPrimes[] = {2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,
                                37,  41,  43,  47,  53,  59,  61,  67,  71,  73,  79,
                                83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137,
                                139, 149, 151, 157, 163, 167, 173, 179};
static_assert(sizeof(kPrimes) / sizeof(kPrimes[0]) == 41, "all primes up to 179");

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

}  // namespace

uint64_t npu_helper::saturating_mul(uint64_t a, uint64_t b) {
  // Two 32-bit factors never overflow; the division is only for wider ones.
  if ((a | b) >> 32 == 0) return a * b;
  // Dividing first avoids the overflow under test: for a = 2^33 the quotient is 2^31 - 1, so b =
  // 2^31 saturates.
  if (a != 0 && b > kSaturated / a) return kSaturated;
  return a * b;
}

// Moves the smallest prime factor from a to b until a fits the limit, keeping a * b equal to n.
// For n = 600 and limit 256, a goes 600, 300, 150 and b ends at 4. It fails if b outgrows the
// limit; a and b then hold the partial split.
int32_t npu_helper::factorize(uint32_t n, uint32_t limit, uint32_t& a, uint32_t& b) {
  a = n;
  b = 1;
  if (n <= limit) return 0;
  while (a > limit) {
    uint32_t divisor = 0;
    for (uint32_t p : kPrimes) {
      if (a % p == 0) {
        divisor = p;
        break;
      }
    }
    // What remains has no factor in the table, such as 181 with a limit of 100.
    if (divisor == 0) return NPU_SECTION_SELECTOR;
    a /= divisor;
    b *= divisor;
  }
  return b > limit ? NPU_SECTION_SELECTOR : NPU_SECTION_OK;
}

uint32_t npu_helper::get_bpv(npu_quantization_type quant) {
  static constexpr uint32_t kBytes[] = {4, 1, 2, 1, 2, 4};
  const uint32_t q = static_cast<uint32_t>(quant);
  return q < sizeof(kBytes) / sizeof(kBytes[0]) ? kBytes[q] : 0;
}

// A pad above 15 gives -1, which callers must test; a negative one counts as none. Span 115, size
// 112 and pad_before 1 give 2.
int32_t npu_helper::calc_pad_bottom(uint32_t span, uint32_t size, uint32_t pad_before) {
  const int64_t pad = int64_t{span} - size - pad_before;
  if (pad <= 0) return 0;
  return pad > 15 ? -1 : static_cast<int32_t>(pad);
}

// Adds to a number already behind the first plus, so repeated calls accumulate: buf becomes
// buf+16, then buf+24 for a further 8. Text after the digits is kept.
int32_t npu_helper::add_offset_to_addr_symbol(std::string& symbol, uint64_t offset) {
  if (offset == 0 || symbol.empty()) return 0;
  const size_t plus = symbol.find('+');
  if (plus == std::string::npos) {
    symbol += "+" + std::to_string(offset);
    return 0;
  }
  size_t end = plus + 1;
  uint64_t number = 0;
  while (end < symbol.size() && symbol[end] >= '0' && symbol[end] <= '9') {
    number = number * 10 + static_cast<uint64_t>(symbol[end] - '0');
    ++end;
  }
  symbol.replace(plus + 1, end - plus - 1, std::to_string(number + offset));
  return 0;
}

bool npu_helper::verify_dma_padding(uint32_t blocks, uint32_t slice, uint32_t pad, uint32_t stride,
                                    uint32_t extent, uint32_t window) {
  if (blocks < 2 || pad == 0) return true;
  // The first block's advance must cover the leading padding.
  if (uint64_t{stride} * slice < pad) return false;
  // Here slice >= 1 and blocks >= 2, so the inner term is at least 0.
  const uint64_t reach = saturating_mul(uint64_t{blocks - 1} * slice - 1, stride);
  const uint64_t end = reach > kSaturated - window ? kSaturated : reach + window;
  // Two blocks of 4 with stride 2 and window 3 reach (4 - 1) * 2 + 3 = 9, which just fits extent 8
  // plus pad 1.
  return end <= uint64_t{extent} + pad;
}
