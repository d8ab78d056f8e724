/*
 * Provides the single process-wide factory and its creation methods for the compiler, partition,
 * blob, lut and graph resizer. Each created object is new and belongs to the caller, or is null
 * when its allocation fails.
 */
#include "zor_nn_factory_zor.h"

#include <new>

#include "zor_nn_blob_base.h"
#include "zor_nn_compiler_base.h"
#include "zor_nn_graph_resize_base.h"
#include "zor_nn_lut_base.h"
#include "zor_nn_partition_base.h"

zor_nn_factory* zor_nn_factory::get() {
  // Constructed once, even with concurrent first calls, and destroyed at exit; callers must not
  // delete it.
  static zor_nn_factory_zor factory;
  return &factory;
}

namespace {

// The factory exists from library load on, not from its first use.
const bool factory_ready = zor_nn_factory::get() != nullptr;

}  // namespace

zor_nn_factory_zor::zor_nn_factory_zor() {}

zor_nn_factory_zor::~zor_nn_factory_zor() {}

zor_nn_compiler* zor_nn_factory_zor::create_compiler() {
  return new (std::nothrow) zor_nn_compiler_base();
}

zor_nn_partition* zor_nn_factory_zor::create_partition() {
  return new (std::nothrow) zor_nn_partition_base(*this);
}

zor_nn_blob* zor_nn_factory_zor::create_blob() { return new (std::nothrow) zor_nn_blob_base(); }

zor_nn_lut* zor_nn_factory_zor::create_lut() { return new (std::nothrow) zor_nn_lut_base(); }

zor_nn_graph_resize* zor_nn_factory_zor::create_graph_resize() {
  return new (std::nothrow) zor_nn_graph_resize_base();
}
