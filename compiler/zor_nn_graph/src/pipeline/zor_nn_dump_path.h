#ifndef ZOR_NN_DUMP_PATH_H
#define ZOR_NN_DUMP_PATH_H

#include <string>

// Files the compiler writes are named after the graph, a name the model sets. Only relative
// names that stay below the working folder are written to.
class zor_nn_dump_path {
 public:
  zor_nn_dump_path() = delete;

  // False, with an error line, for an absolute name or one with a ".." component.
  static bool accept(const std::string& name);
};

#endif
