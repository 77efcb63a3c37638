// The record primitives: locked header read (creating the header when asked), item write,
// item read, record delete, header rewrite and unlock. Each reports in the EIB. A command
// calls them in that order and always ends with a rewrite, an unlock or a queue delete, so
// no command leaves a header locked (a recoverable file keeps the changed records locked
// until the unit of work ends).
#include <cstring>

#include "global/trace.h"
#include "platform/bytes/bytes.h"
#include "resource/qrvetstd/server.h"
#include "task/records/task_services.h"

namespace qrv::tstd {

namespace {

using queues::kHeaderLength;
using queues::kItemPrefix;
using queues::kKeyLength;
using queues::QueueItem;
using queues::RecordKind;

bool is(const char* s, const char* two) { return s[0] == two[0] && s[1] == two[1]; }
bool no_record(const char* s) { return s[0] == '1' || s[0] == '2'; }

// "QCK", the record type, the item number and the reserved bytes; then the name.
void trace_key(Work& w, uint8_t point) {
  if (w.file_switch() != 1) return;
  const queues::QueueKey* k = w.key();
  uint8_t t[8] = {'Q', 'C', 'K', k->type, k->item[0], k->item[1], 0, 0};
  w.trace(1, point, kKindData, t);
  w.trace(1, static_cast<uint8_t>(point + 1), kKindData, k->name);
}
void trace_counts(Work& w, uint8_t point) {
  // Item count and last item read: the 4 bytes from +13.
  w.trace_label(w.file_switch(), point, kKindData, "QCD ", w.header.count);
}
void trace_item(Work& w, uint8_t point, uint16_t length) {
  if (w.file_switch() != 1) return;
  const queues::QueueKey* k = w.key();
  uint8_t t[8] = {'Q', 'R', 'K', k->type, k->item[0], k->item[1],
                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  w.trace(1, point, kKindData, t);
  w.trace(1, static_cast<uint8_t>(point + 1), kKindData, k->name);
}

void set_length(Work& w, uint16_t n) { rfh::set_current_length(&w.file->cb, n); }

// The header record just read becomes the working header; a record that is no header
// answers IOERR.
bool take_header(Work& w) {
  const queues::RecordView r =
      queues::read_record(w.file->buffer.data(), rfh::current_length(w.file->cb));
  if (r.kind != RecordKind::kHeader) {
    w.io_error();
    return false;
  }
  std::memcpy(&w.header, w.file->buffer.data(), kHeaderLength);
  return true;
}

// A read with lock of the header in the buffer: with the no-suspend flag clear the handler
// waits for another process's lock (the kernel reports a deadlock as "9E").
const char* locked_read(Work& w) {
  rfh::ControlBlock& cb = w.file->cb;
  for (;;) {
    std::memcpy(w.key(), &w.header.key, kKeyLength);
    w.key()->set_item(0);
    if (w.no_suspend) {
      cb.flags24 = static_cast<uint8_t>(cb.flags24 & ~rfh::kFlags24LockWait);
    } else {
      cb.flags24 = static_cast<uint8_t>(cb.flags24 | rfh::kFlags24LockWait);
    }
    const char* s = file_op(w, rfh::kReadRandomLock);
    cb.flags24 = static_cast<uint8_t>(cb.flags24 & ~rfh::kFlags24LockWait);
    if (!is(s, rfh::kLocked) || w.no_suspend) return s;
  }
}

void header_create(Work& w) {
  for (;;) {
    w.existed = false;
    w.header.key.set_item(0);
    std::memset(w.header.reserved, 0, 2);
    w.header.set_item_count(0);
    w.header.set_last_item_read(0);
    trace_key(w, 0xC8);
    std::memcpy(w.file->buffer.data(), &w.header, kHeaderLength);
    set_length(w, kHeaderLength);
    const char* s = file_op(w, rfh::kWrite);
    // "22": another process created it first; "9D": another process holds its key (it is
    // creating or using it). Either way it is waited for.
    const bool other = is(s, rfh::kDuplicateKey) || is(s, rfh::kLocked);
    if (!is(s, rfh::kOk) && !other) return w.io_error();
    if (other) w.existed = true;
    s = locked_read(w);
    if (is(s, rfh::kOk)) {
      take_header(w);
      return;
    }
    // The other creator rolled back or deleted the queue meanwhile: create it again.
    if (is(s, rfh::kNoRecord)) continue;
    return w.io_error();
  }
}

}  // namespace

void header_read(Work& w) {
  w.existed = true;
  w.header.key.set_item(0);
  std::memcpy(w.key(), &w.header.key, kKeyLength);
  trace_key(w, 0xC0);
  const char* s = locked_read(w);
  if (is(s, rfh::kOk)) {
    if (take_header(w)) trace_counts(w, 0xC2);
    return;
  }
  if (no_record(s)) {
    if (w.create) return header_create(w);
    return w.respond(kRespQiderr, kRcodeQid);
  }
  if (is(s, rfh::kLocked)) return w.respond(kRespQbusy, kRcodeBusy);
  w.io_error();
}

bool header_exists(Work& w) {
  std::memcpy(w.key(), &w.header.key, kKeyLength);
  w.key()->set_item(0);
  return !no_record(file_op(w, rfh::kReadRandom));
}

void item_write(Work& w) {
  const uint32_t length = static_cast<uint32_t>(w.data_length) + kItemPrefix;
  if (length > w.file->max_length) return w.respond(kRespLengerr, kRcodeLengerr);
  // Item 65535 is the last: one more would carry the header's key.
  if (w.header.item_count() == queues::kMaxItem) return w.io_error();
  w.header.set_item_count(static_cast<uint16_t>(w.header.item_count() + 1));
  auto* item = reinterpret_cast<QueueItem*>(w.file->buffer.data());
  std::memcpy(&item->key, &w.header.key, kKeyLength);
  item->key.set_item(w.header.item_count());
  item->set_data_length(w.data_length);
  if (w.data_length > 0) std::memcpy(item->data, w.data, w.data_length);
  set_length(w, static_cast<uint16_t>(length));
  trace_item(w, 0xD8, w.data_length);
  const char* s = file_op(w, rfh::kWrite);
  // An item above the count under the header lock was left by a task that ended between
  // its item write and its header rewrite: nobody can reach it, so it is written over.
  if (is(s, rfh::kDuplicateKey)) s = file_op(w, rfh::kRewrite);
  if (!is(s, rfh::kOk)) {
    w.header.set_item_count(static_cast<uint16_t>(w.header.item_count() - 1));
    return w.io_error();
  }
  w.trace_label(w.file_switch(), 0xDA, kKindData, "QRD ", item->data);
  w.clear_response();
}

void item_read(Work& w, uint16_t number) {
  w.key()->set_item(number);
  trace_item(w, 0xD0, w.data_length);
  const char* s = file_op(w, rfh::kReadRandom);
  if (is(s, rfh::kNoRecord)) return w.respond(kRespItemerr, kRcodeItem);
  if (!is(s, rfh::kOk)) return w.io_error();
  const queues::RecordView r =
      queues::read_record(w.file->buffer.data(), rfh::current_length(w.file->cb));
  if (r.kind != RecordKind::kItem) return w.io_error();
  const uint16_t length = r.data_length;
  uint8_t first4[4] = {};
  std::memcpy(first4, r.data, length < 4 ? length : 4);
  w.trace_label(w.file_switch(), 0xD2, kKindData, "QRD ", first4);
  if (w.locate) {
    TaskServices* ts = w.v->services;
    void* copy = ts != nullptr ? ts->storage_get(length > 0 ? length : 1, kClassQueueData) : nullptr;
    if (copy == nullptr) {
      w.trace(w.file_switch(), 0xD5, kKindError, "NOBUF   ");
      return w.io_error("NOBUF");
    }
    std::memcpy(copy, r.data, length);
    uint8_t t[8];
    store_be32(t, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy)));
    store_be32(t + 4, length);
    w.trace(w.file_switch(), 0xD4, kKindEvent, t);
    w.data = static_cast<uint8_t*>(copy);
    if (w.locate_target != nullptr) *w.locate_target = copy;
    w.moved = length;
    w.data_length = length;
    return w.clear_response();
  }
  if (length > w.data_length && w.data_length >= 1) {
    w.moved = w.data_length;
    w.data_length = length;
    w.respond(kRespLengerr, kRcodeLengerr);
  } else {
    w.moved = length;
    w.data_length = length;
    w.clear_response();
  }
  if (w.moved > 0 && w.data != nullptr) std::memcpy(w.data, r.data, w.moved);
}

void record_delete(Work& w) {
  trace_item(w, 0xDE, 0);
  file_op(w, rfh::kDelete);
  w.key()->set_item(static_cast<uint16_t>(w.key()->item_number() + 1));
}

void header_rewrite(Work& w) {
  trace_counts(w, 0xCC);
  std::memcpy(w.file->buffer.data(), &w.header, kHeaderLength);
  set_length(w, kHeaderLength);
  const char* s = file_op(w, rfh::kRewrite);
  if (!is(s, rfh::kOk)) w.io_error();
  file_op(w, rfh::kUnlockFile);
}

void unlock(Work& w) {
  if (w.file == nullptr) return;
  std::memcpy(w.key(), &w.header.key, kKeyLength);
  w.key()->set_item(0);
  trace_key(w, 0xCE);
  file_op(w, rfh::kUnlockFile);
}

void delete_queue(Work& w, uint16_t first) {
  std::memcpy(w.key(), &w.header.key, kKeyLength);
  w.key()->set_item(first);
  for (uint32_t n = first; n != 0 && n <= w.header.item_count(); ++n) record_delete(w);
  std::memcpy(w.key(), &w.header.key, kKeyLength);
  w.key()->set_item(0);
  file_op(w, rfh::kDelete);
  // The header's lock goes with it (a recoverable file keeps it to the end of the unit).
  file_op(w, rfh::kUnlockFile);
}

}  // namespace qrv::tstd
