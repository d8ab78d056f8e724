#include "zor_nn_compiler_target.h"

zor_nn_compiler_target::zor_nn_compiler_target(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "target optimization") {}

zor_nn_compiler_target::~zor_nn_compiler_target() {}

unsigned int zor_nn_compiler_target::compile(zor_nn_graph_base&) { return 0; }

zor_nn_target_base* zor_nn_compiler_target::get_target(zor_nn_node_base*) const { return nullptr; }
