#include "npu_mem_model.h"

#include "npu_log.h"

double npu_mem_model::get_time(const npu_mem_transaction&) {
  npu_log::get_singleton()->print(2, "unexpected call!\n");
  return 1.0;
}

int32_t npu_mem_model::init_model(const std::string&) { return 0; }

uint32_t npu_mem_tensor_spec::get_total_size() const {
  npu_log::get_singleton()->print(2, "unexpected call!\n");
  return 1;
}
