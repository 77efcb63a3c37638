// Which file a queue lives in, from its installed definition: a local temporary-storage
// queue in ZJTSRC, one without a definition in ZJTSNR; a transient-data queue in ZJTDRC
// when its definition is recoverable, else in ZJTDNR. A remote definition is handed back for
// the command to ship.
#include <cstring>

#include "global/records/security_key.h"
#include "global/trace.h"
#include "resource/qrvetstd/server.h"

namespace qrv::tstd {

namespace {

using namespace queues;

// CSMT and CSCS are written at task end before the rollback and by sign-on within a task:
// in a recoverable file the rollback would take the message reporting it with it.
bool message_queue(const char name[4]) {
  return std::memcmp(name, "CSMT", 4) == 0 || std::memcmp(name, "CSCS", 4) == 0;
}

}  // namespace

bool locate_ts(Work& w, const char name[8], const QueueNameEntry** remote) {
  *remote = nullptr;
  TmpRequest r{};
  std::memcpy(r.key, name, 8);
  r.function = kTmpQueueNames;
  r.operation = kOpFind;
  if (w.anchor != nullptr && w.anchor->kj_tmp != nullptr) {
    w.anchor->kj_tmp(&r);
  } else {
    r.result = kTmpNotFound;
  }
  w.trace(w.file_switch(), 0x10, kKindEvent, name);
  uint8_t number = kFileTsPlain;
  const auto* d = r.result == kTmpDone ? static_cast<const QueueNameEntry*>(r.entry) : nullptr;
  if (d != nullptr) {
    if (key_refused(w.anchor, d->security_key)) {
      w.respond(kRespNotauth, kRcodeNotauth);
      return false;
    }
    if (d->system_id[0] != 0) {
      *remote = d;
      return false;
    }
    number = kFileTsRecoverable;
  }
  const uint8_t t[8] = {r.result,
                        d != nullptr ? static_cast<uint8_t>(d->system_id[0]) : uint8_t{0},
                        d != nullptr ? static_cast<uint8_t>(d->system_id[1]) : uint8_t{0},
                        number,
                        server().files[number - 1].open,
                        static_cast<uint8_t>(d == nullptr ? 1 : 0),
                        0,
                        0};
  w.trace(w.file_switch(), 0x11, kKindData, t);
  return use_file(w, number);
}

bool locate_td(Work& w, const char name[4], const TdQueueEntry** definition,
               const TdQueueEntry** remote) {
  *definition = nullptr;
  *remote = nullptr;
  uint8_t label[8] = {};
  std::memcpy(label, name, 4);
  w.trace(w.file_switch(), 0x40, kKindEvent, label);
  TmpRequest r{};
  std::memset(r.key, ' ', 8);
  std::memcpy(r.key, name, 4);
  r.function = kTmpTdQueues;
  r.operation = kOpFind;
  r.key_class = kKeyClassIndirect;
  if (w.anchor != nullptr && w.anchor->kj_tmp != nullptr) {
    w.anchor->kj_tmp(&r);
  } else {
    r.result = kTmpNotFound;
  }
  label[4] = r.result;
  w.trace(w.file_switch(), 0x41, kKindEvent, label);
  uint8_t number = kFileTdPlain;
  const auto* d = r.result == kTmpDone ? static_cast<const TdQueueEntry*>(r.entry) : nullptr;
  if (d != nullptr) {
    const uint8_t t[8] = {d->extra, d->reserved_28[4], d->recoverable, d->kind,
                          static_cast<uint8_t>(d->indirect_target[0]),
                          static_cast<uint8_t>(d->indirect_target[1]),
                          static_cast<uint8_t>(d->indirect_target[2]),
                          static_cast<uint8_t>(d->indirect_target[3])};
    w.trace(w.file_switch(), 0x42, kKindData, t);
    if (key_refused(w.anchor, d->security_key)) {
      w.respond(kRespNotauth, kRcodeNotauth);
      return false;
    }
    if (d->extra == 1) {
      w.respond(kRespQiderr, kRcodeQid);
      return false;
    }
    if (d->kind == 3) {
      *remote = d;
      return false;
    }
    if (d->kind != 0) {
      w.respond(kRespQiderr, kRcodeQid);
      return false;
    }
    *definition = d;
    if (d->recoverable != 0 && !message_queue(name)) number = kFileTdRecoverable;
  }
  // An indirect name was followed to its target: the records are the target's.
  char qname[8];
  std::memset(qname, ' ', 8);
  std::memcpy(qname, d != nullptr ? d->name : name, 4);
  w.set_queue(kTypeTd, qname);
  return use_file(w, number);
}

}  // namespace qrv::tstd
