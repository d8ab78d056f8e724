/*
 * Maps a pass number to its prerequisites, its display name and the function that constructs it.
 * The number is the position in two parallel tables, transform_dependencies and REGISTRY, so their
 * rows must stay in step. create() checks the number through is_built() and then calls the maker
 * stored in the row. Most makers come from one template, while the passes that need settings have
 * a function of their own. The tables are constant, so lookups share no changing state.
 */
#include "zor_nn_graph_transform_registry.h"

#include <new>

#include "zor_nn_graph_add_pass_through.h"
#include "zor_nn_graph_add_zero_bias.h"
#include "zor_nn_graph_broadcast_tensors.h"
#include "zor_nn_graph_fold_activation.h"
#include "zor_nn_graph_fold_assembled_hswish.h"
#include "zor_nn_graph_fold_batchnorm.h"
#include "zor_nn_graph_fold_conv.h"
#include "zor_nn_graph_fold_cubic.h"
#include "zor_nn_graph_fold_dequant_to_output.h"
#include "zor_nn_graph_fold_pad.h"
#include "zor_nn_graph_fold_quant.h"
#include "zor_nn_graph_fold_quant_to_input.h"
#include "zor_nn_graph_insert_crop.h"
#include "zor_nn_graph_lumo_txtn_conv_fix.h"
#include "zor_nn_graph_move_activation.h"
#include "zor_nn_graph_per_channel_weights.h"
#include "zor_nn_graph_quant.h"
#include "zor_nn_graph_reduce_generic.h"
#include "zor_nn_graph_reduce_reshape.h"
#include "zor_nn_graph_transform_batchnorm.h"
#include "zor_nn_graph_transform_channel_multiplier.h"
#include "zor_nn_graph_transform_concat.h"
#include "zor_nn_graph_transform_cubic.h"
#include "zor_nn_graph_transform_depth2space_deconv.h"
#include "zor_nn_graph_transform_elementwise.h"
#include "zor_nn_graph_transform_image_to_channel.h"
#include "zor_nn_graph_transform_large_pool.h"
#include "zor_nn_graph_transform_leakyrelu.h"
#include "zor_nn_graph_transform_nonop.h"
#include "zor_nn_graph_transform_prelu.h"
#include "zor_nn_graph_transform_reduce.h"
#include "zor_nn_graph_transform_relu.h"

// Row t lists the passes that must run before pass t. Row 10, for example, holds 6 and 7, so the
// standalone relu pass sees only what activation folding and conv folding left over, and row 11
// makes the prelu pass wait for the leaky relu one. Under order_transform_passes() with all 32
// passes the order begins 0, 2, 4, 5, 9, 14, 17, 13, 1. A new dependency must not close a cycle,
// or the ordering fails.
const zor_nn_transform_table transform_dependencies = {
    {},                                     // 0
    {2, 5, 13, 14, 17},                     // 1
    {},                                     // 2
    {18, 19, 24},                           // 3
    {},                                     // 4
    {},                                     // 5
    {18, 12, 5, 17, 2, 14, 1, 26, 28},      // 6
    {5, 1},                                 // 7
    {21},                                   // 8
    {},                                     // 9
    {6, 7},                                 // 10
    {27},                                   // 11
    {8, 7, 5},                              // 12
    {2, 5, 14, 17},                         // 13
    {2},                                    // 14
    {8, 18, 27, 19, 6, 30},                 // 15
    {1},                                    // 16
    {},                                     // 17
    {},                                     // 18
    {17},                                   // 19
    {14, 12, 6, 22},                        // 20
    {},                                     // 21
    {18, 12, 5, 17, 2, 14, 1, 15, 26, 27},  // 22
    {22, 7, 15, 26, 27},                    // 23
    {26, 18},                               // 24
    {28},                                   // 25
    {18},                                   // 26
    {},                                     // 27
    {},                                     // 28
    {0, 4, 5, 9, 12, 21},                   // 29
    {},                                     // 30
    {19},                                   // 31
};

namespace {

// One signature for all makers, so that the table can hold them side by side. The flag matters
// only to make_broadcast(); the others leave the parameter unnamed.
typedef zor_nn_graph_transform_base* (*maker)(zor_nn_factory& factory, bool dynamic_broadcast);

// Serves the passes that need nothing beyond the factory. The non-throwing new yields null when
// there is no memory for the object, and create() passes that null on to its caller.
template <typename Pass>
zor_nn_graph_transform_base* make(zor_nn_factory& factory, bool) {
  return new (std::nothrow) Pass(factory);
}

// Quantisation has to be enabled on the object after construction, which the template cannot do.
// The null check keeps a failed allocation from being dereferenced.
zor_nn_graph_transform_base* make_quant(zor_nn_factory& factory, bool) {
  zor_nn_graph_quant* pass = new (std::nothrow) zor_nn_graph_quant(factory);
  if (pass != nullptr) pass->enable_quant(7);
  return pass;
}

// The setting is touched only when the caller asks for dynamic broadcasting; otherwise the pass
// keeps the state its constructor gave it.
zor_nn_graph_transform_base* make_broadcast(zor_nn_factory& factory, bool dynamic_broadcast) {
  zor_nn_graph_broadcast_tensors* pass = new (std::nothrow) zor_nn_graph_broadcast_tensors(factory);
  if (pass != nullptr && dynamic_broadcast) pass->force_dynamic_boardcast(true);
  return pass;
}

struct entry {
  const char* name;
  maker make;
};

// The position of a row is the pass number, so a row inserted in the middle would renumber those
// after it and detach them from their prerequisites. A row beyond ZOR_NN_TRANSFORM_COUNT does not
// compile, while a missing one at the end would have a null maker, which is_built() reports as not
// built.
const entry REGISTRY[ZOR_NN_TRANSFORM_COUNT] = {
    {"fold quantize to input", make<zor_nn_graph_fold_quant_to_input>},
    {"fold_batchnorm_into_conv_and_deconv", make<zor_nn_graph_fold_batchnorm>},
    {"move activation after depth2space", make<zor_nn_graph_move_activation>},
    {"add pass through", make<zor_nn_graph_add_pass_through>},
    {"fold reshape", make<zor_nn_graph_reduce_reshape>},
    {"fold requantize", make<zor_nn_graph_fold_quant>},
    {"fold relu/clamp into previous conv/pool/deconv", make<zor_nn_graph_fold_activation>},
    {"fold conv", make<zor_nn_graph_fold_conv>},
    {"transform_concat", make<zor_nn_graph_transform_concat>},
    {"fold pad", make<zor_nn_graph_fold_pad>},
    {"standalone relu/clamp/relux", make<zor_nn_graph_transform_relu>},
    {"add 1x1 max pool after prelu", make<zor_nn_graph_transform_prelu>},
    {"remove nop + quantize/dequantize pair", make<zor_nn_graph_reduce_generic>},
    {"insert zero bias", make<zor_nn_graph_add_zero_bias>},
    {"conv2d + depth2space", make<zor_nn_graph_transform_depth2space_deconv>},
    {"fixing quantization", make_quant},
    {"transform bn into 1x1 depthconv", make<zor_nn_graph_transform_batchnorm>},
    {"support depthconv channel multipler (for 1 input channel)",
     make<zor_nn_graph_transform_channel_multiplier>},
    {"add elementwise nodes", make<zor_nn_graph_transform_elementwise>},
    {"Convert image major format input to channel major format",
     make<zor_nn_graph_transform_image_to_channel>},
    {"insert crop", make<zor_nn_graph_insert_crop>},
    {"fold dequantize to output", make<zor_nn_graph_fold_dequant_to_output>},
    {"fold cubic-approximations into previous conv", make<zor_nn_graph_fold_cubic>},
    {"standalone cubic approximation node", make<zor_nn_graph_transform_cubic>},
    {"broadcast elementwise input tensors", make_broadcast},
    {"global pool split", make<zor_nn_graph_transform_large_pool>},
    {"fold manually assembled hswish", make<zor_nn_graph_fold_assembled_hswish>},
    {"transform prelu to leakyrelu", make<zor_nn_graph_transform_leakyrelu>},
    {"transform reduce to pooling node", make<zor_nn_graph_transform_reduce>},
    {"transform input+output graph to input+maxpool+output graph",
     make<zor_nn_graph_transform_nonop>},
    {"handle per-channel weights", make<zor_nn_graph_per_channel_weights>},
    {"lumo txtn quantization fix", make<zor_nn_graph_lumo_txtn_conv_fix>},
};

}  // namespace

std::string zor_nn_graph_transform_registry::display_name(zor_nn_graph_transform t) {
  // The bound is tested before the table is read, so an unknown number gives an empty string
  // instead of an access past the end.
  return t < ZOR_NN_TRANSFORM_COUNT ? REGISTRY[t].name : "";
}

bool zor_nn_graph_transform_registry::is_built(zor_nn_graph_transform t) {
  return t < ZOR_NN_TRANSFORM_COUNT && REGISTRY[t].make != nullptr;
}

// The object comes from new and no reference to it is kept here, so the caller owns it. Each call
// makes a separate pass.
zor_nn_graph_transform_base* zor_nn_graph_transform_registry::create(zor_nn_graph_transform t,
                                                                     zor_nn_factory& factory,
                                                                     bool dynamic_broadcast) {
  // This check covers both a number outside the table and a row without a maker, so the call
  // through the pointer below has a target.
  if (!is_built(t)) return nullptr;
  return REGISTRY[t].make(factory, dynamic_broadcast);
}
