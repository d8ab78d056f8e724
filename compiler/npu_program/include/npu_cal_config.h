#ifndef NPU_CAL_CONFIG_H
#define NPU_CAL_CONFIG_H

#include <cstdint>
#include <vector>

#include "npu_cal_ins_predicate.h"
#include "npu_quantization_type.h"

// Records through which a kernel describes its compute-array pipeline to its CAL section. They
// are plain structures: the kernel fills one, hands it to npu_cal_section::configure, which keeps a
// copy of the whole record.

// Selector of configure.
enum npu_cal_configure_type : int32_t {
  CAL_CONFIG_DATA_SOURCE = 0,
  CAL_CONFIG_DATA_LOADER = 1,
  CAL_CONFIG_DATA_STORE = 2,
  CAL_CONFIG_OPERATOR = 3,
  CAL_CONFIG_ACTIVATION = 4,
};

// Data streams: 0 to 4 are read by the load unit, 5 and 6 written by the store unit. 5 also stands
// for "no stream" in operand fields.
enum npu_cal_source_type : int32_t {
  CAL_SOURCE_IN0 = 0,
  CAL_SOURCE_IN1 = 1,
  CAL_SOURCE_IN2 = 2,
  CAL_SOURCE_IN3 = 3,
  CAL_SOURCE_IN4 = 4,
  CAL_SOURCE_OUT0 = 5,
  CAL_SOURCE_OUT1 = 6,
  CAL_SOURCE_NONE = 5,
};

// The output stream that receives the pipeline's result.
enum npu_cal_dest_type : int32_t {
  CAL_DEST_OUT0 = 5,
  CAL_DEST_OUT1 = 6,
};

constexpr int NPU_CAL_NUM_STREAMS = 7;
constexpr int NPU_CAL_NUM_INPUT_STREAMS = 5;
constexpr int NPU_CAL_MAX_LOOPS = 16;
constexpr int NPU_CAL_MAX_ENTRIES = 4;

struct npu_cal_loop {
  uint32_t count;   // iterations
  uint32_t stride;  // step per iteration
};

// One address sequence of the signal block (selector 0).
struct npu_cal_data_source {
  npu_cal_source_type source_id;
  uint32_t mem_sel;                       // the TCM the stream lives in
  uint32_t loop0_init;                    // start address in that TCM
  int32_t loop_count;                     // used loops, 0 to 16
  npu_cal_loop loops[NPU_CAL_MAX_LOOPS];  // loop 0 outermost
  uint8_t lm_en;
  uint8_t sync_en;               // synchronise with the DMA through sync buffers
  uint32_t num_sync_buffer;      // 1.1: 1, 2, 4 or 8; 2.0: at least 1
  uint32_t iter_cnt_max;         // written minus 1
  uint32_t iter_cnt_done_sync;   // written minus 1
  uint32_t iter_cnt_check_sync;  // written as is
  uint32_t bit_width;            // 8 or 16
  uint8_t is_signed;
  npu_quantization_type quant_type;
  int32_t offset;  // quantisation offset
  uint8_t rollover;
  int32_t iter_reset_loop;  // loop whose iteration-reset bit is set; outside the loops for none
  uint8_t sync_mode;
};

// One load instruction of an input stream.
struct npu_cal_load_entry {
  int32_t tag;  // -1 takes a free tag
  npu_cal_ins_predicate predicate;
  uint32_t op_a_offset;  // 0 for none
  uint32_t order;        // 2 first, then 1, then 0
};

// The load instructions of one input stream (selector 1); they read the source of the same id.
struct npu_cal_data_loader {
  int32_t loader_id;  // 0 to 4
  uint32_t opcode;    // cal_load_opcode
  uint32_t op_imm;    // immediate plus 1 (ldsmcast8/16, ldsrpt8/16)
  int32_t entry_count;
  npu_cal_load_entry entries[NPU_CAL_MAX_ENTRIES];
};

// Selector 2.
struct npu_cal_data_store {
  int32_t store_id;  // 5 or 6
  uint32_t opcode;   // cal_store_opcode; 0 (stword) is taken as st128
  uint32_t op_imm;   // immediate plus 1, unless the opcode is st128
};

// One compute-unit operation.
struct npu_cal_operation {
  int32_t tag;    // -1 takes a free tag
  uint32_t kind;  // 0 to 11; 10 is no operation
  int32_t src_a;  // streams of the operands, 5 for none; src_a 5 skips the entry
  int32_t src_b;
  int32_t src_c;
  uint8_t op_c_intlv;
  uint8_t rnd_mode;
  uint32_t rnd_val;  // not used by kinds 0, 1 and 10
  npu_cal_ins_predicate predicate;
  uint8_t save_op_b;   // keep operand B for later entries
  uint8_t reuse_op_b;  // take operand B's stream from the entry that saved it
};

// The compute-unit program (selector 3).
struct npu_cal_data_operator {
  int32_t op_count;
  npu_cal_operation ops[NPU_CAL_MAX_ENTRIES];
};

// Activation kinds of the non-linear block.
enum npu_cal_activation_kind : uint32_t {
  CAL_ACT_DEFAULT = 0,  // taken as pass-through
  CAL_ACT_CLAMP = 2,
  CAL_ACT_PARAMETRIC = 3,
  CAL_ACT_REQUANT = 4,
  CAL_ACT_PASS = 5,
  CAL_ACT_LUT = 6,
};

// Parameters of kinds 2, 3 and 4.
struct npu_cal_nl_params {
  uint8_t rnd_mode;
  uint32_t rnd1_val;
  uint32_t valid_count;
  uint8_t out_signed;
  uint8_t rnd2_mode;
  uint8_t scale_sel;
  uint32_t ccmb_scale;
  uint32_t rnd2_val;
};

// Parameters of kind 6, the cubic table. The tables belong to the kernel (or the cubic object it
// took them from) and must outlive the section's output; either may be null.
struct npu_cal_lut_params {
  uint8_t rnd_mode;
  uint32_t rnd1_val;
  uint32_t valid_count;
  uint32_t unused0;  // kernels write 0
  uint16_t alpha;
  uint32_t k_val;
  uint8_t unused1[3];  // kernels write 1, 1, 0
  uint8_t scale_sel;
  uint16_t ccmb_scale;
  uint8_t rnd2_val;
  uint8_t rnd2_mode;
  int32_t ccmb_out_offset;
  uint8_t unused2;  // kernels write 1
  uint8_t out_signed;
  const std::vector<uint8_t>* lut0;
  const std::vector<uint8_t>* lut1;
};

union npu_cal_activation_params {
  npu_cal_nl_params nl;
  npu_cal_lut_params lut;
};

struct npu_cal_activation_entry {
  int32_t tag;  // -1 takes a free tag
  uint32_t kind;
  npu_cal_ins_predicate predicate;
  int32_t operand_src;  // stream of the second operand, for the kernel's own use
  npu_cal_activation_params params;
};

// The non-linear program of one output stream (selector 4).
struct npu_cal_activation {
  int32_t activation_id;  // the output stream fed, 5 or 6
  int32_t entry_count;
  npu_cal_activation_entry entries[NPU_CAL_MAX_ENTRIES];
};

#endif
