/*
 * Builds the graph-output form of the IO node by passing false.
 */
#include "zor_nn_node_output.h"

zor_nn_node_output::zor_nn_node_output() : zor_nn_node_io(false) {}

zor_nn_node_output::~zor_nn_node_output() {}
