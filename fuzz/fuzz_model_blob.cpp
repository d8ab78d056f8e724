// Opens arbitrary bytes as a version-2 model blob held in memory.
#include <cstdint>

#include "npu_log.h"
#include "zor_nn_blob.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (npu_log::set_level(0), true);
  (void)quiet;
  zor_nn_blob* blob = zor_nn_factory::get()->create_blob();
  if (!blob) return 0;
  zor_nn_graph* g = blob->get_graph(data, size);
  delete g;
  delete blob;
  return 0;
}
