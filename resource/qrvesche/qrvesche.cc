// QRVESCHE: interval control of a task process. The main entry registers KJXICPAP (+0x38),
// which serves start (EIBFN X'1008'), retrieve (X'100A'), cancel (X'100C') and ask-time
// (X'1002') in the command frame, and passes ask-time's absolute form (X'4A02') and
// format-time (X'4A04') to the date module's entries (+0x98, +0x9c).
//
// Starts become schedule requests for KJ_SCHD: at once, or for a protected start a deferred
// request (task storage X'F5') that the syncpoint hands over at commit, its element kept in
// the queue files by KJXICPWR. Start data goes to the queue files through KJXICWRI. A start
// or cancel naming another system goes to the function-shipping exit (+0xa8) with a private
// copy of its argument list: the application's list is never written.
#include <atomic>
#include <cstring>

#include "global/records/schedule_request.h"
#include "global/records/security_key.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "platform/clock/clock.h"
#include "platform/common/export.h"
#include "task/records/command_frame.h"
#include "task/records/eib_fields.h"
#include "task/records/task_services.h"

using namespace qrv;

namespace {

constexpr CommandStyle kIntervalStyle{&RegionArea::command_trace, 0x4B, 0x03, {'E', 'X'},
                                      true, false};
constexpr uint32_t kRespTermiderr = 11;
constexpr uint32_t kRespNotfnd = 13;
constexpr uint32_t kRespIoerr = 17;
constexpr uint32_t kRespTransiderr = 28;
constexpr uint32_t kRespEnddata = 29;
constexpr uint32_t kRespEnvdeferr = 56;

ExecVector* g_vector = nullptr;

// A private argument list: argument zero and the pointers copied, names converted to ASCII.
struct Private {
  vosk_arg0 a0{};
  void* list[17] = {};
  char tran[4], term[4], sysid[4], rtran[4], rterm[4], queue[8];

  explicit Private(const Command& c) {
    a0 = c.a0;
    std::memcpy(list, c.args, sizeof list);
    list[0] = &a0;
  }
  // Argument n's `size` bytes copied into `to`, converted, and re-pointed there.
  void take(const Command& c, int n, char* to, std::size_t size) {
    if (!c.has(n)) return;
    c.from_app(c.args[n], to, size);
    list[n] = to;
  }
  const char* name(int n) const { return static_cast<const char*>(list[n]); }
};

TmpRequest tmp_find(Command& c, uint8_t function, const char* key, std::size_t n,
                    uint8_t key_class = 0) {
  TmpRequest r{};
  std::memcpy(r.key, key, n);
  r.function = function;
  r.operation = kOpFind;
  r.key_class = key_class;
  if (c.anchor != nullptr && c.anchor->kj_tmp != nullptr) {
    c.anchor->kj_tmp(&r);
  } else {
    r.result = 1;
  }
  return r;
}

const TransactionEntry* transaction(Command& c, const char tran[4]) {
  const TmpRequest r = tmp_find(c, kTmpTransactions, tran, 4);
  return r.result == kTmpDone ? static_cast<const TransactionEntry*>(r.entry) : nullptr;
}

// The function-shipping exit with the private list; SYSIDERR without one.
void ship(Command& c, Private& p) {
  ArgListEntry exit = slot<Slot::Schdx>(*c.v);
  if (exit == nullptr) return c.condition(kRespSysiderr, kRcodeSysiderr);
  c.rc = exit(p.list);
}

void ship_remote(Command& c, Private& p, const TransactionEntry* d) {
  p.list[3] = const_cast<char*>(d->remote_transaction());
  p.list[7] = const_cast<char*>(d->remote_system());
  ship(c, p);
}

// A queue-record entry called for the command's own bookkeeping: its response kept from the
// application's EIB unless `keep_response` is false.
int32_t queue_entry(Command& c, Slot s, bool keep_response) {
  NoArgEntry f = reinterpret_cast<NoArgEntry>(c.v->slots[static_cast<int>(s)]);
  if (f == nullptr) return -1;
  uint8_t resp[4], resp2[4], rcode[6];
  std::memcpy(resp, c.eib->eibresp, 4), std::memcpy(resp2, c.eib->eibresp2, 4);
  std::memcpy(rcode, c.eib->eibrcode, 6);
  const int32_t rc = f();
  if (keep_response) {
    std::memcpy(c.eib->eibresp, resp, 4), std::memcpy(c.eib->eibresp2, resp2, 4);
    std::memcpy(c.eib->eibrcode, rcode, 6);
  }
  return rc;
}

void delete_start_data(Command& c, const char id[8], bool protect) {
  std::memcpy(c.v->request_id, id, 8);
  c.v->protected_start = protect ? 1 : 0;
  queue_entry(c, Slot::Iccan, true);
}

// The next generated identifier's six digits: 1 to 999999, 999999 wrapping to 1.
uint32_t next_request_number(RegionArea* area) {
  static std::atomic<uint32_t> local{0};
  std::atomic_ref<uint32_t> counter =
      area != nullptr ? std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(area->request_id_counter.b))
                      : std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(&local));
  uint32_t old = counter.load();
  uint32_t next;
  do {
    next = old >= 999999 ? 1 : old + 1;
  } while (!counter.compare_exchange_weak(old, next));
  return next;
}

void digits(char* p, int n, uint32_t v) {
  for (int i = n; i-- > 0; v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

// Step 5 of the start: hours, minutes and seconds from arguments 11-13 or argument 1.
// False when the command ended (INVREQ or "EXIF"); *none when no time was given.
bool start_time(Command& c, uint32_t* h, uint32_t* m, uint32_t* s, bool* none) {
  *h = *m = *s = 0;
  *none = false;
  auto invreq = [&](uint32_t resp2) {
    vosk_set_be32(c.eib->eibresp, kRespInvreq);
    vosk_set_be32(c.eib->eibresp2, resp2);
    return false;
  };
  if (c.opt(4) & 0x01) {
    const int given = c.has(11) + c.has(12) + c.has(13);
    if (given == 0) {
      c.system_abend("EXIF");
      return false;
    }
    if (c.has(11)) *h = load_be32(c.arg(11));
    if (c.has(12)) *m = load_be32(c.arg(12));
    if (c.has(13)) *s = load_be32(c.arg(13));
    if (*h > 99) return invreq(4);
    const bool one = given == 1;
    if (*m > (one ? 5999u : 59u)) return invreq(5);
    if (*s > (one ? 359999u : 59u)) return invreq(6);
    return true;
  }
  if (!c.has(1)) {
    *none = true;
    return true;
  }
  const uint8_t* t = c.arg(1);
  const auto nib = [&](int i) { return static_cast<uint32_t>((t[i / 2] >> (i % 2 ? 0 : 4)) & 0x0F); };
  const auto two = [&](int i) { return nib(i) > 9 || nib(i + 1) > 9 ? 100u : nib(i) * 10 + nib(i + 1); };
  *h = two(1), *m = two(3), *s = two(5);
  if (*h > ((c.opt(6) & 0x08) ? 23u : 99u)) return invreq(4);
  if (*m > 59) return invreq(5);
  if (*s > 59) return invreq(6);
  return true;
}

void start(Command& c, Private& p) {
  // Step 1: the resource name, and the names copied and converted.
  if (c.has(3)) {
    std::memcpy(c.eib->eibrsrce, c.args[3], 4);
    std::memset(c.eib->eibrsrce + 4, c.ebcdic() ? 0x40 : ' ', 4);
  }
  p.take(c, 3, p.tran, 4);
  p.take(c, 6, p.term, 4);
  p.take(c, 8, p.rtran, 4);
  p.take(c, 9, p.rterm, 4);
  p.take(c, 10, p.queue, 8);
  if (c.has(7) && std::memcmp(p.sysid, c.area->system_id, 4) != 0) return ship(c, p);

  if (c.missing(3)) return;
  if (c.has(4) && c.missing(5)) return;
  ScheduleRequest r{};
  const TransactionEntry* d = transaction(c, p.tran);
  if (d == nullptr) return c.condition(kRespTransiderr, 0x11);
  if (key_refused(c.anchor, d->security_key)) return c.condition(kRespNotauth, kRcodeNotauth);
  if (d->remote != 0) return ship_remote(c, p, d);
  std::memcpy(r.transaction, p.tran, 4);
  if (c.has(6)) {
    if (tmp_find(c, kTmpTerminals, p.term, 4).result != kTmpDone) {
      return c.condition(kRespTermiderr, 0x12);
    }
    std::memcpy(r.terminal, p.term, 4);
  }
  uint32_t h, m, s;
  bool none;
  if (!start_time(c, &h, &m, &s, &none)) return;
  if (!none) {
    uint32_t total = h * 3600 + m * 60 + s;
    if (!(c.opt(6) & 0x08)) {
      const LocalTime now = local_now();
      total += static_cast<uint32_t>(now.hour * 3600 + now.minute * 60 + now.second);
    }
    r.expiry.set(total & 0xFFFFFF);
  }
  uint8_t options = 0;
  if (c.has(8)) std::memcpy(r.passed_transaction, p.rtran, 4), options |= kOptionTransactionGiven;
  if (c.has(9)) std::memcpy(r.passed_terminal, p.rterm, 4), options |= kOptionTerminalGiven;
  if (c.has(10)) std::memcpy(r.queue, p.queue, 8), options |= kOptionQueueGiven;

  const bool protect = (c.opt(5) & 0x02) != 0;
  if (c.has(2)) {
    std::memcpy(r.request_id, c.args[2], 8);
  } else {
    const uint32_t n = next_request_number(c.area);
    if (protect) {
      r.request_id[0] = static_cast<char>(0xFC), r.request_id[1] = '0';
    } else {
      r.request_id[0] = 'Q', r.request_id[1] = 'R';
    }
    digits(r.request_id + 2, 6, n);
  }
  std::memcpy(c.eib->eibreqid, r.request_id, 8);
  if (protect) options |= kOptionProtected;

  const bool with_data = c.has(4);
  if (with_data) {
    options |= kOptionStartData;
    c.v->start_data_length = load_be16(c.arg(5));
    c.v->start_data = c.args[4];
    std::memcpy(c.v->request_id, r.request_id, 8);
    std::memcpy(c.v->start_transaction, r.transaction, 4);
    std::memcpy(c.v->start_terminal, r.terminal, 4);
    c.v->protected_start = protect ? 1 : 0;
    c.rc = queue_entry(c, Slot::Icwri, false);
    if (c.rc < 0) return c.condition(kRespIoerr, 0x04);
    if (vosk_be32(c.eib->eibresp) != 0) return;
  }
  r.options = options;

  if (protect) {
    TaskServices* ts = c.v->services;
    auto* data = static_cast<uint8_t*>(ts != nullptr ? ts->storage_get(kScheduleRequestLength, kTypeDeferredStart)
                                                     : nullptr);
    if (data == nullptr) {
      if (with_data) delete_start_data(c, r.request_id, protect);
      return c.condition(kRespError, 0);
    }
    // The deferred request is the element itself: its header stands for bytes 0-7.
    std::memcpy(data, reinterpret_cast<const uint8_t*>(&r) + 8, kScheduleRequestLength - 8);
    c.v->start_data = data;
    c.v->start_data_length = kScheduleRequestLength - 8;
    std::memcpy(c.v->request_id, r.request_id, 8);
    c.v->protected_start = 1;
    const int32_t rc = queue_entry(c, Slot::Icpwr, false);
    if (rc < 0 || vosk_be32(c.eib->eibresp) != 0) {
      ts->storage_free(data);
      if (with_data) delete_start_data(c, r.request_id, protect);
      if (rc < 0 || vosk_be32(c.eib->eibresp) != kRespIoerr) c.condition(kRespIoerr, 0x04);
    }
    return;
  }
  const int32_t result = c.anchor != nullptr && c.anchor->kj_schd != nullptr ? c.anchor->kj_schd(&r) : 1;
  if (result != 0) {
    if (with_data) delete_start_data(c, r.request_id, false);
    c.condition(kRespIoerr, 0x04);
  }
}

void retrieve(Command& c) {
  auto end = [&](uint32_t resp) { vosk_set_be32(c.eib->eibresp, resp); };
  const auto* r = reinterpret_cast<const ScheduleRequest*>(c.v->schedule_element);
  if (r == nullptr) return end(kRespEnddata);
  const uint8_t o = r->options;
  if ((o & (kOptionStartData | kOptionTransactionGiven | kOptionTerminalGiven | kOptionQueueGiven)) == 0)
    return end(kRespEnddata);
  if (c.has(4)) {
    if (!(o & kOptionStartData)) return end(kRespEnddata);
    if (o & kOptionNoData) return end(kRespNotfnd);
    if (c.v->retrieved == nullptr) return end(kRespIoerr);
  }
  if ((c.has(8) && !(o & kOptionTransactionGiven)) || (c.has(9) && !(o & kOptionTerminalGiven)) ||
      (c.has(10) && !(o & kOptionQueueGiven)))
    return end(kRespEnvdeferr);
  if (c.has(4)) {
    const uint16_t have = c.v->retrieved_length;
    if (c.opt(4) & 0x01) {
      void* at = c.v->retrieved;
      std::memcpy(c.args[4], &at, sizeof at);
    } else {
      const uint16_t room = c.has(5) ? load_be16(c.arg(5)) : 0;
      const uint16_t n = room < have ? room : have;
      std::memcpy(c.args[4], c.v->retrieved, n);
      if (n < have) end(kRespLengerr);
    }
    if (c.has(5)) store_be16(c.arg(5), have);
  }
  if (c.has(8)) c.to_app(r->passed_transaction, c.args[8], 4);
  if (c.has(9)) c.to_app(r->passed_terminal, c.args[9], 4);
  if (c.has(10)) c.to_app(r->queue, c.args[10], 8);
  c.v->schedule_element = nullptr;
}

void cancel(Command& c, Private& p) {
  p.take(c, 3, p.tran, 4);
  if (c.has(7) && std::memcmp(p.sysid, c.area->system_id, 4) != 0) return ship(c, p);
  ScheduleRequest r{};
  if (c.has(1)) std::memcpy(r.request_id, c.args[1], 8);
  const char* named = c.has(3) ? p.tran : nullptr;
  char pending[4];
  if (named == nullptr) {
    // The transaction of the pending start is checked as a named one would be.
    const TmpRequest t = tmp_find(c, kTmpTimed, r.request_id, 8, kKeyClass1);
    if (t.result == kTmpDone && t.entry != nullptr) {
      std::memcpy(pending, static_cast<const ScheduleRequest*>(t.entry)->transaction, 4);
      named = pending;
    }
  }
  if (named != nullptr) {
    std::memcpy(r.transaction, named, 4);
    if (const TransactionEntry* d = transaction(c, named)) {
      if (key_refused(c.anchor, d->security_key)) return c.condition(kRespNotauth, kRcodeNotauth);
      if (d->remote != 0 && named == p.tran) return ship_remote(c, p, d);
    }
  }
  r.kind = kScheduleCancel;
  const int32_t result = c.anchor != nullptr && c.anchor->kj_schd != nullptr ? c.anchor->kj_schd(&r) : 2;
  if (result == 1) return c.condition(kRespNotfnd, 0x81);
  if (result != 0) return c.condition(kRespInvreq, 0xFF);
  // The cancelled start's records in the queue files go with it.
  std::memcpy(c.v->request_id, r.request_id, 8);
  if (r.options & kOptionStartData) {
    c.v->protected_start = (r.options & kOptionProtected) ? 1 : 0;
    queue_entry(c, Slot::Iccan, true);
  }
  if (r.options & kOptionProtected) queue_entry(c, Slot::Icpdl, true);
}

void interval_command(Command& c) {
  Private p(c);
  if (c.has(7)) c.from_app(c.args[7], p.sysid, 4), p.list[7] = p.sysid;
  switch (c.fn) {
    case 0x1008: return start(c, p);
    case 0x100A: return retrieve(c);
    case 0x100C: return cancel(c, p);
    case 0x1002: return set_eib_date_time(c.eib, local_now());
    case 0x4A02:
      if (ArgListEntry f = slot<Slot::Asktm>(*c.v)) c.rc = f(c.args);
      return;
    case 0x4A04:
      if (ArgListEntry f = slot<Slot::Fortm>(*c.v)) c.rc = f(c.args);
      return;
    default: return c.condition(kRespError, 0);
  }
}

}  // namespace

QRV_EXPORT int32_t KJXICPAP(void** args) {
  if (g_vector == nullptr) return 0;
  return run_command(g_vector, args, kIntervalStyle, interval_command);
}

QRV_EXPORT int32_t QRVESCHE(ExecVector* v) {
  if (v == nullptr) return 0;
  g_vector = v;
  set_slot<Slot::Icpap>(*v, KJXICPAP);
  return 0;
}
