// Opens arbitrary bytes as a UBO object and, when the reader accepts them, runs every lookup and
// patch a load would run. Anything the reader accepts must be safe to patch.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host_ubo.h"
#include "os_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (os_log_set_mask(0), true);
  (void)quiet;
  if (size > (1u << 20)) return 0;
  // Word-aligned private copy: the patcher writes into the object.
  std::vector<uint32_t> words((size + 3) / 4 + 1, 0);
  std::memcpy(words.data(), data, size);
  host_ubo_container_t c;
  std::memset(&c, 0, sizeof(c));
  if (host_ubo_init_container(&c, words.data(), static_cast<uint32_t>(size)) != 0) return 0;

  static const char* const names[] = {"$_0", "$_1", "$_4294967295", "ubo", "", "$_"};
  for (const char* name : names) {
    host_ubo_var_info_t info;
    host_ubo_get_variable_info(&c, name, &info);
    host_ubo_get_variable_address(&c, name);
    host_ubo_get_symbol_entry(&c, name);
    host_ubo_patch_by_name(&c, name, 0x12345678u);
  }
  for (uint32_t id = 0; id < 4; ++id) {
    host_ubo_get_extern_entry(&c, id);
    host_ubo_get_extern_entry_by_encoded_id(&c, id);
    uint32_t count = 0;
    host_ubo_get_num_loc_by_enc_id(&c, id, &count);
    host_ubo_var_info_t* records = nullptr;
    if (host_ubo_get_variable_info_by_encoded_id(&c, id, &records, &count) == 0 && records)
      os_mem_free(records);
    host_ubo_patch_by_id(&c, id, 0xA5A5A5A5u);
    host_ubo_patch_by_encoded_id(&c, id, 0x5A5A5A5Au);
  }
  host_ubo_global_patch(&c, 0x80000000u);
  return 0;
}
