// Reads arbitrary bytes as the measured lookup-table record of every model-file version, and as
// measurement text lines.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "npu_log.h"
#include "zor_nn_lut_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (npu_log::set_level(0), true);
  (void)quiet;
  if (size < 1) return 0;
  // The first byte picks the version the record was written for.
  const unsigned version = 100u + data[0] % 6u;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    zor_nn_lut_base lut;
    std::istringstream is(bytes);
    if (lut.deserialize(is, version) == 0) {
      std::ostringstream os;
      lut.serialize(os);
    }
  }
  {
    std::vector<std::string> lines;
    std::istringstream text(bytes);
    for (std::string line; std::getline(text, line) && lines.size() < 64;) lines.push_back(line);
    zor_nn_lut_base lut;
    lut.init(lines);
  }
  return 0;
}
