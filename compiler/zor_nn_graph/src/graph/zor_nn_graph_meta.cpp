/*
 * Keeps a graph's metadata, a reference-counted table, a flag word and a list of output ids, and
 * stores them in that order. A table must be in place, through init or set_lut, before serialize
 * or deserialize is called, since reading fills the existing table and does not create one. The
 * file's version decides how many of the three parts are read.
 */
#include "zor_nn_graph_meta.h"

#include <istream>
#include <new>
#include <ostream>

#include "zor_nn_logging.h"
#include "zor_nn_lut_base.h"
#include "zor_nn_status.h"

namespace {

typedef zor_nn_serializer codec;

}  // namespace

zor_nn_graph_meta::zor_nn_graph_meta() {}

zor_nn_graph_meta::~zor_nn_graph_meta() { deinit(); }

unsigned int zor_nn_graph_meta::init() {
  deinit();
  mLut = new (std::nothrow) zor_nn_lut_base();
  return mLut == nullptr ? ZOR_NN_ERR_ALLOC : ZOR_NN_OK;
}

unsigned int zor_nn_graph_meta::deinit() {
  if (mLut != nullptr) mLut->rm_ref();
  mLut = nullptr;
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_meta::set_lut(zor_nn_lut_base* lut) {
  if (lut == nullptr) return ZOR_NN_ERR_INVALID;
  // The new reference is taken before the old one is dropped. If the same table is set again and
  // this record holds its last reference, the reverse order would free it.
  lut->add_ref();
  if (mLut != nullptr) mLut->rm_ref();
  mLut = lut;
  return ZOR_NN_OK;
}

zor_nn_lut_base* zor_nn_graph_meta::lut(zor_nn_platform platform) const {
  if (mLut == nullptr || mLut->lut() == nullptr) return nullptr;
  // Here code 2 is the wildcard of graph copies; the table's own code 2 is a hardware generation.
  if (platform == ZOR_NN_PLATFORM_ANY || platform == mLut->platform()) return mLut;
  zor_nn_logging::warn(
      "Local LUT incompatible to current platform. Current platform: %d LUT platform: %d\n",
      static_cast<int>(platform), static_cast<int>(mLut->platform()));
  return nullptr;
}

unsigned int zor_nn_graph_meta::set_transformed_flag(bool flag) {
  if (flag) {
    mFlags |= FLAG_TRANSFORMED;
  } else {
    mFlags &= ~FLAG_TRANSFORMED;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_meta::set_graph_output_ids(const std::vector<unsigned int>& ids) {
  // A copy first: the caller may pass this record's own list.
  const std::vector<unsigned int> add = ids;
  // Ids are appended, not replaced: {1, 2} followed by {3} leaves {1, 2, 3}, and repeats are kept.
  mOutputIds.insert(mOutputIds.end(), add.begin(), add.end());
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_meta::serialize_lut(std::ostream& os) {
  if (mLut == nullptr) return ZOR_NN_ERR_STREAM;
  return mLut->serialize(os);
}

unsigned int zor_nn_graph_meta::serialize(std::ostream& os) {
  unsigned int st = serialize_lut(os);
  st |= codec::serialize(os, mFlags);
  st |= codec::serialize(os, mOutputIds);
  return st;
}

unsigned int zor_nn_graph_meta::deserialize_lut(std::istream& is, unsigned int version) {
  if (mLut == nullptr) return ZOR_NN_ERR_STREAM;
  return mLut->deserialize(is, version);
}

unsigned int zor_nn_graph_meta::deserialize(std::istream& is, unsigned int version) {
  unsigned int st = deserialize_lut(is, version);
  // Version 101 holds the table alone, 102 to 104 add the flags, and 105 onwards adds the output
  // ids. Fields not in the file keep their present values.
  if (version < 102) return st;
  st |= codec::deserialize(is, mFlags);
  if (version < 105) return st;
  st |= codec::deserialize_pod_vec(is, mOutputIds);
  return st;
}

unsigned int zor_nn_graph_meta::deserialize(std::istream& is) {
  return deserialize(is, zor_nn_lut_base::CURRENT_GRAPH_VERSION);
}
