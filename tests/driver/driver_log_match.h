#ifndef DRIVER_LOG_MATCH_H
#define DRIVER_LOG_MATCH_H

#include <string>

#include "npu_sim_control.h"

// True when a captured platform log entry contains `needle`.
inline bool driver_logged(const std::string& needle) {
  for (const npu_sim_log_entry& e : npu_sim_log())
    if (e.text.find(needle) != std::string::npos) return true;
  return false;
}

#endif
