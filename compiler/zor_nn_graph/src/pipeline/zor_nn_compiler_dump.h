#ifndef ZOR_NN_COMPILER_DUMP_H
#define ZOR_NN_COMPILER_DUMP_H

#include <cstdint>
#include <string>

#include "zor_nn_compile_info.h"
#include "zor_nn_compiler_stage.h"

// "info dump", the last stage: when compile property 6 is set it writes what the earlier stages
// left (binary items, input and output items, node order, targets, multiply-accumulate record)
// to files named after the graph: ".ubo", ".ilm", ".bin", "_io.txt", "_buf.txt" and, with
// property 13, "_macc.csv". The graph's name comes from the model: an absolute name or one with
// a ".." component is refused.
class zor_nn_compiler_dump : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_dump(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_dump() override;

  // The OR of the files' statuses: ZOR_NN_ERR_STREAM a file that could not be written completely;
  // ZOR_NN_ERR_INVALID a refused name, or a missing node order, node, target, port, tensor or
  // buffer address.
  unsigned int compile(zor_nn_graph_base& graph) override;

  // One file each; `name` is the base name the suffix is appended to.
  unsigned int dump_ubo(const std::string& name);
  unsigned int dump_ilm(zor_nn_graph_base& graph);
  unsigned int dump_netwrok_bin(const std::string& name);
  unsigned int dump_io(const std::string& name);
  unsigned int dump_buf_info(const std::string& name);
  unsigned int dump_macc_info(const std::string& name);

  // ZOR_NN_OK once every byte is written and the file closed; ZOR_NN_ERR_STREAM otherwise.
  static unsigned int save_to_file(const std::string& path, const unsigned char* data,
                                   uint32_t size);
  // The first binary item of that kind, or null.
  zor_nn_bin_item_info* get_bin_obj(zor_nn_bin_item_type kind);
};

#endif
