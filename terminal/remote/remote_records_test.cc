/*
 * Checks the record code by building messages from one simulated region and reading them into a
 * fresh one, and by feeding hand-made, malformed and random bytes to the readers. A sender's
 * blocks go through compose_flags and RecordWriter into a buffer; record_body, read_attach_header
 * and read_items then take that buffer apart in the same order. Storage that tracks its live areas
 * shows who owns what after a send or a receipt. Further tests pin exact byte layouts and flag
 * values, and the last one drives the conversation calls through a recording module.
 */
#include "terminal/remote/remote_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/codeset/codeset.h"
#include "terminal/datastream/datastream.h"

namespace qrv::remote {
namespace {

// Task storage from the heap, each area its own allocation so AddressSanitizer sees its end.
class HeapStorage : public Storage {
 public:
  // Releases what a test left behind, such as requests built by read_items, so tests need not free
  // them one by one.
  ~HeapStorage() override {
    for (auto& [p, cls] : live_) ::operator delete(p);
  }
  void* get(uint8_t storage_class, size_t length) override {
    // Two separate ways to fail: refuse models storage that is exhausted, limit_ a request that is
    // too large.
    if (refuse || length > limit_) return nullptr;
    void* p = ::operator new(length);
    live_[p] = storage_class;
    return p;
  }
  void free(void* data) override {
    // A failed assertion returns from this function at once, so a foreign or already freed pointer
    // is reported and not deleted.
    ASSERT_TRUE(live_.count(data)) << "free of an area this storage did not give";
    live_.erase(data);
    ::operator delete(data);
  }
  size_t limit() const override { return limit_; }
  // Throws when the pointer is not a live area, so asking for the class also proves that the area
  // came from this storage.
  uint8_t class_of(void* p) const { return live_.at(p); }
  size_t live() const { return live_.size(); }
  bool refuse = false;
  size_t limit_ = 65000;

 private:
  std::map<void*, uint8_t> live_;
};

// One region's end of a conversation. The contexts it hands out point into it, so it must stay in
// place and outlive them. The request vector is not from the storage: freeing tb.request through
// the storage on the sending side would fail the test.
struct Side {
  TerminalBlock tb{};
  vosk_eib eib{};
  ConversationBlock conv{};
  HeapStorage storage;
  std::vector<uint8_t> request;  // the terminal request the block points to
  // Leaves the flags zero and the input translation unset, so terminal data is converted without a
  // task translation.
  ItemContext ctx() {
    ItemContext c;
    c.tb = &tb;
    c.eib = &eib;
    c.conversation = &conv;
    c.storage = &storage;
    return c;
  }
};

// Gives the fields that the item lists may carry distinct values, so that a field copied to the
// wrong place shows up in the comparison.
void fill_sender(Side& s) {
  s.tb.set_terminal_id("T001");
  std::memcpy(s.tb.image + TerminalBlock::kExtension, "EXTENSN1", 8);
  std::memcpy(s.tb.image + TerminalBlock::kName, "NETNAME ", 8);
  std::memcpy(s.tb.image + TerminalBlock::kPendingTransaction, "PEND", 4);
  std::memcpy(s.tb.image + 0x2a, "\x01\x02\x03\x04", 4);
  std::memcpy(s.tb.image + 0x30, "ABC", 3);
  std::memcpy(s.tb.image + 0x33, "\x07\x08\x09", 3);
  std::memcpy(s.tb.image + 0x44, "OPERATOR", 8);
  s.tb.set_rows(24);
  s.tb.set_columns(80);
  s.eib.eibaid = '\'';  // a 3270 AID in the code table's ASCII form
  // Cursor position X'0145' is 325, high byte first: on 80 columns that is 4 full rows plus 5, row
  // 5 column 6 counted from 1.
  s.eib.eibcposn[0] = 0x01, s.eib.eibcposn[1] = 0x45;
  // Write, WCC, no read after, then SBA (row 1 col 1), "HELLO", SF protected, "A".
  s.request = {'1', 'C', 0x00, 0x11, ' ', 'A', 'H', 'E', 'L', 'L', 'O', 0x1D, '0', 'A'};
  // The pointer is taken after the vector has its contents; growing or reassigning the vector
  // later would leave it dangling.
  s.tb.request = s.request.data();
  s.tb.request_length = static_cast<uint32_t>(s.request.size());
}

// One message to round-trip. The conversation type is set on both sides, because it decides how
// the receiver rebuilds the flags and the terminal request.
struct Kind {
  const char* name;
  const uint8_t* header;
  const uint8_t* list;
  size_t count;
  bool attach;
  uint8_t conversation_type;
};

// Every message kind built from one side and read back into a fresh one gives the same
// fields, and the terminal data in ASCII form again.
TEST(RemoteRecords, EachMessageKindReadsBackWhatWasBuilt) {
  const Kind kinds[] = {
      {"first record", kTerminalRequest, kFirstRecordItems, sizeof kFirstRecordItems, true, 0},
      {"routing answer", kTerminalRequest, kRoutingAnswerItems, sizeof kRoutingAnswerItems, false, 2},
      {"expects input", kTerminalRequest, kExpectsInputItems, sizeof kExpectsInputItems, false, 0},
      {"no wait", kTerminalRequest, kNoWaitItems, sizeof kNoWaitItems, false, 0},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    Side a;
    fill_sender(a);
    a.conv.conversation_type = k.conversation_type;
    ItemContext out = a.ctx();
    // The request starts with '1', 'C', 0 and waits, so byte 1 of the flags becomes X'05': a write
    // follows and the sender waits.
    out.flags = compose_flags(a.tb.request, a.tb.request_length, kRequestWait);
    std::vector<uint8_t> comm = {'C', 'O', 'M', 'M'};
    // The area has to come from the sender's storage, since building the item frees it there; a
    // local array would fail the ownership check.
    void* area = a.storage.get(kClassCommArea, comm.size());
    std::memcpy(area, comm.data(), comm.size());
    a.tb.comm_area = area;
    a.tb.comm_length = 4;
    uint8_t buffer[1024];
    RecordWriter w(buffer, sizeof buffer);
    if (k.attach) {
      ASSERT_TRUE(w.attach_header("TRN1", "REMOTE01", "T001"));
    }
    ASSERT_TRUE(w.message_header(k.header));
    ASSERT_TRUE(w.items(k.list, k.count, out));
    size_t length = w.finish();
    ASSERT_GT(length, 0u);

    size_t body_length = 0;
    const uint8_t* body = record_body(buffer, length, &body_length);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body_length, length - 4);
    size_t at = 0;
    if (k.attach) {
      ASSERT_TRUE(is_routed_attach(body, body_length));
      char tran[4], term[4];
      read_attach_header(body, tran, term);
      EXPECT_EQ(std::string(tran, 4), "TRN1");
      EXPECT_EQ(std::string(term, 4), "T001");
      at = kAttachHeaderSize;
    } else {
      // Without an attach the body begins with the message header, which must not be mistaken for
      // one.
      EXPECT_FALSE(is_routed_attach(body, body_length));
    }
    EXPECT_EQ(std::memcmp(body + at, k.header, kMessageHeaderSize), 0);
    at += kMessageHeaderSize;

    // The receiver starts zeroed, so a value found in it later must have come through the record.
    Side b;
    b.conv.conversation_type = k.conversation_type;
    ItemContext in = b.ctx();
    ASSERT_EQ(read_items(body + at, body_length - at, in), ReadResult::kDone);

    ASSERT_TRUE(in.request_received);
    // The lengths agree for both conversation types because either form puts three bytes before
    // the data: command, WCC and read-after byte, or attention and two cursor bytes. Here that is
    // 3 + 11 = 14.
    ASSERT_EQ(b.tb.request_length, a.tb.request_length);
    EXPECT_EQ(b.storage.class_of(b.tb.request), kClassRequest);
    // Orders and data are in ASCII form again, from byte 3.
    EXPECT_EQ(std::memcmp(b.tb.request + 3, a.request.data() + 3, a.request.size() - 3), 0);
    // The lists differ between the kinds, so a field is compared just when its item code was in
    // the list that was sent.
    auto contains = [&](uint8_t code) {
      for (size_t i = 0; i < k.count; ++i) {
        if (k.list[i] == code) return true;
      }
      return false;
    };
    if (contains(0x10)) {
      EXPECT_EQ(b.eib.eibaid, a.eib.eibaid);
      EXPECT_EQ(std::memcmp(b.eib.eibcposn, a.eib.eibcposn, 2), 0);
    }
    if (k.conversation_type == 2) {
      // An inbound stream: attention and cursor first.
      EXPECT_EQ(b.tb.request[0], a.eib.eibaid);
      EXPECT_EQ(b.tb.request[1], 0x01);
      EXPECT_EQ(b.tb.request[2], 0x45);
    }
    if (contains(0x01)) {
      if (k.conversation_type == 2) {
        EXPECT_EQ(std::memcmp(in.flags.b, out.flags.b, kFlagBytes), 0);
      } else {
        // compose_flags leaves byte 0 at zero, so the 5 arises later, while the item is built or
        // received. With type 2 the flags arrive exactly as composed.
        EXPECT_EQ(in.flags.b[0], 5);  // a pending transaction id is set
      }
    }
    if (contains(0x02)) {
      EXPECT_EQ(std::memcmp(b.tb.image + 0x33, "\x07\x08\x09", 3), 0);
    }
    if (contains(0x16)) {
      EXPECT_EQ(std::memcmp(b.tb.image + 0x44, "OPERATOR", 8), 0);
    }
    if (contains(0x1C)) {
      EXPECT_EQ(std::memcmp(b.tb.image + 0x30, "ABC", 3), 0);
    }
    if (contains(0x1E)) {
      EXPECT_EQ(std::memcmp(b.tb.image + TerminalBlock::kPendingTransaction, "PEND", 4), 0);
    }
    if (contains(0x05)) {
      ASSERT_EQ(b.tb.comm_length, 4u);
      EXPECT_EQ(std::memcmp(b.tb.comm_area, "COMM", 4), 0);
      EXPECT_EQ(b.storage.class_of(b.tb.comm_area), kClassCommArea);
      // The sender's area was given back once sent.
      EXPECT_EQ(a.tb.comm_area, nullptr);
      EXPECT_EQ(a.tb.comm_length, 0u);
      // The communication area was the one area taken from the sender's storage, so zero live
      // areas means it was freed and not merely unlinked.
      EXPECT_EQ(a.storage.live(), 0u);
    }
  }
}

// Codes X'10' to X'7F' carry a one-byte length, the others a two-byte one, and the length counts
// the code and itself. So X'10' with 3 holds one data byte, and X'04' with X'0007' holds four. An
// unknown code must still be stepped over by the right form, or the items after it would be
// misread.
TEST(RemoteRecords, OneAndTwoByteLengthItemsAndUnknownCodes) {
  // X'10' (one-byte length), X'30' unknown one-byte form, X'04' (two-byte), X'99' unknown.
  const uint8_t items[] = {0x10, 0x03, 0xC1,                         // AID "A" in EBCDIC form
                           0x30, 0x04, 0xAA, 0xBB,                   // skipped
                           0x04, 0x00, 0x07, 0xFF, 0xE0, 0xC8, 0xC9, // "HI"
                           0x99, 0x00, 0x05, 0x01, 0x02};            // skipped
  Side b;
  b.conv.conversation_type = 0;
  ItemContext in = b.ctx();
  ASSERT_EQ(read_items(items, sizeof items, in), ReadResult::kDone);
  EXPECT_EQ(b.eib.eibaid, ds::code_to_ascii(0xC1));
  // Four data bytes give a request of five: the receipt puts one byte in front, which is why X'FF'
  // is found at index 1.
  ASSERT_EQ(b.tb.request_length, 5u);
  EXPECT_EQ(b.tb.request[1], 0xFF);
  EXPECT_EQ(b.tb.request[2], 0xE0);
  EXPECT_EQ(b.tb.request[3], 'H');
  EXPECT_EQ(b.tb.request[4], 'I');
}

TEST(RemoteRecords, MalformedRecordsAndItemsStopTheRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> items;
    ReadResult result;
  };
  // The minimum item length is 3 for the two-byte form and 2 for the one-byte form; anything less
  // could not cover its own header. In the item past the record, X'16' claims 10 bytes where 3
  // remain. A wrong fixed size is different: the length still tells where the next item starts, so
  // reading goes on.
  const std::vector<Case> cases = {
      {"two-byte item length 0", {0x04, 0x00, 0x00}, ReadResult::kMalformed},
      {"two-byte item length 2", {0x04, 0x00, 0x02, 0x00}, ReadResult::kMalformed},
      {"one-byte item length 1", {0x10, 0x01}, ReadResult::kMalformed},
      {"item past the record", {0x10, 0x03, 0xC1, 0x16, 0x0A, 0x01}, ReadResult::kMalformed},
      {"header cut off", {0x04, 0x00}, ReadResult::kMalformed},
      {"wrong fixed size skipped", {0x10, 0x04, 0xC1, 0xC2, 0x11, 0x03, 0x01}, ReadResult::kDone},
      {"request over the limit", {}, ReadResult::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side b;
    b.eib.eibaid = 'z';
    ItemContext in = b.ctx();
    std::vector<uint8_t> items = c.items;
    // An empty list marks the case whose input is too long to write out and is made here.
    if (items.empty()) {
      // The 3-byte item header plus 10000 bytes of request. The length field has to match the
      // buffer, otherwise the result would be malformed instead of refused.
      items.assign(10003, 0x40);
      items[0] = 0x04;
      store_be16(items.data() + 1, 10003);
    }
    // Each input in an area of exactly its size.
    auto exact = std::make_unique<uint8_t[]>(items.size());
    // With the heap block ending where the items end, AddressSanitizer can catch a read even one
    // byte too far.
    std::memcpy(exact.get(), items.data(), items.size());
    EXPECT_EQ(read_items(exact.get(), items.size(), in), c.result);
    // Holds for the refused and the skipped cases as well: no half-built request is left in the
    // terminal block.
    EXPECT_EQ(b.tb.request, nullptr);
  }
  // Items read before the fault stay applied.
  Side b;
  ItemContext in = b.ctx();
  // The AID item is complete; the X'04' item after it gives length 1, less than its 3-byte header.
  const uint8_t items[] = {0x10, 0x03, 0xC1, 0x04, 0x00, 0x01};
  EXPECT_EQ(read_items(items, sizeof items, in), ReadResult::kMalformed);
  EXPECT_EQ(b.eib.eibaid, ds::code_to_ascii(0xC1));

  // Item X'03' only when its length equals +0x84 and fits the area.
  Side e;
  uint8_t area[4] = {};
  e.tb.extra_data = area;
  e.tb.extra_capacity = 4;
  e.tb.extra_length = 4;
  ItemContext ie = e.ctx();
  // Length 5 less the 3-byte header leaves 2 data bytes, not the 4 that extra_length asks for, so
  // the item is skipped without an error.
  const uint8_t x3_wrong[] = {0x03, 0x00, 0x05, 0x11, 0x22};
  EXPECT_EQ(read_items(x3_wrong, sizeof x3_wrong, ie), ReadResult::kDone);
  EXPECT_EQ(area[0], 0);
  const uint8_t x3_right[] = {0x03, 0x00, 0x07, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(read_items(x3_right, sizeof x3_right, ie), ReadResult::kDone);
  EXPECT_EQ(area[3], 0x44);
  e.tb.extra_capacity = 2;  // length agrees, the area is too small: not copied
  // Clears the X'44' left by the successful copy, so that a wrong second copy would be visible.
  area[3] = 0;
  EXPECT_EQ(read_items(x3_right, sizeof x3_right, ie), ReadResult::kDone);
  EXPECT_EQ(area[3], 0);

  // A communication area over the storage limit, or storage refused.
  Side f;
  // Four bytes against a limit of three: an oversized area ends the read as refused and is not cut
  // short.
  f.storage.limit_ = 3;
  ItemContext inf = f.ctx();
  const uint8_t x5[] = {0x05, 0x00, 0x07, 1, 2, 3, 4};
  EXPECT_EQ(read_items(x5, sizeof x5, inf), ReadResult::kRefused);
  // The limit now admits the four bytes, so the refusal can come only from get returning null.
  f.storage.limit_ = 100;
  f.storage.refuse = true;
  EXPECT_EQ(read_items(x5, sizeof x5, inf), ReadResult::kRefused);
  EXPECT_EQ(f.tb.comm_area, nullptr);
}

TEST(RemoteRecords, RecordFraming) {
  // The length 8 counts itself and the identifier, which leaves a body of 4.
  uint8_t r[8] = {0x00, 0x08, 0x12, 0xF2, 1, 2, 3, 4};
  size_t n = 0;
  EXPECT_NE(record_body(r, 8, &n), nullptr);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(record_body(r, 7, &n), nullptr) << "record length past what was received";
  r[3] = 0xF3;
  EXPECT_EQ(record_body(r, 8, &n), nullptr) << "record id not X'12F2'";
  // Restores the identifier so that the next failure is due to the length alone. A length of 3 is
  // below the 4-byte prefix, and taking the prefix off it would wrap around.
  r[3] = 0xF2;
  r[1] = 0x03;
  EXPECT_EQ(record_body(r, 8, &n), nullptr) << "length below the prefix";
  EXPECT_EQ(record_body(r, 3, &n), nullptr);
}

TEST(RemoteRecords, WriterNeverPassesItsBuffer) {
  // A buffer with a guard past its capacity.
  std::vector<uint8_t> buf(64 + 16, 0xEE);
  RecordWriter w(buf.data(), 64);
  uint8_t big[100] = {};
  // The record is then 4 + 2 + 10 = 16 bytes long. The next item needs 3 + 60 more, 79 in all,
  // which passes the capacity of 64.
  EXPECT_TRUE(w.item(0x10, big, 10));
  EXPECT_FALSE(w.item(0x04, big, 60)) << "an item that does not fit";
  EXPECT_TRUE(w.failed());
  // This item would fit by size, 16 + 3 = 19. It is turned away because a failure is permanent, so
  // a record cannot go out with an item missing from its middle.
  EXPECT_FALSE(w.item(0x10, big, 1)) << "nothing after a failure";
  EXPECT_EQ(w.finish(), 0u);
  for (size_t i = 64; i < buf.size(); ++i) {
    ASSERT_EQ(buf[i], 0xEE) << i;
  }

  // A message that would pass 65535 bytes fails even in a larger buffer.
  std::vector<uint8_t> large(70000);
  RecordWriter l(large.data(), large.size());
  std::vector<uint8_t> data(30000);
  // Two such items bring the record to 4 + 2 * 30003 = 60010 bytes. The third needs 6003, and
  // 66013 is more than the two-byte record length can express, although the buffer has room for
  // it.
  EXPECT_TRUE(l.item(0x04, data.data(), data.size()));
  EXPECT_TRUE(l.item(0x04, data.data(), data.size()));
  EXPECT_FALSE(l.item(0x04, data.data(), 6000));
  EXPECT_EQ(l.finish(), 0u);
  // A one-byte-length item cannot carry more than 253 bytes.
  RecordWriter s(large.data(), large.size());
  // 254 data bytes plus the 2-byte header make 256, one more than a single length byte can hold.
  EXPECT_FALSE(s.item(0x10, data.data(), 254));
}

TEST(RemoteRecords, ExtraDataIsSentOnlyWithinItsArea) {
  Side a;
  auto area = std::make_unique<uint8_t[]>(8);
  std::memset(area.get(), 0x5A, 8);
  a.tb.extra_data = area.get();
  a.tb.extra_capacity = 8;
  a.tb.extra_length = 40;  // more than the area holds: left out
  ItemContext ctx = a.ctx();
  uint8_t buffer[256];
  const uint8_t list[] = {0x03};
  RecordWriter w(buffer, sizeof buffer);
  // Leaving an item out counts as success: the writer has not failed, and the record consists of
  // its prefix alone.
  ASSERT_TRUE(w.items(list, 1, ctx));
  EXPECT_EQ(w.finish(), kRecordPrefix);
  a.tb.extra_length = 8;
  RecordWriter v(buffer, sizeof buffer);
  ASSERT_TRUE(v.items(list, 1, ctx));
  // Prefix 4, item header 3 and 8 bytes of data make 15.
  EXPECT_EQ(v.finish(), kRecordPrefix + 3 + 8);
}

TEST(RemoteRecords, RandomRecordsStayInBounds) {
  // A fixed seed makes each run use the same inputs, so a failing round can be repeated.
  std::mt19937 rng(20261227);
  for (int round = 0; round < 10000; ++round) {
    size_t n = rng() % 300;
    auto data = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(rng());
    // Bias towards plausible items now and then.
    if (n > 3 && (round & 1)) {
      data[0] = static_cast<uint8_t>(rng() % 0x26);
      if (data[0] >= 0x10 && data[0] <= 0x7F) {
        data[1] = static_cast<uint8_t>(rng() % (n + 2));
      } else {
        store_be16(data.get() + 1, static_cast<uint16_t>(rng() % (n + 3)));
      }
    }
    Side b;
    uint8_t area[16];
    b.tb.extra_data = area;
    b.tb.extra_capacity = sizeof area;
    // Up to 19 against an area of 16, so some rounds ask for more than fits.
    b.tb.extra_length = static_cast<uint16_t>(rng() % 20);
    b.conv.conversation_type = static_cast<uint8_t>(rng() % 3);
    ItemContext in = b.ctx();
    size_t body_length = 0;
    if (record_body(data.get(), n, &body_length) != nullptr) {
      ASSERT_LE(body_length + 4, n);
    }
    // The result is ignored because any outcome is acceptable for random input; what counts is
    // staying in bounds and within the request limit.
    read_items(data.get(), n, in);
    if (b.tb.request != nullptr) {
      ASSERT_LE(b.tb.request_length, ds::kMaxRequest);
    }
  }
}

TEST(RemoteRecords, RoutedAttachIsRecognisedByItsConstants) {
  uint8_t h[kAttachHeaderSize];
  build_attach_header(h, "TRN1", "REMOTE01", "T001");
  const uint8_t start[9] = {0x20, 0x85, 0x02, 0x02, 0x00, 0x02, 0x00, 0x00, 0x04};
  EXPECT_EQ(std::memcmp(h, start, 9), 0);
  EXPECT_EQ(h[13], 0x00);
  EXPECT_EQ(h[14], 0x04);
  EXPECT_EQ(h[15], latin1_to_ebcdic('C'));
  EXPECT_EQ(h[19], 0x0C);
  EXPECT_EQ(h[20], latin1_to_ebcdic('R'));
  EXPECT_TRUE(is_routed_attach(h, sizeof h));
  // These offsets touch both constant runs, bytes 0 to 8 and 13 to 19, including their first and
  // last bytes. Flipping one bit must be enough for a rejection.
  for (size_t i : {0u, 4u, 8u, 13u, 16u, 19u}) {
    uint8_t c[kAttachHeaderSize];
    std::memcpy(c, h, sizeof c);
    c[i] ^= 0x01;
    EXPECT_FALSE(is_routed_attach(c, sizeof c)) << "byte " << i;
  }
  // The transaction id, name and terminal id are not constants.
  for (size_t i : {9u, 20u, 28u}) {
    uint8_t c[kAttachHeaderSize];
    std::memcpy(c, h, sizeof c);
    c[i] ^= 0x01;
    EXPECT_TRUE(is_routed_attach(c, sizeof c)) << "byte " << i;
  }
  // With 19 bytes the last constant, at offset 19, is not there to be compared.
  EXPECT_FALSE(is_routed_attach(h, 19));
}

TEST(RemoteRecords, RequestFlagsFromTerminalRequests) {
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    int code;
    uint8_t b1, b3, b6;
  };
  // Byte 1 adds up single flags: X'17' is a write (01), read after it (02), a waiting sender (04)
  // and a terminal read (10); erase/write adds 80, giving X'97'. A plain read gets just 10, even
  // when it waits. Requests under 3 bytes leave byte 1 at zero.
  const std::vector<Case> cases = {
      {"write that waits", {'1', 'C', 0}, kRequestWait, 0x05, 0, 0},
      {"erase/write that waits", {'5', 'C', 0}, kRequestWait, 0x85, 0, 0},
      {"write then read modified", {'1', 'C', '6'}, kRequestWait, 0x17, 0, 0},
      {"erase/write then read buffer", {'5', 'C', '2'}, kRequestWait, 0x97, 0x80, 0},
      {"write, erase first, then read", {'1', 'C', 0x80 + '6'}, kRequestWait, 0x17, 0, 0},
      {"read modified", {'6', 0, 0}, kRequestWait, 0x10, 0, 0},
      {"read buffer", {'2', 0, 0}, kRequestWait, 0x10, 0x80, 0},
      {"write without waiting", {'1', 'C', 0}, kRequestNoWait, 0x01, 0, 0x01},
      {"erase/write without waiting", {'5', 'C', 0}, kRequestNoWait, 0x81, 0, 0x01},
      {"short request without waiting", {'1'}, kRequestNoWait, 0, 0, 0x01},
      {"short request that waits", {'1', 'C'}, kRequestWait, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFlags f = compose_flags(c.request.data(), c.request.size(), c.code);
    EXPECT_EQ(f.b[0], 0);
    EXPECT_EQ(f.b[1], c.b1);
    EXPECT_EQ(f.b[2], 0);
    EXPECT_EQ(f.b[3], c.b3);
    EXPECT_EQ(f.b[4], 0x40);
    EXPECT_EQ(f.b[5], 0);
    EXPECT_EQ(f.b[6], c.b6);
    EXPECT_EQ(f.b[7], 0);
  }
  RequestFlags d;
  // X'97' sets all five flags kept in byte 1; the X'40' in byte 4 belongs to no accessor and must
  // not disturb own_wcc.
  d.b[1] = 0x97;
  d.b[3] = 0x80;
  d.b[4] = 0x41;
  d.b[6] = 0x05;
  d.b[0] = 0x01;
  EXPECT_TRUE(d.start_code_s() && d.write_follows() && d.read_after_write() && d.sender_waits());
  EXPECT_TRUE(d.read_terminal() && d.erase_first() && d.read_buffer() && d.own_wcc());
  EXPECT_TRUE(d.no_wait() && d.no_read());
  EXPECT_FALSE(RequestFlags{}.write_follows());
}

TEST(RemoteRecords, TerminalDescriptionLayout) {
  TerminalBlock tb{};
  tb.set_terminal_id("T001");
  std::memcpy(tb.image + TerminalBlock::kExtension, "EXT00001", 8);
  tb.image[0x2e] = 0x33;
  tb.image[0x2f] = 0x02;
  tb.set_rows(24);
  tb.set_columns(80);
  tb.extra_length = 255;
  uint8_t d[kDescriptionSize + 8];
  // The fill makes a byte that the builder forgot differ from zero, and the 8 bytes past the end
  // act as a guard.
  std::memset(d, 0xEE, sizeof d);
  build_description(d, tb, "SYS1");
  for (size_t i = kDescriptionSize; i < sizeof d; ++i) {
    ASSERT_EQ(d[i], 0xEE);
  }
  struct Field {
    size_t at;
    std::vector<uint8_t> value;
  };
  auto e = [](const char* s) {
    std::vector<uint8_t> v;
    for (; *s; ++s) v.push_back(latin1_to_ebcdic(static_cast<uint8_t>(*s)));
    return v;
  };
  // Offsets written as 32 + n lie in the terminal record, which runs for 214 bytes up to offset
  // 246; the last 27 bytes end the description at 273. Rows and columns appear twice, as single
  // bytes at 94 and as four-byte big-endian values at 106.
  const std::vector<Field> fields = {
      {0, {0x81, 0x01, 0x11, 0, 0, 0, 0, 0x01, 0x0E, 0x91, 0x0A, 0x01, 0x00, 0x00, 0x11}},
      {15, {0x48, 0x00, 0x23, 0xF0, 0xB0, 0x00, 0x68, 0x07, 0x12, 0xC3, 0x03, 0x10, 0, 0, 0, 0, 0}},
      {32, {0x00, 0xD4}},
      {34, e("T001EXT00001")},
      {32 + 22, e("SYS1")},
      {32 + 46, {0x02}},
      {32 + 78, {0, 0, 0, 0x33}},
      {32 + 94, {24, 80}},
      {32 + 106, {0, 0, 0, 24, 0, 0, 0, 80}},
      {32 + 126, {0, 0, 0, 255}},
      {32 + 134, {0, 0, 1, 0, 0, 0, 0x0F, 0}},
      {246, {0x18, 0x01, 0x03, 0x03, 0xB1, 0xB0, 0x30, 0x80, 0x00, 0x00, 0x85, 0xA7, 0x00, 0x00,
             0x02, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0}},
  };
  // Marks the offsets that the table covers, so that the rest can be required to be zero and a
  // stray write anywhere is noticed.
  std::vector<bool> named(kDescriptionSize, false);
  for (const Field& f : fields) {
    for (size_t i = 0; i < f.value.size(); ++i) {
      EXPECT_EQ(d[f.at + i], f.value[i]) << "offset " << f.at + i;
      named[f.at + i] = true;
    }
  }
  for (size_t i = 0; i < kDescriptionSize; ++i) {
    if (!named[i]) {
      EXPECT_EQ(d[i], 0) << "unnamed byte " << i;
    }
  }
  TerminalDescription r{};
  ASSERT_TRUE(read_description(d, kDescriptionSize, &r));
  EXPECT_EQ(std::string(r.terminal_id, 4), "T001");
  EXPECT_EQ(std::string(r.session_name, 4), "SYS1");
  EXPECT_EQ(r.byte_2f, 0x02);
  EXPECT_EQ(r.value_2e, 0x33u);
  EXPECT_EQ(r.rows, 24);
  EXPECT_EQ(r.columns32, 80u);
  EXPECT_EQ(r.extra_length, 255u);
  EXPECT_FALSE(read_description(d, kDescriptionSize - 1, &r));
  // The length is right again here, so the rejection rests on the first byte no longer being
  // X'81'.
  d[0] = 0x80;
  EXPECT_FALSE(read_description(d, kDescriptionSize, &r));
}

// A command module that records its calls.
struct Recorder {
  static inline std::vector<std::pair<void*, uint8_t>> calls;
  static int32_t module(void* anchor, void* block) {
    auto* b = static_cast<ConversationBlock*>(block);
    calls.push_back({anchor, b->function});
    b->response = b->function == kConvReceive ? 9 : 0;
    return 40 + b->function;
  }
};

TEST(ConversationStep, StepCallsTheModuleAndEndOnlyWhenOpen) {
  // The list is static and outlives a test, so it is emptied before calls are counted.
  Recorder::calls.clear();
  ConversationBlock b{};
  b.module = &Recorder::module;
  int anchor = 0;
  // 42 is 40 plus the function code 2: the module's return value comes back unchanged.
  EXPECT_EQ(conversation_step(&anchor, &b, kConvSendReceive), 42);
  ASSERT_EQ(Recorder::calls.size(), 1u);
  EXPECT_EQ(Recorder::calls[0].first, &anchor);
  EXPECT_EQ(Recorder::calls[0].second, kConvSendReceive);
  EXPECT_EQ(b.function, kConvSendReceive);

  b.state = 0;
  EXPECT_EQ(conversation_end(&anchor, &b, true), 0);
  EXPECT_EQ(Recorder::calls.size(), 1u) << "an ended conversation makes no call";
  // Any further end call goes through as well, because the recorder leaves the state at 2; the
  // flag then chooses between the normal and the error function.
  b.state = 2;
  conversation_end(&anchor, &b, true);
  EXPECT_EQ(Recorder::calls.back().second, kConvEndNormal);
  conversation_end(&anchor, &b, false);
  EXPECT_EQ(Recorder::calls.back().second, kConvEndError);

  conversation_step(&anchor, &b, kConvReceive);
  // The receive left response 9, which counts as a failure unless the second argument is true.
  EXPECT_TRUE(conversation_failed(&b, false));
  EXPECT_FALSE(conversation_failed(&b, true));
  ConversationBlock none{};
  // Without a module the step returns 1 itself, and that failure stands even where response 9 was
  // accepted.
  EXPECT_EQ(conversation_step(&anchor, &none, kConvSend), 1);
  EXPECT_TRUE(conversation_failed(&none, true));
}

}  // namespace
}  // namespace qrv::remote
