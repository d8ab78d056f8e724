/*
 * Small readers and a guard for section tests. A test picks a hardware version for its scope, runs
 * a section through text_of or binary_of to get the output as a string, then splits or indexes
 * those bytes as little-endian integers.
 */
#ifndef TESTS_PROGRAM_TEST_UTIL_H
#define TESTS_PROGRAM_TEST_UTIL_H

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "npu_hw.h"
#include "npu_section.h"

// Selects a hardware version for one test and puts the process back at the 1.1 defaults.
class hw_version_scope {
 public:
  explicit hw_version_scope(npu_version v) { npu_hw::init(v, false); }
  ~hw_version_scope() { npu_hw::init(NPU_VERSION_1_1, false); }
};

inline std::string text_of(npu_section& s) {
  std::ostringstream os;
  s.generate(os);
  return os.str();
}

inline std::string binary_of(npu_section& s, int* status = nullptr) {
  std::ostringstream os;
  const int st = s.generateUboSection(os);
  if (status) *status = st;
  return os.str();
}

// Little-endian u32 words of a byte string (a trailing partial word is dropped).
inline std::vector<uint32_t> words_of(const std::string& bytes) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t w = 0;
    // The unsigned char cast stops bytes of 0x80 and above from being sign-extended over the
    // higher bits.
    for (int b = 3; b >= 0; --b)
      w = (w << 8) | static_cast<unsigned char>(bytes[i + static_cast<size_t>(b)]);
    out.push_back(w);
  }
  return out;
}

// Unlike words_of, this throws std::out_of_range when fewer than four bytes remain at the
// position.
inline uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t w = 0;
  for (int b = 3; b >= 0; --b)
    w = (w << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(b)));
  return w;
}

inline uint16_t u16_at(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                               (static_cast<unsigned char>(bytes.at(at + 1)) << 8));
}

#endif
