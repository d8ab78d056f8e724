/*
 * Writes vectors, or one chosen field of each dimension in a tensor layout, to a stream as a
 * bracketed, comma-separated list. Number formatting follows the flags and precision already set
 * on the stream.
 */
#include <cstddef>
#include <ostream>

#include "zor_nn_helper.h"

namespace {

// Values 1, 2 and 3 print as [1,2,3]; an empty vector prints as [].
template <typename T>
void dump_list(const std::vector<T>& values, std::ostream& os) {
  os << "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) os << ",";
    os << values[i];
  }
  os << "]";
}

}  // namespace

void zor_nn_helper::dump_vector(const std::vector<int>& values, std::ostream& os) {
  dump_list(values, os);
}

void zor_nn_helper::dump_vector(const std::vector<unsigned int>& values, std::ostream& os) {
  dump_list(values, os);
}

void zor_nn_helper::dump_vector(const std::vector<float>& values, std::ostream& os) {
  dump_list(values, os);
}

// field is the byte offset of a member within zor_nn_layout_per_dim, not an ordinal. An offset
// that matches none of the four members collects nothing, so the output is [].
void zor_nn_helper::dump_tensor_layout(const zor_nn_data_layout& layout, std::ostream& os,
                                       unsigned int field) {
  std::vector<unsigned int> values;
  values.reserve(layout.size());
  for (const zor_nn_layout_per_dim& d : layout) {
    switch (field) {
      case offsetof(zor_nn_layout_per_dim, dim_index):
        values.push_back(d.dim_index);
        break;
      case offsetof(zor_nn_layout_per_dim, left_pad):
        values.push_back(d.left_pad);
        break;
      case offsetof(zor_nn_layout_per_dim, valid_size):
        values.push_back(d.valid_size);
        break;
      case offsetof(zor_nn_layout_per_dim, stride):
        values.push_back(d.stride);
        break;
      default:
        break;
    }
  }
  dump_list(values, os);
}
