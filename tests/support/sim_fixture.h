#ifndef SIM_FIXTURE_H
#define SIM_FIXTURE_H

// Header only: test binaries that do not link the platform stand-ins include nothing of it.

#include <gtest/gtest.h>

#include <string>

#include "npu_sim_control.h"

// Number of captured platform log entries that contain needle.
inline int sim_log_count(const std::string& needle) {
  int n = 0;
  for (const npu_sim_log_entry& e : npu_sim_log()) {
    if (e.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

inline bool sim_logged(const std::string& needle) { return sim_log_count(needle) > 0; }

// Starts every test from a fresh simulated device.
class sim_test : public ::testing::Test {
 protected:
  void SetUp() override { npu_sim_reset(); }
  void TearDown() override { npu_sim_reset(); }
};

#endif
