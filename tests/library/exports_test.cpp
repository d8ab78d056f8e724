/*
 * Looks up driver functions by their plain C names in the running process, and calls a few of them
 * to see that they answer. One test uses a fixed list, another extracts the names from the public
 * headers, and the last goes through a client with C linkage before calling the driver directly.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "npu_user_driver.h"

extern "C" {
extern void (*const npu_public_functions[])(void);
extern const unsigned npu_public_function_count;
npu_sts_t npu_c_client_read_info(uint32_t* info);
}

namespace {

TEST(library, ExportsTheDriverInterfaceWithCLinkage) {
  EXPECT_EQ(20u, npu_public_function_count);
  for (unsigned i = 0; i < npu_public_function_count; ++i)
    EXPECT_NE(nullptr, npu_public_functions[i]);
  const char* names[] = {"npu_init",       "npu_get_property", "os_log",         "os_str_xtoi",
                         "ioctl_get_info", "npu_ioctl_init",   "get_npu_fw_caps"};
  for (const char* name : names) EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, name)) << name;
  // Internals and the stand-ins stay hidden.
  EXPECT_EQ(nullptr, dlsym(RTLD_DEFAULT, "_Z13npu_sim_resetv"));
  // A hidden symbol must not resolve by name, so null is the passing result.
  EXPECT_EQ(nullptr, dlsym(RTLD_DEFAULT, "npu_sys_open"));
}

// Every C function a public driver header marks for export is really exported: the list follows the
// headers, so a function added later cannot be left out of it.
std::vector<std::string> exported_names_declared_in(const std::string& header) {
  // The return type is matched lazily and the group captures the identifier right before the
  // parenthesis: "NPU_EXPORT npu_sts_t npu_init(" yields npu_init.
  static const std::regex decl(R"(NPU_EXPORT\s+[A-Za-z_][A-Za-z0-9_ \*]*?\b([A-Za-z_]\w*)\s*\()");
  // An unreadable header yields no names and no error here.
  std::ifstream in(header);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::vector<std::string> names;
  for (std::sregex_iterator m(all.begin(), all.end(), decl), end; m != end; ++m)
    names.push_back((*m)[1]);
  return names;
}

TEST(library, ExportsEveryFunctionItsHeadersDeclare) {
  std::stringstream headers(NPU_PUBLIC_HEADERS);
  size_t checked = 0;
  for (std::string header; std::getline(headers, header, ',');) {
    for (const std::string& name : exported_names_declared_in(header)) {
      EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, name.c_str())) << name << " declared in " << header;
      ++checked;
    }
  }
  // Guards against passing with few or no names, for example when headers cannot be read.
  EXPECT_GT(checked, 150u);
}

TEST(library, OpensAndAnswersFromC) {
  uint32_t info[2] = {0, 0};
  EXPECT_EQ(NPU_STS_SUCCESS, npu_c_client_read_info(info));
  EXPECT_EQ(NPU_DRIVER_VERSION, info[0]);
  ASSERT_EQ(NPU_STS_SUCCESS, npu_init());
  uint32_t generation = 0;
  EXPECT_EQ(NPU_STS_SUCCESS,
            npu_get_property(NPU_PROP_ID_HW_GENERATION, sizeof generation, &generation, nullptr));
  EXPECT_TRUE(generation == 1 || generation == 2);
  EXPECT_EQ(NPU_STS_SUCCESS, npu_deinit());
}

}  // namespace
