// DSP remote calls: mappings get distinct DSP addresses; every call is recorded.
#include "remote_call.h"
#include "sim_state.h"

extern "C" int remote_mmap64(int fd, uint32_t flags, uint64_t vaddrin, int64_t size,
                             uint64_t* vaddrout) {
  sim_scope scope;
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim_state& s = sim();
  npu_sim_remote_call call = {true, fd, flags, vaddrin, size, 0, 0};
  int error_no = 0;
  int result = 0;
  // The failure check comes first, so a call with bad arguments still counts towards the nth call
  // of a test. A failure without a result of its own becomes -1.
  if (sim_take_failure(npu_sim_kind::remote_mmap, &error_no, &result)) {
    call.result = result != 0 ? result : -1;
  } else if (vaddrout == nullptr || size <= 0 || s.dma_bufs.count(fd) == 0 ||
             static_cast<uint64_t>(size) > s.dma_bufs[fd]) {
    call.result = -1;
  } else {
    // A requested address wins, but the counter advances either way. Sizes round up to 4 KiB:
    // after 5000 bytes at 0x100000000 the next free address is 0x100002000.
    uint64_t address = vaddrin != 0 ? vaddrin : s.next_dsp_address;
    s.next_dsp_address += (static_cast<uint64_t>(size) + 0xFFF) & ~0xFFFull;
    s.dsp_mappings[address] = size;
    *vaddrout = address;
    call.dsp_address = address;
  }
  s.remote_calls.push_back(call);
  return call.result;
}

extern "C" int remote_munmap64(uint64_t vaddrout, int64_t size) {
  sim_scope scope;
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim_state& s = sim();
  npu_sim_remote_call call = {false, -1, 0, 0, size, vaddrout, 0};
  int error_no = 0;
  int result = 0;
  if (sim_take_failure(npu_sim_kind::remote_munmap, &error_no, &result)) {
    // Only the address identifies a mapping; the size is just recorded. Releasing the same address
    // twice fails the second time with -1.
    call.result = result != 0 ? result : -1;
  } else if (s.dsp_mappings.erase(vaddrout) == 0) {
    call.result = -1;
  }
  s.remote_calls.push_back(call);
  return call.result;
}
