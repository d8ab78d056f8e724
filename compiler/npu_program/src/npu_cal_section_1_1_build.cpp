// Turns the configured records into the instructions of every compute-array block.
#include <new>

#include "cu_instruction_20.h"
#include "dmib_instruction_20.h"
#include "instruction_tables.h"
#include "isa_status.h"
#include "load_instruction_20.h"
#include "nl_instruction_20.h"
#include "npu_cal_section_1_1.h"
#include "npu_section_status.h"
#include "sig_instruction_20.h"
#include "store_instruction_20.h"

namespace {

const unsigned int NONE = Instruction::NO_REGISTER;
// Compute-unit operation kinds: kind k is the opcode pair 2k (8 bits) and 2k + 1 (16 bits), from
// maxi (0) and maxl (1), which take no rounding value, to mear (9); the two below have one form.
const uint32_t NO_OPERATION = 10;  // nopc
const uint32_t MEARD_KIND = 11;    // meard8, on 2.0 only
// An opcode above its limit is answered with ISA_NO_ENCODING before an instruction object is made.
const uint32_t MAX_CU_OPCODE = CAL_CU_MEARD8;
const uint32_t MAX_LOAD_OPCODE_11 = CAL_LOAD_LDSRPT16;
const uint32_t MAX_STORE_OPCODE_11 = CAL_STORE_ST128;
// Stands in when a store record has opcode 0, and is the one store opcode built without an
// immediate.
const uint32_t STORE_WIDE = CAL_STORE_ST128;

bool InputStream(int32_t id) { return id >= 0 && id < NPU_CAL_NUM_INPUT_STREAMS; }
bool OutputStream(int32_t id) { return id == CAL_SOURCE_OUT0 || id == CAL_SOURCE_OUT1; }
bool HasOffset(const npu_cal_data_source& s) {
  return s.quant_type == NPU_QUANT_TF8 || s.quant_type == NPU_QUANT_TF16 ||
         s.quant_type == NPU_QUANT_TF32;
}
bool TooManyConditions(const npu_cal_ins_predicate& p) {
  return p.count > npu_cal_ins_predicate::MAX_CONDITIONS;
}

// A source register as the constructors take it: bank, slot and tag, or 255 for none; compute-unit
// and non-linear operands never name a slot.
struct Reg {
  unsigned int rsb = NONE;
  unsigned int rss = NONE;
  unsigned int tag = NONE;
};
// A null instruction gives 255 in all three fields, which is how an absent operand reaches the
// constructors.
Reg RegOf(const Instruction* inst, bool withSlot) {
  Reg r;
  if (inst != nullptr) {
    r.rsb = inst->GetRsb();
    r.rss = withSlot ? inst->GetRss() : NONE;
    r.tag = inst->GetTag();
  }
  return r;
}

// Loop field q (0 to 3) of a SIG instruction: count and stride, and its iteration-reset bit.
bool SetLoopField(SIGInstruction* s, int q, uint32_t count, uint32_t stride) {
  // The stride setter stands to the left of && so that it runs even when the count was refused;
  // the result is true only if both were accepted.
  bool ok = false;
  switch (q) {
    case 0:
      ok = s->SetLoop0CntMax(count);
      return s->SetLoop0Stride(stride) && ok;
    case 1:
      ok = s->SetLoop1CntMax(count);
      return s->SetLoop1Stride(stride) && ok;
    case 2:
      ok = s->SetLoop2CntMax(count);
      return s->SetLoop2Stride(stride) && ok;
    default:
      ok = s->SetLoop3CntMax(count);
      return s->SetLoop3Stride(stride) && ok;
  }
}
bool SetLoopReset(SIGInstruction* s, int q) {
  switch (q) {
    case 0:
      return s->SetLoop0IterReset(1);
    case 1:
      return s->SetLoop1IterReset(1);
    case 2:
      return s->SetLoop2IterReset(1);
    default:
      return s->SetLoop3IterReset(1);
  }
}

// Field value of num_sync_buffer on hardware 1.1, -1 for a count it cannot hold.
int SyncBufferCode(uint32_t n) {
  switch (n) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    default:
      return -1;
  }
}

// Using &= rather than && lets all three setters run after a refusal. ok gathers the results of a
// whole block, and Fitted turns them into one status at the end.
template <typename Inst>
void ApplyPredicate(Inst* inst, const npu_cal_ins_predicate& pred, uint32_t mask, uint32_t code,
                    bool& ok) {
  ok &= inst->SetOpCtrlMask(mask);
  ok &= inst->SetOpCtrlCode(code);
  ok &= inst->SetOpCtrlNeg(pred.neg ? 1u : 0u);
}

int Fitted(bool ok) { return ok ? NPU_SECTION_OK : NPU_SECTION_SELECTOR; }

}  // namespace

// Builds in dependency order: SIGs, the loads that address them, the compute unit that reads the
// loads, the non-linear results, their stores, the DMIB, and last the CCMB data. The block
// builders look up nodes made earlier, so another order would give errors or missing operands. The
// first failure stops the build. Its status is kept, and later calls return it without trying
// again until release_built has run.
int npu_cal_section_1_1::generate_inst_obj() {
  if (generated) {
    return build_status;
  }
  int r = NPU_SECTION_OK;
  try {
    for (int id = 0; r == 0 && id < NPU_CAL_NUM_STREAMS; ++id) {
      if (data_source[id]) r = generate_sigb(*data_source[id]);
    }
    for (int id = 0; r == 0 && id < NPU_CAL_NUM_INPUT_STREAMS; ++id) {
      if (data_loader[id]) r = generate_load(*data_loader[id]);
    }
    if (r == 0 && data_operator) r = generate_cub(*data_operator);
    for (int id = 0; r == 0 && id < NPU_CAL_NUM_STREAMS; ++id) {
      if (activation[id]) r = generate_nonlb(*activation[id]);
    }
    for (int id = 0; r == 0 && id < NPU_CAL_NUM_STREAMS; ++id) {
      if (data_store[id]) r = generate_store(*data_store[id]);
    }
    if (r == 0) r = generate_dmib();
    if (r == 0) r = generate_ccmb();
  } catch (const std::bad_alloc&) {
    r = NPU_SECTION_VALUE;
  }
  generated = true;
  build_status = r;
  return r;
}

// The false flag selects the 1.1 instruction classes and field encodings in the shared builders.
int npu_cal_section_1_1::generate_sigb(const npu_cal_data_source& s) {
  return build_sigb(s, false);
}
int npu_cal_section_1_1::generate_load(const npu_cal_data_loader& l) {
  return build_load(l, false);
}
int npu_cal_section_1_1::generate_cub(const npu_cal_data_operator& o) {
  return build_cub(o, false);
}
int npu_cal_section_1_1::generate_store(npu_cal_data_store& s) { return build_store(s, false); }
int npu_cal_section_1_1::generate_nonlb(npu_cal_activation& a) { return build_nonlb(a, false); }
int npu_cal_section_1_1::generate_dmib() { return build_dmib(false); }

// Spreads a stream's loops over a chain of SIG instructions, four loops in each. Instruction 0
// holds the innermost loops and is the one that loads and stores later name as their operand A.
int npu_cal_section_1_1::build_sigb(const npu_cal_data_source& s, bool set20) {
  if (s.source_id < 0 || s.source_id >= NPU_CAL_NUM_STREAMS) return NPU_SECTION_VALUE;
  // Rounds up, so 5 to 8 loops take 2 instructions. More than four are refused because a bank has
  // just four slots.
  const int64_t count = (static_cast<int64_t>(s.loop_count) + 3) / 4;
  if (count > 4) return NPU_SECTION_RESOURCE;
  const int bank = rsb_mgr.getRsb(CAL_HW_SIG, get_operand_type(s.source_id));
  const int first = bank < 0 ? -1 : rsb_mgr.getRss(bank);
  if (first < 0) return NPU_SECTION_RESOURCE;
  npu_cal_node* nd = new_node(CAL_HW_SIG, s.source_id);
  // Without loops the node stays empty, though it has already taken a slot. build_load and
  // build_store answer NPU_SECTION_VALUE for such a stream.
  if (s.loop_count < 1) return NPU_SECTION_OK;

  const int n = static_cast<int>(count);
  bool ok = true;
  for (int j = 0; j < n; ++j) {
    const bool last = j == n - 1;
    if (!last && rsb_mgr.getRss(bank) < 0) return NPU_SECTION_RESOURCE;
    // Slots run backwards: with first = 0 and two instructions, instruction 0 gets slot 1 and the
    // outer one slot 0. This relies on consecutive slots, which holds because getRss gives the
    // lowest free slot and none is returned during a build.
    const unsigned int slot = static_cast<unsigned int>(first + (n - 1 - j));
    SIGInstruction* inst = set20 ? build_pool.make<SIGInstruction_20>(bank, slot, CAL_SIG_SIGB)
                                 : build_pool.make<SIGInstruction>(bank, slot, CAL_SIG_SIGB);
    nd->addInstruction(inst);
    ok &= inst->SetLoop0Init(s.loop0_init);
    // Instruction 0 holds the innermost loops, the innermost of all in field 3.
    for (int q = 3; q >= 0; --q) {
      // With 6 loops, instruction 0 takes loops 5, 4, 3, 2 in fields 3 down to 0, and instruction
      // 1 takes loops 1 and 0 in fields 3 and 2. Its other two fields get k = -1 and -2 and become
      // idle loops with count 1 and stride 0.
      const int k = s.loop_count - 1 - 4 * j - (3 - q);
      ok &= SetLoopField(inst, q, k >= 0 ? s.loops[k].count : 1u, k >= 0 ? s.loops[k].stride : 0u);
      if (k >= 0 && k == s.iter_reset_loop) ok &= SetLoopReset(inst, q);
    }
    ok &= inst->SetMemSel(s.mem_sel);
    // Links the chain: an instruction after the first has a child with the inner loops, and one
    // before the last has a parent and rolls over into it.
    if (j > 0) ok &= inst->SetChildVld(1);
    if (!last) {
      ok &= inst->SetRollover(1);
      ok &= inst->SetParentVld(1);
    }
    if (s.rollover) ok &= inst->SetRollover(1);
    // What follows belongs to instruction 0 alone, and the sync fields stay unset when sync_en is
    // 0.
    if (j != 0) continue;

    if (OutputStream(s.source_id)) ok &= inst->SetProducer(1);
    ok &= inst->SetLmEn(s.lm_en);
    ok &= inst->SetSyncEn(s.sync_en);
    if (!s.sync_en) continue;
    if (set20) {
      // 2.0 stores the buffer count minus one, so 4 becomes 3, and 3 is allowed too. On 1.1 the
      // same 4 becomes code 2, and 3 is an error.
      if (s.num_sync_buffer < 1) return NPU_SECTION_VALUE;
      ok &= inst->SetNumSyncBuffer(s.num_sync_buffer - 1);
      if (s.sync_mode) {
        ok &= static_cast<SIGInstruction_20*>(inst)->SetSyncMode(1);
      } else {
        // On 2.0 the mode has its own field, and the flag is set only without it: an input stream
        // with mem_sel 1 gets 2, an output stream 0.
        ok &= inst->SetSyncFlagSel(InputStream(s.source_id) ? s.mem_sel + 1 : 0u);
      }
    } else {
      const int code = SyncBufferCode(s.num_sync_buffer);
      if (code < 0) return NPU_SECTION_VALUE;
      ok &= inst->SetNumSyncBuffer(static_cast<unsigned int>(code));
      // On 1.1 the mode shares this field and wins over the stream's own flag. Otherwise an input
      // stream gets 8 for mem_sel 0 and 16 for mem_sel 1, and an output stream gets 0.
      ok &= inst->SetSyncFlagSel(s.sync_mode                ? 4u
                                 : InputStream(s.source_id) ? 8u + 8u * s.mem_sel
                                                            : 0u);
    }
    // The first two counts are stored minus one, so 8 goes in as 7; the check count goes in
    // unchanged.
    ok &= inst->SetIterCntMax(s.iter_cnt_max - 1);
    ok &= inst->SetIterCntDoneSync(s.iter_cnt_done_sync - 1);
    ok &= inst->SetIterCntCheckSync(s.iter_cnt_check_sync);
  }
  return Fitted(ok);
}

// Makes one load per entry, each reading the address of the stream's SIG instruction 0. The SIG
// must therefore be built already and have at least one loop. Entry order is kept, since build_cub
// picks loads by position.
int npu_cal_section_1_1::build_load(const npu_cal_data_loader& l, bool set20) {
  if (!InputStream(l.loader_id) || l.entry_count < 0 || l.entry_count > NPU_CAL_MAX_ENTRIES) {
    return NPU_SECTION_VALUE;
  }
  const npu_cal_node* sig = node(CAL_HW_SIG, l.loader_id);
  if (sig == nullptr || sig->instructionCount() == 0) return NPU_SECTION_VALUE;
  Instruction* sigInst = sig->getInstruction(0);
  if (sigInst == nullptr) return NPU_SECTION_NO_LAYOUT;
  const npu_cal_data_source* s = source(l.loader_id);
  if (s == nullptr) return NPU_SECTION_VALUE;
  const int bank = rsb_mgr.getRsb(CAL_HW_LOAD, get_operand_type(l.loader_id));
  if (bank < 0) return NPU_SECTION_RESOURCE;
  npu_cal_node* nd = new_node(CAL_HW_LOAD, l.loader_id);

  const Reg a = RegOf(sigInst, true);
  bool ok = true;
  for (int i = 0; i < l.entry_count; ++i) {
    const npu_cal_load_entry& e = l.entries[i];
    if (TooManyConditions(e.predicate)) return NPU_SECTION_VALUE;
    // Each load needs its own slot even when tags are shared, so the fifth load in a bank fails.
    const int slot = rsb_mgr.getRss(bank);
    if (slot < 0) return NPU_SECTION_RESOURCE;
    const int tag = take_tag(bank, e.tag);
    if (tag < 0) return tag;
    if (!set20 && l.opcode > MAX_LOAD_OPCODE_11) return ISA_NO_ENCODING;
    LoadInstruction* inst =
        set20 ? build_pool.make<LoadInstruction_20>(bank, slot, tag, l.opcode, a.rsb, a.rss, a.tag)
              : build_pool.make<LoadInstruction>(bank, slot, tag, l.opcode, a.rsb, a.rss, a.tag);
    nd->addInstruction(inst);
    ok &= inst->SetSyncEn(s->sync_en);
    // These opcodes take an immediate, stored minus one; for the others op_imm is ignored.
    if (l.opcode == CAL_LOAD_LDSMCAST8 || l.opcode == CAL_LOAD_LDSMCAST16 ||
        l.opcode == CAL_LOAD_LDSRPT8 || l.opcode == CAL_LOAD_LDSRPT16)
      ok &= inst->SetOpImm(l.op_imm - 1);
    if (e.op_a_offset != 0) ok &= inst->SetOpAOffset(e.op_a_offset);
    if (e.predicate.count > 0) {
      uint32_t mask = 0, code = 0;
      const int r = control_fields(e.predicate, mask, code);
      if (r != 0) return r;
      ApplyPredicate(inst, e.predicate, mask, code, ok);
      if (!set20) ok &= inst->SetOpAHold(1);
    }
  }
  // If the first two loads have equal predicates, the SIG's Ns is the number of loads, so two such
  // loads give 2; otherwise it is 1. Testing the count first keeps the comparison away from
  // entries that aren't there. Later entries are not compared.
  const bool shared = l.entry_count >= 2 && l.entries[0].predicate.compare(l.entries[1].predicate);
  sigInst->SetNs(shared ? l.entry_count : 1);
  return Fitted(ok);
}

// Makes one compute-unit instruction per operation that has a source A, all in node 0. Operands
// are the loads built for the input streams, and sign and offset flags come from the streams'
// source records. A stream without a load node simply leaves its operand absent.
int npu_cal_section_1_1::build_cub(const npu_cal_data_operator& o, bool set20) {
  if (o.op_count < 0 || o.op_count > NPU_CAL_MAX_ENTRIES) return NPU_SECTION_VALUE;
  const int bank = rsb_mgr.getRsb(CAL_HW_CU, CAL_OPERAND_OTHER);
  if (bank < 0) return NPU_SECTION_RESOURCE;
  npu_cal_node* nd = new_node(CAL_HW_CU, 0);

  // The first (or, for C, the second) load of an input stream; NPU_SECTION_VALUE for a load node
  // left empty.
  auto loadOf = [this](int32_t stream, bool second, Instruction*& out) {
    out = nullptr;
    const npu_cal_node* n = InputStream(stream) ? node(CAL_HW_LOAD, stream) : nullptr;
    if (n == nullptr) return NPU_SECTION_OK;
    if (n->instructionCount() == 0) return NPU_SECTION_VALUE;
    out = n->getInstruction(second && n->instructionCount() >= 2 ? 1 : 0);
    return NPU_SECTION_OK;
  };
  auto inputSource = [this](int32_t stream) {
    return InputStream(stream) ? source(stream) : nullptr;
  };

  int32_t saved = CAL_SOURCE_NONE;
  bool ok = true;
  for (int i = 0; i < o.op_count; ++i) {
    const npu_cal_operation& e = o.ops[i];
    if (e.src_a == CAL_SOURCE_NONE) continue;
    if (TooManyConditions(e.predicate)) return NPU_SECTION_VALUE;
    const npu_cal_data_source* a = inputSource(e.src_a);
    const npu_cal_data_source* b = inputSource(e.src_b);
    const npu_cal_data_source* c = inputSource(e.src_c);
    // saved outlives the entry: an operation that reuses operand B takes its B flags from the
    // stream saved last, not from its own src_b. Saving comes first, so an entry that does both
    // uses its own stream.
    if (e.save_op_b) saved = e.src_b;
    if (InputStream(saved) && e.reuse_op_b) b = source(saved);
    if (e.kind != NO_OPERATION && a == nullptr) return NPU_SECTION_VALUE;

    Instruction* ops[4] = {nullptr, nullptr, nullptr, nullptr};
    int r = loadOf(e.src_a, false, ops[0]);
    r |= loadOf(e.src_b, false, ops[1]);
    r |= loadOf(e.src_c, true, ops[2]);
    const npu_cal_data_loader* cl = InputStream(e.src_c) ? data_loader[e.src_c].get() : nullptr;
    // Operand D exists when the first stored load of the C stream has a nonzero order. Entries of
    // order 0 and 2 are stored as 2, 0, so D reads the load of order 2 and C the one of order 0.
    // If both orders are 0, C still reads the second load and D is absent.
    if (c != nullptr && cl != nullptr && cl->entry_count > 0 && cl->entries[0].order != 0) {
      r |= loadOf(e.src_c, false, ops[3]);
    }
    if (r != 0) return NPU_SECTION_VALUE;
    for (Instruction* op : ops) {
      // Goes by bank and tag rather than through op alone, so loads sharing the operand's tag are
      // set as well.
      if (op != nullptr) set_ns(static_cast<int>(op->GetRsb()), static_cast<int>(op->GetTag()), 1);
    }

    const int slot = rsb_mgr.getRss(bank);
    if (slot < 0) return NPU_SECTION_RESOURCE;
    uint64_t opcode = CU_NOPC_INDEX;
    if (set20 && e.kind == MEARD_KIND) {
      opcode = MAX_CU_OPCODE;
    } else if (e.kind != NO_OPERATION) {
      if (a->bit_width != 8 && a->bit_width != 16) return NPU_SECTION_VALUE;
      // Kind 9 gives opcode 18 for 8-bit data and 19 for 16-bit data. The 64-bit product keeps a
      // very large kind from wrapping round to a small, valid-looking opcode before the limit
      // test.
      opcode = 2 * static_cast<uint64_t>(e.kind) + (a->bit_width == 16 ? 1 : 0);
    }
    if (opcode > MAX_CU_OPCODE) return ISA_NO_ENCODING;
    const int tag = take_tag(bank, e.tag);
    if (tag < 0) return tag;

    const Reg ra = RegOf(ops[0], false), rb = RegOf(ops[1], false), rc = RegOf(ops[2], false),
              rd = RegOf(ops[3], false);
    const unsigned int idx = static_cast<unsigned int>(opcode);
    CUInstruction* inst = set20 ? build_pool.make<CUInstruction_20>(
                                      bank, slot, tag, idx, ra.rsb, ra.rss, ra.tag, rb.rsb, rb.rss,
                                      rb.tag, rc.rsb, rc.rss, rc.tag, rd.rsb, rd.rss, rd.tag)
                                : build_pool.make<CUInstruction>(
                                      bank, slot, tag, idx, ra.rsb, ra.rss, ra.tag, rb.rsb, rb.rss,
                                      rb.tag, rc.rsb, rc.rss, rc.tag, rd.rsb, rd.rss, rd.tag);
    nd->addInstruction(inst);
    if (e.kind != 0 && e.kind != 1 && e.kind != NO_OPERATION) ok &= inst->SetRndVal(e.rnd_val);
    if (e.save_op_b) ok &= inst->SetSaveOpB(1);
    if (e.reuse_op_b) ok &= inst->SetReuseOpB(1);
    ok &= inst->SetRndMode(e.rnd_mode);
    if (a != nullptr) {
      ok &= inst->SetOpASgndEn(a->is_signed);
      ok &= inst->SetOpAOfstEn(HasOffset(*a) ? 1u : 0u);
    }
    if (b != nullptr) {
      ok &= inst->SetOpBSgndEn(b->is_signed);
      ok &= inst->SetOpBOfstEn(HasOffset(*b) ? 1u : 0u);
    }
    // The interleave field is set on 1.1 only.
    if (c != nullptr && !set20) ok &= inst->SetOpCIntlv(e.op_c_intlv);
    if (e.predicate.count > 0) {
      uint32_t mask = 0, code = 0;
      r = control_fields(e.predicate, mask, code);
      if (r != 0) return r;
      ApplyPredicate(inst, e.predicate, mask, code, ok);
    }
  }
  return Fitted(ok);
}

// Makes one non-linear instruction per entry, reading the compute unit's first result, so
// build_cub must have made at least one. Entries that scale or use a table also need the main
// source and this stream's own source record for their widths; a pass entry needs neither.
int npu_cal_section_1_1::build_nonlb(npu_cal_activation& act, bool set20) {
  if (act.activation_id < 0 || act.activation_id >= NPU_CAL_NUM_STREAMS || act.entry_count < 0 ||
      act.entry_count > NPU_CAL_MAX_ENTRIES) {
    return NPU_SECTION_VALUE;
  }
  npu_cal_node* cu = node(CAL_HW_CU, 0);
  Instruction* opA = cu != nullptr ? cu->getInstruction(0) : nullptr;
  if (opA == nullptr) return NPU_SECTION_NO_LAYOUT;
  cu->setNs(1);
  const int bank = rsb_mgr.getRsb(CAL_HW_NL, CAL_OPERAND_OTHER);
  if (bank < 0) return NPU_SECTION_RESOURCE;
  npu_cal_node* nd = new_node(CAL_HW_NL, act.activation_id);

  const npu_cal_data_source* main = source(main_source);
  const npu_cal_data_source* out = source(act.activation_id);
  bool ok = true;
  bool known = true;
  for (int i = 0; i < act.entry_count; ++i) {
    npu_cal_activation_entry& e = act.entries[i];
    // Written back into the record, so a later build or reader sees the pass kind.
    if (e.kind == CAL_ACT_DEFAULT) e.kind = CAL_ACT_PASS;
    if (TooManyConditions(e.predicate)) return NPU_SECTION_VALUE;
    const bool lut = e.kind == CAL_ACT_LUT;
    const bool scaled =
        e.kind == CAL_ACT_CLAMP || e.kind == CAL_ACT_PARAMETRIC || e.kind == CAL_ACT_REQUANT;
    uint32_t w = 16;
    uint32_t opcode = CAL_NL_NLNOP;
    if (scaled || lut) {
      if (main == nullptr || out == nullptr) return NPU_SECTION_VALUE;
      if (keep_width) w = main->bit_width;
      if (w != 8 && w != 16) return NPU_SECTION_VALUE;
      // The base opcode serves 8 bits and the next one 16, since 8 / 16 is 0 and 16 / 16 is 1.
      opcode = (lut ? CAL_NL_CUBIC16 : CAL_NL_NLSAT16) + w / 16;
    }
    const int slot = rsb_mgr.getRss(bank);
    if (slot < 0) return NPU_SECTION_RESOURCE;
    Instruction* opB = nullptr;
    if (e.kind == CAL_ACT_PARAMETRIC) {
      // The parametric kind takes the compute unit's second result; it stays operand A after it.
      Instruction* second = cu->getInstruction(1);
      if (second == nullptr) return NPU_SECTION_NO_LAYOUT;
      // In the first parametric entry A becomes the second compute-unit result and B the first.
      // opA is declared outside the loop, so entries after it read the second result too, while
      // opB starts as null each time.
      opB = opA;
      opA = second;
    }
    const int tag = take_tag(bank, e.tag);
    if (tag < 0) return tag;
    const Reg ra = RegOf(opA, false), rb = RegOf(opB, false);
    NLInstruction* inst =
        set20 ? build_pool.make<NLInstruction_20>(bank, slot, tag, opcode, ra.rsb, ra.rss, ra.tag,
                                                  rb.rsb, rb.rss, rb.tag)
              : build_pool.make<NLInstruction>(bank, slot, tag, opcode, ra.rsb, ra.rss, ra.tag,
                                               rb.rsb, rb.rss, rb.tag);
    nd->addInstruction(inst);
    if (e.predicate.count > 0) {
      uint32_t mask = 0, code = 0;
      const int r = control_fields(e.predicate, mask, code);
      if (r != 0) return r;
      ApplyPredicate(inst, e.predicate, mask, code, ok);
    }
    if (!scaled && !lut) {
      if (e.kind == CAL_ACT_PASS) {
        ok &= inst->SetValidVal(1);
      } else {
        // An unknown kind doesn't stop the loop; its instruction is kept and the whole call ends
        // in NPU_SECTION_SELECTOR.
        known = false;
      }
      continue;
    }
    // A 16-bit result stored as 8 bits; on 2.0 only when the opcode is not the 8-bit one.
    const bool reduce =
        out->bit_width == 8 && (!set20 || opcode != (lut ? CAL_NL_CUBIC16 : CAL_NL_NLSAT16));
    // Counts groups of 256 / w values, stored minus one: a valid_count of 64 gives 64 / 16 - 1 = 3
    // at 16 bits and 64 / 32 - 1 = 1 at 8 bits. valid_count must be at least 256 / w, or the
    // unsigned result wraps.
    const uint32_t validVal =
        (lut ? e.params.lut.valid_count : e.params.nl.valid_count) / (256 / w) - 1;
    if (scaled) {
      const npu_cal_nl_params& p = e.params.nl;
      if (e.kind == CAL_ACT_CLAMP) ok &= inst->SetReluEn(1);
      if (HasOffset(*main)) ok &= inst->SetOpOfstEn(1);
      ok &= inst->SetOutSgndEn(p.out_signed);
      ok &= inst->SetRnd1Val(p.rnd1_val);
      ok &= inst->SetRndMode(p.rnd_mode);
      ok &= inst->SetRnd2Val(p.rnd2_val);
      ok &= inst->SetRnd2Mode(p.rnd2_mode);
      ok &= inst->SetScaleSel(p.scale_sel);
      if (reduce) ok &= inst->SetReduceMode(2);
      if (e.kind == CAL_ACT_PARAMETRIC) {
        ok &= inst->SetScaleMode(1);
      } else if (opB != nullptr || p.scale_sel != 0) {
        ok &= inst->SetScaleMode(0);
      }
    } else {
      const npu_cal_lut_params& p = e.params.lut;
      ok &= inst->SetRndMode(p.rnd_mode);
      ok &= inst->SetRnd1Val(p.rnd1_val);
      ok &= inst->SetRnd2Mode(p.rnd2_mode);
      ok &= inst->SetRnd2Val(p.rnd2_val);
      ok &= inst->SetReluEn(0);
      if (reduce) ok &= inst->SetReduceMode(2);
      if (HasOffset(*main)) ok &= inst->SetOpOfstEn(1);
      ok &= inst->SetOutSgndEn(p.out_signed);
      ok &= inst->SetDrnByp(1);
      ok &= inst->SetCdrnByp(1);
      ok &= inst->SetScaleSel(p.scale_sel);
      // Alpha is bypassed exactly when it is 0.
      ok &= inst->SetAlphaByp(p.alpha == 0 ? 1u : 0u);
      ok &= inst->SetAlphaVal(p.alpha);
      ok &= inst->SetKVal(p.k_val);
      ok &= inst->SetScaleMode(0);
    }
    ok &= inst->SetValidVal(validVal);
  }
  return Fitted(ok && known);
}

// Makes one store per non-linear result of the same stream, addressed by the stream's SIG
// instruction 0. Both must be built first. Unlike the compute unit's operands, the result is named
// with its slot as well as its bank and tag.
int npu_cal_section_1_1::build_store(npu_cal_data_store& st, bool set20) {
  if (st.store_id < 0 || st.store_id >= NPU_CAL_NUM_STREAMS) return NPU_SECTION_VALUE;
  const npu_cal_node* sig = node(CAL_HW_SIG, st.store_id);
  if (sig == nullptr || sig->instructionCount() == 0) return NPU_SECTION_VALUE;
  Instruction* sigInst = sig->getInstruction(0);
  if (sigInst == nullptr) return NPU_SECTION_NO_LAYOUT;
  const npu_cal_data_source* s = source(st.store_id);
  npu_cal_node* nl = node(CAL_HW_NL, st.store_id);
  if (s == nullptr || nl == nullptr || nl->instructionCount() < 1) return NPU_SECTION_VALUE;
  const int bank = rsb_mgr.getRsb(CAL_HW_STORE, CAL_OPERAND_OTHER);
  if (bank < 0) return NPU_SECTION_RESOURCE;
  npu_cal_node* nd = new_node(CAL_HW_STORE, st.store_id);

  const Reg a = RegOf(sigInst, true);
  bool ok = true;
  for (int i = 0; i < nl->instructionCount(); ++i) {
    const int slot = rsb_mgr.getRss(bank);
    // No tag is spent when the slots have run out, and one test covers both failures.
    const int tag = slot < 0 ? -1 : rsb_mgr.getTag(bank);
    if (tag < 0) return NPU_SECTION_RESOURCE;
    // The default goes back into the record and stays there after the build.
    if (st.opcode == 0) st.opcode = STORE_WIDE;
    const NLInstruction* result = static_cast<const NLInstruction*>(nl->getInstruction(i));
    if (result == nullptr) return NPU_SECTION_VALUE;
    if (!set20 && st.opcode > MAX_STORE_OPCODE_11) return ISA_NO_ENCODING;
    const Reg b = RegOf(result, true);
    StoreInstruction* inst =
        set20 ? build_pool.make<StoreInstruction_20>(bank, slot, tag, st.opcode, a.rsb, a.rss,
                                                     a.tag, b.rsb, b.rss, b.tag)
              : build_pool.make<StoreInstruction>(bank, slot, tag, st.opcode, a.rsb, a.rss, a.tag,
                                                  b.rsb, b.rss, b.tag);
    nd->addInstruction(inst);
    const bool syncFits = inst->SetSyncEn(s->sync_en);
    // On 1.1 a refused sync flag is let pass; on 2.0 it fails the build.
    if (set20) ok &= syncFits;
    if (st.opcode != STORE_WIDE) ok &= inst->SetOpImm(st.op_imm - 1);
    nl->setNs(1);
    const uint32_t code = result->GetOpCtrlCode();
    // The store repeats the result's condition, so both act in the same iterations. Mask and code
    // both 0 mean unconditional, and the fields stay unset. On 1.1 operand A is held only when the
    // code is nonzero.
    if (code != 0 || result->GetOpCtrlMask() != 0) {
      ok &= inst->SetOpCtrlMask(result->GetOpCtrlMask());
      ok &= inst->SetOpCtrlCode(code);
      ok &= inst->SetOpCtrlNeg(result->GetOpCtrlNeg());
      if (!set20 && code != 0) ok &= inst->SetOpAHold(1);
    }
  }
  sigInst->SetNs(1);
  return Fitted(ok);
}

// Adds a DMIB whose condition is the negation of the combined NL predicates. No usable
// destination, no predicate or no NL result for the destination means none is needed and the call
// succeeds. A derived value of 0 or -1 is passed on directly as the status.
int npu_cal_section_1_1::build_dmib(bool set20) {
  if (final_dest < 0 || final_dest >= NPU_CAL_NUM_STREAMS) return NPU_SECTION_OK;
  npu_cal_ins_predicate pred{};
  const int derived = derive_dmib_predicate(pred);
  if (derived < 1) return derived;
  const npu_cal_node* nl = node(CAL_HW_NL, final_dest);
  if (nl == nullptr || nl->instructionCount() == 0) return NPU_SECTION_OK;

  npu_cal_node* nd = new_node(CAL_HW_DMIB, 0);
  const int bank = rsb_mgr.getRsb(CAL_HW_DMIB, CAL_OPERAND_OTHER);
  const NLInstruction* result = static_cast<const NLInstruction*>(nl->getInstruction(0));
  // Without a bank the result isn't used, and the call falls through to NPU_SECTION_RESOURCE
  // below.
  if (bank >= 0 && result == nullptr) return NPU_SECTION_NO_LAYOUT;
  const int slot = bank < 0 ? -1 : rsb_mgr.getRss(bank);
  const int tag = slot < 0 ? -1 : rsb_mgr.getTag(bank);
  if (tag < 0) return NPU_SECTION_RESOURCE;
  // The DMIB reads what the NL result itself reads.
  DMIBInstruction* inst =
      set20
          ? build_pool.make<DMIBInstruction_20>(bank, slot, tag, CAL_DMIB_DMIB, result->GetOpARsb(),
                                                result->GetOpARss(), result->GetOpATag())
          : build_pool.make<DMIBInstruction>(bank, slot, tag, CAL_DMIB_DMIB, result->GetOpARsb(),
                                             result->GetOpARss(), result->GetOpATag());
  nd->addInstruction(inst);
  uint32_t mask = 0, code = 0;
  const int r = control_fields(pred, mask, code);
  if (r != 0) return r;
  bool ok = inst->SetOpCtrlCode(code);
  ok &= inst->SetOpCtrlMask(mask);
  ok &= inst->SetOpCtrlNeg(pred.neg ? 1u : 0u);
  inst->SetNs(1);
  return Fitted(ok);
}

// Makes the CCMB section only when operand A's stream and the final destination both have TF8 or
// TF16 quantisation; otherwise there is none, and that is no error. Operand B adds its offset if
// its stream qualifies too.
int npu_cal_section_1_1::generate_ccmb() {
  auto offsetQuantised = [this](int32_t stream, bool input) {
    const npu_cal_data_source* s =
        (input ? InputStream(stream) : stream >= 0 && stream < NPU_CAL_NUM_STREAMS) ? source(stream)
                                                                                    : nullptr;
    return (s != nullptr && (s->quant_type == NPU_QUANT_TF8 || s->quant_type == NPU_QUANT_TF16))
               ? s
               : nullptr;
  };
  const npu_cal_data_source* a = offsetQuantised(operand_source[0], true);
  const npu_cal_data_source* out = offsetQuantised(final_dest, false);
  if (a == nullptr || out == nullptr) return NPU_SECTION_OK;

  ccmb.reset(new npu_ccmb_section(mName + "_ccmb_info_sec"));
  ccmb->SetOpAOffset(static_cast<uint32_t>(a->offset));
  const npu_cal_data_source* b = offsetQuantised(operand_source[1], true);
  if (b != nullptr) ccmb->SetOpBOffset(static_cast<uint32_t>(b->offset));
  // Negates in unsigned arithmetic, where wrapping is well defined: an offset of 3 becomes
  // 4294967293, the 32-bit pattern of -3.
  ccmb->SetOutputOffset(0u - static_cast<uint32_t>(out->offset));
  ccmb->SetScale(1);
  // Indexing is in range here, because out is null for a final_dest outside the stream table.
  const npu_cal_activation* act = activation[final_dest].get();
  // The first clamp, requant or LUT entry decides the scale; others, parametric ones included, are
  // passed over, and without a match it stays 1. A LUT entry also replaces the output offset with
  // its own, negated in the same way.
  for (int i = 0; act != nullptr && i < act->entry_count; ++i) {
    const npu_cal_activation_entry& e = act->entries[i];
    if (e.kind == CAL_ACT_CLAMP || e.kind == CAL_ACT_REQUANT) {
      ccmb->SetScale(e.params.nl.ccmb_scale);
      break;
    }
    if (e.kind == CAL_ACT_LUT) {
      ccmb->SetScale(e.params.lut.ccmb_scale);
      ccmb->SetOutputOffset(0u - static_cast<uint32_t>(e.params.lut.ccmb_out_offset));
      break;
    }
  }
  return NPU_SECTION_OK;
}
