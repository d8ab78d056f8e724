// Reads arbitrary bytes as a model file; a graph that reads back must also write, clone and walk.
#include <cstdint>
#include <sstream>
#include <string>

#include "npu_log.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (npu_log::set_level(0), true);
  (void)quiet;
  zor_nn_graph* g = zor_nn_factory::get()->create_graph("");
  if (!g) return 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
  auto* base = static_cast<zor_nn_graph_base*>(g);
  if (base->deserialize(is) == 0) {
    std::ostringstream os;
    base->serialize(os);
    zor_nn_graph_base* copy = base->clone();
    delete copy;
  }
  delete g;
  return 0;
}
