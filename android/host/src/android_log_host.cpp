// The platform log: every entry is kept for tests. On a device the entries go to the system log,
// not to the client's terminal; here they are echoed to standard error only when NPU_SIM_LOG_STDERR
// is set to something other than "0".
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "android_log.h"
#include "npu_sim_control.h"
#include "sim_state.h"

namespace {

// Enough for any test; older entries go first so a long run cannot grow without bound.
constexpr size_t kMaxEntries = 100000;

struct log_store {
  std::mutex lock;
  std::vector<npu_sim_log_entry> entries;
};

bool echo_to_stderr() {
  const char* v = getenv("NPU_SIM_LOG_STDERR");
  return v != nullptr && v[0] != '\0' && !(v[0] == '0' && v[1] == '\0');
}

log_store& store() {
  static log_store* s = new log_store;  // never destroyed: used from static destructors too
  return *s;
}

}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  sim_scope scope;
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return n;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&text[0], text.size(), fmt, ap);
  text.resize(static_cast<size_t>(n));
  const char* t = tag != nullptr ? tag : "";
  if (echo_to_stderr()) fprintf(stderr, "%s: %s\n", t, text.c_str());
  log_store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.entries.size() >= kMaxEntries)
    s.entries.erase(s.entries.begin(), s.entries.begin() + kMaxEntries / 2);
  s.entries.push_back({prio, t, text});
  return n;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  sim_scope scope;
  va_list ap;
  va_start(ap, fmt);
  int n = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return n;
}

std::vector<npu_sim_log_entry> npu_sim_log() {
  log_store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  return s.entries;
}

void npu_sim_clear_log() {
  log_store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  s.entries.clear();
}
