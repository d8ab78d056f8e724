#ifndef ZOR_NN_LUT_BASE_H
#define ZOR_NN_LUT_BASE_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "npu_export.h"
#include "zor_nn_lut.h"
#include "zor_nn_serializer.h"

// Statuses: ZOR_NN_OK success, ZOR_NN_ERR_STREAM stream failure or a platform code above 2,
// ZOR_NN_ERR_INVALID no lines, a line that does not parse, or a stored array of unexpected length.
// A read or build that fails leaves the table empty.
class NPU_EXPORT zor_nn_lut_base : public zor_nn_lut, public zor_nn_serializer {
 public:
  // Bytes of one entry in a model file.
  static constexpr unsigned int ENTRY_BYTES = 168;
  // The newest model-file form, read by deserialize(is).
  static constexpr unsigned int CURRENT_GRAPH_VERSION = 105;

  zor_nn_lut_base();
  ~zor_nn_lut_base() override;
  zor_nn_lut_base(const zor_nn_lut_base&) = delete;
  zor_nn_lut_base& operator=(const zor_nn_lut_base&) = delete;

  unsigned int init(const std::vector<std::string>& lines) override;
  unsigned int serialize(std::ostream& os) override;
  unsigned int deserialize(std::istream& is) override;
  unsigned int rm_ref() override;
  unsigned int set_platform(zor_nn_platform platform) override;
  zor_nn_platform platform() const override { return mPlatform; }

  // The entries, or null while none are loaded.
  const zor_lut_param* lut() const { return mEntries.empty() ? nullptr : mEntries.data(); }
  unsigned int lut_size() const { return static_cast<unsigned int>(mEntries.size()); }
  void add_ref() { ++mRefCount; }
  unsigned int ref_count() const { return mRefCount; }

  // The record as a model file of that graph version holds it: the platform word is there from
  // version 102 on.
  unsigned int deserialize(std::istream& is, unsigned int graph_version);
  unsigned int deserialize_v1(std::istream& is);
  unsigned int deserialize_v2(std::istream& is);

  // Position of the n-th (from 1) occurrence of ch; the text length when there are fewer;
  // 0xFFFFFFFF for n 0 or an empty text.
  static unsigned int find_nth_of(const std::string& text, unsigned int n, char ch);
  // One entry from joined measurement text or a tiling-table initialiser line.
  static unsigned int parse_entry(const std::string& text, zor_lut_param& entry);

 private:
  unsigned int read_entries(std::istream& is, uint32_t count);

  std::vector<zor_lut_param> mEntries;
  uint32_t mRefCount = 1;
  zor_nn_platform mPlatform = ZOR_NN_PLATFORM_GEN1;
};

#endif
