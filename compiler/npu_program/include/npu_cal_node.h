#ifndef NPU_CAL_NODE_H
#define NPU_CAL_NODE_H

#include <cstdint>

#include "npu_cal_hw_block.h"
#include "npu_export.h"

class Instruction;
class SIGInstruction;
class LoadInstruction;
class CUInstruction;
class NLInstruction;
class StoreInstruction;
class DMIBInstruction;

// The instructions (at most four) that one descriptor of a CAL section produced for one block.
// The section's builders fill it; its writers read it; it owns and deletes the instructions.
class NPU_EXPORT npu_cal_node {
 public:
  static constexpr int MAX_INSTRUCTIONS = 4;

  explicit npu_cal_node(CAL_HW_BLOCK type);
  explicit npu_cal_node(SIGInstruction* inst);
  explicit npu_cal_node(LoadInstruction* inst);
  explicit npu_cal_node(CUInstruction* inst);
  explicit npu_cal_node(NLInstruction* inst);
  explicit npu_cal_node(StoreInstruction* inst);
  explicit npu_cal_node(DMIBInstruction* inst);
  virtual ~npu_cal_node();

  npu_cal_node(const npu_cal_node&) = delete;
  npu_cal_node& operator=(const npu_cal_node&) = delete;

  // Takes ownership and returns 0; -1 (instruction not taken) when the node is full.
  int addInstruction(Instruction* inst);
  Instruction* getInstruction(int i) const;
  Instruction* getInstructionByTag(unsigned int tag) const;
  int instructionCount() const { return count; }
  CAL_HW_BLOCK get_type() const { return type; }
  int setNs(int ns);

 private:
  npu_cal_node(CAL_HW_BLOCK type, Instruction* first);

  CAL_HW_BLOCK type;
  int32_t count;
  Instruction* instructions[MAX_INSTRUCTIONS];
};

#endif
