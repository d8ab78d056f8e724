#ifndef NPU_CAL_NODE_H
#define NPU_CAL_NODE_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "npu_cal_hw_block.h"
#include "npu_export.h"

class Instruction;
class SIGInstruction;
class LoadInstruction;
class CUInstruction;
class NLInstruction;
class StoreInstruction;
class DMIBInstruction;

// What a CAL section builds (its instructions and the nodes listing them), made in blocks of
// storage the pool owns and destroyed and freed all at once: a section's thirty-odd objects then
// cost a malloc or two instead of one each. Nodes made here only refer to their instructions.
class NPU_EXPORT npu_cal_build_pool {
 public:
  npu_cal_build_pool() : blocks(nullptr), last(nullptr), used(0), room(0) {}
  ~npu_cal_build_pool() { clear(); }

  npu_cal_build_pool(const npu_cal_build_pool&) = delete;
  npu_cal_build_pool& operator=(const npu_cal_build_pool&) = delete;

  // A new T(args...) that the pool owns; throws std::bad_alloc as new does.
  template <typename T, typename... Args>
  T* make(Args&&... args) {
    void* at = take(sizeof(made) + rounded(sizeof(T)));
    T* object = new (static_cast<char*>(at) + sizeof(made)) T(std::forward<Args>(args)...);
    // Recorded once constructed: a constructor that throws leaves nothing to destroy.
    last = new (at) made{last, &destroy<T>};
    return object;
  }
  // Destroys every object made, the newest first, and frees the storage.
  void clear();

 private:
  // Precedes each object; the chain runs from the newest back.
  struct alignas(std::max_align_t) made {
    made* next;
    void (*destroy)(void* object);
  };
  struct alignas(std::max_align_t) block {
    block* next;
  };
  // Bytes of a block after its header: one block holds a typical section.
  static constexpr size_t BLOCK_BYTES = 16384 - sizeof(block);

  template <typename T>
  static void destroy(void* object) {
    static_cast<T*>(object)->~T();
  }
  static size_t rounded(size_t n) {
    return (n + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
           alignof(std::max_align_t);
  }
  void* take(size_t bytes);

  block* blocks;
  made* last;
  size_t used;
  size_t room;
};

// The instructions (at most four) that one descriptor of a CAL section produced for one block.
// The section's builders fill it; its writers read it. It owns and deletes the instructions it
// takes unless it was made to refer to instructions kept elsewhere (a section's pool).
class NPU_EXPORT npu_cal_node {
 public:
  static constexpr int MAX_INSTRUCTIONS = 4;

  explicit npu_cal_node(CAL_HW_BLOCK type);
  npu_cal_node(CAL_HW_BLOCK type, bool ownsInstructions);
  explicit npu_cal_node(SIGInstruction* inst);
  explicit npu_cal_node(LoadInstruction* inst);
  explicit npu_cal_node(CUInstruction* inst);
  explicit npu_cal_node(NLInstruction* inst);
  explicit npu_cal_node(StoreInstruction* inst);
  explicit npu_cal_node(DMIBInstruction* inst);
  virtual ~npu_cal_node();

  npu_cal_node(const npu_cal_node&) = delete;
  npu_cal_node& operator=(const npu_cal_node&) = delete;

  // Takes the instruction (ownership too, unless the node refers only) and returns 0; -1
  // (instruction not taken) when the node is full.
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
  bool owns;
  Instruction* instructions[MAX_INSTRUCTIONS];
};

#endif
