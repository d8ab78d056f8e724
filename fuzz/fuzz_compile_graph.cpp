// Reads arbitrary bytes as a model file and runs every graph the reader accepts through the
// partitioner and then, whatever it answered, through a compiler with a finite memory source.
// Byte 0 bit 0 selects the hardware generation; the model file follows.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "capped_allocator.h"
#include "npu_log.h"
#include "zor_nn_compiler.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_partition.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr uint64_t kHeapCap = 64ull << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (npu_log::set_level(0), true);
  (void)quiet;
  if (size < 1 || size > kMaxInput) return 0;
  zor_nn_factory* factory = zor_nn_factory::get();
  std::unique_ptr<zor_nn_graph> g(factory->create_graph(""));
  if (!g) return 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  if (static_cast<zor_nn_graph_base*>(g.get())->deserialize(is) != 0) return 0;

  std::unique_ptr<zor_nn_partition> part(factory->create_partition());
  if (part && part->init(*g) == 0) part->supported();
  part.reset();

  capped_allocator allocator(kHeapCap);
  std::unique_ptr<zor_nn_compiler> c(factory->create_compiler());
  if (!c) return 0;
  c->set_property(ZOR_NN_COMPILE_LOG_LEVEL, 0);
  c->set_property(ZOR_NN_COMPILE_HW_GENERATION, data[0] & 1u);
  if (c->init(allocator) == 0) c->compile(*g);
  c->deinit();
  return 0;
}
