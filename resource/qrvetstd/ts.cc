// The temporary-storage commands: write (append or rewrite), read (next or by item) and
// delete. A queue is found under record type 1 first, then type 2; every command waits for
// the queue's header lock.
#include <cstring>

#include "resource/qrvetstd/server.h"

namespace qrv::tstd {

namespace {

using namespace queues;

inline constexpr uint8_t kOptFirstClass = 0x08;  // option byte 6: write type 1 / read by item
inline constexpr uint8_t kOptRewrite = 0x04;     // option byte 6: rewrite the item given

uint8_t other(uint8_t type) { return type == kTypeTsFirst ? kTypeTsSecond : kTypeTsFirst; }

// The locked header read when the header is there (seen without a lock), else QIDERR.
void read_if_there(Work& w) {
  if (header_exists(w)) return header_read(w);
  w.respond(kRespQiderr, kRcodeQid);
}

// The locked header read under `first`, then under the other class. A class without the
// header is passed over after a read without lock.
void find_either(Work& w, uint8_t first) {
  w.header.key.type = first;
  read_if_there(w);
  if (w.resp() != kRespQiderr) return;
  w.clear_response();
  w.header.key.type = other(first);
  header_read(w);
}

void append(Work& w, const Args& a) {
  const uint8_t selected = (a.o6 & kOptFirstClass) ? kTypeTsFirst : kTypeTsSecond;
  // A command that cannot write leaves the queue as it was: no header is created for it.
  if (!a.has(3) || w.data_length == 0) return w.respond(kRespInvreq, kRcodeArgument);
  w.create = false;
  w.header.key.type = other(selected);
  // The other class is looked at without a lock first: a queue is nearly always under the
  // class its writes select, and a queue of the other class being created this moment is
  // the case of two classes of one name, which either answer leaves intact.
  read_if_there(w);
  if (w.resp() == kRespQiderr) {
    w.clear_response();
    w.header.key.type = selected;
    w.create = true;
    header_read(w);
  }
  if (w.resp() == kRespNormal) item_write(w);
  if (w.resp() != kRespNormal) return unlock(w);
  header_rewrite(w);
  if (w.resp() == kRespNormal) a.set_be16(5, w.header.item_count());
}

void rewrite(Work& w, const Args& a) {
  find_either(w, (a.o6 & kOptFirstClass) ? kTypeTsFirst : kTypeTsSecond);
  const uint16_t item = a.has(5) ? a.be16_of(5) : 0;
  if (w.resp() == kRespNormal) {
    if (item != 0) {
      w.key()->set_item(item);
      const char* s = file_op(w, rfh::kReadRandom);
      if (s[0] == '2' && s[1] == '3') {
        w.respond(kRespItemerr, kRcodeItem);
      } else if (s[0] != '0' || s[1] != '0') {
        w.io_error();
      }
    } else {
      w.respond(kRespInvreq, kRcodeArgument);
    }
  }
  // The length checks come last and win.
  if (a.has(3) && w.data_length >= 1) {
    if (static_cast<uint32_t>(w.data_length) + kItemPrefix > w.file->max_length) {
      w.respond(kRespLengerr, kRcodeLengerr);
    }
  } else if (a.has(3)) {
    w.respond(kRespLengerr, kRcodeLengerr);
  } else {
    w.respond(kRespInvreq, kRcodeArgument);
  }
  if (w.resp() == kRespNormal) {
    auto* rec = reinterpret_cast<QueueItem*>(w.file->buffer.data());
    std::memcpy(&rec->key, &w.header.key, kKeyLength);
    rec->key.set_item(item);
    rec->set_data_length(w.data_length);
    std::memcpy(rec->data, w.data, w.data_length);
    rfh::set_current_length(&w.file->cb, static_cast<uint16_t>(w.data_length + kItemPrefix));
    const char* s = file_op(w, rfh::kRewrite);
    if (s[0] != '0' || s[1] != '0') w.io_error();
  }
  unlock(w);
}

}  // namespace

void ts_write(Work& w, const Args& a) {
  w.no_suspend = false;
  if (a.o6 & kOptRewrite) return rewrite(w, a);
  append(w, a);
}

void ts_read(Work& w, const Args& a) {
  w.no_suspend = false;
  w.create = false;
  find_either(w, kTypeTsFirst);
  if (w.resp() != kRespNormal) return unlock(w);
  if (a.o6 & kOptFirstClass) {
    const uint16_t item = a.has(5) ? a.be16_of(5) : 0;
    if (item == 0) {
      w.respond(kRespItemerr, kRcodeArgument);
    } else {
      item_read(w, item);
      w.header.set_last_item_read(item);
    }
  } else if (w.header.last_item_read() < w.header.item_count()) {
    const uint16_t next = static_cast<uint16_t>(w.header.last_item_read() + 1);
    item_read(w, next);
    w.header.set_last_item_read(next);
  } else {
    w.respond(kRespItemerr, kRcodeItem);
  }
  const uint32_t r = w.resp();
  if (r != kRespNormal && r != kRespLengerr) return unlock(w);
  header_rewrite(w);
  if (w.resp() == kRespIoerr) return;
  a.set_be16(3, w.data_length);
  a.set_be16(4, w.header.item_count());
  // A rewrite that went well keeps the read's own answer.
  vosk_set_be32(w.eib->eibresp, r);
  w.eib->eibrcode[0] = r == kRespLengerr ? kRcodeLengerr : 0;
}

void ts_delete(Work& w) {
  w.no_suspend = false;
  w.create = false;
  find_either(w, kTypeTsFirst);
  if (w.resp() != kRespNormal) return unlock(w);
  delete_queue(w, 1);
}

}  // namespace qrv::tstd
