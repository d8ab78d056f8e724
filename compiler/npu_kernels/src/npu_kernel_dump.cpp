/*
 * Prints tensor, layout, tiling and data descriptors as readable text. The operators read their
 * argument alone, change nothing in it and return the stream, so they can be chained. Numbers
 * follow the stream's current format.
 */
#include "npu_kernel_dump.h"

namespace {

// Kinds 1 and 2 have no name and print as numbers, like any unknown value.
void print_quant(std::ostream& os, npu_quantization_type quant) {
  // Switching on the number lets values outside the named kinds reach the default branch.
  switch (static_cast<uint32_t>(quant)) {
    case 0:
      os << "FLOAT";
      break;
    case 3:
      os << "TF8";
      break;
    case 4:
      os << "TF16";
      break;
    case 5:
      os << "TF32";
      break;
    default:
      os << static_cast<uint32_t>(quant);
      break;
  }
}

}  // namespace

// The quantization kind goes through print_quant, so kind 3 starts the group as quant{TF8 and a
// kind without a name starts it with its number.
std::ostream& operator<<(std::ostream& os, const npu_tensor_descriptor& d) {
  os << "tensor_desc x=" << d.x << " y=" << d.y << " ni=" << d.ni << " no=" << d.no
     << " is_signed=" << (d.is_signed ? "true" : "false") << " quant{";
  print_quant(os, d.quant);
  os << " min=" << d.min << " max=" << d.max << " offset=" << d.offset << " delta=" << d.delta
     << "}\n";
  return os;
}

std::ostream& operator<<(std::ostream& os, const npu_data_layout_descriptor& d) {
  // A count above MAX_DIMS is cut so the loop stays inside dims; a zero or negative count prints
  // nothing.
  const int n = d.num_dims > npu_data_layout_descriptor::MAX_DIMS
                    ? npu_data_layout_descriptor::MAX_DIMS
                    : d.num_dims;
  for (int i = 0; i < n; ++i)
    os << "desc dim #" << i << " dim: " << d.dims[i].dim << " size: " << d.dims[i].size << "\n";
  return os;
}

std::ostream& operator<<(std::ostream& os, const npu_tiling_descriptor_i& d) {
  os << "npu_tiling_descriptor_i: \n"
     << "\txin_slice: " << d.xin_slice << "\n"
     << "\tyin_slice: " << d.yin_slice << "\n"
     << "\txout_slice: " << d.xout_slice << "\n"
     << "\tyout_slice: " << d.yout_slice << "\n"
     << "\tni_slice: " << d.ni_slice << "\n"
     << "\tx_blocks: " << d.x_blocks << "\n"
     << "\ty_blocks: " << d.y_blocks << "\n"
     << "\tni_blocks: " << d.ni_blocks << "\n"
     << "\tno_blocks: " << d.no_blocks << "\n";
  return os;
}

// Writes no closing newline, so the caller must end the line. The conditional makes enable_sync
// print as 1 or 0 whatever the stream's boolalpha setting.
std::ostream& operator<<(std::ostream& os, const npu_data_descriptor_i& d) {
  os << " tcm: " << d.tcm << " tcm_bpv: " << d.tcm_bpv << " tcm_addr: " << d.tcm_addr
     << " ddr_bpv: " << d.ddr_bpv << " enable_sync: " << (d.enable_sync ? 1 : 0)
     << " sync_buf_count " << d.sync_buf_count;
  return os;
}

// Tabs line the values up under the slice and blocks headings; the xin row leaves its blocks
// column empty. The last three figures form a table of their own.
std::ostream& operator<<(std::ostream& os, const ti_kernel_tiled_param& p) {
  os << "Tiled_param: \n"
     << "      \tslice\t\tblocks\n"
     << "ni    \t" << p.ni_slice << "\t\t" << p.ni_blocks << "\n"
     << "xin   \t" << p.xin_slice << "\t\t\n"
     << "yin   \t" << p.yin_slice << "\t\t" << p.yin_blocks << "\n"
     << "xout  \t" << p.xout_slice << "\t\t" << p.xout_blocks << "\n"
     << "yout  \t" << p.yout_slice << "\t\t" << p.yout_blocks << "\n"
     << "\n"
     << "y_check\tddr_yout\tni_in_slice\n"
     << p.y_check << "\t\t" << p.ddr_yout << "\t\t" << p.ni_in_slice << "\n";
  return os;
}
