#ifndef ZOR_NN_GRAPH_META_H
#define ZOR_NN_GRAPH_META_H

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "npu_export.h"
#include "zor_nn_lut.h"
#include "zor_nn_serializer.h"

class zor_nn_lut_base;

// The metadata of a graph: the measured lookup table (one counted reference), the flags word
// (bit 0: already transformed) and the output ids. Written at the end of every model file.
class NPU_EXPORT zor_nn_graph_meta : public zor_nn_serializer {
 public:
  static constexpr uint32_t FLAG_TRANSFORMED = 1u;

  zor_nn_graph_meta();
  ~zor_nn_graph_meta() override;
  zor_nn_graph_meta(const zor_nn_graph_meta&) = delete;
  zor_nn_graph_meta& operator=(const zor_nn_graph_meta&) = delete;

  // Holds a fresh empty table in place of any held one; ZOR_NN_ERR_ALLOC when none can be made.
  unsigned int init();
  unsigned int deinit();
  // Takes a reference on the table before dropping the held one; 5 for null.
  unsigned int set_lut(zor_nn_lut_base* lut);
  // The held table when it has entries and suits the platform; ZOR_NN_PLATFORM_ANY matches any.
  zor_nn_lut_base* lut(zor_nn_platform platform) const;
  zor_nn_lut_base* held_lut() const { return mLut; }

  unsigned int set_transformed_flag(bool flag);
  bool get_transfomed_flag() const { return (mFlags & FLAG_TRANSFORMED) != 0; }
  uint32_t flags() const { return mFlags; }
  // Appends.
  unsigned int set_graph_output_ids(const std::vector<unsigned int>& ids);
  std::vector<unsigned int>& get_graph_output_ids() { return mOutputIds; }

  unsigned int serialize(std::ostream& os) override;
  unsigned int serialize_lut(std::ostream& os);
  // The record of the current graph version.
  unsigned int deserialize(std::istream& is) override;
  // The record as a model file of graph version `version` holds it.
  unsigned int deserialize(std::istream& is, unsigned int version);
  unsigned int deserialize_lut(std::istream& is, unsigned int version);

 private:
  zor_nn_lut_base* mLut = nullptr;
  uint32_t mFlags = 0;
  std::vector<unsigned int> mOutputIds;
};

#endif
