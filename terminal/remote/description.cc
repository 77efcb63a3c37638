// The terminal description a routing region sends for a terminal it routes: 273 bytes around
// the 214-byte terminal record.
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/codeset/codeset.h"
#include "terminal/remote/remote_records.h"

namespace qrv::remote {

namespace {

// Builds and reads back a fixed-layout description of a terminal. build_description clears the
// buffer, writes a header, lays the terminal record at 32 and a constant device image at 246, and
// fills in what varies from the terminal block and the session name. read_description picks those
// fields out again through the same record offsets, so changing an offset moves both sides
// together. Text travels in EBCDIC, numbers big-endian.
constexpr size_t kRecordAt = 32;
constexpr size_t kImageAt = 246;
const uint8_t kPrefix15[17] = {0x48, 0x00, 0x23, 0xF0, 0xB0, 0x00, 0x68, 0x07, 0x12,
                               0xC3, 0x03, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t kDeviceImage[27] = {0x18, 0x01, 0x03, 0x03, 0xB1, 0xB0, 0x30, 0x80, 0x00,
                                  0x00, 0x85, 0xA7, 0x00, 0x00, 0x02, 0x80, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
static_assert(kImageAt + sizeof kDeviceImage == kDescriptionSize);
static_assert(kRecordAt + kTerminalRecordSize == kImageAt);

// Terminal record offsets.
constexpr size_t kRecTerminal = 2;     // 12: terminal id and extension
constexpr size_t kRecSession = 22;     // 4
constexpr size_t kRec2f = 46;          // 1
constexpr size_t kRec2e = 78;          // 4
constexpr size_t kRecRows = 94;
constexpr size_t kRecColumns = 95;
constexpr size_t kRecRows32 = 106;
constexpr size_t kRecColumns32 = 110;
constexpr size_t kRecExtra = 126;
constexpr size_t kRec134 = 134;
constexpr size_t kRec138 = 138;

}  // namespace

void build_description(uint8_t out[kDescriptionSize], const TerminalBlock& tb,
                       const char session_name[4]) {
  // Bytes not stored below must go out as zero, not as leftovers of the caller's buffer.
  std::memset(out, 0, kDescriptionSize);
  out[0] = 0x81;
  store_be16(out + 1, kDescriptionSize);
  store_be16(out + 7, 270);
  out[9] = 0x91, out[10] = 0x0A, out[11] = 0x01;
  out[13] = 0x00, out[14] = 0x11;
  std::memcpy(out + 15, kPrefix15, sizeof kPrefix15);
  uint8_t* r = out + kRecordAt;
  // X'00D4' is 212: the 214-byte record less this 2-byte field.
  store_be16(r, 0x00D4);
  latin1_to_ebcdic(tb.image + TerminalBlock::kTerminalId, r + kRecTerminal, 12);
  latin1_to_ebcdic(session_name, r + kRecSession, 4);
  r[kRec2f] = tb.image[0x2f];
  // One image byte widened to four: X'05' goes out as 00 00 00 05.
  store_be32(r + kRec2e, tb.image[0x2e]);
  r[kRecRows] = tb.rows();
  r[kRecColumns] = tb.columns();
  // The screen size goes out twice, as single bytes above and as 32-bit numbers here; the reader
  // passes on both without comparing them.
  store_be32(r + kRecRows32, tb.rows());
  store_be32(r + kRecColumns32, tb.columns());
  store_be32(r + kRecExtra, tb.extra_length);
  store_be32(r + kRec134, 0x00000100);
  store_be32(r + kRec138, 0x00000F00);
  std::memcpy(out + kImageAt, kDeviceImage, sizeof kDeviceImage);
}

bool read_description(const uint8_t* p, size_t length, TerminalDescription* out) {
  // Longer input is accepted and the length fields inside are not compared. On false, `out` is
  // left untouched.
  if (p == nullptr || length < kDescriptionSize || p[0] != 0x81) return false;
  const uint8_t* r = p + kRecordAt;
  ebcdic_to_latin1(r + kRecTerminal, out->terminal_id, 4);
  ebcdic_to_latin1(r + kRecTerminal + 4, out->extension, 8);
  ebcdic_to_latin1(r + kRecSession, out->session_name, 4);
  out->byte_2f = r[kRec2f];
  out->value_2e = load_be32(r + kRec2e);
  out->rows = r[kRecRows];
  out->columns = r[kRecColumns];
  out->rows32 = load_be32(r + kRecRows32);
  out->columns32 = load_be32(r + kRecColumns32);
  out->extra_length = load_be32(r + kRecExtra);
  return true;
}

}  // namespace qrv::remote
