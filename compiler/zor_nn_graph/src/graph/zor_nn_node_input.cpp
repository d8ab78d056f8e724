/*
 * Builds the graph-input form of the IO node by passing true.
 */
#include "zor_nn_node_input.h"

zor_nn_node_input::zor_nn_node_input() : zor_nn_node_io(true) {}

zor_nn_node_input::~zor_nn_node_input() {}
