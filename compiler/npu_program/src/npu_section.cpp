/*
 * Prints the opening directive of a section and supplies the defaults that derived sections
 * override. By default the size query leaves its argument unchanged and the binary output is
 * empty, and both report success.
 */
#include "npu_section.h"

#include "npu_section_status.h"

namespace {
constexpr const char* kDirectiveNames[] = {".calcfg", ".dmacfg",  ".cpccmd",
                                           ".extern", ".caldata", ".customdata"};
constexpr uint32_t kDirectiveCount = sizeof(kDirectiveNames) / sizeof(kDirectiveNames[0]);
}  // namespace

npu_section::npu_section(npu_section_type type, const std::string& name)
    : mType(type), mName(name) {}

npu_section::~npu_section() {}

const char* npu_section::directive_name(uint32_t type) {
  // Types count from 1: type 1 gives ".calcfg", type 6 gives ".customdata", and 0 or 7 gives
  // nullptr.
  return type >= 1 && type <= kDirectiveCount ? kDirectiveNames[type - 1] : nullptr;
}

int npu_section::generate(std::ostream& os) {
  // Every section prints its numbers in decimal whatever the stream was left in.
  os << std::dec << '\n' << (mType == NPU_SECTION_CPC ? ".tsect " : ".section ");
  const char* name = directive_name(mType);
  // The keyword is already in the stream here, so an unknown type leaves a partial line behind.
  if (name == nullptr) return NPU_SECTION_SELECTOR;
  os << '"' << name << '"' << '\n';
  return NPU_SECTION_OK;
}

int npu_section::generateUboSection(std::ostream&) { return NPU_SECTION_OK; }

int npu_section::get_size(int&) { return NPU_SECTION_OK; }

void npu_section::release_built() {}

std::vector<npu_patch_info>& npu_section::get_patch_info() { return mPatchInfo; }
