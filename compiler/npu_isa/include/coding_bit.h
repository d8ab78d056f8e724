#ifndef NPU_ISA_CODING_BIT_H
#define NPU_ISA_CODING_BIT_H

#include <cstdint>
#include <ostream>

#include "isa_status.h"
#include "npu_export.h"

// Packs values side by side into up to 32 words of 32 bits, lowest bit first, and writes the
// words least significant byte first. Values are not masked: callers pass values that fit.
class NPU_EXPORT CodingBit {
 public:
  static const int MAX_WORDS = 32;
  static const int MAX_BITS = MAX_WORDS * 32;

  // Words are cleared as the packing reaches them, not all up front: most users fill a few.
  CodingBit() : mWordIndex(0), mBitPosition(0) { mWords[0] = 0; }
  virtual ~CodingBit();

  // Inline: an instruction's encoder packs some fifty fields one after the other.
  int PushBits(unsigned int value, int width) {
    if (mWordIndex >= MAX_WORDS || width < 0) {
      return ISA_PACK_OVERFLOW;
    }
    mWords[mWordIndex] |= value << mBitPosition;
    const int64_t end = static_cast<int64_t>(mBitPosition) + width;
    if (end < 32) {
      mBitPosition = static_cast<State>(end);
      return ISA_OK;
    }
    if (end < 64 && mWordIndex < MAX_WORDS - 1) {
      // Into the next word, within the packer.
      const State oldPosition = mBitPosition;
      ++mWordIndex;
      mBitPosition = static_cast<State>(end - 32);
      // The next word starts with the value's high part, if any reaches it.
      mWords[mWordIndex] = mBitPosition != 0 && oldPosition != 0 ? value >> (32 - oldPosition) : 0u;
      return ISA_OK;
    }
    return PushAcross(value, end);
  }
  void GetCodingBits(std::ostream& out) const;
  int ExtractBits(int start, int count, unsigned int& out) const;

 private:
  // The rest of PushBits for a value that reaches past the next word or the last word; end is the
  // bit after it.
  int PushAcross(unsigned int value, int64_t end);

  // The packer's place is of a type that no word and no field value (uint32_t, unsigned int) can
  // alias, so that an encoder's run of inlined pushes keeps it in registers instead of reloading
  // it after every word it stores; long is the machine word on both the 32- and 64-bit builds.
  using State = long;

  // Bits pushed so far; kept by the word index and position, with no count of its own to update.
  State BitCount() const { return mWordIndex * 32 + mBitPosition; }
  // The last word the packing reached, which with all before it is cleared or written.
  State LastWordReached() const {
    const State word = BitCount() / 32;
    return word < MAX_WORDS ? word : MAX_WORDS - 1;
  }

  uint32_t mWords[MAX_WORDS];
  State mWordIndex;
  // Within 0..31, except once a push overflowed: then below 0, so that BitCount still tells the
  // bits pushed before.
  State mBitPosition;
};

#endif
