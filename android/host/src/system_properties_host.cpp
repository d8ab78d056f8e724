// System properties: what tests set, else the environment (NPU_SYSPROP_<name, '.' as '_'>).
#include <stdlib.h>

#include <cstring>

#include "sim_state.h"
#include "system_properties.h"

// Returns the number of characters copied, without the terminator. A null name or an unknown
// property gives an empty string and 0, and a null value buffer gives 0.
extern "C" int __system_property_get(const char* name, char* value) {
  sim_scope scope;
  if (value == nullptr) return 0;
  value[0] = '\0';
  if (name == nullptr) return 0;
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> g(sim().lock);
    auto it = sim().properties.find(name);
    if (it != sim().properties.end()) {
      text = it->second;
    } else {
      // The name "a.b.c" is looked up as NPU_SYSPROP_a_b_c.
      std::string env = std::string("NPU_SYSPROP_") + name;
      for (char& c : env) {
        if (c == '.') c = '_';
      }
      const char* v = getenv(env.c_str());
      if (v != nullptr) text = v;
    }
  }
  // Longer text is cut so that the terminator still fits.
  size_t n =
      text.size() < SYSTEM_PROPERTY_VALUE_MAX - 1 ? text.size() : SYSTEM_PROPERTY_VALUE_MAX - 1;
  std::memcpy(value, text.data(), n);
  value[n] = '\0';
  return static_cast<int>(n);
}
