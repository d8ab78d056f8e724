/*
 * Holds the configured records of one compute-array section, with the lookups and bookkeeping its
 * instruction builders share. configure copies each record and derives from it which streams feed
 * operands A, B and C, which one is the main source and where results go; the builders read these
 * later. Built nodes sit in a table by block and stream and come from build_pool. Sizes are
 * computed from the records alone, so get_size doesn't need a build, but its counts must match
 * what the builders make. After a build, changed records take effect only once release_built has
 * run.
 */
#include "npu_cal_section_1_1.h"

#include <new>

#include "instruction.h"
#include "npu_section_status.h"

namespace {

bool InTable(int32_t id, int size) { return id >= 0 && id < size; }
bool EntriesFit(int32_t count) { return count >= 0 && count <= NPU_CAL_MAX_ENTRIES; }

template <typename Record>
int Keep(std::unique_ptr<Record>& slot, const Record& record) {
  slot.reset(new Record(record));
  return NPU_SECTION_OK;
}

}  // namespace

npu_cal_section_1_1::npu_cal_section_1_1(const std::string& name)
    : npu_section(NPU_SECTION_CAL, name),
      nodes{},
      lut0(nullptr),
      lut1(nullptr),
      operand_source{CAL_SOURCE_NONE, CAL_SOURCE_NONE, CAL_SOURCE_NONE},
      final_dest(7),
      main_source(CAL_SOURCE_NONE),
      keep_width(true),
      generated(false),
      build_status(NPU_SECTION_OK),
      sig_end_mask(0),
      wide_cu(false),
      last_valid(0) {}

npu_cal_section_1_1::~npu_cal_section_1_1() {}

// nodes holds plain pointers to what build_pool made, so both are emptied together; otherwise
// node() would hand out dead pointers. The new bank manager makes all slots and tags free again.
// The configured records and the streams derived from them stay.
void npu_cal_section_1_1::release_built() {
  for (auto& block : nodes)
    for (npu_cal_node*& n : block) n = nullptr;
  build_pool.clear();
  ccmb.reset();
  rsb_mgr = npu_cal_rsb_mgr();
  generated = false;
  build_status = NPU_SECTION_OK;
}

// The cast is unchecked, so the caller must pair type with the record it really passes. A bad id
// or count leaves the switch by break and returns NPU_SECTION_SELECTOR before anything is stored.
int npu_cal_section_1_1::configure(npu_cal_configure_type type, const void* record) {
  if (record == nullptr) {
    return NPU_SECTION_SELECTOR;
  }
  try {
    switch (type) {
      case CAL_CONFIG_DATA_SOURCE: {
        const npu_cal_data_source& s = *static_cast<const npu_cal_data_source*>(record);
        if (!InTable(s.source_id, NPU_CAL_NUM_STREAMS)) break;
        Keep(data_source[s.source_id], s);
        // The first input stream is the main source unless the operator says otherwise.
        if (s.source_id < NPU_CAL_NUM_INPUT_STREAMS && main_source == CAL_SOURCE_NONE) {
          main_source = s.source_id;
        }
        return NPU_SECTION_OK;
      }
      case CAL_CONFIG_DATA_LOADER: {
        const npu_cal_data_loader& l = *static_cast<const npu_cal_data_loader*>(record);
        if (!InTable(l.loader_id, NPU_CAL_NUM_INPUT_STREAMS) || !EntriesFit(l.entry_count)) break;
        // The sorted order decides the operand wiring: build_load makes its loads in this
        // sequence, and build_cub takes A and B from a stream's first load and C from the second,
        // if there is one.
        npu_cal_data_loader ordered = l;
        save_data_loader(ordered, l);
        return Keep(data_loader[l.loader_id], ordered);
      }
      case CAL_CONFIG_DATA_STORE: {
        const npu_cal_data_store& s = *static_cast<const npu_cal_data_store*>(record);
        if (!InTable(s.store_id, NPU_CAL_NUM_STREAMS)) break;
        final_dest = s.store_id;
        return Keep(data_store[s.store_id], s);
      }
      case CAL_CONFIG_OPERATOR: {
        const npu_cal_data_operator& o = *static_cast<const npu_cal_data_operator*>(record);
        if (!EntriesFit(o.op_count)) break;
        Keep(data_operator, o);
        for (int i = 0; i < o.op_count; ++i) {
          const npu_cal_operation& e = o.ops[i];
          if (e.kind == 10) continue;
          const int32_t srcs[3] = {e.src_a, e.src_b, e.src_c};
          for (int k = 0; k < 3; ++k) {
            // The first source named for an operand sticks, even when a later operator record
            // names another. The main source then follows operand A, replacing the one picked from
            // the input streams.
            if (operand_source[k] == CAL_SOURCE_NONE) operand_source[k] = srcs[k];
          }
          main_source = operand_source[0];
          // After one of these kinds build_nonlb works with a width of 16 instead of the main
          // source's width.
          if (e.kind == 5 || e.kind == 6 || e.kind == 9 || e.kind == 11) keep_width = false;
        }
        return NPU_SECTION_OK;
      }
      case CAL_CONFIG_ACTIVATION: {
        const npu_cal_activation& a = *static_cast<const npu_cal_activation*>(record);
        if (!InTable(a.activation_id, NPU_CAL_NUM_STREAMS) || !EntriesFit(a.entry_count)) break;
        Keep(activation[a.activation_id], a);
        for (int i = 0; i < a.entry_count; ++i) {
          // The section has a single pair of tables, so the last LUT entry configured supplies
          // both, whichever stream it belongs to. The pointers are taken here, not the table
          // contents.
          if (a.entries[i].kind == CAL_ACT_LUT) {
            lut0 = a.entries[i].params.lut.lut0;
            lut1 = a.entries[i].params.lut.lut1;
          }
        }
        return NPU_SECTION_OK;
      }
    }
  } catch (const std::bad_alloc&) {
    return NPU_SECTION_VALUE;
  }
  return NPU_SECTION_SELECTOR;
}

// Call this after configuring the operator, whose entries set main_source again.
int npu_cal_section_1_1::set_main_data_source(npu_cal_source_type s) {
  main_source = s;
  return NPU_SECTION_OK;
}

int npu_cal_section_1_1::set_final_data_dest(npu_cal_dest_type d) {
  final_dest = d;
  return NPU_SECTION_OK;
}

// The order of the tests matters: a stream that feeds both A and C counts as A. build_sigb and
// build_load choose their banks by this answer, so the operator must be configured before the
// build.
CAL_OPERAND_TYPE npu_cal_section_1_1::get_operand_type(int stream) const {
  if (stream == operand_source[0]) return CAL_OPERAND_A;
  if (stream == operand_source[1]) return CAL_OPERAND_B;
  if (stream < CAL_SOURCE_OUT0 || stream == operand_source[2]) return CAL_OPERAND_INPUT;
  if (stream == CAL_SOURCE_OUT0 || stream == CAL_SOURCE_OUT1) return CAL_OPERAND_OUTPUT;
  return CAL_OPERAND_OTHER;
}

// A stable sort in four passes: orders 0, 2, 1, 5 come out as 2, 1, 0, 5, and entries of equal
// order keep their sequence. With a count out of range the record is copied unsorted.
int npu_cal_section_1_1::save_data_loader(npu_cal_data_loader& dst,
                                          const npu_cal_data_loader& src) const {
  const npu_cal_data_loader from = src;  // dst may be src
  dst = from;
  const int count = EntriesFit(from.entry_count) ? from.entry_count : 0;
  int out = 0;
  // Orders other than 0, 1 and 2 go last.
  for (const uint32_t order : {2u, 1u, 0u, 3u}) {
    for (int i = 0; i < count; ++i) {
      const uint32_t o = from.entries[i].order;
      if (o == order || (order == 3u && o > 2u)) dst.entries[out++] = from.entries[i];
    }
  }
  return NPU_SECTION_OK;
}

npu_cal_node* npu_cal_section_1_1::new_node(CAL_HW_BLOCK block, int index) {
  nodes[block][index] = build_pool.make<npu_cal_node>(block, false);
  return nodes[block][index];
}

npu_cal_node* npu_cal_section_1_1::node(CAL_HW_BLOCK block, int index) const {
  return (block < NUM_BLOCKS && InTable(index, NPU_CAL_NUM_STREAMS)) ? nodes[block][index]
                                                                     : nullptr;
}

const npu_cal_data_source* npu_cal_section_1_1::source(int stream) const {
  return InTable(stream, NPU_CAL_NUM_STREAMS) ? data_source[stream].get() : nullptr;
}

Instruction* npu_cal_section_1_1::get_instruction(int bank, uint32_t tag) const {
  const int block = rsb_mgr.getHw(bank);
  if (block >= NUM_BLOCKS) return nullptr;
  for (int i = 0; i < NPU_CAL_NUM_STREAMS; ++i) {
    const npu_cal_node* n = nodes[block][i];
    Instruction* inst = n != nullptr ? n->getInstructionByTag(tag) : nullptr;
    if (inst != nullptr) return inst;
  }
  return nullptr;
}

// Instructions can share a tag, so the search goes on after a match and sets each one with this
// bank and tag. Finding none is still NPU_SECTION_OK.
int npu_cal_section_1_1::set_ns(int bank, int tag, int ns) {
  const int block = rsb_mgr.getHw(bank);
  if (block >= NUM_BLOCKS) return NPU_SECTION_VALUE;
  for (int i = 0; i < NPU_CAL_NUM_STREAMS; ++i) {
    const npu_cal_node* n = nodes[block][i];
    for (int k = 0; n != nullptr && k < n->instructionCount(); ++k) {
      Instruction* inst = n->getInstruction(k);
      if (inst != nullptr && inst->GetRsb() == static_cast<uint32_t>(bank) &&
          inst->GetTag() == static_cast<uint32_t>(tag)) {
        inst->SetNs(ns);
      }
    }
  }
  return NPU_SECTION_OK;
}

// One int carries either a tag or an error, and callers tell them apart by the sign. A requested
// tag is marked as used, so automatic tags handed out later skip it.
int npu_cal_section_1_1::take_tag(int bank, int32_t requested) {
  if (requested == -1) {
    const int tag = rsb_mgr.getTag(bank);
    return tag < 0 ? NPU_SECTION_RESOURCE : tag;
  }
  if (requested < 0 || requested >= npu_cal_rsb_mgr::TAGS_PER_BANK) return NPU_SECTION_VALUE;
  rsb_mgr.useTag(bank, requested);  // a tag taken already is shared
  return requested;
}

// Predicates are encoded against the loop count of the main source, so without a main source a
// conditional instruction can't be built.
int npu_cal_section_1_1::control_fields(const npu_cal_ins_predicate& pred, uint32_t& mask,
                                        uint32_t& code) const {
  const npu_cal_data_source* main = source(main_source);
  if (main == nullptr) return NPU_SECTION_VALUE;
  return pred.get_control_mask_code(main->loop_count, mask, code);
}

std::vector<npu_cal_ins_predicate> npu_cal_section_1_1::gather_all_nonlb_predicates() const {
  std::vector<npu_cal_ins_predicate> list;
  for (const int id : {CAL_SOURCE_OUT0, CAL_SOURCE_OUT1}) {
    const npu_cal_activation* a = activation[id].get();
    for (int i = 0; a != nullptr && i < a->entry_count; ++i) {
      if (a->entries[i].predicate.count > 0) list.push_back(a->entries[i].predicate);
    }
  }
  return list;
}

// One greedy pass: a predicate joins at most one partner, and those left over follow the combined
// ones. Four predicates that pair up become two, and the next pass may turn them into one. Writing
// i + 1 < size also keeps an empty list from wrapping below zero.
bool npu_cal_section_1_1::combine_predicates(const std::vector<npu_cal_ins_predicate>& list,
                                             std::vector<npu_cal_ins_predicate>& out) const {
  out.clear();
  std::vector<bool> used(list.size(), false);
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (used[i]) continue;
    for (size_t j = i + 1; j < list.size(); ++j) {
      npu_cal_ins_predicate combined{};
      if (!used[j] && list[i].combine(list[j], combined)) {
        out.push_back(combined);
        used[i] = used[j] = true;
        break;
      }
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (!used[i]) out.push_back(list[i]);
  }
  return out.size() < list.size();
}

// Returns 1 with a result, 0 when no DMIB is needed, and -1 when the predicates don't reduce to
// one. The loop ends because it repeats only after a pass that shortened the list. The result is
// negated, so it holds where the combined NL predicate does not.
int npu_cal_section_1_1::derive_dmib_predicate(npu_cal_ins_predicate& result) const {
  std::vector<npu_cal_ins_predicate> list = gather_all_nonlb_predicates();
  if (list.empty()) return 0;
  if (list.size() > 1) {
    std::vector<npu_cal_ins_predicate> shorter;
    while (combine_predicates(list, shorter)) list.swap(shorter);
    if (list.size() > 1) return -1;
    if (list[0].count == 0) return 0;
  }
  result = list[0];
  result.neg = !result.neg;
  return 1;
}

bool npu_cal_section_1_1::lut0_set() const { return lut0 != nullptr && !lut0->empty(); }
bool npu_cal_section_1_1::lut1_set() const { return lut1 != nullptr && !lut1->empty(); }

// Has to stay in step with the builders. Six loops, for instance, take (6 + 3) / 4 = 2 SIG
// instructions and so 96 bytes, and an operation without source A counts nothing because build_cub
// skips it.
int64_t npu_cal_section_1_1::size_without_tables() const {
  // The assembler's prefix and the start, two configuration and end words.
  int64_t size = 80;
  for (int id = 0; id < NPU_CAL_NUM_STREAMS; ++id) {
    const npu_cal_data_source* s = data_source[id].get();
    if (s != nullptr && s->loop_count > 0)
      size += 48 * ((static_cast<int64_t>(s->loop_count) + 3) / 4);
  }
  for (int id = 0; id < NPU_CAL_NUM_INPUT_STREAMS; ++id) {
    if (data_loader[id]) size += 16 * data_loader[id]->entry_count;
  }
  if (data_operator) {
    for (int i = 0; i < data_operator->op_count; ++i) {
      if (data_operator->ops[i].src_a != CAL_SOURCE_NONE) size += 16;
    }
  }
  for (int id = 0; id < NPU_CAL_NUM_STREAMS; ++id) {
    if (activation[id]) size += 32 * activation[id]->entry_count;
  }
  // One store word per NL instruction of the stream, as the store builder makes them.
  for (int id = 0; id < NPU_CAL_NUM_STREAMS; ++id) {
    if (data_store[id] && activation[id]) size += 16 * activation[id]->entry_count;
  }
  npu_cal_ins_predicate dmib{};
  const npu_cal_activation* dest =
      InTable(final_dest, NPU_CAL_NUM_STREAMS) ? activation[final_dest].get() : nullptr;
  if (dest != nullptr && dest->entry_count > 0 && derive_dmib_predicate(dmib) == 1) size += 16;
  return size;
}

int npu_cal_section_1_1::get_size(int& size) {
  try {
    int64_t total = size_without_tables();
    if (lut0_set()) total += 256;
    if (lut1_set()) total += 512;
    size = static_cast<int>(total);
  } catch (const std::bad_alloc&) {
    return NPU_SECTION_VALUE;
  }
  return NPU_SECTION_OK;
}
