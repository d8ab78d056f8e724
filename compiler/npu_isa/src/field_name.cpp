/*
 * Holds the printed names of the instruction fields in one list shared by all instruction kinds.
 * The first number of a field definition row is a position in this list: 31 in the RND_VAL row is
 * "rnd_val", and 53 is "sync_en" for both the load and the sigb tables. Order is therefore part of
 * the contract. A name put in the middle would shift every later one and rename fields in
 * unrelated instructions, so new names belong at the end, together with a larger FIELD_NAME_COUNT.
 */
#include "field_name.h"

// The hardware's own spelling, "rseserved" included.
const char* const field_name[FIELD_NAME_COUNT] = {
    "rnd1_val", "rnd2_val", "rnd3_val", "alpha_byp", "alpha_val", "k_val", "reserved", "rnd_mode",
    "rnd2_mode", "rnd3_mode", "relu_en", "reduce_mode", "op_ofst_en", "out_sgnd_en", "drn_byp",
    "cdrn_byp", "scale_sel", "valid_val", "rss_tag", "opcode", "op_a_tag", "op_b_vld", "op_b_tag",
    "scale_mode", "op_ctrl_vld", "op_ctrl_mask", "op_ctrl_code", "op_ctrl_neg", "dm_rss_vld",
    "dm_rss_tag", "ns", "rnd_val", "save_op_b", "reuse_op_b", "op_a_vld", "op_a_sgnd_en",
    "op_a_ofst_en", "op_b_eq_a", "op_b_sgnd_en", "op_b_ofst_en", "op_clo_vld", "op_chi_vld",
    "op_clo_tag", "op_chi_tag", "op_c_intlv", "rss_vld", "dmib_rss_vld", "dmib_rss_tag",
    "dmib_incr_val", "op_imm", "zero_insert", "op_a_offset", "op_a_hold", "sync_en", "rseserved",
    "lm_en", "loop_break_cnt_max", "loop0_break_outer_en", "loop1_break_outer_en",
    "loop2_break_outer_en", "loop3_break_outer_en", "loop0_break_inner_en", "loop1_break_inner_en",
    "loop2_break_inner_en", "loop3_break_inner_en", "loop0_stride", "loop1_stride", "loop2_stride",
    "loop3_stride", "mem_sel", "num_sync_buffer", "sync_flag_sel", "loop0_iter_reset",
    "loop1_iter_reset", "loop2_iter_reset", "loop3_iter_reset", "iter_cnt_max",
    "iter_cnt_done_sync", "iter_cnt_check_sync", "iter_cnt_check_flag_ptr", "producer", "rollover",
    "rollover_mode", "child_vld", "parent_vld", "loop0_cnt_max", "loop1_cnt_max", "loop2_cnt_max",
    "loop3_cnt_max", "init", "op_c_vld", "op_c_tag", "acc_wr_mode", "kmean_en", "sync_mode",
};

static_assert(sizeof(field_name) / sizeof(field_name[0]) == FIELD_NAME_COUNT, "field name table size");
