#include "coding_bit.h"

#include "isa_status.h"

namespace {

// Shifts by the full word width or more give 0 here; in C++ they are undefined.
uint32_t ShiftRight(uint32_t value, int64_t shift) { return shift >= 32 ? 0u : value >> shift; }

uint32_t LowMask(int count) { return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1u; }

}  // namespace

CodingBit::~CodingBit() {}

int CodingBit::PushAcross(unsigned int value, int64_t end) {
  if (static_cast<int64_t>(mWordIndex) * 32 + end > MAX_BITS) {
    // The low part stays in the last word; the packer now counts as full and keeps its count.
    const State count = BitCount();
    mWordIndex = MAX_WORDS;
    mBitPosition = count - MAX_BITS;
    return ISA_PACK_OVERFLOW;
  }
  const State oldPosition = mBitPosition;
  const State oldWord = mWordIndex;
  mWordIndex = static_cast<State>(oldWord + end / 32);
  mBitPosition = static_cast<State>(end % 32);
  // A wide zero fill may run past several words: each one reached starts cleared.
  for (State w = oldWord + 1; w <= LastWordReached(); ++w) mWords[w] = 0;
  // The high part of the value goes to the next word.
  if (end >= 64 || mBitPosition != 0) {
    mWords[oldWord + 1] = ShiftRight(value, 32 - oldPosition);
  }
  return ISA_OK;
}

void CodingBit::GetCodingBits(std::ostream& out) const {
  const int last = static_cast<int>((BitCount() - 1) / 32);
  // One write for all the words: a put per byte costs a stream call each.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The words are held least significant byte first already.
  out.write(reinterpret_cast<const char*>(mWords), (last + 1) * 4);
#else
  char bytes[MAX_WORDS * 4];
  int n = 0;
  for (int w = 0; w <= last; ++w) {
    const uint32_t word = mWords[w];
    for (int b = 0; b < 4; ++b) {
      bytes[n++] = static_cast<char>((word >> (8 * b)) & 0xFFu);
    }
  }
  out.write(bytes, n);
#endif
}

int CodingBit::ExtractBits(int start, int count, unsigned int& out) const {
  if (start < 0 || count < 1 || count > 32 || static_cast<int64_t>(start) + count > MAX_BITS) {
    return ISA_PACK_OVERFLOW;
  }
  const int word = start / 32;
  const int bit = start % 32;
  // Words the packing has not reached hold no bits.
  const State reached = LastWordReached();
  const uint32_t low = word <= reached ? mWords[word] : 0u;
  if (bit + count <= 32) {
    out = (low >> bit) & LowMask(count);
    return ISA_OK;
  }
  const int lowCount = 32 - bit;
  const int rest = count - lowCount;
  const uint32_t high = word + 1 <= reached ? mWords[word + 1] : 0u;
  out = (low >> bit) | ((high & LowMask(rest)) << lowCount);
  return ISA_OK;
}
