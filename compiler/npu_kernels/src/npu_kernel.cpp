/*
 * Holds one layer's configuration, tiling parameters and generated sections, and prints them.
 * Descriptors, layouts and memory records are stored per port first; parameters then arrive
 * through set_param, and initialize(true) turns the result into DMA, compute and control sections,
 * which generate_ilm and get_npu_obj read. The sections belong to the kernel and are freed by
 * delete_sections. Section set-up alters the working memory records, so the configured ones are
 * kept apart and copied back before an attempt.
 */
#include "npu_kernel.h"

#include <algorithm>
#include <charconv>
#include <locale>
#include <utility>

#include "npu_helper.h"
#include "npu_hw.h"

namespace {

// get_op_name, indexed by op type; the last entry also covers values past it.
const std::string kOpNames[] = {
    "CONVOLUTION",     "MAX_POOL",        "AVERAGE_POOL", "CMRN",    "DEPTHWISE",
    "ELEMENTWISE_ADD", "ELEMENTWISE_SUB", "CONCAT",       "RESHAPE", "SCALING",
    "DECONV",          "ELEMENTWISE_MUL", "Unknown"};
constexpr uint32_t kOpNameCount = sizeof(kOpNames) / sizeof(kOpNames[0]);

// Summary-row names, indexed by op type.
const char* const kShortNames[] = {
    "CONV",   "MAX_POOL", "AVG_POOL", "CMRN",   "DEPTHWISE",       "ELEMENTWISE", "ELEMENTWISE",
    "CONCAT", "RESHAPE",  "SCALING",  "DECONV", "ELEMENTWISE_MUL", "Unknown"};
static_assert(sizeof(kShortNames) / sizeof(kShortNames[0]) == kOpNameCount, "one per op type");

// Indexed by parameter id, so a name's position must match the id get_param takes. Ids 10 to 13
// are printed just for the operations of has_tiled_lines.
const char* const kCommentParamNames[] = {
    " xout_slice = ", " yout_slice = ", " no_slice = ", " ni_slice = ", " kx_slice = ",
    " ky_slice = ",   " i_buf = ",      " k_buf = ",    " o_buf = ",    " num_macs = ",
    " yin_block = ",  " ycheck = ",     " yout = ",     " yout_ddr = "};

bool has_tiled_lines(npu_op_type op) {
  return op == NPU_OP_MAX_POOL || op == NPU_OP_AVERAGE_POOL || op == NPU_OP_DEPTHWISE ||
         op == NPU_OP_SCALING;
}

// Kinds 2 and 4 are the ones npu_helper::get_bpv sizes at two bytes.
bool is_16bit_quant(npu_quantization_type q) {
  return static_cast<uint32_t>(q) == 2 || static_cast<uint32_t>(q) == 4;
}

// Widened before adding, so large pads cannot wrap the sum at 32 bits.
uint64_t extent_of(const npu_data_layout_dim& d) {
  return uint64_t{d.size} + d.pad_before + d.pad_after;
}

// Field by field: these few words cost less inline than a call to memcmp.
bool same_dims(const npu_data_layout_dim* a, std::initializer_list<npu_data_layout_dim> b) {
  // Reads as many entries from a as b holds; the caller compares the counts beforehand.
  for (const npu_data_layout_dim& d : b) {
    if (a->dim != d.dim || a->size != d.size || a->pad_before != d.pad_before ||
        a->pad_after != d.pad_after)
      return false;
    ++a;
  }
  return true;
}

}  // namespace

npu_kernel::npu_kernel(const std::string& name, npu_op_type op) : m_op_type(op), m_name(name) {
  // get_extra_param gives the same mark for ids without a value, so both kinds of id read alike
  // before anything is set.
  std::fill(std::begin(m_params), std::end(m_params), NPU_PARAM_UNSET);
}

npu_kernel::~npu_kernel() { delete_sections(); }

const std::string& npu_kernel::get_op_name() const {
  const uint32_t op = static_cast<uint32_t>(m_op_type);
  return kOpNames[op < kOpNameCount ? op : kOpNameCount - 1];
}

int32_t npu_kernel::get_implementation_id() const { return m_implementation_id; }

// ---- configuration ---------------------------------------------------------------------------

int32_t npu_kernel::config_data(npu_data_type port, const npu_tensor_descriptor& desc) {
  // The port is checked first, so a refused call leaves the earlier state alone.
  if (!valid_port(port)) return NPU_SECTION_SELECTOR;
  configuration_changed();
  m_desc[port] = desc;
  m_desc_configured[port] = true;
  // A new descriptor can change whether the layout needs a meta size, so the shortcut in
  // store_data_layout must not skip the next store.
  m_layout_in_place[port] = false;
  update_meta_size(port);
  return 0;
}

// Fails until config_data has run for the port, leaving out untouched.
int32_t npu_kernel::get_data_tensor_info(npu_data_type port, npu_tensor_descriptor& out) const {
  if (!valid_port(port) || !m_desc_configured[port]) return NPU_SECTION_SELECTOR;
  out = m_desc[port];
  return 0;
}

// Unlike store_data_layout, this counts as a configuration change and sets m_layout_configured.
int32_t npu_kernel::config_data_layout(npu_data_type port,
                                       const npu_data_layout_descriptor& layout) {
  if (!valid_port(port)) return NPU_SECTION_SELECTOR;
  configuration_changed();
  store_layout(port, layout);
  m_layout_configured[port] = true;
  return 0;
}

// Needs the tensor descriptor as well as a non-empty layout, whichever call stored that layout.
int32_t npu_kernel::get_data_layout(npu_data_type port, npu_data_layout_descriptor& out) const {
  if (!valid_port(port) || !m_desc_configured[port] || m_layout[port].num_dims == 0)
    return NPU_SECTION_SELECTOR;
  out = m_layout[port];
  return 0;
}

int32_t npu_kernel::config_data_mem_info(npu_data_type port, npu_mem_info info) {
  if (!valid_port(port)) return NPU_SECTION_SELECTOR;
  configuration_changed();
  // Copied before info is moved from. This copy stays as configured, while init_dlbc_addr and the
  // DMA set-up shift the addresses in m_mem_info.
  m_mem_configured[port] = info;
  m_mem_info[port] = std::move(info);
  return 0;
}

// Gives the working record, so after initialize(true) its addresses may include offsets that
// set-up added.
int32_t npu_kernel::get_data_mem_info(npu_data_type port, npu_mem_info& info) {
  if (!valid_port(port)) return NPU_SECTION_SELECTOR;
  info = m_mem_info[port];
  return 0;
}

void npu_kernel::configure_activation_data(const npu_activation_descriptor& activation) {
  configuration_changed();
  m_activation = activation;
}

int32_t npu_kernel::set_algo_config(npu_algo_config_type type, uint32_t value) {
  // Guards the array index; a rejected type changes nothing.
  if (static_cast<uint32_t>(type) >= NPU_ALGO_CONFIG_COUNT) return NPU_SECTION_SELECTOR;
  configuration_changed();
  m_algo_config[type] = value;
  return 0;
}

int32_t npu_kernel::enable_xtiling(bool enable) {
  configuration_changed();
  m_xtiling = enable;
  return 0;
}

bool npu_kernel::xtiling_enabled() const { return m_xtiling; }

int32_t npu_kernel::store_data_layout(npu_data_type port,
                                      const npu_data_layout_descriptor& layout) {
  if (!valid_port(port)) return NPU_SECTION_SELECTOR;
  store_layout(port, layout);
  return 0;
}

int32_t npu_kernel::store_data_layout(npu_data_type port,
                                      std::initializer_list<npu_data_layout_dim> dims) {
  // More dimensions would overrun the fixed dims array in the copy below.
  if (!valid_port(port) || dims.size() > npu_data_layout_descriptor::MAX_DIMS)
    return NPU_SECTION_SELECTOR;
  npu_data_layout_descriptor& l = m_layout[port];
  // Most candidates of a layer share the input, output and bias layouts of the one before: the
  // same dimensions over what this store left, with no meta size to compute, change no byte.
  if (m_layout_in_place[port] && !m_desc[port].compressed &&
      l.num_dims == static_cast<int32_t>(dims.size()) && same_dims(l.dims, dims))
    return 0;
  // Every byte as a fresh descriptor of these dimensions would leave it.
  l.num_dims = static_cast<int32_t>(dims.size());
  std::copy(dims.begin(), dims.end(), l.dims);
  // Without this, a shorter layout would keep trailing dimensions of a longer one stored before
  // it.
  std::fill(l.dims + dims.size(), std::end(l.dims), npu_data_layout_dim{});
  l.header_size = 0;
  l.meta_size = 0;
  update_meta_size(port);
  // Set last, since the match above relies on the descriptor holding just what this path wrote.
  m_layout_in_place[port] = true;
  return 0;
}

void npu_kernel::store_layout(uint32_t port, const npu_data_layout_descriptor& layout) {
  // This layout may carry header or meta sizes, which the comparison of dimensions does not look
  // at, so the shortcut is switched off.
  m_layout_in_place[port] = false;
  m_layout[port] = layout;
  update_meta_size(port);
}

// The meta size is fixed when a layout or descriptor is stored, never by a getter: getters run
// on data workers while the code thread builds sections.
void npu_kernel::update_meta_size(uint32_t port) {
  npu_data_layout_descriptor& layout = m_layout[port];
  // A meta size already present is kept. Descriptor and layout can arrive in either order, as both
  // stores call here and the later one finds what it needs.
  if (layout.num_dims == 0 || layout.meta_size != 0 || !m_desc[port].compressed) return;
  layout.update_meta_size(npu_helper::get_bpv(m_desc[port].quant));
}

// ---- search and derivation -------------------------------------------------------------------

std::vector<npu_param_value_set>& npu_kernel::get_param_space() { return m_param_space; }

// The bound sizes the allocation, not the list: 100 reserves 100, 10000 reserves 4096, and a
// longer list still grows.
void npu_kernel::reserve_param_space(uint64_t bound) {
  // Four times the longest list of the benchmark networks' layers.
  constexpr uint64_t kMostReserved = 4096;
  m_param_space.reserve(static_cast<size_t>(std::min(bound, kMostReserved)));
}

// Raises m_params_stale even when the value is unchanged. Ids from NPU_PARAM_COUNT upward go to
// the map, so they cannot index past the array.
int32_t npu_kernel::set_param(uint32_t id, uint32_t value) {
  m_params_stale = true;
  if (id >= NPU_PARAM_COUNT) return set_extra_param(id, value);
  m_params[id] = value;
  return 0;
}

// Out of line, so the common ids stay a leaf call in the search loop.
int32_t npu_kernel::set_extra_param(uint32_t id, uint32_t value) {
  m_extra_params[id] = value;
  return 0;
}

uint32_t npu_kernel::get_extra_param(uint32_t id) const {
  const auto it = m_extra_params.find(id);
  return it == m_extra_params.end() ? NPU_PARAM_UNSET : it->second;
}

// Builds the sections once: a call with full false, or after a success, returns 0 without work.
// reset() clears the flag for another build.
int32_t npu_kernel::initialize(bool full) {
  if (!full || m_initialized) return 0;
  // A retry must give what a first success gives: drop what a failed attempt built and start
  // from the memory records the target configured.
  delete_sections();
  for (uint32_t i = 0; i < PORT_COUNT; ++i) m_mem_info[i] = m_mem_configured[i];
  // The order matters: the DMA helpers read the addresses init_dlbc_addr shifts, and init_cpc
  // reads the names and sync settings of the sections built before it. The first failure skips the
  // rest.
  int32_t status = init_dlbc_addr();
  if (status == 0) status = init_dma();
  if (status == 0) status = init_cal();
  if (status == 0) status = init_cpc();
  m_initialized = status == 0;
  // Swapping with an empty vector gives up the capacity, which clear() would keep. It happens on
  // failure too, so the candidates are gone after either outcome.
  std::vector<npu_param_value_set>().swap(m_param_space);
  return status;
}

// The memory model is ignored here; the stored figures are returned as they stand.
const npu_perf_data& npu_kernel::get_perf(npu_mem_model&) { return m_perf; }

// Describes the layer in the form npu_hash_key packs, so a change to a field here changes which
// cached tilings match.
int32_t npu_kernel::get_op_info(npu_op_info& out) {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const npu_tensor_descriptor& o = m_desc[NPU_DATA_OUTPUT];
  out.op = m_op_type;
  out.input[0] = in.x;
  out.input[1] = in.y;
  out.input[2] = in.ni;
  out.output[0] = o.x;
  out.output[1] = o.y;
  out.output[2] = o.ni;
  out.weight[0] = w.x;
  out.weight[1] = w.y;
  out.weight[2] = w.ni;
  out.weight[3] = w.no;
  out.stride[0] = m_stride_x;
  out.stride[1] = m_stride_y;
  out.padding[0] = m_padding_x;
  out.padding[1] = m_padding_y;
  // Three bits per quantization kind, input highest: kinds 3, 3 and 3 give 3 * 64 + 3 * 8 + 3 =
  // 219.
  out.quant_bits = (uint64_t{static_cast<uint32_t>(in.quant) & 7u} << 6) |
                   (uint64_t{static_cast<uint32_t>(w.quant) & 7u} << 3) |
                   (static_cast<uint32_t>(o.quant) & 7u);
  return 0;
}

// Number of buffers, at most max, that fit the capacity. On version 1.1 the count is halved from
// max until it fits: max 16, unit 100 and capacity 500 give 4. Otherwise the same figures give 500
// / 100 = 5.
uint32_t npu_kernel::cal_buf_count(uint32_t max, uint32_t unit, uint32_t capacity) const {
  if (capacity == 0) return 0;
  if (npu_hw::VERSION == NPU_VERSION_1_1) {
    // Halving rounds down and ends at 0, which means that not even one buffer fits.
    for (uint32_t n = max; n > 0; n /= 2)
      if (uint64_t{n} * unit <= capacity) return n;
    return 0;
  }
  // Most searches' buffers fit `max` times over: that test needs no division (a unit of 0 fits
  // any number).
  if (uint64_t{max} * unit <= capacity) return max;
  // The failed test above rules out a unit of 0 and keeps the quotient below max.
  return capacity / unit;
}

// Counts values with the layout's padding: 10 rows, an X dimension of 30 with pads 1 and 1, and 64
// channels give 10 * 32 * 64 = 20480. Without a layout the descriptor's own sizes are multiplied.
uint64_t npu_kernel::calculate_data_elements(npu_data_type port) const {
  if (!valid_port(port)) return 0;
  const npu_tensor_descriptor& d = m_desc[port];
  const npu_data_layout_descriptor& l = m_layout[port];
  if (l.num_dims == 0) return uint64_t{d.x} * d.y * d.ni;
  // Clamped at both ends, so the loop cannot index outside dims.
  const int n =
      std::min<int32_t>(std::max<int32_t>(l.num_dims, 0), npu_data_layout_descriptor::MAX_DIMS);
  // Saturated, so a count that wraps never looks small.
  uint64_t count = d.y;
  // Other dimension kinds are skipped: the rows come from the descriptor, and a row dimension
  // would count them twice.
  for (int i = 0; i < n; ++i) {
    if (l.dims[i].dim == NPU_LAYOUT_DIM_X || l.dims[i].dim == NPU_LAYOUT_DIM_CHANNEL)
      count = npu_helper::saturating_mul(count, extent_of(l.dims[i]));
  }
  return count;
}

// Either operand is enough; a port not yet configured counts as not 16-bit.
bool npu_kernel::is_16bit_mode() const {
  return (m_desc_configured[NPU_DATA_INPUT] && is_16bit_quant(m_desc[NPU_DATA_INPUT].quant)) ||
         (m_desc_configured[NPU_DATA_WEIGHT] && is_16bit_quant(m_desc[NPU_DATA_WEIGHT].quant));
}

// Rows or columns that adjacent input tiles share: kernel 3 with stride 1 gives 2. A stride above
// the kernel makes it negative, such as 1 - 2 = -1, the unsigned difference being read back as
// signed.
int32_t npu_kernel::get_overlap(npu_data_type port, bool horizontal) const {
  if (port != NPU_DATA_INPUT || !m_desc_configured[NPU_DATA_WEIGHT]) return 0;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  return horizontal ? static_cast<int32_t>(w.x - m_stride_x)
                    : static_cast<int32_t>(w.y - m_stride_y);
}

// No trailing padding here; read_padding takes a negative answer as an invalid tiling.
int32_t npu_kernel::get_pad_bottom(npu_data_type, bool) { return 0; }

// ---- outputs ---------------------------------------------------------------------------------

int32_t npu_kernel::generate_ilm(std::ostream& os) {
  generate_ilm_comment(os, 0);
  // Sections are written in a fixed order, compute, DMA by port number, then control, and unbuilt
  // ones are skipped. The first error ends the output but leaves the text before it in the stream.
  if (m_cal) {
    const int32_t status = m_cal->generate(os);
    if (status != 0) return status;
  }
  for (npu_dma_section* s : m_dma) {
    if (!s) continue;
    const int32_t status = s->generate(os);
    if (status != 0) return status;
  }
  if (m_cpc) return m_cpc->generate(os);
  return 0;
}

int32_t npu_kernel::generate_ilm_comment(std::ostream& os, int32_t) {
  os << "//layer name: " << m_name << "\n";
  os << "//" << get_op_name() << "\n";
  os << "//params: ";
  const uint32_t named = has_tiled_lines(m_op_type) ? 14 : 10;
  for (uint32_t id = 0; id < named; ++id)
    os << kCommentParamNames[id] << static_cast<int32_t>(get_param(id));
  os << "\n";
  os << "//quantization: "
     << " i offset = " << m_desc[NPU_DATA_INPUT].offset;
  // Left out when no weights are configured, as the offset would then be no figure of this layer.
  if (m_desc_configured[NPU_DATA_WEIGHT]) os << " k offset = " << m_desc[NPU_DATA_WEIGHT].offset;
  os << " o offset = " << m_desc[NPU_DATA_OUTPUT].offset << " activation = " << m_activation.type
     << " m = " << m_activation.m << " p = " << m_activation.p << " k = " << m_activation.k << "\n";
  return 0;
}

int32_t npu_kernel::dump_op_info(std::ostream& os) {
  npu_op_info info = {};
  const int32_t status = get_op_info(info);
  if (status != 0) return status;
  // A plain decimal stream gets the line formatted in one buffer and written at once, as its own
  // formatting would print it; any other format or locale takes the stream's formatting.
  if ((os.flags() & (std::ios_base::basefield | std::ios_base::showpos)) == std::ios_base::dec &&
      os.width() == 0 && os.getloc() == std::locale::classic()) {
    // At most 20 characters a number, and fewer literal characters than 96: 49 and a comma
    // between parameters.
    static_assert(49 + NPU_PARAM_COUNT < 96, "the line's literal characters outgrow its buffer");
    // The 17 fixed numbers are the op, three input, three output, four weight, two stride and two
    // padding sizes, the quantization bits and the implementation id.
    char line[96 + 20 * (17 + NPU_PARAM_COUNT)];
    char* at = line;
    char* const end = line + sizeof(line);
    auto text = [&](const char* s) {
      while (*s != '\0') *at++ = *s++;
    };
    // The error code needs no test because the buffer holds the longest possible text.
    auto number = [&](auto v) { at = std::to_chars(at, end, v).ptr; };
    auto list = [&](const uint32_t* v, int n) {
      for (int i = 0; i < n; ++i) {
        if (i > 0) *at++ = ',';
        number(v[i]);
      }
    };
    text("//{{(npu_op_type)");
    number(static_cast<int32_t>(info.op));
    text(",{");
    list(info.input, 3);
    text("},{");
    list(info.output, 3);
    text("},{");
    list(info.weight, 4);
    text("},{");
    list(info.stride, 2);
    text("},{");
    list(info.padding, 2);
    text("},");
    number(info.quant_bits);
    text("},");
    number(get_implementation_id());
    text(",{");
    for (uint32_t id = 0; id < NPU_PARAM_COUNT; ++id) {
      if (id > 0) *at++ = ',';
      // Signed like the stream path below, so both paths print the same text.
      number(static_cast<int32_t>(get_param(id)));
    }
    text("}}\n");
    // The buffer has no terminator, hence the explicit length.
    os.write(line, at - line);
    return 0;
  }
  os << "//{{(npu_op_type)" << static_cast<int32_t>(info.op) << ",{" << info.input[0] << ","
     << info.input[1] << "," << info.input[2] << "},{" << info.output[0] << "," << info.output[1]
     << "," << info.output[2] << "},{" << info.weight[0] << "," << info.weight[1] << ","
     << info.weight[2] << "," << info.weight[3] << "},{" << info.stride[0] << "," << info.stride[1]
     << "},{" << info.padding[0] << "," << info.padding[1] << "}," << info.quant_bits << "},"
     << get_implementation_id() << ",{";
  for (uint32_t id = 0; id < NPU_PARAM_COUNT; ++id) {
    os << static_cast<int32_t>(get_param(id));
    if (id + 1 < NPU_PARAM_COUNT) os << ",";
  }
  os << "}}\n";
  return 0;
}

// Lends the sections: the kernel still owns them, so the pointers in obj end with reset(), a
// rebuild or the kernel's destruction.
int32_t npu_kernel::get_npu_obj(npu_bin_obj& obj) {
  obj.cal_section = m_cal;
  for (uint32_t i = 0; i < PORT_COUNT; ++i) obj.dma_section[i] = m_dma[i];
  obj.cpc_section = m_cpc;
  obj.custom_section = nullptr;
  return 0;
}

int32_t npu_kernel::dump(std::ostream& os) {
  const uint32_t op = static_cast<uint32_t>(m_op_type);
  os << m_name << "," << kShortNames[op < kOpNameCount ? op : kOpNameCount - 1] << ",,,,,,,,,,,\n";
  return 0;
}

// Configuration and parameters stay, so initialize(true) can build the sections again.
void npu_kernel::reset() {
  delete_sections();
  m_initialized = false;
}

void npu_kernel::delete_sections() {
  for (npu_dma_section*& s : m_dma) {
    delete s;
    // Null marks a section as not built; without it a second call would delete the same section
    // again.
    s = nullptr;
  }
  delete m_cal;
  m_cal = nullptr;
  delete m_cpc;
  m_cpc = nullptr;
}
