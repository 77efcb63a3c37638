// The entry-sequenced and relative-record organisations on real files.
#include <gtest/gtest.h>

#include <string>

#include "resource/filectl/testing/file_bench.h"

namespace qrv::fc {
namespace {

using testing::Bench;

// Opens a fresh file for each test, with one read-update block that `append` and `read` share. A
// record held by an update read therefore stays held for the next command on `ub_`.
class EntrySequenced : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::write_definitions({{"ESFILE", "", ""}}), "");
    ASSERT_EQ(testing::create_file(area_.path() + "/ESFILE", rfh::kIndexed, 5, 204, {0, 4}), "");
    b_.define("ESFILE", kFileEntrySequenced, 0, 0, 1, 4);
    ASSERT_EQ(b_.open(), 0);
    ASSERT_EQ(b_.resp(), 0u) << b_.rcode12();
    ub_ = b_.block(kReadUpdateBlock);
  }
  // Returns the response of the write. The record's address comes back big-endian in the record-id
  // field, which starts at zero.
  uint32_t append(std::string data, uint32_t* address) {
    uint8_t rba[4] = {};
    Bench::Cmd c;
    c.fn = kWrite;
    c.block = ub_;
    c.rid = rba;
    c.data = data.data();
    c.length_value = static_cast<uint16_t>(data.size());
    c.options = {kOptRelativeByte};
    uint32_t r = b_.run(c);
    *address = vosk_be32(rba);
    return r;
  }
  // Drops the response and returns as many bytes as the length field says afterwards, so a failed
  // read shows up as a text that does not match. With `update` the record is left held.
  std::string read(uint32_t address, bool update = false) {
    uint8_t rba[4];
    vosk_set_be32(rba, address);
    std::string out(200, '\0');
    uint8_t len[2];
    vosk_set_be16(len, 200);
    Bench::Cmd c;
    c.block = ub_;
    c.rid = rba;
    c.data = out.data();
    c.length = len;
    c.length_value = 200;
    c.options = {kOptRelativeByte};
    if (update) c.options.push_back(kOptUpdate);
    b_.run(c);
    return out.substr(0, vosk_be16(len));
  }
  // Declared before the bench, so it is destroyed after it and outlives the bench's use of the
  // file.
  testing::TempArea area_;
  Bench b_;
  TaskRequestBlock* ub_ = nullptr;
};

// Addresses start at 1 and grow by the data length plus 4: 1 + 100 + 4 = 105, then 105 + 6 + 4 =
// 115.
TEST_F(EntrySequenced, AddressesFollowTheRecordsWritten) {
  EXPECT_EQ(b_.def.record_length.get(), 200);  // taken from the file, without the address
  uint32_t a = 0;
  ASSERT_EQ(append(std::string(100, 'A'), &a), 0u);
  EXPECT_EQ(a, 1u);
  ASSERT_EQ(append("second", &a), 0u);
  EXPECT_EQ(a, 105u);
  ASSERT_EQ(append("third", &a), 0u);
  EXPECT_EQ(a, 115u);
  EXPECT_EQ(read(105), "second");
  EXPECT_EQ(read(1), std::string(100, 'A'));
}

// A rewrite names no record id and works on the one held by the update read. The 17-byte attempt
// on an 8-byte record fails but keeps the hold, so the same block can try again with 8 bytes;
// success releases it.
TEST_F(EntrySequenced, RewriteWithAnotherLengthIsRefused) {
  uint32_t a = 0;
  ASSERT_EQ(append("original", &a), 0u);
  ASSERT_EQ(read(a, true), "original");
  ASSERT_EQ(ub_->state, kHeld);
  std::string longer = "original and more";
  Bench::Cmd c;
  c.fn = kRewrite;
  c.block = ub_;
  c.data = longer.data();
  c.length_value = static_cast<uint16_t>(longer.size());
  EXPECT_EQ(b_.run(c), 16u);
  EXPECT_EQ(b_.resp2(), 110u);
  EXPECT_EQ(ub_->state, kHeld);
  std::string same = "ORIGINAL";
  c.data = same.data();
  c.length_value = 8;
  EXPECT_EQ(b_.run(c), 0u);
  EXPECT_EQ(ub_->state, kIdle);
  EXPECT_EQ(read(a), "ORIGINAL");
}

// The refusal comes with response 16 and a zero second code, and the final read shows the record
// is still there.
TEST_F(EntrySequenced, DeleteIsRefused) {
  uint32_t a = 0;
  ASSERT_EQ(append("x", &a), 0u);
  uint8_t rba[4];
  vosk_set_be32(rba, a);
  Bench::Cmd c;
  c.fn = kDelete;
  c.block = ub_;
  c.rid = rba;
  c.options = {kOptRelativeByte};
  EXPECT_EQ(b_.run(c), 16u);
  EXPECT_EQ(b_.resp2(), 0u);
  EXPECT_EQ(read(a), "x");
}

// Same scheme with fixed 80-byte records, addressed by record number instead of by byte address.
class Relative : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::write_definitions({{"RRFILE", "", ""}}), "");
    ASSERT_EQ(testing::create_file(area_.path() + "/RRFILE", rfh::kRelative, 80, 80), "");
    b_.define("RRFILE", kFileRelative, 80, 80, 0, 0, 0);
    ASSERT_EQ(b_.open(), 0);
    ASSERT_EQ(b_.resp(), 0u) << b_.rcode12();
    ub_ = b_.block(kReadUpdateBlock);
  }
  // Pads the text with dots to the fixed 80 bytes, or cuts it there, and returns the response of
  // the write.
  uint32_t write(uint32_t n, const std::string& text) {
    std::string data = text;
    data.resize(80, '.');
    uint8_t rrn[4];
    vosk_set_be32(rrn, n);
    Bench::Cmd c;
    c.fn = kWrite;
    c.block = ub_;
    c.rid = rrn;
    c.data = data.data();
    c.length_value = 80;
    c.options = {kOptRelativeRecord};
    return b_.run(c);
  }
  testing::TempArea area_;
  Bench b_;
  TaskRequestBlock* ub_ = nullptr;
};

// The second write to number 5 gets response 14 and must not replace "five", which the reads then
// confirm. Number 5 exists and 6 does not, and both are read without and with update.
TEST_F(Relative, WriteReadAndMissingNumbers) {
  ASSERT_EQ(write(5, "five"), 0u);
  EXPECT_EQ(write(5, "again"), 14u);
  for (bool update : {false, true}) {
    for (uint32_t n : {5u, 6u}) {
      uint8_t rrn[4];
      vosk_set_be32(rrn, n);
      std::string out(100, '#');
      uint8_t len[2];
      vosk_set_be16(len, 10);  // the whole record comes back whatever the length says
      Bench::Cmd c;
      c.block = ub_;
      c.rid = rrn;
      c.data = out.data();
      c.length = len;
      c.length_value = 10;
      c.options = {kOptRelativeRecord};
      if (update) c.options.push_back(kOptUpdate);
      uint32_t r = b_.run(c);
      if (n == 5) {
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(out.substr(0, 80), "five" + std::string(76, '.'));
        // The buffer is longer than a record, so an untouched byte 80 shows that the read stopped
        // after 80 bytes.
        EXPECT_EQ(out[80], '#');
        EXPECT_EQ(vosk_be16(len), 10);
      } else {
        EXPECT_EQ(r, 13u) << update;
      }
    }
  }
  // The last read was the failed update read of number 6; the hold on number 5 from the read
  // before it survives, with one lock counted.
  EXPECT_EQ(ub_->state, kHeld);
  EXPECT_EQ(b_.entry.lock_count, 1);
}

// Records 2, 7 and 4 are written out of order, so the highest number differs from the last one
// written. The start leaves the browse on 7, the first read returns it and puts its number in
// `rrn`, and the next read finds nothing further and gets response 20.
TEST_F(Relative, StartAtAllOnesPositionsOnTheHighestRecord) {
  for (uint32_t n : {2u, 7u, 4u}) ASSERT_EQ(write(n, "n" + std::to_string(n)), 0u);
  TaskRequestBlock* bb = b_.block(kBrowseBlock, 3);
  uint8_t rrn[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  Bench::Cmd c;
  c.fn = kStartBrowse;
  c.block = bb;
  c.rid = rrn;
  c.options = {kOptRelativeRecord, kOptGreaterEqual};
  c.key_mode = 1;
  ASSERT_EQ(b_.run(c), 0u);
  std::string out(80, '\0');
  // The command is reused, so what the start needed has to be reset: the greater-or-equal option
  // goes and the key mode returns to 0.
  c.fn = kReadNext;
  c.options = {kOptRelativeRecord};
  c.key_mode = 0;
  c.data = out.data();
  c.length_value = 80;
  EXPECT_EQ(b_.run(c), 0u);
  EXPECT_EQ(vosk_be32(rrn), 7u);
  EXPECT_EQ(out.substr(0, 2), "n7");
  EXPECT_EQ(b_.run(c), 20u);
}

}  // namespace
}  // namespace qrv::fc
