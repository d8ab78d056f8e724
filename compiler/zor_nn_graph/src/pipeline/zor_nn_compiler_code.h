#ifndef ZOR_NN_COMPILER_CODE_H
#define ZOR_NN_COMPILER_CODE_H

#include "zor_nn_compiler_stage.h"

class zor_nn_assembler_file;

// "code generation": links the per-layer objects of every op node that has a kernel into one
// UBO object, allocates the object buffer (binary item 0) and writes the object into it, then
// releases the layers' sections unless the info dump is to print them. Runs on the compiling
// thread beside data conversion; it is the only writer of the binary items then.
class zor_nn_compiler_code : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_code(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_code() override;

  // Deletes the assembler of the previous compilation.
  unsigned int cleanup() override;
  unsigned int compile(zor_nn_graph_base& graph) override;

  unsigned int generate_ubo(zor_nn_graph_base& graph);

 private:
  zor_nn_assembler_file* mAssembler = nullptr;
};

#endif
