/*
 * Packs activation descriptors into the LUT and NL parameter records. Both functions reset the
 * whole record before setting it, so nothing a caller left there survives, and they keep no state
 * between calls. One rounding mode feeds both rounding stages, while the valid count and the
 * output sign come from the caller.
 */
#include "npu_cal_activation_setup.h"

void npu_cal_activation_setup::fill_lut(const npu_cubic_descriptor& cubic, uint8_t rnd_mode,
                                        uint32_t valid_count, uint8_t out_signed,
                                        npu_cal_lut_params& out) {
  out = npu_cal_lut_params{};
  out.rnd_mode = rnd_mode;
  out.rnd1_val = static_cast<uint32_t>(cubic.input_shift);
  out.valid_count = valid_count;
  out.unused0 = 0;
  // Only the low 16 bits of the multiplier reach the record; ccmb_scale below is narrowed the same
  // way, and rnd2_val to 8 bits.
  out.alpha = static_cast<uint16_t>(cubic.input_multiplier);
  out.k_val = static_cast<uint32_t>(cubic.reserved);
  out.unused1[0] = 1;
  out.unused1[1] = 1;
  out.unused1[2] = 0;
  out.scale_sel = 1;
  out.ccmb_scale = static_cast<uint16_t>(cubic.output_multiplier);
  out.rnd2_val = static_cast<uint8_t>(cubic.output_shift);
  out.rnd2_mode = rnd_mode;
  out.ccmb_out_offset = cubic.output_offset;
  out.unused2 = 1;
  out.out_signed = out_signed;
  out.lut0 = cubic.lut0;
  out.lut1 = cubic.lut1;
}

void npu_cal_activation_setup::fill_nl(const npu_activation_descriptor& act, uint8_t rnd_mode,
                                       uint32_t rnd1_val, uint32_t valid_count, uint8_t out_signed,
                                       npu_cal_nl_params& out) {
  out = npu_cal_nl_params{};
  out.rnd_mode = rnd_mode;
  out.rnd1_val = rnd1_val;
  out.valid_count = valid_count;
  out.out_signed = out_signed;
  out.rnd2_mode = rnd_mode;
  out.scale_sel = 1;
  out.ccmb_scale = act.m;
  out.rnd2_val = act.p;
}
