#ifndef NPU_SECTION_H
#define NPU_SECTION_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "npu_export.h"
#include "npu_patch_info.h"

// Kind of a program section; also the area kind of its patch records.
enum npu_section_type : uint32_t {
  NPU_SECTION_CAL = 1,      // ".calcfg"
  NPU_SECTION_DMA = 2,      // ".dmacfg"
  NPU_SECTION_CPC = 3,      // ".cpccmd", opened with ".tsect"
  NPU_SECTION_EXTERN = 4,   // ".extern"
  NPU_SECTION_CALDATA = 5,  // ".caldata"
  NPU_SECTION_CUSTOM = 6,   // ".customdata"
};

// Base of every program section of a compiled layer.
//
// Lifecycle: a kernel constructs the section and configures it through the derived class's own
// operations. Afterwards the object assembler asks, in this order, get_size, get_patch_info and,
// once the object is laid out, generateUboSection; the dump stage may call generate at any time
// after configuration. Sections are owned by their kernel; the assembler only borrows them.
class NPU_EXPORT npu_section {
 public:
  npu_section(npu_section_type type, const std::string& name);
  virtual ~npu_section();

  // Text form. The base writes the section directive: an empty line, ".tsect " for CPC and
  // ".section " otherwise, the quoted directive name and a line feed; NPU_SECTION_SELECTOR for an
  // unknown type.
  virtual int generate(std::ostream& os);
  // Binary form; the base writes nothing.
  virtual int generateUboSection(std::ostream& os);
  // Byte size of the binary form; the base leaves size unchanged.
  virtual int get_size(int& size);
  // The section's patch records; the caller may read them but the assembler fixes up copies.
  virtual std::vector<npu_patch_info>& get_patch_info();
  // Lets go of what was built only to produce the forms above; the configuration stays and a
  // later request builds it again. The base builds nothing of the kind.
  virtual void release_built();

  const std::string& getName() const { return mName; }
  npu_section_type getType() const { return mType; }

  // Directive name of a section type without quotes, or nullptr outside 1 to 6.
  static const char* directive_name(uint32_t type);

 protected:
  npu_section_type mType;
  std::string mName;
  std::vector<npu_patch_info> mPatchInfo;
};

#endif
