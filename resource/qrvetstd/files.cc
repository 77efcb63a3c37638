// The queue file table: the files opened on first use, their record buffers, and the one
// routine through which every call of the record file handler goes.
#include <cstring>

#include "global/trace.h"
#include "platform/bytes/bytes.h"
#include "resource/qrvetstd/server.h"
#include "resource/queues/queue_files.h"

namespace qrv::tstd {

// One instance for the whole process, built at the first call, so a file opened by one command
// stays open for the next ones.
Server& server() {
  static Server s;
  return s;
}

Work::Work(ExecVector* vector)
    : v(vector),
      anchor(vector->anchor),
      block(anchor != nullptr ? anchor->blocks : nullptr),
      area(vector_area(*vector)),
      eib(vector->eib) {
  header.key.type = 0;
}

void Work::respond(uint32_t resp, uint8_t rcode) {
  vosk_set_be32(eib->eibresp, resp);
  eib->eibrcode[0] = rcode;
}

// The reason must supply at least five bytes, which fill response code bytes 1 to 5; with null
// those bytes keep what they held.
void Work::io_error(const char* reason5) {
  respond(kRespIoerr, kRcodeIo);
  if (reason5 != nullptr) std::memcpy(eib->eibrcode + 1, reason5, 5);
}

void Work::clear_response() {
  vosk_set_be32(eib->eibresp, 0);
  eib->eibrcode[0] = 0;
}

void Work::trace(uint8_t on, uint8_t point, uint8_t kind, const void* ab8, uint8_t type) const {
  if (on != 1 || anchor == nullptr || anchor->kj_trace == nullptr) return;
  TraceEntry e = make_trace(type, point, kind, ab8);
  anchor->kj_trace(&e);
}

void Work::trace_label(uint8_t on, uint8_t point, uint8_t kind, const char* text4,
                       const void* b4) const {
  if (on != 1) return;
  uint8_t ab[8];
  std::memcpy(ab, text4, 4);
  std::memcpy(ab + 4, b4, 4);
  trace(on, point, kind, ab);
}

// Starts from a fresh header, so no item count or read position of an earlier queue carries over.
void Work::set_queue(uint8_t type, const char name[8]) {
  header = QueueHeader{};
  header.key.type = type;
  std::memcpy(header.key.name, name, 8);
}

namespace {

// Marks the file open only after the handler accepts it: after a failure the next use_file tries
// the whole open again.
bool open_file(Work& w, QueueFile& f) {
  w.trace(w.file_switch(), 0x70, kKindData, f.logical);
  if (!queues::queue_file_path(w.area, f.number, f.name)) {
    w.io_error();
    return false;
  }
  f.name[255] = '\0';
  f.cb = rfh::ControlBlock{};
  f.cb.organisation = rfh::kIndexed;
  rfh::set_name(&f.cb, f.name, 255);
  const uint8_t modes[8] = {f.cb.organisation, f.cb.access_mode, f.cb.open_mode,
                            f.cb.flags24, f.cb.flags25, f.cb.byte33, f.cb.format, 0};
  w.trace(w.file_switch(), 0x74, kKindEvent, modes);
  // file_op works on the control block of w.file, so this must be set before the open call.
  w.file = &f;
  const char* s = file_op(w, rfh::kOpenInputOutput);
  if (s[0] != '0') {
    w.io_error();
    return false;
  }
  f.open = 1;
  f.max_length = rfh::max_length(f.cb);
  f.buffer.assign(static_cast<size_t>(f.max_length) + 4, 0);
  uint8_t t[8];
  store_be32(t, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f.buffer.data())));
  store_be32(t + 4, f.max_length);
  w.trace(w.file_switch(), 0x78, kKindEvent, t);
  return true;
}

}  // namespace

// File numbers start at 1: number 3 is files[2]. The key is taken from the working header, so
// set_queue has to run first.
bool use_file(Work& w, uint8_t number) {
  QueueFile& f = server().files[number - 1];
  if (f.open != 1 && !open_file(w, f)) return false;
  // Set on each use, since opening the file again may move the buffer.
  f.cb.record_area = f.buffer.data();
  w.file = &f;
  std::memcpy(w.key(), &w.header.key, queues::kKeyLength);
  return true;
}

// The result points into the control block, not to a copy: test it before the next operation on
// the same file overwrites it.
const char* file_op(Work& w, uint16_t operation) {
  rfh::ControlBlock& cb = w.file->cb;
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&cb));
  if (w.file_switch() == 1) {
    uint8_t t[8];
    store_be32(t, address);
    t[4] = cb.open_mode;
    t[5] = cb.flags24;
    t[6] = cb.flags25;
    t[7] = cb.byte33;
    w.trace(1, 0x00, kKindEvent, t, kFileTraceType);
  }
  w.rc = rfh::call(operation, &cb);
  if (w.file_switch() == 1) {
    uint8_t t[8];
    store_be32(t, address);
    store_be16(t + 4, operation);
    t[6] = static_cast<uint8_t>(cb.status[0]);
    t[7] = static_cast<uint8_t>(cb.status[1]);
    w.trace(1, 0xFF, kKindEvent, t, kFileTraceType);
  }
  return cb.status;
}

// Returns the handler's code from the last file closed, or 0 when none was open.
int32_t close_files(Work& w) {
  int32_t rc = 0;
  for (QueueFile& f : server().files) {
    if (f.open != 1) continue;
    w.trace(w.file_switch(), 0x7E, kKindEvent, f.logical);
    w.file = &f;
    const char* s = file_op(w, rfh::kClose);
    rc = w.rc;
    // Cleared even when the close fails, so a later use opens the file anew.
    f.open = 0;
    if (s[0] != '0') {
      uint8_t label[8];
      std::memcpy(label, f.logical, 8);
      // The status replaces the first two characters of the logical name in the error trace.
      label[0] = static_cast<uint8_t>(s[0]);
      label[1] = static_cast<uint8_t>(s[1]);
      w.trace(w.file_switch(), 0x7F, kKindError, label);
    }
  }
  return rc;
}

}  // namespace qrv::tstd
