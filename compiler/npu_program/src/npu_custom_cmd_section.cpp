/*
 * Builds one custom command as a stream of 32-bit words, and the same content as readable text.
 * The configure methods store tensors, parameters and addresses. configure_patch_info then turns
 * address symbols into patch records and rewrites the stored addresses, so it must run once
 * parameters and tensors are complete and before generateUboSection writes the words. The patch
 * locations, block_size and write_tensor rest on one word layout and have to change together.
 */
#include "npu_custom_cmd_section.h"

#include <cstring>

#include "npu_memory_symbol.h"
#include "npu_section_status.h"
#include "zor_nn_ubo_writer.h"

npu_custom_cmd_section::npu_custom_cmd_section(const std::string& name, unsigned opcode)
    : npu_section(NPU_SECTION_CUSTOM, name) {
  this->opcode = opcode;
}

npu_custom_cmd_section::~npu_custom_cmd_section() {}

// ---- configuration ----

int npu_custom_cmd_section::configure_tensor(npu_data_type type, const npu_custom_tensor& tensor) {
  // The range check has to precede the indexing of inputs below. An input given twice replaces the
  // earlier one, while a second output is refused.
  if (type >= NPU_DATA_TYPE_COUNT) return NPU_SECTION_VALUE;
  if (type == NPU_DATA_OUTPUT) {
    if (!outputs.empty()) return NPU_SECTION_VALUE;
    outputs.push_back(tensor);
    return NPU_SECTION_OK;
  }
  inputs[type] = tensor;
  return NPU_SECTION_OK;
}

int npu_custom_cmd_section::configure_op_params(std::vector<unsigned>& values) {
  // Values are appended, so repeated calls build up one list. Each value also moves the tensor
  // blocks behind it by four bytes.
  params.insert(params.end(), values.begin(), values.end());
  return NPU_SECTION_OK;
}

int npu_custom_cmd_section::configure_mem_info(npu_data_type type, unsigned address,
                                               const std::string& symbol) {
  // t stays null for an output not yet configured, an input slot without a valid tensor or a type
  // out of range. These are refused, so configure_tensor has to come first.
  npu_custom_tensor* t = nullptr;
  if (type == NPU_DATA_OUTPUT) {
    if (!outputs.empty()) t = &outputs[0];
  } else if (type < NPU_DATA_TYPE_COUNT && inputs[type].valid) {
    t = &inputs[type];
  }
  if (t == nullptr) return NPU_SECTION_VALUE;
  t->mem_addr = address;
  t->addr_symbol = symbol;
  return NPU_SECTION_OK;
}

int npu_custom_cmd_section::configure_patch_info() {
  mPatchInfo.clear();  // a second call must not duplicate the records
  // Sixteen bytes cover the four header words, then comes one word per parameter. Once a block is
  // added, offset - 4 is its last word, mem_addr. With 2 parameters and a first tensor of 4
  // dimensions and 4 layout entries, offset goes from 24 to 24 + 120 = 144 and the address sits at
  // 140.
  uint32_t offset = 16u + 4u * static_cast<uint32_t>(params.size());
  for (npu_custom_tensor& t : inputs) {
    if (!t.valid) continue;
    offset += block_size(t);
    configure_tensor_patch_info(t, offset - 4u);
  }
  for (npu_custom_tensor& t : outputs) {
    if (!t.valid) continue;
    offset += block_size(t);
    configure_tensor_patch_info(t, offset - 4u);
  }
  return NPU_SECTION_OK;
}

int npu_custom_cmd_section::configure_tensor_patch_info(npu_custom_tensor& t, uint32_t location) {
  // Without a symbol the number from configure_mem_info is final and needs no record.
  if (t.addr_symbol.empty()) return NPU_SECTION_OK;
  const npu_memory_symbol split = npu_memory_symbol::split(t.addr_symbol);
  // Only a text with an offset sets buffer_id; otherwise the tensor keeps the one it was
  // configured with.
  if (split.has_offset) t.buffer_id = npu_memory_symbol::buffer_id(split.symbol);
  npu_patch_info info;
  info.symbol = split.symbol;
  info.location = location;
  info.area_kind = NPU_SECTION_CUSTOM;
  info.addend = split.addend;
  mPatchInfo.push_back(info);
  // The address word must hold the same addend as the record, so it replaces the number stored
  // earlier.
  t.mem_addr = static_cast<uint32_t>(split.addend);
  return NPU_SECTION_OK;
}

// ---- sizes and binary ----

uint32_t npu_custom_cmd_section::block_size(const npu_custom_tensor& t) {
  // The 40 bytes are ten fixed words: four before the shape, three for quantization and three at
  // the end. A dimension adds one word and a layout entry four.
  return 40u + 4u * static_cast<uint32_t>(t.shape.size()) +
         16u * static_cast<uint32_t>(t.layout.size());
}

int npu_custom_cmd_section::get_tensor_size(int& size, const npu_custom_tensor& t) const {
  size += static_cast<int>(block_size(t));
  return NPU_SECTION_OK;
}

int npu_custom_cmd_section::get_size(int& size) {
  // Adds to size instead of setting it, so the caller supplies the starting value.
  size += static_cast<int>(16u + 4u * static_cast<uint32_t>(params.size()));
  for (const npu_custom_tensor& t : inputs)
    if (t.valid) get_tensor_size(size, t);
  for (const npu_custom_tensor& t : outputs)
    if (t.valid) get_tensor_size(size, t);
  return NPU_SECTION_OK;
}

uint32_t npu_custom_cmd_section::valid_inputs() const {
  uint32_t n = 0;
  for (const npu_custom_tensor& t : inputs) n += t.valid ? 1u : 0u;
  return n;
}

void npu_custom_cmd_section::write_custom_ubo(std::ostream& os, uint32_t value) {
  write_ubo_data(os, value);
}

void npu_custom_cmd_section::write_custom_ubo(std::ostream& os, int32_t value) {
  write_custom_ubo(os, static_cast<uint32_t>(value));
}

void npu_custom_cmd_section::write_custom_ubo(std::ostream& os, float value) {
  uint32_t bits = 0;
  // Copies the bit pattern rather than converting the number, so 1.0f goes out as 0x3F800000.
  std::memcpy(&bits, &value, sizeof(bits));
  write_custom_ubo(os, bits);
}

void npu_custom_cmd_section::write_tensor(std::ostream& os, const npu_custom_tensor& t) const {
  write_custom_ubo(os, t.tensor_id);
  write_custom_ubo(os, t.tensor_type);
  write_custom_ubo(os, static_cast<uint32_t>(t.shape.size()));
  write_custom_ubo(os, block_size(t));
  for (uint32_t v : t.shape) write_custom_ubo(os, v);
  write_custom_ubo(os, t.quant_type);
  write_custom_ubo(os, t.quant_offset);
  write_custom_ubo(os, t.quant_scale);
  for (const npu_custom_layout_per_dim& d : t.layout) {
    write_custom_ubo(os, d.dim_index);
    write_custom_ubo(os, d.left_pad);
    write_custom_ubo(os, d.valid_size);
    write_custom_ubo(os, d.stride);
  }
  write_custom_ubo(os, t.mem_size);
  write_custom_ubo(os, t.buffer_id);
  // Must stay the last word of the block, because configure_patch_info finds it by stepping back
  // four bytes from the block's end.
  write_custom_ubo(os, t.mem_addr);
}

int npu_custom_cmd_section::generateUboSection(std::ostream& os) {
  write_custom_ubo(os, opcode);
  write_custom_ubo(os, static_cast<uint32_t>(params.size()));
  write_custom_ubo(os, valid_inputs());
  write_custom_ubo(os, static_cast<uint32_t>(outputs.size()));
  for (uint32_t p : params) write_custom_ubo(os, p);
  for (const npu_custom_tensor& t : inputs)
    if (t.valid) write_tensor(os, t);
  for (const npu_custom_tensor& t : outputs)
    if (t.valid) write_tensor(os, t);
  return NPU_SECTION_OK;
}

// ---- text ----

void npu_custom_cmd_section::print_tensor(std::ostream& os, const npu_custom_tensor& t) const {
  os << "\tTensor ID = " << t.tensor_id << ";\n";
  os << "\tTensor Type = " << t.tensor_type << ";\n";
  os << "\tTensor Num of dims = " << t.shape.size() << ";\n";
  os << "\tTensor shape = ";
  for (uint32_t v : t.shape) os << '\t' << v << ", ";
  os << "\t\n";
  os << "\tTensor quantization type = " << t.quant_type << ";\n";
  os << "\tTensor quantization offset = " << t.quant_offset << ";\n";
  os << "\tTensor quantization scale = " << t.quant_scale << ";\n";
  for (const npu_custom_layout_per_dim& d : t.layout)
    os << "\tTensor layout : dim_index = " << d.dim_index << "\t left_pad = " << d.left_pad
       << "\t valid_size = " << d.valid_size << "\t stride = " << d.stride << ";\n";
  os << "\tTensor layout mem_size = " << t.mem_size << ";\n";
  os << "\tTensor layout mem_addr = " << t.mem_addr << ";\n";
  os << "\tTensor layout mem_addr_name = " << t.addr_symbol << ";\n";
}

int npu_custom_cmd_section::generate(std::ostream& os) {
  const int st = npu_section::generate(os);
  os << mName << ":\n";
  os << "\tCustom Opcode : " << opcode << ";\n";
  os << "\tNum params : " << params.size() << ";\n";
  for (size_t i = 0; i < params.size(); ++i) os << "\tParam[" << i << "] = " << params[i] << ";\n";
  os << "\tNum of Input tensors : " << valid_inputs() << ";\n";
  // i is the slot in inputs, not a running count, so unused slots leave gaps in the printed
  // numbers.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].valid) continue;
    os << "\tInput Tensor : " << i << ";\n";
    print_tensor(os, inputs[i]);
    os << '\n';
  }
  os << "\tNum of output tensors : " << outputs.size() << ";\n";
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!outputs[i].valid) continue;
    os << "\tOutput Tensor : " << i << ";\n";
    print_tensor(os, outputs[i]);
    os << '\n';
  }
  os << ".custom_end_of_label " << mName << '\n';
  return st;
}
