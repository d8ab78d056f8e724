#include "zor_nn_compiler_graph.h"

zor_nn_compiler_graph::zor_nn_compiler_graph(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "graph transformation") {}

zor_nn_compiler_graph::~zor_nn_compiler_graph() {}

unsigned int zor_nn_compiler_graph::compile(zor_nn_graph_base&) { return 0; }
