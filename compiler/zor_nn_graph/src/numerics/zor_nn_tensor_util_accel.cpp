#include "zor_nn_tensor_util_accel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zor_nn_status.h"
#include "zor_nn_tensor_util_data.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace zor_nn_tensor_data;

namespace {

constexpr int MAX_RECORDS = 11;
// Relaid weights from this size on are written past the cache where the platform can: nothing in
// the compile reads them back, and a line written through the cache is first read from memory
// only to be overwritten. Smaller layouts stay in the cache, where the partial lines at their two
// ends, shared with their neighbours, are merged rather than written to memory in pieces.
constexpr uint64_t PAST_CACHE_BYTES = 16 * 1024;

// Fill value of these layouts: -o for TF records, 0 otherwise.
int64_t fill_of(const zor_nn_quant& q) {
  return is_tf(q.type) ? -static_cast<int64_t>(q.tf.offset) : 0;
}

bool order_is(const zor_nn_tensor& t, zor_nn_tensor_shape_dim a, zor_nn_tensor_shape_dim b,
              zor_nn_tensor_shape_dim c, zor_nn_tensor_shape_dim d) {
  const zor_nn_data_layout& l = t.storage().layout;
  return l.size() == 4 && l[0].dim_index == a && l[1].dim_index == b && l[2].dim_index == c &&
         l[3].dim_index == d;
}

template <typename T>
inline T load(const uint8_t* p, uint64_t i) {
  T v;
  std::memcpy(&v, p + sizeof(T) * i, sizeof(T));
  return v;
}

template <typename T>
inline void store(uint8_t* p, uint64_t i, T v) {
  std::memcpy(p + sizeof(T) * i, &v, sizeof(T));
}

// Writes `width` destination elements from k: the first `run` from source indexes first,
// first + step, ... (one block copy when raw data is given and the run is contiguous), the rest
// the fill value.
template <typename Out, typename Get>
inline void put_run(uint8_t* out, uint64_t k, uint64_t width, uint64_t run, uint64_t first,
                    uint64_t step, const uint8_t* raw, Out fill, Get get) {
  if (raw != nullptr && step == 1) {
    std::memcpy(out + k * sizeof(Out), raw + first * sizeof(Out), run * sizeof(Out));
  } else if (raw != nullptr) {
    // Straight from the local pointer: get() reads its source through a capture, which every
    // byte store could have changed, so it would be read again for each element. Four loads
    // ahead of their stores: one by one, the loop's own steps cost as much as the copy.
    uint8_t* d = out + k * sizeof(Out);
    const uint8_t* src = raw + first * sizeof(Out);
    const uint64_t stride = step * sizeof(Out);
    uint64_t i = 0;
    for (; i + 4 <= run; i += 4, d += 4 * sizeof(Out), src += 4 * stride) {
      const Out a = load<Out>(src, 0), b = load<Out>(src + stride, 0);
      const Out c = load<Out>(src + 2 * stride, 0), e = load<Out>(src + 3 * stride, 0);
      store<Out>(d, 0, a), store<Out>(d, 1, b), store<Out>(d, 2, c), store<Out>(d, 3, e);
    }
    for (; i < run; ++i, d += sizeof(Out), src += stride) store<Out>(d, 0, load<Out>(src, 0));
  } else {
    for (uint64_t i = 0; i < run; ++i) store<Out>(out, k + i, Out(get(first + i * step)));
  }
  for (uint64_t i = run; i < width; ++i) store<Out>(out, k + i, fill);
}

// A source read in groups of V0 along one dimension (the destination's record 0) while
// destination records 1 to 3 step through the other dimensions, one of them the group index.
struct grouped_source {
  uint64_t size[4];  // valid sizes: [0] the grouped dimension, [1..3] by destination record
  uint64_t step[4];
  uint64_t base;
  int group;  // the destination record (1..3) that counts the groups
};

template <typename Out, typename Get>
void grouped_walk(const grouped_source& s, const uint32_t* V, uint8_t* out, Out fill, Get get,
                  const uint8_t* raw) {
  uint64_t k = 0;
  uint64_t p[4] = {0, 0, 0, 0};
  for (p[3] = 0; p[3] < V[3]; ++p[3])
    for (p[2] = 0; p[2] < V[2]; ++p[2])
      for (p[1] = 0; p[1] < V[1]; ++p[1]) {
        const uint64_t n0 = uint64_t(V[0]) * p[s.group];
        bool has = n0 < s.size[0];
        uint64_t first = s.base + n0 * s.step[0];
        for (int r = 1; r < 4; ++r) {
          if (r == s.group) continue;
          has = has && p[r] < s.size[r];
          first += p[r] * s.step[r];
        }
        const uint64_t run = has ? (s.size[0] - n0 < V[0] ? s.size[0] - n0 : V[0]) : 0;
        put_run<Out>(out, k, V[0], run, first, s.step[0], raw, fill, get);
        k += V[0];
      }
}

// Valid sizes of the destination records and the checks every consecutive destination walk
// shares: data present and the storage holding every written position.
struct dest_walk {
  uint32_t v[MAX_RECORDS];
  size_t n;
  uint64_t total;
};

int prepare_dest(const zor_nn_tensor& dst, int elem_size, dest_walk& w) {
  w.n = records(dst);
  w.total = 1;
  for (size_t k = 0; k < w.n && k < MAX_RECORDS; ++k) {
    w.v[k] = valid(dst, k);
    w.total = sat_mul(w.total, w.v[k]);
  }
  if (!holds(dst, w.total, elem_size)) return ZOR_NN_ERR_ALLOC;
  return ZOR_NN_OK;
}

// Calls f(pos, out_index) for every position of records 0..n-1, record 0 fastest.
template <typename F>
void odometer(const uint32_t* v, size_t n, F f) {
  for (size_t k = 0; k < n; ++k) {
    if (v[k] == 0) return;
  }
  uint32_t pos[MAX_RECORDS] = {0};
  uint64_t index = 0;
  for (;;) {
    f(pos, index++);
    size_t k = 0;
    while (k < n && ++pos[k] == v[k]) pos[k++] = 0;
    if (k == n) return;
  }
}

// The per-channel requantisation of 8-bit weights shared by the nine- and eleven-record layouts:
// one table of results per output channel.
int per_channel_table(const zor_nn_tensor& src, const zor_nn_tensor& dst,
                      std::vector<int32_t>& table) {
  const zor_nn_quant& qs = src.quantization();
  const zor_nn_quant& qd = dst.quantization();
  if (src.shape().empty()) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (!qs.is_signed || qs.type != ZOR_NN_QUANT_TF8_PerChan ||
      static_cast<int64_t>(qs.pc.channel_tf.size()) != src.shape()[0]) {
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  if (qd.type != ZOR_NN_QUANT_TF16 || !qd.is_symmetric_quant()) return ZOR_NN_ERR_NOT_SUPPORTED;
  channel_requant_table(qs.pc.channel_tf, qd, table);
  return ZOR_NN_OK;
}

// Checks shared by the weight layouts: data present, 8/16-bit destination elements, and for
// per-channel sources the requantisation table; raw copies keep the element size.
int weight_head(const zor_nn_tensor& src, const zor_nn_tensor& dst, bool per_channel,
                std::vector<int32_t>& table) {
  if (start_of(src) == nullptr || start_of(dst) == nullptr) return ZOR_NN_ERR_INVALID;
  const int dsize = dst.element_size();
  if (dsize != 1 && dsize != 2) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (per_channel) return per_channel_table(src, dst, table);
  return dsize == src.element_size() ? ZOR_NN_OK : ZOR_NN_ERR_NOT_SUPPORTED;
}

// ---- Step 4: nine-record weight layout ----

struct weight_geometry {
  int64_t O, H, W, C;
  uint64_t so, sc, sw, sh;  // source steps of output channel, input channel, column, row
};

int weight_source(const zor_nn_tensor& src, int elem_size, weight_geometry& g) {
  const zor_nn_tensor_shape& s = src.shape();
  if (s.size() != 4) return ZOR_NN_ERR_INVALID;
  g.O = s[0];
  g.H = s[1];
  g.W = s[2];
  g.C = s[3];
  const zor_nn_data_layout& l = src.storage().layout;
  const uint64_t st0 = l[0].stride, st01 = sat_mul(st0, l[1].stride);
  const uint64_t st012 = sat_mul(st01, l[2].stride);
  if (l[0].dim_index == ZOR_NN_DIM_N) {  // N,C,W,H
    g.so = 1, g.sc = st0, g.sw = st01, g.sh = st012;
  } else {  // C,W,H,N
    g.sc = 1, g.sw = st0, g.sh = st01, g.so = st012;
  }
  if (g.O <= 0 || g.H <= 0 || g.W <= 0 || g.C <= 0) return ZOR_NN_OK;
  const uint64_t last = sat_mul(g.O - 1, g.so) + sat_mul(g.C - 1, g.sc) + sat_mul(g.W - 1, g.sw) +
                        sat_mul(g.H - 1, g.sh);
  return holds_index(src, last, elem_size) ? ZOR_NN_OK : ZOR_NN_ERR_ALLOC;
}

// Asks for the source line two after p's. Each output channel of a weight group is a stream of its
// own, more than the hardware follows, and the walk comes back to one only after all the others;
// one line ahead came too late for memory under load.
inline void prefetch_ahead(const uint8_t* p) {
#if defined(__GNUC__)
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + 128));
#else
  (void)p;
#endif
}

// Copies a block of relaid weights; with `past` set, past the cache where the platform has such
// stores (aligned 16-byte chunks straight to memory). The compile reads the weights again only
// for a data dump (the accelerator reads them once the object is loaded), and a line written
// through the cache is first read from memory only to be overwritten. end_copies_past_cache()
// orders these stores before any later access.
inline bool streams(bool past, const uint8_t* d, uint64_t bytes) {
#if defined(__SSE2__)
  return past && bytes % 16 == 0 && (reinterpret_cast<uintptr_t>(d) & 15) == 0;
#else
  (void)past, (void)d, (void)bytes;
  return false;
#endif
}

// Only where streams() holds.
inline void stream_copy(uint8_t* d, const uint8_t* s, uint64_t bytes) {
#if defined(__SSE2__)
  for (uint64_t i = 0; i < bytes; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), v);
  }
#else
  std::memcpy(d, s, bytes);
#endif
}

inline void copy_past_cache(bool past, uint8_t* d, const uint8_t* s, uint64_t bytes) {
  if (streams(past, d, bytes)) {
    stream_copy(d, s, bytes);
  } else {
    std::memcpy(d, s, bytes);
  }
}

// Copies `rows` blocks of `bytes` each from s, s + stride, ... to d, d + bytes, ..., as
// copy_past_cache would one by one, asking for each row's source ahead: the rows of a group's
// full runs, most of a large layout's bytes, in a loop of a few instructions a row.
template <uint64_t Bytes>
inline void copy_rows_of(bool past, uint8_t* d, const uint8_t* s, uint64_t stride, uint64_t rows) {
  // Every row's destination is as aligned as the first's.
  if (streams(past, d, Bytes)) {
    for (uint64_t r = 0; r < rows; ++r, s += stride, d += Bytes) {
      prefetch_ahead(s);
      stream_copy(d, s, Bytes);
    }
    return;
  }
  for (uint64_t r = 0; r < rows; ++r, s += stride, d += Bytes) {
    prefetch_ahead(s);
    std::memcpy(d, s, Bytes);
  }
}

inline void copy_rows(bool past, uint8_t* d, const uint8_t* s, uint64_t stride, uint64_t bytes,
                      uint64_t rows) {
  // A row is a whole group of input channels (32 or 64 bytes, 16 for narrow groups) or, in a
  // first layer's layout, one element: copies of known size.
  switch (bytes) {
    case 1:
      return copy_rows_of<1>(past, d, s, stride, rows);
    case 2:
      return copy_rows_of<2>(past, d, s, stride, rows);
    case 16:
      return copy_rows_of<16>(past, d, s, stride, rows);
    case 32:
      return copy_rows_of<32>(past, d, s, stride, rows);
    case 64:
      return copy_rows_of<64>(past, d, s, stride, rows);
    default:
      for (uint64_t r = 0; r < rows; ++r, s += stride, d += bytes) {
        prefetch_ahead(s);
        copy_past_cache(past, d, s, bytes);
      }
  }
}

inline void end_copies_past_cache() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Walks the nine records; get(index, o) gives the value of a position that has a source element.
// With raw set, positions are plain copies of source elements of type Out, and runs of input
// channels that follow each other in the source as in the layout are moved as one block.
template <typename Out, typename Get>
void nine_walk(const weight_geometry& geometry, const uint32_t* records, uint8_t* out, Out fill,
               Get get, const uint8_t* raw = nullptr) {
  // Local copies: every store goes through a byte pointer, which could alias them otherwise.
  const weight_geometry g = geometry;
  uint32_t V[9];
  std::memcpy(V, records, sizeof(V));
  const int64_t width = V[0];
  const bool joinable = raw != nullptr && g.sc == 1;
  uint64_t total = sizeof(Out);
  for (uint32_t v : V) total = sat_mul(total, v);
  const bool past = total >= PAST_CACHE_BYTES;
  const auto move = [past](uint8_t* d, const uint8_t* s, uint64_t bytes) {
    // A whole group of input channels, the common block, as a copy of known size.
    if (bytes == 32) {
      copy_past_cache(past, d, s, 32);
    } else if (bytes == 16) {
      copy_past_cache(past, d, s, 16);
    } else {
      copy_past_cache(past, d, s, bytes);
    }
  };
  // The block not moved yet: `pending` elements from source index `from` to layout index `to`.
  uint64_t from = 0, to = 0, pending = 0;
  const auto move_pending = [&]() {
    if (pending != 0) move(out + to * sizeof(Out), raw + from * sizeof(Out), pending * sizeof(Out));
  };
  // A run of source elements from `base` to layout index `at`: joined to the pending block when it
  // continues it in both, else the pending block is moved and the run becomes it.
  const auto join = [&](uint64_t base, uint64_t at, int64_t run) {
    prefetch_ahead(raw + base * sizeof(Out));
    if (pending != 0 && base == from + pending && at == to + pending) {
      pending += run;
    } else {
      move_pending();
      from = base, to = at, pending = run;
    }
  };
  uint64_t k = 0;
  for (uint32_t i8 = 0; i8 < V[8]; ++i8)
    for (uint32_t i7 = 0; i7 < V[7]; ++i7)
      for (uint32_t i6 = 0; i6 < V[6]; ++i6)
        for (uint32_t i5 = 0; i5 < V[5]; ++i5)
          for (uint32_t i4 = 0; i4 < V[4]; ++i4)
            for (uint32_t i3 = 0; i3 < V[3]; ++i3)
              for (uint32_t i2 = 0; i2 < V[2]; ++i2) {
                const int64_t h = int64_t(V[3]) * i6 + i3;
                const int64_t w = int64_t(V[2]) * i5 + i2;
                const int64_t c0 = width * (i4 + int64_t(V[4]) * i7);
                // Every output channel of the group has the same run of input channels.
                int64_t hwc_run = 0;
                if (h < g.H && w < g.W && c0 < g.C) hwc_run = g.C - c0 < width ? g.C - c0 : width;
                const uint64_t hwc_base = h * g.sh + w * g.sw + c0 * g.sc;
                int64_t o = int64_t(V[1]) * i8;
                uint32_t i1 = 0;
                const int64_t rows = o < g.O ? std::min<int64_t>(g.O - o, V[1]) : 0;
                if (joinable && hwc_run == width && g.so != static_cast<uint64_t>(width) &&
                    rows >= 3) {
                  // Full runs of output channels whose rows do not follow each other in the
                  // source: each row is a block of its own, the first and last too (joining them
                  // to their neighbours saved a copy a group and cost more in the walk).
                  move_pending();
                  pending = 0;
                  copy_rows(past, out + k * sizeof(Out), raw + (hwc_base + o * g.so) * sizeof(Out),
                            g.so * sizeof(Out), width * sizeof(Out), static_cast<uint64_t>(rows));
                  i1 = static_cast<uint32_t>(rows), o += rows, k += rows * width;
                }
                if (o >= g.O && i1 < V[1]) {
                  // The group's output channels past the tensor's: all fill, in one go.
                  const uint64_t n = uint64_t(V[1] - i1) * width;
                  if (sizeof(Out) == 1) {
                    std::memset(out + k, static_cast<int>(fill), n);
                  } else {
                    for (uint64_t i = 0; i < n; ++i) store<Out>(out, k + i, fill);
                  }
                  k += n;
                  continue;
                }
                for (; i1 < V[1]; ++i1, ++o, k += width) {
                  const int64_t run = o < g.O ? hwc_run : 0;
                  const uint64_t base = hwc_base + o * g.so;
                  if (joinable) {
                    if (run != 0) join(base, k, run);
                  } else {
                    for (int64_t i0 = 0; i0 < run; ++i0) {
                      store<Out>(out, k + i0, get(base + i0 * g.sc, o));
                    }
                  }
                  for (int64_t i0 = run; i0 < width; ++i0) store<Out>(out, k + i0, fill);
                }
              }
  move_pending();
  end_copies_past_cache();
}

int nine_record(const zor_nn_tensor& src, zor_nn_tensor& dst, bool per_channel) {
  const uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  const int dsize = dst.element_size();
  std::vector<int32_t> table;
  const int head = weight_head(src, dst, per_channel, table);
  if (head != 0) return head;
  if (records(src) != 4 || records(dst) != 9) return ZOR_NN_ERR_NOT_SUPPORTED;
  dest_walk dw;
  if (prepare_dest(dst, dsize, dw) != 0) return ZOR_NN_ERR_ALLOC;
  weight_geometry g;
  const int st = weight_source(src, per_channel ? 1 : dsize, g);
  if (st != 0) return st;
  if (dw.v[8] == 0) return ZOR_NN_OK;
  const int64_t fill = fill_of(dst.quantization());
  if (per_channel) {
    const int32_t* tab = table.data();
    if (dsize == 1) {
      nine_walk<uint8_t>(g, dw.v, out, static_cast<uint8_t>(fill),
                         [&](uint64_t i, int64_t o) { return uint8_t(tab[o * 256 + in[i]]); });
    } else {
      nine_walk<uint16_t>(g, dw.v, out, static_cast<uint16_t>(fill),
                          [&](uint64_t i, int64_t o) { return uint16_t(tab[o * 256 + in[i]]); });
    }
  } else if (dsize == 1) {
    nine_walk<uint8_t>(
        g, dw.v, out, static_cast<uint8_t>(fill), [&](uint64_t i, int64_t) { return in[i]; }, in);
  } else {
    nine_walk<uint16_t>(
        g, dw.v, out, static_cast<uint16_t>(fill),
        [&](uint64_t i, int64_t) { return load<uint16_t>(in, i); }, in);
  }
  return ZOR_NN_OK;
}

// ---- Step 5: same-tensor relayout into N,W,H,C ----

// Where the batch, width and height positions of a single-channel source lie, through its
// records, for the walk over destination records N, W, H and the filter group.
int batch_geometry(const zor_nn_tensor& src, int elem_size, grouped_source& b) {
  b = grouped_source{{0, 0, 0, 0}, {0, 0, 0, 0}, 0, 3};
  uint64_t step = 1;
  bool channel_seen = false;
  for (const zor_nn_layout_per_dim& r : src.storage().layout) {
    b.base += sat_mul(r.left_pad, step);
    if (r.dim_index == ZOR_NN_DIM_N) b.size[0] = r.valid_size, b.step[0] = step;
    if (r.dim_index == ZOR_NN_DIM_W) b.size[1] = r.valid_size, b.step[1] = step;
    if (r.dim_index == ZOR_NN_DIM_H) b.size[2] = r.valid_size, b.step[2] = step;
    if (r.dim_index == ZOR_NN_DIM_C) {
      if (r.valid_size != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
      channel_seen = true;
    }
    step = sat_mul(step, r.stride);
  }
  if (!channel_seen) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (b.size[0] == 0 || b.size[1] == 0 || b.size[2] == 0) return ZOR_NN_OK;
  const uint64_t last = b.base + sat_mul(b.size[0] - 1, b.step[0]) +
                        sat_mul(b.size[1] - 1, b.step[1]) + sat_mul(b.size[2] - 1, b.step[2]);
  return holds_index(src, last, elem_size) ? ZOR_NN_OK : ZOR_NN_ERR_ALLOC;
}

int relayout_nwhc(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  const uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  const int size = dst.element_size();
  if (size != src.element_size() || (size != 1 && size != 2)) return ZOR_NN_ERR_NOT_SUPPORTED;
  grouped_source b;
  const int st = batch_geometry(src, size, b);
  if (st != 0) return st;
  dest_walk dw;
  if (prepare_dest(dst, size, dw) != 0) return ZOR_NN_ERR_ALLOC;
  if (dw.v[3] == 0) return ZOR_NN_OK;
  const int64_t fill = fill_of(dst.quantization());
  if (size == 1) {
    grouped_walk<uint8_t>(
        b, dw.v, out, static_cast<uint8_t>(fill), [&](uint64_t i) { return in[i]; }, in);
  } else {
    grouped_walk<uint16_t>(
        b, dw.v, out, static_cast<uint16_t>(fill),
        [&](uint64_t i) { return load<uint16_t>(in, i); }, in);
  }
  return ZOR_NN_OK;
}

// ---- Step 6: into the channel-blocked or the three-record padded layout ----

// Channel, width and height limits of a C,W,H,N or W,H,C,N source and its steps.
struct activation_source {
  uint64_t SC, SW, SH;
  uint64_t step_c, step_w, step_h;
};

int activation_geometry(const zor_nn_tensor& src, int elem_size, activation_source& a) {
  const zor_nn_data_layout& l = src.storage().layout;
  if (l[0].dim_index == ZOR_NN_DIM_C) {  // C,W,H,N
    a.SC = l[0].valid_size, a.SW = l[1].valid_size, a.SH = l[2].valid_size;
    a.step_c = 1, a.step_w = a.SC, a.step_h = a.SC * a.SW;
  } else {  // W,H,C,N
    a.SW = l[0].valid_size, a.SH = l[1].valid_size, a.SC = l[2].valid_size;
    a.step_w = 1, a.step_h = a.SW, a.step_c = a.SW * a.SH;
  }
  return holds(src, sat_mul(sat_mul(a.SC, a.SW), a.SH), elem_size) ? ZOR_NN_OK : ZOR_NN_ERR_ALLOC;
}

// How one destination element is made from a source index; fill for positions without one.
struct quantizer {
  const uint8_t* in;
  double s;
  double o;
  int64_t lo, hi;
  int64_t operator()(uint64_t i) const { return value(float_at(in, i)); }
  int64_t value(double x) const {
    const double q = round_half_away(x / s) - o;  // integral already: no truncation left
    if (std::isnan(q)) return clamp(0, lo, hi);
    if (q <= static_cast<double>(lo)) return lo;
    if (q >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(q);
  }
  // Rounding half away from zero without a library call: the fraction v - trunc(v) is exact.
  static double round_half_away(double v) {
    if (!(std::fabs(v) < 4503599627370496.0)) return v;  // integral, infinite or NaN
    const double r = static_cast<double>(static_cast<int64_t>(v));
    const double frac = v - r;
    if (frac >= 0.5) return r + 1.0;
    if (frac <= -0.5) return r - 1.0;
    return r;
  }
};

// Channel-blocked destination: channel inside the block, width, block, height.
template <typename Out, typename Get>
void blocked_walk(const activation_source& a, const uint32_t* V, uint8_t* out, Out fill, Get get,
                  const uint8_t* raw) {
  const grouped_source s{{a.SC, a.SW, 0, a.SH}, {a.step_c, a.step_w, 0, a.step_h}, 0, 2};
  grouped_walk<Out>(s, V, out, fill, get, raw);
}

template <typename Out, typename Get>
void padded_walk(const activation_source& a, const zor_nn_data_layout& d, uint8_t* out, Out fill,
                 Get get) {
  uint64_t k = 0;
  for (uint64_t k2 = 0; k2 < d[2].stride; ++k2)
    for (uint64_t k1 = 0; k1 < d[1].stride; ++k1)
      for (uint64_t k0 = 0; k0 < d[0].stride; ++k0, ++k) {
        const bool in_pad = k0 < d[0].left_pad || k1 < d[1].left_pad || k2 < d[2].left_pad;
        const uint64_t w = k0 - d[0].left_pad, h = k1 - d[1].left_pad, c = k2 - d[2].left_pad;
        if (!in_pad && w < a.SW && h < a.SH && c < a.SC) {
          store<Out>(out, k, Out(get(c * a.step_c + w * a.step_w + h * a.step_h)));
        } else {
          store<Out>(out, k, fill);
        }
      }
}

template <typename Out, typename Get>
void activation_walk(bool blocked, const activation_source& a, const zor_nn_tensor& dst,
                     const uint32_t* V, uint8_t* out, Out fill, Get get,
                     const uint8_t* raw = nullptr) {
  if (blocked) {
    blocked_walk<Out>(a, V, out, fill, get, raw);
  } else {
    padded_walk<Out>(a, dst.storage().layout, out, fill, get);
  }
}

int to_activation_layout(const zor_nn_tensor& src, zor_nn_tensor& dst, bool blocked) {
  const uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  const bool from_float = src.data_type() == ZOR_NN_DATA_FLOAT32;
  const zor_nn_quant& qd = dst.quantization();
  if (from_float && qd.type != ZOR_NN_QUANT_TF8 && qd.type != ZOR_NN_QUANT_TF16)
    return ZOR_NN_ERR_NOT_SUPPORTED;
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  if (records(dst) != (blocked ? 4u : 3u)) return ZOR_NN_ERR_NOT_SUPPORTED;
  const int dsize = dst.element_size();
  if (dsize != 1 && dsize != 2) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (!from_float && src.element_size() != dsize) return ZOR_NN_ERR_NOT_SUPPORTED;
  dest_walk dw;
  if (blocked) {
    if (prepare_dest(dst, dsize, dw) != 0) return ZOR_NN_ERR_ALLOC;
  } else if (!holds(dst, stride_count(dst), dsize)) {
    return ZOR_NN_ERR_ALLOC;
  }
  activation_source a;
  if (activation_geometry(src, from_float ? 4 : dsize, a) != 0) return ZOR_NN_ERR_ALLOC;
  const uint64_t outer = blocked ? dw.v[3] : dst.storage().layout[2].stride;
  if (outer == 0) return ZOR_NN_OK;
  if (from_float) {
    const quantizer q{in, qd.tf.scale, static_cast<double>(qd.tf.offset), qd.tf.qmin, qd.tf.qmax};
    const int64_t zero = q.value(0.0);
    if (dsize == 1) {
      activation_walk<uint8_t>(blocked, a, dst, dw.v, out, uint8_t(zero), q);
    } else {
      activation_walk<uint16_t>(blocked, a, dst, dw.v, out, uint16_t(zero), q);
    }
    return ZOR_NN_OK;
  }
  const int64_t fill = fill_of(qd);
  if (dsize == 1) {
    activation_walk<uint8_t>(
        blocked, a, dst, dw.v, out, uint8_t(fill), [&](uint64_t i) { return in[i]; }, in);
  } else {
    activation_walk<uint16_t>(
        blocked, a, dst, dw.v, out, uint16_t(fill),
        [&](uint64_t i) { return load<uint16_t>(in, i); }, in);
  }
  return ZOR_NN_OK;
}

// ---- Step 7: out of the channel-blocked layout ----

int from_blocked(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  const bool to_float = dst.data_type() == ZOR_NN_DATA_FLOAT32;
  const zor_nn_quant& qs = src.quantization();
  if (to_float && qs.type != ZOR_NN_QUANT_TF8 && qs.type != ZOR_NN_QUANT_TF16)
    return ZOR_NN_ERR_NOT_SUPPORTED;
  const uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  const int ssize = src.element_size();
  const int width = ssize == 1 ? 1 : 2;
  if (!to_float && (dst.element_size() != ssize || (ssize != 1 && ssize != 2)))
    return ZOR_NN_ERR_NOT_SUPPORTED;
  const zor_nn_data_layout& l = src.storage().layout;
  const uint64_t T = l[0].stride;
  if (T == 0) return ZOR_NN_ERR_INVALID;  // the block size divides the channel
  dest_walk dw;
  if (prepare_dest(dst, to_float ? 4 : ssize, dw) != 0) return ZOR_NN_ERR_ALLOC;
  const uint64_t s0 = 1, s1 = l[0].stride, s2 = sat_mul(s1, l[1].stride);
  const uint64_t s3 = sat_mul(s2, l[2].stride);
  if (dw.v[2] == 0) return ZOR_NN_OK;
  const uint32_t* V = dw.v;
  if (V[0] == 0 || V[1] == 0) return ZOR_NN_OK;
  // The largest source index of the walk, each position at its own maximum.
  const uint64_t cmax = V[0] - 1;
  const uint64_t inner_max = (cmax < T - 1 ? cmax : T - 1) + l[0].left_pad;
  const uint64_t last = inner_max * s0 + sat_mul(V[1] - 1 + uint64_t(l[1].left_pad), s1) +
                        sat_mul(cmax / T + l[2].left_pad, s2) +
                        sat_mul(V[2] - 1 + uint64_t(l[3].left_pad), s3);
  if (!holds_index(src, last, width)) return ZOR_NN_ERR_ALLOC;
  uint64_t k = 0;
  for (uint64_t h = 0; h < V[2]; ++h)
    for (uint64_t w = 0; w < V[1]; ++w)
      for (uint64_t c = 0; c < V[0]; ++c, ++k) {
        const uint64_t i = (c % T + l[0].left_pad) * s0 + (w + l[1].left_pad) * s1 +
                           (c / T + l[2].left_pad) * s2 + (h + l[3].left_pad) * s3;
        if (to_float) {
          const int64_t q = raw_at(in, i, width, qs.is_signed) + qs.tf.offset;
          put_float(out, k, qs.tf.scale * static_cast<float>(q));
        } else if (width == 1) {
          out[k] = in[i];
        } else {
          store<uint16_t>(out, k, load<uint16_t>(in, i));
        }
      }
  return ZOR_NN_OK;
}

// ---- Step 8: six-record sources ----

int eleven_record(const zor_nn_tensor& src, zor_nn_tensor& dst, bool per_channel) {
  const uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  const int dsize = dst.element_size();
  std::vector<int32_t> table;
  const int head = weight_head(src, dst, per_channel, table);
  if (head != 0) return head;
  if (records(dst) != 11) return ZOR_NN_ERR_NOT_SUPPORTED;
  dest_walk dw;
  if (prepare_dest(dst, dsize, dw) != 0) return ZOR_NN_ERR_ALLOC;
  uint64_t S[6];
  uint64_t all = 1;
  for (int k = 0; k < 6; ++k) {
    S[k] = valid(src, k);
    all = sat_mul(all, S[k]);
  }
  if (!holds(src, all, per_channel ? 1 : dsize)) return ZOR_NN_ERR_ALLOC;
  if (per_channel && S[5] > table.size() / 256) return ZOR_NN_ERR_INVALID;
  if (dw.v[10] == 0) return ZOR_NN_OK;
  const uint32_t* V = dw.v;
  const int64_t fill = fill_of(dst.quantization());
  odometer(V, 11, [&](const uint32_t* p, uint64_t k) {
    const uint64_t o = uint64_t(V[1]) * p[10] + p[1];
    const uint64_t c = uint64_t(V[0]) * (p[4] + uint64_t(V[4]) * p[9]) + p[0];
    const uint64_t a = p[2], b = uint64_t(V[5]) * p[7] + p[5], d = p[3];
    const uint64_t e = uint64_t(V[6]) * p[8] + p[6];
    int64_t v = fill;
    if (c < S[0] && a < S[1] && b < S[2] && d < S[3] && e < S[4] && o < S[5]) {
      const uint64_t i = c + S[0] * (a + S[1] * (b + S[2] * (d + S[3] * (e + S[4] * o))));
      if (per_channel) {
        v = table[o * 256 + in[i]];
      } else {
        v = dsize == 1 ? in[i] : load<uint16_t>(in, i);
      }
    }
    put_int(out, k, dsize, v);
  });
  return ZOR_NN_OK;
}

int reshape_copy(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  const uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  const int size = dst.element_size();
  if (size != 1 && size != 2) return ZOR_NN_ERR_NOT_SUPPORTED;
  dest_walk dw;
  if (prepare_dest(dst, size, dw) != 0) return ZOR_NN_ERR_ALLOC;
  uint64_t S[5];
  for (int k = 0; k < 5; ++k) S[k] = valid(src, k);
  const size_t n = dw.n;
  const uint32_t* V = dw.v;
  // Source index of a position whose indices r[0..3] are inside S[1..4].
  auto index = [&](const uint64_t* r) {
    return sat_mul(S[0], r[0]) + sat_mul(sat_mul(S[0], S[1]), r[1]) +
           sat_mul(sat_mul(S[1], S[2]), r[2]) + sat_mul(sat_mul(sat_mul(S[1], S[2]), S[3]), r[3]);
  };
  const size_t used = n == 2 ? 2 : 4;
  uint64_t top[4] = {0, 0, 0, 0};
  bool any = true;
  for (size_t k = 0; k < used; ++k) {
    any = any && S[k + 1] > 0;
    top[k] = S[k + 1] == 0 ? 0 : S[k + 1] - 1;
  }
  if (any && !holds_index(src, index(top), size)) return ZOR_NN_ERR_ALLOC;
  if (V[n - 1] == 0) return ZOR_NN_OK;
  const int64_t fill = fill_of(dst.quantization());
  odometer(V, n, [&](const uint32_t* p, uint64_t k) {
    uint64_t r[4] = {0, 0, 0, 0};
    if (n == 2) {
      r[0] = p[0], r[1] = p[1];
    } else if (n == 4) {
      r[0] = p[0], r[1] = p[1], r[2] = p[2], r[3] = p[3];
    } else {
      r[0] = p[0], r[1] = p[1], r[2] = uint64_t(V[2]) * p[5] + p[2];
      r[3] = uint64_t(V[3]) * p[4] + p[3];
    }
    bool has = true;
    for (size_t j = 0; j < used; ++j) has = has && r[j] < S[j + 1];
    int64_t v = fill;
    if (has) v = size == 1 ? in[index(r)] : load<uint16_t>(in, index(r));
    put_int(out, k, size, v);
  });
  return ZOR_NN_OK;
}

}  // namespace

int zor_nn_convert_accel_layouts(const zor_nn_tensor& src, zor_nn_tensor& dst, bool alike,
                                 bool& taken) {
  taken = true;
  const bool per_channel = src.quantization().is_per_channel_quant();
  const size_t ns = records(src), nd = records(dst);
  bool skip_relayout = false;
  if ((order_is(src, ZOR_NN_DIM_N, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H) ||
       order_is(src, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N)) &&
      nd == 9) {
    if (per_channel) return nine_record(src, dst, true);
    if (alike) return nine_record(src, dst, false);
    skip_relayout = true;
  }
  // Depthwise weights: one channel, the filters along the batch. The kernel's layout comes
  // through the descriptor kinds as N,W,H,N (its outer record counts groups of filters), and
  // graph weights are stored C,W,H,N as well as with the batch innermost.
  if (!skip_relayout && alike &&
      (order_is(dst, ZOR_NN_DIM_N, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_C) ||
       order_is(dst, ZOR_NN_DIM_N, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N)) &&
      (order_is(src, ZOR_NN_DIM_C, ZOR_NN_DIM_N, ZOR_NN_DIM_W, ZOR_NN_DIM_H) ||
       order_is(src, ZOR_NN_DIM_N, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H) ||
       order_is(src, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N))) {
    return relayout_nwhc(src, dst);
  }
  if (order_is(src, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N) ||
      order_is(src, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_C, ZOR_NN_DIM_N)) {
    if (order_is(dst, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_C, ZOR_NN_DIM_H)) {
      return to_activation_layout(src, dst, true);
    }
    if (nd == 3) return to_activation_layout(src, dst, false);
  }
  if (order_is(src, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_C, ZOR_NN_DIM_H) &&
      order_is(dst, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N)) {
    return from_blocked(src, dst);
  }
  if (ns == 6) {
    const zor_nn_data_layout& l = src.storage().layout;
    if (nd == 11 && ((l[0].dim_index == ZOR_NN_DIM_C && l[1].dim_index == ZOR_NN_DIM_W) ||
                     (l[0].dim_index == ZOR_NN_DIM_N && l[1].dim_index == ZOR_NN_DIM_C))) {
      if (per_channel) return eleven_record(src, dst, true);
      if (alike) return eleven_record(src, dst, false);
      return ZOR_NN_ERR_NOT_SUPPORTED;
    }
    if (alike && l[0].dim_index == ZOR_NN_DIM_C && l[1].dim_index == ZOR_NN_DIM_W &&
        l[2].dim_index == ZOR_NN_DIM_W && (nd == 2 || nd == 4 || nd == 6)) {
      return reshape_copy(src, dst);
    }
  }
  taken = false;
  return ZOR_NN_OK;
}
