/*
 * Holds the instructions of one hardware block in a fixed-size array, and provides a pool that
 * hands out raw memory from large blocks. A node deletes its instructions only if it was built as
 * their owner, which the constructors taking an instruction choose. Pool memory is given back all
 * at once by clear.
 */
#include "npu_cal_node.h"

#include "cu_instruction.h"
#include "dmib_instruction.h"
#include "instruction.h"
#include "load_instruction.h"
#include "nl_instruction.h"
#include "sig_instruction.h"
#include "store_instruction.h"

void npu_cal_build_pool::clear() {
  // Each object lies directly behind its made record. All destructors run before any block is
  // freed, and next is read before the object goes.
  for (made* m = last; m != nullptr;) {
    made* next = m->next;
    m->destroy(reinterpret_cast<char*>(m) + sizeof(made));
    m = next;
  }
  last = nullptr;
  while (blocks != nullptr) {
    block* next = blocks->next;
    ::operator delete(blocks);
    blocks = next;
  }
  used = 0;
  room = 0;
}

void* npu_cal_build_pool::take(size_t bytes) {
  // What is left of the current block is abandoned when a request does not fit; a request above
  // BLOCK_BYTES gets a block of its own size.
  if (blocks == nullptr || room - used < bytes) {
    const size_t size = bytes > BLOCK_BYTES ? bytes : BLOCK_BYTES;
    block* b = static_cast<block*>(::operator new(sizeof(block) + size));
    b->next = blocks;
    blocks = b;
    used = 0;
    room = size;
  }
  void* at = reinterpret_cast<char*>(blocks) + sizeof(block) + used;
  // The size is not rounded here, so callers must pass sizes that keep the next object aligned.
  used += bytes;
  return at;
}

npu_cal_node::npu_cal_node(CAL_HW_BLOCK t) : npu_cal_node(t, true) {}

npu_cal_node::npu_cal_node(CAL_HW_BLOCK t, bool ownsInstructions)
    : type(t), count(0), owns(ownsInstructions), instructions{} {}

npu_cal_node::npu_cal_node(CAL_HW_BLOCK t, Instruction* first) : npu_cal_node(t) {
  addInstruction(first);
}

npu_cal_node::npu_cal_node(SIGInstruction* inst) : npu_cal_node(CAL_HW_SIG, inst) {}
npu_cal_node::npu_cal_node(LoadInstruction* inst) : npu_cal_node(CAL_HW_LOAD, inst) {}
npu_cal_node::npu_cal_node(CUInstruction* inst) : npu_cal_node(CAL_HW_CU, inst) {}
npu_cal_node::npu_cal_node(NLInstruction* inst) : npu_cal_node(CAL_HW_NL, inst) {}
npu_cal_node::npu_cal_node(StoreInstruction* inst) : npu_cal_node(CAL_HW_STORE, inst) {}
npu_cal_node::npu_cal_node(DMIBInstruction* inst) : npu_cal_node(CAL_HW_DMIB, inst) {}

npu_cal_node::~npu_cal_node() {
  for (int i = 0; owns && i < count; ++i) {
    delete instructions[i];
  }
}

int npu_cal_node::addInstruction(Instruction* inst) {
  // A full node does not take the instruction, which then stays with the caller.
  if (count >= MAX_INSTRUCTIONS) {
    return -1;
  }
  instructions[count++] = inst;
  return 0;
}

Instruction* npu_cal_node::getInstruction(int i) const {
  return (i >= 0 && i < count) ? instructions[i] : nullptr;
}

Instruction* npu_cal_node::getInstructionByTag(unsigned int tag) const {
  for (int i = 0; i < count; ++i) {
    // Null entries are stored and counted like others, hence the check.
    if (instructions[i] != nullptr && instructions[i]->GetTag() == tag) {
      return instructions[i];
    }
  }
  return nullptr;
}

int npu_cal_node::setNs(int ns) {
  for (int i = 0; i < count; ++i) {
    if (instructions[i] != nullptr) {
      instructions[i]->SetNs(ns);
    }
  }
  return 0;
}
