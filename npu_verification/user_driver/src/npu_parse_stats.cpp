// Execution statistics: logging, parsing, per-layer mapping and accumulation.

#include "npu_parse_stats.h"

#include <cstdint>
#include <cstring>

#include "npu_host.h"
#include "npu_metadata_parser.h"
#include "npu_network_internal.h"
#include "os_api.h"

namespace {

// Turns a network's raw execution counters into log lines and time records in microseconds, then
// remaps or accumulates those records. npu_process_stats takes the raw buffer from the context,
// logs it and hands it to npu_parse_stats. The resulting records can then go through
// npu_translate_stats, which reorders them by the network's layer map under the host mutex, or
// through npu_sum_stats, which adds them to a running total. The same flags must be used at each
// stage, because they decide where the three timing words sit behind the records.
constexpr npu_sts_t kOk = 0;
constexpr npu_sts_t kFail = -1000;
constexpr npu_sts_t kInvalid = -1002;
constexpr npu_sts_t kStatsTooLarge = -1010;
constexpr uint32_t kTimingWords = 3;
// Bytes of a response-queue packet that are not per-layer ticks.
constexpr uint32_t kRespQueueOverhead = 44;

// The kernel's 19.2 MHz tick in microseconds.
uint64_t ticks_to_us(uint32_t ticks) { return static_cast<uint64_t>(ticks) * 100u / 1920u; }

// Raw buffer as words, never read past its size.
struct RawStats {
  // Words are copied out with memcpy, so the buffer needs no particular alignment. at() does no
  // bounds check itself; callers ask has() for index + 1 words first, or test the byte size.
  const uint8_t* bytes;
  uint32_t words;
  bool has(uint64_t count) const { return count <= words; }
  uint32_t at(uint64_t index) const {
    uint32_t w;
    std::memcpy(&w, bytes + index * 4, sizeof(w));
    return w;
  }
};

// Word index of the three kernel timing words for the flags and the raw layer count.
uint64_t timing_index(uint32_t flags, uint32_t raw_layers) {
  // Per-layer wins when both flags are set. The raw layout is total ticks, layer count, one word
  // per layer, then timing: 5 raw layers put the timing words at index 7. The sum is 64-bit so
  // that a huge layer count cannot wrap to a small index.
  if (flags & NPU_STATS_PER_LAYER) return 2u + static_cast<uint64_t>(raw_layers);
  if (flags & NPU_STATS_BASIC) return 2u;
  return 0u;
}

// A host frequency of zero falls back to the default, which keeps the divisions by this result
// finite. At 19200000 ticks per second the result is 19200.
double ticks_per_ms() {
  const uint32_t f = g_npu_host.tick_frequency ? g_npu_host.tick_frequency : NPU_TICK_FREQUENCY;
  return static_cast<double>(f) / 1000.0;
}

// Total ticks cover the whole batch, so the effective time is the share of one inference: 1920000
// ticks at 19200 per ms are 100 ms, or 25 ms each for a batch of 4. Batches of 0 and 1 skip the
// second line, which also avoids dividing by zero.
void log_inference_time(uint32_t total, uint32_t batch) {
  const double ms = total / ticks_per_ms();
  OS_LOG(8, "* NPU_Stats: npu_execute_network(): NPU only : %.2f ms", ms);
  if (batch >= 2)
    OS_LOG(8, "* NPU_Stats: npu_execute_network(): NPU only Effective Inference Time: %.2f ms",
           ms / batch);
}

void log_stats(const npu_network_context_t& net, const RawStats& raw, uint32_t flags,
               uint32_t batch) {
  if (!raw.has(2)) return;
  const uint32_t total = raw.at(0);
  const uint32_t layers = raw.at(1);
  if (flags & NPU_STATS_PER_LAYER) {
    OS_LOG(16, "* NPU_Stats: e2eTickCount = %d Num Layers = %d", static_cast<int>(total),
           static_cast<int>(layers));
    log_inference_time(total, batch);
    // The older road's layers, as far as the raw buffer holds their ticks.
    uint64_t sum = 0;
    const npu_meta_layer_t* records = static_cast<const npu_meta_layer_t*>(net.v1_layers);
    // Ticks for layer k are in word 2 + k, so reading them needs 3 + k words. The loop ends at the
    // shortest of the network's layers, the reported layers and the buffer.
    for (uint32_t k = 0; k < net.v1_num_layers && k < layers && raw.has(3u + k); ++k) {
      const _npu_layer_descriptor_t* client = records != nullptr ? records[k].client : nullptr;
      // The name is printed with a 128-character limit, so it need not be terminated within that
      // length.
      if (net.loaded_v2 && client != nullptr)
        OS_LOG(16, "* NPU_Stats: Stats Layer %d:%.128s %d", static_cast<int>(k), client->name,
               static_cast<int>(raw.at(2u + k)));
      else
        OS_LOG(16, "* NPU_Stats: Stats Layer %d: %d", static_cast<int>(k),
               static_cast<int>(raw.at(2u + k)));
      sum += raw.at(2u + k);
    }
    OS_LOG(8, "** NPU_Stats: layer stats total in tick counts: %d ", static_cast<int>(sum));
    OS_LOG(8, "** NPU_Stats: layer stats total in time: %.2f ms", sum / ticks_per_ms());
  } else if (flags & NPU_STATS_BASIC) {
    OS_LOG(16, "* NPU_Stats: e2eTickCount = %d Num Layers= %d", static_cast<int>(total),
           static_cast<int>(layers));
    log_inference_time(total, batch);
  }
}

void log_timing(const RawStats& raw, uint32_t flags) {
  if (!(flags & NPU_STATS_KERNEL_TIMING)) return;
  // A buffer too short to hold the layer count gives 0 here. That is harmless, since such a buffer
  // also fails the size test below for either layout that has a count.
  const uint32_t raw_layers = raw.has(2) ? raw.at(1) : 0;
  const uint64_t t = timing_index(flags, raw_layers);
  if (!raw.has(t + kTimingWords)) return;
  OS_LOG(16, "* NPU_Stats: e2eIPCTickCount = %d uboLoadTickCount = %d uboExecutionTickCount=%d",
         static_cast<int>(raw.at(t)), static_cast<int>(raw.at(t + 1)),
         static_cast<int>(raw.at(t + 2)));
}

// Unsigned difference: stop must not be below start, or the result wraps to a huge value.
uint64_t duration(const npu_layer_profile_t& r) { return r.stop - r.start; }

}  // namespace

extern "C" {

// Record 0 receives the whole run and record k the k-th layer, laid end to end. With kernel
// timing, 12 raw bytes follow directly after the last record written, so the caller's buffer must
// have room for them as well. A raw buffer under 8 bytes writes no records and still succeeds,
// unless timing was asked for.
npu_sts_t npu_parse_stats(uint32_t flags, const void* raw_buffer, uint32_t raw_size,
                          uint32_t num_layers, npu_layer_profile_t* records) {
  if (raw_buffer == nullptr || records == nullptr) return kFail;
  const RawStats raw{static_cast<const uint8_t*>(raw_buffer), raw_size / 4};
  uint64_t written = 0;  // records written
  uint32_t raw_layers = 0;
  if ((flags & NPU_STATS_PER_LAYER) && raw_size >= 8) {
    raw_layers = raw.at(1);
    // The smaller count protects both sides: num_layers bounds what the caller can hold,
    // raw_layers what was reported. The size test after it runs before any record is written.
    const uint32_t layers = raw_layers < num_layers ? raw_layers : num_layers;
    if (!raw.has(2u + static_cast<uint64_t>(layers))) return kFail;
    records[0].start = 0;
    records[0].stop = ticks_to_us(raw.at(0));
    OS_LOG(8, "* NPU_Stats: NPU Exec Time For Layer[%d]: start: %llu stop: %llu diff: %llu us", 0,
           0ULL, static_cast<unsigned long long>(records[0].stop),
           static_cast<unsigned long long>(records[0].stop));
    uint64_t stop = 0;
    for (uint32_t k = 1; k <= layers; ++k) {
      records[k].start = stop;
      // Layer times are rounded down one by one before being added, so the last stop can be a
      // little below the total in record 0. Ticks of 1920 and 3840 give 0 to 100 us and 100 to 300
      // us.
      stop += ticks_to_us(raw.at(1u + k));
      records[k].stop = stop;
      OS_LOG(8, "* NPU_Stats: NPU Exec Time For Layer[%d]: start: %llu stop: %llu diff: %llu us",
             static_cast<int>(k), static_cast<unsigned long long>(records[k].start),
             static_cast<unsigned long long>(stop),
             static_cast<unsigned long long>(duration(records[k])));
    }
    written = 1u + static_cast<uint64_t>(layers);
  } else if ((flags & NPU_STATS_BASIC) && raw_size >= 8) {
    raw_layers = raw.at(1);
    records[0].start = 0;
    records[0].stop = ticks_to_us(raw.at(0));
    OS_LOG(8, "* NPU_Stats: Total NPU Exec Time %llu us",
           static_cast<unsigned long long>(records[0].stop));
    OS_LOG(8, "* NPU_Stats: Total Num Layers Executed %d", static_cast<int>(raw_layers));
    written = 1;
  }
  if (flags & NPU_STATS_KERNEL_TIMING) {
    // The read position uses the reported layer count, the write position the clamped one. With 10
    // reported layers and room for 4, timing is read from word 12 and stored after record 4. A
    // short buffer fails here with the earlier records already filled in.
    const uint64_t t = timing_index(flags, raw_layers);
    if (!raw.has(t + kTimingWords)) return kFail;
    std::memcpy(reinterpret_cast<uint8_t*>(records + written), raw.bytes + t * 4, kTimingWords * 4);
  }
  return kOk;
}

// A context without stats, or flags that name no known kind, counts as success with nothing done.
// Logging comes before parsing, so the log lines appear even when parsing then fails.
npu_sts_t npu_process_stats(const npu_network_context_t* context, uint32_t flags,
                            npu_layer_profile_t* records, uint32_t batch) {
  if (context == nullptr) return kFail;
  const uint32_t kinds = flags & (NPU_STATS_BASIC | NPU_STATS_PER_LAYER | NPU_STATS_KERNEL_TIMING);
  if (kinds == 0 || context->stats == nullptr) return kOk;
  const RawStats raw{static_cast<const uint8_t*>(context->stats), context->stats_size / 4};
  log_stats(*context, raw, flags, batch);
  log_timing(raw, flags);
  // The timing lines serve clients that asked for no parsed records too.
  if (records == nullptr) return kOk;
  return npu_parse_stats(flags, context->stats, context->stats_size, context->num_layers, records);
}

// Per-layer mode reserves 16 bytes for the total and for each layer, more than the 4 bytes per
// layer that the parser reads. With 10 layers and timing this is 16 * 11 + 12 = 188. Sizes beyond
// 32 bits saturate instead of wrapping to a small allocation.
uint32_t npu_get_raw_stats_buf_size(uint32_t layers, uint32_t flags) {
  uint64_t size = 0;
  if (flags & NPU_STATS_PER_LAYER)
    size = 16u * (static_cast<uint64_t>(layers) + 1u);
  else if (flags & NPU_STATS_BASIC)
    size = 16u;
  if (flags & NPU_STATS_KERNEL_TIMING) size += kTimingWords * 4;
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// Reports the buffer size and record count to use for profiling a network. When the per-layer
// ticks do not fit one response packet, the outputs describe basic profiling and the status is
// kStatsTooLarge, so that status still comes with usable values. kInvalid leaves both outputs
// untouched.
npu_sts_t npu_get_stats_buffer_info(uint32_t handle, uint32_t* size, uint32_t* count) {
  const npu_locked_entry entry(handle);
  const npu_network_context_t* net = entry.get();
  if (size == nullptr || count == nullptr || net == nullptr) return kInvalid;
  // A queue below the packet overhead leaves room for no layers at all.
  const uint32_t queue = g_npu_host.resp_queue_size;
  // A queue of 4140 bytes gives (4140 - 44) / 4 = 1024 layers. Testing the queue size first keeps
  // the unsigned subtraction from wrapping.
  const uint32_t max_layers = queue >= kRespQueueOverhead ? (queue - kRespQueueOverhead) / 4 : 0;
  if (net->num_layers <= max_layers) {
    *size =
        npu_get_raw_stats_buf_size(net->num_layers, NPU_STATS_KERNEL_TIMING | NPU_STATS_PER_LAYER);
    *count = net->num_layers + 1;
    return kOk;
  }
  *size = npu_get_raw_stats_buf_size(net->num_layers, NPU_STATS_KERNEL_TIMING | NPU_STATS_BASIC);
  *count = 1;
  OS_LOG(2,
         "npu_get_stats_buffer_info():max DSP resp Queue packet size exceeded,per layer stats not "
         "supported switching to BASIC profiling");
  return kStatsTooLarge;
}

// Copies the total, then moves layer k to position layer_map[k], both shifted by one for record 0.
// A map of {0, UINT32_MAX, 1} fills out[1] from raw[1] and out[2] from raw[3], dropping the middle
// layer. If two layers share a target, the later one stays.
npu_sts_t npu_transfer_stats(const npu_layer_profile_t* raw, uint32_t layers,
                             npu_layer_profile_t* out, uint32_t out_count,
                             const uint32_t* layer_map, uint32_t flags) {
  if (raw == nullptr || out == nullptr || out_count == 0) return kOk;
  out[0] = raw[0];
  if (out_count < 2 || !(flags & NPU_STATS_PER_LAYER) || layers == 0 || layer_map == nullptr)
    return kOk;
  for (uint32_t k = 0; k < layers; ++k) {
    const uint32_t m = layer_map[k];
    if (m == UINT32_MAX) continue;
    // Widening to 64 bits keeps m + 1 from wrapping. A target outside the output stops the copy,
    // leaving the layers already moved in place.
    if (static_cast<uint64_t>(m) + 1 >= out_count) return kFail;
    out[m + 1] = raw[k + 1];
  }
  return kOk;
}

npu_sts_t npu_translate_stats(npu_translate_stats_param_t* request) {
  if (request == nullptr || request->raw == nullptr || request->records == nullptr ||
      !(request->flags & (NPU_STATS_BASIC | NPU_STATS_PER_LAYER)))
    return kInvalid;
  if (g_npu_host.mutex == nullptr) {
    OS_LOG(2, "Invalid network");
    return kFail;
  }
  // The lock covers the lookup and the copy, since the layer map belongs to the network entry.
  // There is a single exit below it, so it is released on success and failure alike.
  os_mutex_lock(g_npu_host.mutex);
  npu_sts_t sts = kFail;
  // Clearing first makes output layers that no raw layer maps to read as zero time. It also means
  // raw must not share memory with records, and that an unknown handle leaves the output zeroed.
  std::memset(request->records, 0,
              static_cast<size_t>(request->num_records) * sizeof(npu_layer_profile_t));
  const npu_network_context_t* net = npu_get_network_entry(request->handle);
  if (net != nullptr) {
    const uint32_t map_entries = net->layer_map_size / 4;
    // The map's byte size may cover fewer entries than there are layers; the smaller count keeps
    // the reads inside the map.
    const uint32_t layers = net->num_layers < map_entries ? net->num_layers : map_entries;
    sts = npu_transfer_stats(request->raw, layers, request->records, request->num_records,
                             net->layer_map, request->flags);
  }
  os_mutex_unlock(g_npu_host.mutex);
  return sts;
}

// Adds one run to the accumulator, which must be zeroed before the first run. The layers argument
// has to equal the number of layer records actually parsed, because it also locates the timing
// words.
void npu_sum_stats(const npu_layer_profile_t* records, npu_layer_profile_t* acc, uint32_t layers,
                   uint32_t flags) {
  if (records == nullptr || acc == nullptr) return;
  uint64_t count = 0;  // records before the timing words
  if (flags & (NPU_STATS_BASIC | NPU_STATS_PER_LAYER)) {
    // Stop is computed before start is reset, since the old duration depends on both.
    acc[0].stop = duration(acc[0]) + duration(records[0]);
    acc[0].start = 0;
    count = 1;
  }
  if ((flags & NPU_STATS_PER_LAYER) && layers >= 1) {
    uint64_t stop = 0;
    for (uint32_t k = 1; k <= layers; ++k) {
      // Both durations are taken before acc[k] is overwritten, then the layers are laid end to end
      // again. Accumulated durations of 100 and 200 plus new ones of 50 and 70 become 0 to 150 and
      // 150 to 420.
      const uint64_t d = duration(acc[k]) + duration(records[k]);
      acc[k].start = stop;
      stop += d;
      acc[k].stop = stop;
    }
    count = 1u + static_cast<uint64_t>(layers);
  }
  if (flags & NPU_STATS_KERNEL_TIMING) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(records + count);
    uint8_t* dst = reinterpret_cast<uint8_t*>(acc + count);
    // The timing values are packed 32-bit words in record memory, so they are copied in and out
    // rather than read as record fields. Their sums wrap modulo 2^32.
    for (uint32_t w = 0; w < kTimingWords; ++w) {
      uint32_t a, b;
      std::memcpy(&a, dst + 4 * w, 4);
      std::memcpy(&b, src + 4 * w, 4);
      a += b;
      std::memcpy(dst + 4 * w, &a, 4);
    }
  }
}

}  // extern "C"
