#include "zor_nn_graph_transform_registry.h"

#include <new>

#include "zor_nn_graph_fold_activation.h"
#include "zor_nn_graph_fold_batchnorm.h"
#include "zor_nn_graph_fold_conv.h"
#include "zor_nn_graph_fold_dequant_to_output.h"
#include "zor_nn_graph_fold_pad.h"
#include "zor_nn_graph_fold_quant.h"
#include "zor_nn_graph_fold_quant_to_input.h"
#include "zor_nn_graph_insert_crop.h"
#include "zor_nn_graph_quant.h"
#include "zor_nn_graph_reduce_generic.h"
#include "zor_nn_graph_transform_batchnorm.h"

const zor_nn_transform_table transform_dependencies = {
    {},                                        // 0
    {2, 5, 13, 14, 17},                        // 1
    {},                                        // 2
    {18, 19, 24},                              // 3
    {},                                        // 4
    {},                                        // 5
    {18, 12, 5, 17, 2, 14, 1, 26, 28},         // 6
    {5, 1},                                    // 7
    {21},                                      // 8
    {},                                        // 9
    {6, 7},                                    // 10
    {27},                                      // 11
    {8, 7, 5},                                 // 12
    {2, 5, 14, 17},                            // 13
    {2},                                       // 14
    {8, 18, 27, 19, 6, 30},                    // 15
    {1},                                       // 16
    {},                                        // 17
    {},                                        // 18
    {17},                                      // 19
    {14, 12, 6, 22},                           // 20
    {},                                        // 21
    {18, 12, 5, 17, 2, 14, 1, 15, 26, 27},     // 22
    {22, 7, 15, 26, 27},                       // 23
    {26, 18},                                  // 24
    {28},                                      // 25
    {18},                                      // 26
    {},                                        // 27
    {},                                        // 28
    {0, 4, 5, 9, 12, 21},                      // 29
    {},                                        // 30
    {19},                                      // 31
};

namespace {

typedef zor_nn_graph_transform_base* (*maker)(zor_nn_factory& factory, bool dynamic_broadcast);

template <typename Pass>
zor_nn_graph_transform_base* make(zor_nn_factory& factory, bool) {
  return new (std::nothrow) Pass(factory);
}

zor_nn_graph_transform_base* make_quant(zor_nn_factory& factory, bool) {
  zor_nn_graph_quant* pass = new (std::nothrow) zor_nn_graph_quant(factory);
  if (pass != nullptr) pass->enable_quant(7);
  return pass;
}

struct entry {
  const char* name;
  maker make;  // null while the pass's class is not part of the library
};

const entry REGISTRY[ZOR_NN_TRANSFORM_COUNT] = {
    {"fold quantize to input", make<zor_nn_graph_fold_quant_to_input>},
    {"fold_batchnorm_into_conv_and_deconv", make<zor_nn_graph_fold_batchnorm>},
    {"move activation after depth2space", nullptr},
    {"add pass through", nullptr},
    {"fold reshape", nullptr},
    {"fold requantize", make<zor_nn_graph_fold_quant>},
    {"fold relu/clamp into previous conv/pool/deconv", make<zor_nn_graph_fold_activation>},
    {"fold conv", make<zor_nn_graph_fold_conv>},
    {"transform_concat", nullptr},
    {"fold pad", make<zor_nn_graph_fold_pad>},
    {"standalone relu/clamp/relux", nullptr},
    {"add 1x1 max pool after prelu", nullptr},
    {"remove nop + quantize/dequantize pair", make<zor_nn_graph_reduce_generic>},
    {"insert zero bias", nullptr},
    {"conv2d + depth2space", nullptr},
    {"fixing quantization", make_quant},
    {"transform bn into 1x1 depthconv", make<zor_nn_graph_transform_batchnorm>},
    {"support depthconv channel multipler (for 1 input channel)", nullptr},
    {"add elementwise nodes", nullptr},
    {"Convert image major format input to channel major format", nullptr},
    {"insert crop", make<zor_nn_graph_insert_crop>},
    {"fold dequantize to output", make<zor_nn_graph_fold_dequant_to_output>},
    {"fold cubic-approximations into previous conv", nullptr},
    {"standalone cubic approximation node", nullptr},
    {"broadcast elementwise input tensors", nullptr},
    {"global pool split", nullptr},
    {"fold manually assembled hswish", nullptr},
    {"transform prelu to leakyrelu", nullptr},
    {"transform reduce to pooling node", nullptr},
    {"transform input+output graph to input+maxpool+output graph", nullptr},
    {"handle per-channel weights", nullptr},
    {"lumo txtn quantization fix", nullptr},
};

}  // namespace

std::string zor_nn_graph_transform_registry::display_name(zor_nn_graph_transform t) {
  return t < ZOR_NN_TRANSFORM_COUNT ? REGISTRY[t].name : "";
}

bool zor_nn_graph_transform_registry::is_built(zor_nn_graph_transform t) {
  return t < ZOR_NN_TRANSFORM_COUNT && REGISTRY[t].make != nullptr;
}

zor_nn_graph_transform_base* zor_nn_graph_transform_registry::create(zor_nn_graph_transform t,
                                                                     zor_nn_factory& factory,
                                                                     bool dynamic_broadcast) {
  if (!is_built(t)) return nullptr;
  return REGISTRY[t].make(factory, dynamic_broadcast);
}
