/*
 * Names of the ports, indexed by port number, for section names.
 */
#include "npu_kernel_port_names.h"

const char* const npu_kernel_port_names[6] = {"input", "weight", "bias",
                                              "coeff", "output", "input2"};
