/*
 * Runs the subclass's do_process with the status kept around it: running during the call, then
 * failed or done, stored before a set observer is told.
 */
#include "zor_nn_target.h"

#include "zor_nn_node_base.h"

zor_nn_target::zor_nn_target(zor_nn_node_base& node, zor_nn_compiler_internal& compiler)
    : mNode(node), mCompiler(compiler), mName(node.name()) {}

zor_nn_target::~zor_nn_target() {}

unsigned int zor_nn_target::process() {
  mStatus = ZOR_NN_TARGET_RUNNING;
  const unsigned int r = do_process();
  mStatus = r != 0 ? ZOR_NN_TARGET_FAILED : ZOR_NN_TARGET_DONE;
  if (mObserver != nullptr) mObserver->notify(*this, mStatus);
  return r;
}
