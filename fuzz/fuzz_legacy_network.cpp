// Loads arbitrary bytes as an older precompiled network (or bare object) on the simulated device,
// with one client layer descriptor carrying weights and biases, and unloads what loaded.
#include <cstdint>
#include <cstring>
#include <vector>

#include "npu_sim_control.h"
#include "npu_user_driver.h"
#include "os_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (os_log_set_mask(0), true);
  (void)quiet;
  if (size < 4 || size > (1u << 20)) return 0;
  // The driver sends models whose first word is at least 0x20000 to the version-2 road; keep the
  // fuzzer on the older one (or the object magic, which also goes there).
  std::vector<uint8_t> model(data, data + size);
  uint32_t first;
  std::memcpy(&first, model.data(), 4);
  if (first >= 0x20000u && first != 0x72417453u) model[2] = 0, model[3] = 0;

  static const uint8_t weights[64] = {1, 2, 3, 4};
  static const float bias[16] = {0};
  _npu_layer_descriptor_t client;
  std::memset(&client, 0, sizeof(client));
  std::strcpy(client.name, "conv");
  client.u.a.weights.size = sizeof(weights);
  client.u.a.weights.data = weights;
  client.u.a.bias.size = sizeof(bias);
  client.u.a.bias.data = bias;

  npu_load_network_param_t r;
  std::memset(&r, 0, sizeof(r));
  r.model = model.data();
  r.model_size = static_cast<uint32_t>(model.size());
  r.layer_descriptors = &client;
  r.num_layer_descriptors = 1;
  uint32_t handle = 0;
  if (npu_load_network(&r, &handle) == 0) npu_unload_network(handle);
  // The simulated device keeps every request for tests to read back; a long run must not.
  npu_sim_clear_records();
  npu_sim_clear_log();
  return 0;
}
