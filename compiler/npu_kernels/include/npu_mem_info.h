#ifndef NPU_MEM_INFO_H
#define NPU_MEM_INFO_H

#include <cstdint>
#include <string>

// Memory placement of one kernel data port, filled by the target's memory configuration.
struct npu_mem_info {
  uint32_t addr = 0;            // byte address, or offset in the buffer the symbol names
  uint32_t channel_offset = 0;  // leading padding of the storage's first channel dimension
  uint32_t channel_extent = 0;  // channel elements stored per pixel; 0 when unknown
  std::string addr_symbol;      // "$_<buffer id>+<offset>"; empty for an absolute address
  uint32_t meta_addr = 0;       // compression meta data: where the data started before it moved
  std::string meta_addr_symbol;
};

#endif
