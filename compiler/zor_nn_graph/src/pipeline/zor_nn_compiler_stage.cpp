/*
 * Stores each stage's name and its compiler reference; the compiler must outlive the stage.
 */
#include "zor_nn_compiler_stage.h"

zor_nn_compiler_stage::zor_nn_compiler_stage(zor_nn_compiler_internal& compiler,
                                             const std::string& name)
    : mName(name), mCompiler(compiler) {}

zor_nn_compiler_stage::~zor_nn_compiler_stage() {}
