#ifndef TESTS_ISA_TEST_UTIL_H
#define TESTS_ISA_TEST_UTIL_H

#include <cstdio>
#include <sstream>
#include <string>

#include "instruction.h"

// Bytes as "aa bb cc", the form the word examples are written in.
inline std::string HexBytes(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", static_cast<unsigned char>(bytes[i]));
    if (i != 0) out += ' ';
    out += buf;
  }
  return out;
}

struct Encoded {
  int status;
  std::string hex;
};

inline Encoded Encode(Instruction& inst) {
  std::ostringstream out;
  const int status = inst.GenerateUBO(out);
  return {status, HexBytes(out.str())};
}

// The raw bytes of an instruction's words, whatever the status.
inline std::string Raw(Instruction& inst) {
  std::ostringstream out;
  inst.GenerateUBO(out);
  return out.str();
}

// Bit n of a little-endian byte string.
inline bool BitAt(const std::string& raw, int n) {
  return (static_cast<unsigned char>(raw[static_cast<size_t>(n / 8)]) >> (n % 8)) & 1u;
}

#endif
