#include "intercomm/qrvxmirr/serve.h"

#include <algorithm>
#include <cstring>

#include "api/vosk_commands.h"
#include "global/records/file_definition.h"
#include "platform/codeset/codeset.h"
#include "platform/rfh/faults.h"
#include "platform/rfh/rfh.h"
#include "platform/rfh/units.h"

namespace qrv::mirror {
namespace {

constexpr uint8_t kResp = 0x20;   // option byte 3: conditions come back in the EIB
constexpr uint8_t kSet = 0x01;    // option byte 4: locate mode
constexpr uint16_t kAbendLabel = VOSK_FIRST_LABEL;

struct Code {
  uint32_t resp;
  uint8_t code;
};
constexpr Code kFileCodes[] = {{12, 0x01}, {21, 0x02}, {16, 0x08}, {19, 0x0C}, {84, 0x0D},
                               {20, 0x0F}, {17, 0x80}, {13, 0x81}, {14, 0x82}, {18, 0x83},
                               {15, 0x84}, {53, 0xD0}, {70, 0xD6}, {22, 0xE1}};
constexpr Code kLinkCodes[] = {{27, 0x01}, {82, 0x02}, {53, 0xD0},
                               {70, 0xD6}, {22, 0xE1}, {81, 0xF1}};
// Queue status bytes +7, +8 by condition.
struct QueueCode {
  uint32_t resp;
  uint8_t b7, b8;
};
constexpr QueueCode kQueueCodes[] = {{22, 0x80, 0}, {44, 0x40, 0}, {25, 0x20, 0}, {19, 0x10, 0},
                                     {18, 0x08, 0}, {26, 0x04, 0}, {17, 0x02, 0}, {23, 0x01, 0},
                                     {70, 0, 0x40}, {53, 0, 0x20}, {84, 0, 0x10}, {16, 0, 0x08}};
constexpr Code kStartCodes[] = {{53, 0x40}, {70, 0x20}, {28, 0x08}, {11, 0x04}, {17, 0x02}, {16, 0x01}};
constexpr Code kCancelCodes[] = {{53, 0x04}, {70, 0x02}, {13, 0x01}};
constexpr uint8_t kUnknown = 0x80;  // a status the initiator reads as ISCINVREQ

template <size_t N>
uint8_t code_of(const Code (&table)[N], uint32_t resp, uint8_t otherwise) {
  for (const Code& c : table)
    if (c.resp == resp) return c.code;
  return otherwise;
}

// Areas the mirror's commands work on.
uint8_t record_area[65536];
uint8_t key_area[256];
uint8_t comm_area[32768];

// An EBCDIC name of a request as this region's text: `width` characters, blank padded.
void name_of(const Span& s, char* out, size_t width) {
  std::memset(out, ' ', width);
  if (s.given) ebcdic_to_latin1(s.data, out, std::min<size_t>(s.length, width));
}

// The record length of file `name` when this process has it open with records of one fixed
// length, else 0.
uint16_t fixed_length_of(const ExecVector* v, const char name[8]) {
  if (v == nullptr || v->anchor == nullptr) return 0;
  for (auto* e = static_cast<const ProcessFileEntry*>(v->anchor->tmp_chain); e != nullptr; e = e->next) {
    if (std::memcmp(e->file_name, name, 8) != 0 || e->fhcb.open_mode == rfh::kModeNotOpen) continue;
    if (e->fhcb.recording_mode != 0) return 0;
    const uint16_t max = rfh::max_length(e->fhcb);
    // An entry-sequenced record begins with its 4-byte address.
    return e->organisation == 1 && max >= 4 ? static_cast<uint16_t>(max - 4) : max;
  }
  return 0;
}

void set16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

uint32_t Server::issue(int slot, uint16_t fn, const uint8_t opt[7], void** list) {
  vosk_arg0 a0{};
  vosk_set_be16(a0.fn, fn);
  for (int i = 2; i < 7; ++i) a0.opt[i] = opt[i];
  a0.opt[2] |= kResp;
  last_rc_ = vosk_issue(p_, slot, &a0, list);
  return vosk_be32(p_->eib->eibresp);
}

void Server::serve(const Request& r, Reply& out) {
  // The initiator's next flow shows it heard this mirror's decision.
  forget_decision();
  switch (r.kind) {
    case Kind::kFile:
      if (r.function[0] == 0x0E && r.function[1] == 0x02) return link(r, out);
      if (r.function[0] == 0x06) return file(r, out);
      break;
    case Kind::kQueue: return queue(r, out);
    case Kind::kStart: return start(r, out);
    case Kind::kCancel: return cancel(r, out);
    case Kind::kSync: return sync(r, out);
    case Kind::kResolve: return resolve(r, out);
    case Kind::kInvalid: break;
  }
  const uint8_t ff = 0xFF;
  out.file(r.function, &ff, 1);
}

void Server::file(const Request& r, Reply& out) {
  const uint8_t f = r.function[1];
  char name[8];
  name_of(file_element(r, 2), name, 8);
  uint8_t opt[7] = {};
  std::memcpy(opt, r.options, 6);
  const Span record = file_element(r, 4), length = file_element(r, 6), id = file_element(r, 8),
             browse = file_element(r, 0x0C);
  const bool generic = (opt[4] & 0x40) != 0;
  vosk_arglist l{};
  l[1] = name;
  uint8_t len[2] = {0x7F, 0xFF}, bid[2] = {}, count[2] = {};
  void* located = nullptr;
  const uint32_t id_length = std::min<uint32_t>(id.length, sizeof key_area);
  uint8_t key_length[2];
  set16(key_length, id_length);
  if (id.given) {
    std::memcpy(key_area, id.data, id_length);
    l[4] = key_area;
    if (generic) l[5] = key_length;
  }
  bool read = false;
  switch (f) {
    case 0x02: case 0x0E: case 0x10:  // reads: the record in storage of this task
      read = true;
      opt[3] |= kSet;
      l[2] = &located;
      // The initiator's length (a fixed-length file takes only its record length); X'7FFF'
      // when it reads with SET itself.
      set16(len, value16(length, 0x7FFF));
      l[3] = len;
      if (f != 0x02) {
        set16(bid, value16(browse, 0));
        l[6] = bid;
      }
      break;
    case 0x04: case 0x06:
      if (record.given) std::memcpy(record_area, record.data, record.length);
      set16(len, record.length);
      l[2] = record_area;
      l[3] = len;
      break;
    case 0x08:
      if (generic) l[3] = count;
      break;
    case 0x0A:
      break;
    case 0x0C: case 0x12: case 0x14:
      set16(bid, value16(length, 0));
      l[3] = bid;
      break;
    default: {
      const uint8_t ff = 0xFF;
      out.file(r.function, &ff, 1);
      return;
    }
  }
  uint32_t resp = issue(VOSK_SLOT_FCPAP, static_cast<uint16_t>(0x0600 | f), opt, l);
  if (read && resp == 22 && value16(length, 0x7FFF) == 0x7FFF && vosk_be32(p_->eib->eibresp2) == 13) {
    // The initiator reads with SET and so gave no length; this file takes only its one
    // record length: read again with it.
    const uint16_t fixed = fixed_length_of(v_, name);
    if (fixed != 0) {
      set16(len, fixed);
      resp = issue(VOSK_SLOT_FCPAP, static_cast<uint16_t>(0x0600 | f), opt, l);
    }
  }
  uint8_t code[6];
  std::memcpy(code, p_->eib->eibrcode, 6);
  if (resp != 0) code[0] = code_of(kFileCodes, resp, 0xFF);
  out.file(r.function, code, resp != 0 ? 6 : 0);
  if (resp == 22 && read) out.element(6, len, 2);  // the record's true length
  if (resp != 0) return;
  if (read && located != nullptr) {
    out.element(4, located, vosk_be16(len));
    if (id.given) out.element(8, key_area, id_length);
  }
  if (f == 0x08 && generic) out.element(2, count, 2);
}

void Server::link(const Request& r, Reply& out) {
  char name[8];
  name_of(file_element(r, 2), name, 8);
  const Span length = file_element(r, 4), area = file_element(r, 6);
  const uint32_t comm_length = std::min<uint32_t>(value16(length, 0), sizeof comm_area);
  std::memset(comm_area, 0, comm_length);
  if (area.given) std::memcpy(comm_area, area.data, std::min(area.length, comm_length));
  vosk_arglist l{};
  l[1] = name;
  uint8_t len[2];
  set16(len, comm_length);
  if (length.given) {
    l[2] = len;
    l[3] = comm_area;
  }
  vosk_handle_abend_label(p_, kAbendLabel);
  const uint8_t opt[7] = {};
  const uint32_t resp = issue(VOSK_SLOT_KCPAP, 0x0E02, opt, l);
  const bool abended = last_rc_ == kAbendLabel;
  uint8_t code[6];
  latin1_to_ebcdic(v_->abend_code, code, 4);  // before the next command clears it
  vosk_handle_abend_cancel(p_);
  if (abended) {
    out.file(r.function, nullptr, 0);
    out.element(0x0C, code, 4);
    return;
  }
  std::memcpy(code, p_->eib->eibrcode, 6);
  if (resp != 0) code[0] = code_of(kLinkCodes, resp, 0xFF);
  out.file(r.function, code, resp != 0 ? 6 : 0);
  if (resp == 0 && length.given) out.element(6, comm_area, comm_length);
}

void Server::queue(const Request& r, Reply& out) {
  const uint16_t fc = static_cast<uint16_t>(r.function[0] << 8 | r.function[1]);
  const bool ts = r.flags == 2;
  char name[8];
  name_of(r.element[0], name, ts ? 8 : 4);
  uint8_t opt[7] = {};
  vosk_arglist l{};
  l[1] = name;
  uint8_t len[2] = {}, item[2] = {};
  void* located = nullptr;
  uint16_t fn = 0;
  uint16_t wanted = 0x7FFF;
  switch (fc) {
    case 0x0A02: case 0x0A0C:
      if (!ts && fc == 0x0A0C) break;
      fn = ts ? 0x0A02 : 0x0802;
      if (r.data.given) std::memcpy(record_area, r.data.data, r.data.length);
      set16(len, r.data.length);
      l[2] = record_area;
      l[3] = len;
      if (ts) {
        if (fc == 0x0A0C) {
          opt[5] |= 0x04;
          set16(item, value16(r.element[1], 0));
        }
        if (r.option == 2) opt[5] |= 0x10;
        l[5] = item;
      }
      break;
    case 0x0A04: case 0x0A10:
      if (!ts && fc == 0x0A04) break;
      fn = ts ? 0x0A04 : 0x0804;
      opt[3] |= kSet;
      l[2] = &located;
      l[3] = len;
      if (fc == 0x0A04) {
        opt[5] |= 0x08;
        set16(item, value16(r.element[1], 0));
        l[5] = item;
        wanted = value16(r.element[2], 0x7FFF);
      } else {
        wanted = value16(r.element[1], 0x7FFF);
      }
      if (!ts && r.option == 2) opt[5] |= 0x10;
      break;
    case 0x0A06:
      fn = ts ? 0x0A06 : 0x0806;
      break;
    default:
      break;
  }
  if (fn == 0) {
    out.short_header(fc, 0, 0xFF, 0xFF);
    return;
  }
  const uint32_t resp = issue(VOSK_SLOT_TSTDC, fn, opt, l);
  if (resp != 0) {
    const QueueCode* q = std::find_if(std::begin(kQueueCodes), std::end(kQueueCodes),
                                      [&](const QueueCode& c) { return c.resp == resp; });
    if (q == std::end(kQueueCodes)) {
      out.short_header(fc, 0, 0xFF, 0xFF);
    } else {
      out.short_header(fc, 0, q->b7, q->b8);
    }
    return;
  }
  if ((fn & 0xFF) == 0x04) {
    const uint32_t n = located != nullptr ? vosk_be16(len) : 0;
    const uint32_t sent = wanted == 0x7FFF ? n : std::min<uint32_t>(n, wanted);
    out.short_header(0x0A08, 0, 0, 0);
    out.short_element(len, 2);
    if (ts) out.short_element(item, 2);
    if (sent < n) {
      if (!ts) out.short_element(nullptr, 0);
      out.short_element(len, 2);
    }
    out.body(located, sent);
    return;
  }
  out.short_header(fc, 0, 0, 0);
  if (ts && fc == 0x0A02) out.short_element(item, 2);
}

void Server::start(const Request& r, Reply& out) {
  char tran[4], term[4], rtran[4], rterm[4], queue[8];
  name_of(r.element[0], tran, 4);
  name_of(r.element[1], term, 4);
  name_of(r.element[2], rtran, 4);
  name_of(r.element[3], rterm, 4);
  name_of(r.element[4], queue, 8);
  uint8_t interval[4];
  std::memcpy(interval, r.element[5].data, 4);
  uint8_t opt[7] = {};
  if ((r.flags & 0x80) != 0) opt[5] |= 0x08;
  vosk_arglist l{};
  l[1] = interval;
  l[3] = tran;
  if (r.element[1].given) l[6] = term;
  if (r.element[2].given) l[8] = rtran;
  if (r.element[3].given) l[9] = rterm;
  if (r.element[4].given) l[10] = queue;
  uint8_t len[2];
  if (r.data.given) {
    std::memcpy(record_area, r.data.data, r.data.length);
    set16(len, r.data.length);
    l[4] = record_area;
    l[5] = len;
  }
  const uint32_t resp = issue(VOSK_SLOT_ICPAP, 0x1008, opt, l);
  out.short_header(0x0804, resp == 0 ? 0 : code_of(kStartCodes, resp, kUnknown), 0, 0);
  if (resp == 0) {
    uint8_t id[8];
    latin1_to_ebcdic(p_->eib->eibreqid, id, 8);
    out.short_element(id, 8);
  }
}

void Server::cancel(const Request& r, Reply& out) {
  char id[8], tran[4];
  name_of(r.element[0], id, 8);
  vosk_arglist l{};
  l[1] = id;
  if (r.elements >= 2 && r.element[1].given) {
    name_of(r.element[1], tran, 4);
    l[3] = tran;
  }
  const uint8_t opt[7] = {};
  const uint32_t resp = issue(VOSK_SLOT_ICPAP, 0x100C, opt, l);
  out.short_header(0x0806, resp == 0 ? 0 : code_of(kCancelCodes, resp, kUnknown), 0, 0);
}

void Server::set_partner(const char partner[8]) { std::memcpy(partner_, partner, 8); }

void Server::forget_decision() {
  if (!decision_kept_) return;
  rfh::UnitRequest u;
  std::memcpy(u.id, decision_id_, sizeof u.id);
  rfh::unit(rfh::kUnitForget, &u);
  decision_kept_ = false;
}

void Server::sync(const Request& r, Reply& out) {
  rfh::kill_point(prepared_ ? "mirror-before-decision" : "mirror-before-sync");
  sync_failed_ = false;
  if (r.rollback) {
    // Also ends a prepared unit: the initiator decided so.
    vosk_syncpoint(p_, 1);
    prepared_ = false;
    out.word("ROLLEDBACK");
    return;
  }
  if (r.prepare) {
    // Phase one, then the unit prepared under the initiator's id before "PREPARED" goes.
    rfh::call(rfh::kPhaseOne, nullptr);
    rfh::UnitRequest u;
    std::memcpy(u.id, r.unit_id, sizeof u.id);
    std::memcpy(u.partner, partner_, sizeof u.partner);
    if (rfh::status() == 0 && (rfh::unit(rfh::kUnitPrepare, &u), u.status[0] == '0') &&
        u.status[1] == '0') {
      prepared_ = true;
      out.word("PREPARED  ");
      return;
    }
    vosk_syncpoint(p_, 1);
    sync_failed_ = true;
    out.word("ROLLEDBACK");
    return;
  }
  if (prepared_) {
    // Phase two only: the commit of the prepared unit ends its prepared state; the
    // syncpoint then finishes the rest of the unit of work.
    rfh::call(rfh::kCommit, nullptr);
    const bool committed = rfh::status() == 0;
    prepared_ = false;
    vosk_syncpoint(p_, 0);
    // A commit that did not complete leaves the unit to the resolution: no answer.
    out.word(committed ? "COMMITTED " : "PENDING   ");
    return;
  }
  if (r.has_id) {
    // This mirror decides: its commit carries the initiator's id, kept until the initiator
    // shows it heard the answer.
    rfh::call(rfh::kPhaseOne, nullptr);
    rfh::UnitRequest u;
    std::memcpy(u.id, r.unit_id, sizeof u.id);
    u.keep = 1;
    if (rfh::status() == 0 && (rfh::unit(rfh::kUnitCommit, &u), u.status[0] == '0') &&
        u.status[1] == '0') {
      decision_kept_ = true;
      std::memcpy(decision_id_, r.unit_id, sizeof decision_id_);
      vosk_syncpoint(p_, 0);
      out.word("COMMITTED ");
      return;
    }
    vosk_syncpoint(p_, 1);
    sync_failed_ = true;
    out.word("ROLLEDBACK");
    return;
  }
  vosk_syncpoint(p_, 0);
  const bool refused = vosk_be32(p_->eib->eibresp) != 0 || v_->sync_failure == 1;
  if (refused) vosk_syncpoint(p_, 1);
  sync_failed_ = refused;
  out.word(refused ? "ROLLEDBACK" : "COMMITTED ");
}

void Server::ended(bool normal) {
  if (!normal) return;
  forget_decision();
  for (const auto& id : resolved_) {
    rfh::UnitRequest u;
    std::memcpy(u.id, id.data(), sizeof u.id);
    rfh::unit(rfh::kUnitForget, &u);
  }
  for (const auto& id : own_resolved_) {
    rfh::UnitRequest u;
    std::memcpy(u.id, id.data(), sizeof u.id);
    std::memcpy(u.partner, partner_, sizeof u.partner);
    rfh::unit(rfh::kUnitHeard, &u);
  }
  resolved_.clear();
  own_resolved_.clear();
}

void Server::resolve(const Request& r, Reply& out) {
  rfh::UnitRequest u;
  std::memcpy(u.id, r.unit_id, sizeof u.id);
  rfh::unit(rfh::kUnitAnswer, &u);
  if (u.status[0] != '0' || u.status[1] != '0') {
    // The registry cannot say: asked again later.
    out.word("PENDING   ");
  } else if (u.answer == rfh::kAnswerCommitted) {
    // The commit record of a unit another region initiated (its id begins with that
    // region's name) is needed by its initiator alone, which asks once it is in doubt and
    // ends the conversation normally once it has committed: then the record goes. A unit
    // this region initiated keeps its record until each prepared partner has heard the
    // outcome: this one has, once it ends the conversation normally.
    const uint8_t* own = v_ != nullptr && v_->anchor != nullptr && v_->anchor->area != nullptr
                             ? reinterpret_cast<const uint8_t*>(v_->anchor->area->region_name)
                             : nullptr;
    if (own != nullptr) {
      auto& ids = std::memcmp(r.unit_id, own, 8) != 0 ? resolved_ : own_resolved_;
      std::array<uint8_t, 16> id;
      std::memcpy(id.data(), r.unit_id, id.size());
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    out.word("COMMITTED ");
  } else if (u.answer == rfh::kAnswerPending) {
    out.word("PENDING   ");
  } else {
    out.word("ROLLEDBACK");
  }
}

}  // namespace qrv::mirror
