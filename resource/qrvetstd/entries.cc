// The seven entries other modules of the task process reach queue records through: start
// data (KJXICWRI, KJXICRET, KJXICCAN), interval-control elements (KJXICPWR, KJXICPDL) and
// the BMS page queue of the task's terminal (KJXPGQWR, KJXPGQDL).
//
// None takes a parameter. The input is in the exec entry vector:
//   +0x20c  request identifier (8) naming start-data or element records
//   +0x200  address of the data to write        +0x214  its length (16-bit, machine order)
//   +0x216  1: the start is protected (its data goes to the recoverable file)
// and the EIB terminal identifier for the page queue. The outcome is EIBRESP and the EIB
// response code, and for KJXICRET the retrieved data: +0x21c its address in task storage
// and +0x21a its length (both 0 when none), copied to +0x200 and +0x214. None calls
// condition vectoring: the caller reads EIBRESP.
#include "resource/qrvetstd/entries.h"

#include <cstring>

#include "global/trace.h"
#include "platform/common/export.h"
#include "resource/qrvetstd/server.h"

namespace qrv::tstd {

namespace {

using namespace queues;

// The start of every entry: addressability, the response cleared, the command state reset,
// the entry trace.
struct Entry {
  explicit Entry(ExecVector* v, uint8_t point, const char* label8)
      : w(v), exit_point(point) {
    std::memset(w.eib->eibrcode, 0, 6);
    vosk_set_be32(w.eib->eibresp, 0);
    w.trace(w.command_switch(), point, kKindEntry, label8);
    w.data = static_cast<uint8_t*>(v->start_data);
    w.data_length = v->start_data_length;
  }
  // The exit trace: "PQ" or "EX", EIBRESP's low two bytes, the response code bytes 0-3.
  int32_t exit(uint8_t point, char a, char b) {
    uint8_t x[8] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), w.eib->eibresp[2],
                    w.eib->eibresp[3]};
    std::memcpy(x + 4, w.eib->eibrcode, 4);
    w.trace(w.command_switch(), point, kKindExit, x);
    return w.rc;
  }
  Work w;
  uint8_t exit_point;
};

// Start data of the request identifier: a protected start's in the recoverable file; one
// with a definition in the file its definition says; one generated for a protected start
// (X'FC' "0") in the recoverable file; any other in the plain file.
bool locate_start_data(Work& w) {
  const char* id = w.v->request_id;
  w.trace(w.file_switch(), 0xB0, kKindEvent, id);
  w.set_queue(kTypeStartData, id);
  uint8_t number = kFileTsPlain;
  if (w.v->protected_start == 1) {
    number = kFileTsRecoverable;
  } else {
    TmpRequest r{};
    std::memcpy(r.key, id, 8);
    r.function = kTmpQueueNames;
    r.operation = kOpFind;
    if (w.anchor != nullptr && w.anchor->kj_tmp != nullptr) w.anchor->kj_tmp(&r);
    const auto* d = r.result == kTmpDone ? static_cast<const QueueNameEntry*>(r.entry) : nullptr;
    if (d != nullptr) {
      if (d->system_id[0] == 0) number = kFileTsRecoverable;
    } else if (static_cast<uint8_t>(id[0]) == 0xFC && id[1] == '0') {
      number = kFileTsRecoverable;
    }
  }
  return use_file(w, number);
}

bool locate_element(Work& w) {
  w.set_queue(kTypeElement, w.v->request_id);
  return use_file(w, kFileTsRecoverable);
}

// The page queue of the task's terminal: type 1, the terminal id and four X'00', located
// as a temporary-storage queue. A definition naming another system cannot be shipped (the
// entries have no argument list): the queue stays in the plain file.
bool locate_page_queue(Work& w) {
  char name[8] = {};
  std::memcpy(name, w.eib->eibtrmid, 4);
  const QueueNameEntry* remote = nullptr;
  w.set_queue(kTypeTsFirst, name);
  if (locate_ts(w, name, &remote)) return true;
  if (remote == nullptr) return false;
  return use_file(w, kFileTsPlain);
}

// The locked header read of the record in hand; deletes the whole queue on success, else
// unlocks. The header read's response.
void delete_found(Work& w) {
  w.no_suspend = false;
  w.create = false;
  header_read(w);
  if (w.resp() == kRespNormal) return delete_queue(w, 1);
  unlock(w);
}

// The end of a start-data or element write: the header rewritten after a written item.
// When the item or the rewrite failed, a header this write created goes again, with an item
// written before the failure (a non-recoverable file keeps at once what is written, and a
// recoverable one would keep it at the commit): a failed write leaves nothing behind.
void write_end(Work& w, bool created) {
  if (w.resp() == kRespNormal) header_rewrite(w);
  if (w.resp() == kRespNormal) return;
  if (created) {
    delete_queue(w, 1);
  } else {
    unlock(w);
  }
}

}  // namespace

int32_t pgqwr(ExecVector* v) {
  Entry e(v, 0x20, "PGQWRITE");
  Work& w = e.w;
  if (locate_page_queue(w)) {
    w.no_suspend = false;
    w.create = false;
    header_read(w);
    if (w.resp() == kRespQiderr) {
      w.clear_response();
      w.create = true;
      header_read(w);
    }
    if (w.resp() == kRespNormal) {
      item_write(w);
      if (w.resp() == kRespNormal) header_rewrite(w);
    }
    unlock(w);
  }
  return e.exit(0x21, 'P', 'Q');
}

int32_t pgqdl(ExecVector* v) {
  Entry e(v, 0x30, "PGQDELET");
  if (locate_page_queue(e.w)) delete_found(e.w);
  return e.exit(0x31, 'P', 'Q');
}

int32_t icwri(ExecVector* v) {
  Entry e(v, 0x80, "IC-WRITE");
  Work& w = e.w;
  if (locate_start_data(w)) {
    w.no_suspend = false;
    w.create = true;
    header_read(w);
    const bool created = w.resp() == kRespNormal && !w.existed;
    if (w.resp() == kRespNormal) {
      // A request identifier has start data once: the first stays.
      if (w.existed) {
        vosk_set_be32(w.eib->eibresp, kRespIoerr);
      } else {
        item_write(w);
      }
    }
    write_end(w, created);
  }
  return e.exit(0x88, 'E', 'X');
}

int32_t icret(ExecVector* v) {
  Entry e(v, 0x90, "IC-READ ");
  Work& w = e.w;
  w.data = nullptr;
  w.data_length = 0;
  if (locate_start_data(w)) {
    w.locate = true;
    w.no_suspend = false;
    w.create = false;
    header_read(w);
    if (w.resp() == kRespNormal && w.header.last_item_read() < w.header.item_count()) {
      const uint16_t next = static_cast<uint16_t>(w.header.last_item_read() + 1);
      w.header.set_last_item_read(next);
      item_read(w, next);
      if (w.resp() == kRespNormal) {
        v->retrieved = w.data;
        v->retrieved_length = w.data_length;
      }
    } else {
      w.respond(kRespEnddata, kRcodeItem);
    }
  }
  const uint32_t r = w.resp();
  if (w.file != nullptr && (r == kRespNormal || r == kRespLengerr)) {
    // Start data is delivered once.
    v->start_data = w.data;
    v->start_data_length = w.data_length;
    delete_queue(w, 1);
  } else {
    unlock(w);
    v->retrieved_length = 0;
    v->retrieved = nullptr;
  }
  return e.exit(0x98, 'E', 'X');
}

int32_t iccan(ExecVector* v) {
  Entry e(v, 0xA0, "IC-CANCL");
  if (locate_start_data(e.w)) delete_found(e.w);
  return e.exit(0xA8, 'E', 'X');
}

int32_t icpwr(ExecVector* v) {
  Entry e(v, 0x50, "ICEWRITE");
  Work& w = e.w;
  if (locate_element(w)) {
    w.no_suspend = false;
    w.create = true;
    header_read(w);
    const bool created = w.resp() == kRespNormal && !w.existed;
    if (w.resp() == kRespNormal) item_write(w);
    write_end(w, created);
  }
  return e.exit(0x51, 'E', 'X');
}

int32_t icpdl(ExecVector* v) {
  Entry e(v, 0x5A, "ICE--DEL");
  Work& w = e.w;
  if (locate_element(w)) {
    w.no_suspend = false;
    w.create = false;
    header_read(w);
    if (w.resp() == kRespNormal) {
      delete_queue(w, 1);
    } else {
      w.respond(kRespQiderr, kRcodeQid);
      unlock(w);
    }
  }
  return e.exit(0xEB, 'E', 'X');
}

}  // namespace qrv::tstd
