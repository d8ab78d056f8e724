// Loads arbitrary bytes as a serialised network image on the simulated device, stamped with the
// running library's versions so the sections rather than the version check are explored. A network
// that loads is executed once with driver-made temporaries and then unloaded; afterwards nothing
// may remain (ION memory, mappings, networks, device references): abort so the input is kept.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "npu_execute.h"
#include "npu_network.h"
#include "npu_sim_control.h"
#include "npu_user_driver.h"
#include "os_api.h"

namespace {

constexpr size_t kMaxIo = 1u << 20;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

bool opened() {
  os_log_set_mask(0);
  npu_sim_set_ion_heap_size(64u << 20);  // a small device heap: sizes without contents fail
  return npu_init() == 0;
}

// Client buffers as the network describes them, read in its own format.
void execute_once(uint32_t handle) {
  uint32_t ins = 0, outs = 0;
  if (npu_get_num_buffers(handle, &ins, &outs) != 0 || ins > 64 || outs > 64) return;
  std::vector<uint32_t> in_ids(ins + 1), out_ids(outs + 1);
  if (npu_get_buffer_ids(handle, in_ids.data(), ins, out_ids.data(), outs) != 0) return;
  std::vector<_npu_buffer_v2_t> in(ins), out(outs);
  std::vector<std::vector<uint8_t>> memory;
  uint64_t total = 0;
  for (int side = 0; side < 2; ++side) {
    std::vector<_npu_buffer_v2_t>& records = side == 0 ? in : out;
    const std::vector<uint32_t>& ids = side == 0 ? in_ids : out_ids;
    for (size_t k = 0; k < records.size(); ++k) {
      _npu_buffer_v2_t& r = records[k];
      std::memset(&r, 0, sizeof r);
      uint32_t size = 0;
      if (npu_get_buffer_desc(handle, ids[k], &r.desc, &size) != 0) return;
      total += size;
      if (total > kMaxIo) return;
      memory.emplace_back(size == 0 ? 1 : size, static_cast<uint8_t>(k * 13 + 1));
      r.mem.size = size;
      r.mem.cpu_address = memory.back().data();
    }
  }
  npu_execute_network_v2_param_t x;
  std::memset(&x, 0, sizeof x);
  x.handle = handle;
  x.num_inputs = static_cast<int32_t>(ins);
  x.inputs = in.data();
  x.num_outputs = static_cast<int32_t>(outs);
  x.outputs = out.data();
  x.flags = NPU_EXEC_FLAG_RAW_OUTPUT;
  npu_execute_network_v2(&x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = opened();
  if (!ready || size < 64 || size > (4u << 20)) return 0;
  std::vector<uint8_t> image(data, data + size);
  put32(image, 0, NPU_MODEL_VERSION_2);
  put32(image, 36, get_npu_hw_version());
  put32(image, 40, get_npu_fw_version());
  put32(image, 44, get_nnc_compiler_version());
  put32(image, 48, get_npu_drv_version());

  npu_load_network_param_t r;
  std::memset(&r, 0, sizeof r);
  r.model = image.data();
  r.model_size = static_cast<uint32_t>(image.size());
  uint32_t handle = 0;
  if (npu_load_network(&r, &handle) == 0) {
    execute_once(handle);
    npu_unload_network(handle);
  }
  // Nothing of the input may stay behind; the driver itself keeps its one device open.
  int dsp = 0;
  for (const npu_sim_remote_call& c : npu_sim_remote_calls())
    dsp += c.result != 0 ? 0 : c.map ? 1 : -1;
  if (npu_sim_live_dma_bufs() != 0 || npu_sim_mapped_buffers() != 0 ||
      !npu_sim_loaded_networks().empty() || npu_sim_open_devices() != 1 || dsp != 0)
    std::abort();
  npu_sim_clear_records();
  npu_sim_clear_log();
  return 0;
}
