// Records from a partner region: the framing, a routed attach, the items and a description.
#include <cstdint>
#include <cstring>
#include <map>

#include "terminal/remote/remote_records.h"

namespace {

class FuzzStorage : public qrv::remote::Storage {
 public:
  ~FuzzStorage() override {
    // Areas still in the map at the end of an input are released here, so they do not show up as
    // leaks.
    for (auto& [p, n] : live_) ::operator delete(p);
  }
  void* get(uint8_t, size_t length) override {
    if (length > 70000) return nullptr;
    void* p = ::operator new(length);
    live_[p] = length;
    return p;
  }
  void free(void* p) override {
    live_.erase(p);
    ::operator delete(p);
  }
  size_t limit() const override { return 65000; }

 private:
  std::map<void*, size_t> live_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrv::remote;
  if (size < 1) return 0;
  // The first input byte selects the conversation type, 0 to 2, and is then dropped, so the record
  // starts at the second byte.
  const uint8_t type = data[0] % 3;
  ++data, --size;
  qrv::TerminalBlock tb{};
  uint8_t area[32];
  tb.extra_data = area;
  tb.extra_capacity = sizeof area;
  // Peeks at the byte that also begins the record. The result, 0 to 39, can exceed the 32-byte
  // area, so lengths beyond the capacity are tried too.
  tb.extra_length = size > 0 ? data[0] % 40 : 0;
  vosk_eib eib{};
  qrv::ConversationBlock conv{};
  conv.conversation_type = type;
  FuzzStorage storage;
  ItemContext ctx;
  ctx.tb = &tb;
  ctx.eib = &eib;
  ctx.conversation = &conv;
  ctx.storage = &storage;

  size_t body_length = 0;
  const uint8_t* body = record_body(data, size, &body_length);
  if (body != nullptr) {
    size_t at = 0;
    if (is_routed_attach(body, body_length) && body_length >= kAttachHeaderSize) {
      char tran[4], term[4];
      read_attach_header(body, tran, term);
      at = kAttachHeaderSize;
    }
    // The subtraction cannot wrap below zero: at is 32 only when the body holds at least 32 bytes.
    if (body_length - at >= kMessageHeaderSize) {
      at += kMessageHeaderSize;
      TerminalDescription d;
      read_description(body + at, body_length - at, &d);
      read_items(body + at, body_length - at, ctx);
    }
  } else {
    // Input without a valid prefix still reaches the item reader, as a bare item list.
    read_items(data, size, ctx);
  }
  // Whatever was read builds again within a small buffer.
  uint8_t out[512];
  RecordWriter w(out, sizeof out);
  w.message_header(kTerminalRequest);
  w.items(kFirstRecordItems, sizeof kFirstRecordItems, ctx);
  w.finish();
  if (tb.request != nullptr) storage.free(tb.request);
  // Sending a communication area gives it back and clears the pointer, so this frees one that is
  // still held.
  if (tb.comm_area != nullptr) storage.free(tb.comm_area);
  return 0;
}
