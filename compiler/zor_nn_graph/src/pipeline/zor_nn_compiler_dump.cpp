#include "zor_nn_compiler_dump.h"

#include "zor_nn_compiler_internal.h"

zor_nn_compiler_dump::zor_nn_compiler_dump(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "info dump") {}

zor_nn_compiler_dump::~zor_nn_compiler_dump() {}

unsigned int zor_nn_compiler_dump::compile(zor_nn_graph_base&) {
  return mCompiler.get_compiling_option(ZOR_NN_COMPILE_DUMP) != 0 ? 2 : 0;
}
