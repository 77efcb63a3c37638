// Record framing, the routed attach header and the message headers.
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/codeset/codeset.h"
#include "terminal/remote/remote_records.h"

namespace qrv::remote {

// Frames records and builds or recognises the attach header. RecordWriter appends raw bytes, an
// attach header or coded items, and finish() stamps the length and id at the front; record_body
// checks those two on receipt and returns what follows them. The first failed append sets failed_,
// which makes later appends fail and finish() return 0, so a caller may test just the end result.
// These three message headers differ only in bytes 3 and 4.
const uint8_t kAskDescription[kMessageHeaderSize] = {0x06, 0x43, 0x80, 0x01, 0x00, 0x00};
const uint8_t kDescription[kMessageHeaderSize] = {0x06, 0x43, 0x80, 0x02, 0x00, 0x00};
const uint8_t kTerminalRequest[kMessageHeaderSize] = {0x06, 0x43, 0x80, 0x00, 0x01, 0x00};

namespace {

const uint8_t kAttachStart[9] = {0x20, 0x85, 0x02, 0x02, 0x00, 0x02, 0x00, 0x00, 0x04};
// X'0004', EBCDIC "CSRR", X'0C'.
const uint8_t kAttachMiddle[7] = {0x00, 0x04, 0xC3, 0xE2, 0xD9, 0xD9, 0x0C};

// `n` characters of `text` (stopping at a NUL, blanks after it) into EBCDIC.
void to_ebcdic_padded(uint8_t* out, const char* text, size_t n) {
  // `i` carries over from the copy to the padding: "AB" in a field of 4 gives two letters and two
  // EBCDIC blanks.
  size_t i = 0;
  for (; i < n && text[i] != '\0'; ++i) out[i] = latin1_to_ebcdic(static_cast<uint8_t>(text[i]));
  for (; i < n; ++i) out[i] = latin1_to_ebcdic(' ');
}

}  // namespace

const uint8_t* record_body(const uint8_t* record, size_t received, size_t* body_length) {
  *body_length = 0;
  if (record == nullptr || received < kRecordPrefix) return nullptr;
  size_t length = load_be16(record);
  // The stated length includes the prefix and may be less than what was received, in which case
  // the surplus is ignored; a length of 20 with 10 bytes received is rejected.
  if (length < kRecordPrefix || length > received || load_be16(record + 2) != kRecordId) {
    return nullptr;
  }
  *body_length = length - kRecordPrefix;
  return record + kRecordPrefix;
}

void build_attach_header(uint8_t out[kAttachHeaderSize], const char transaction[4],
                         const char name[8], const char terminal[4]) {
  std::memcpy(out, kAttachStart, sizeof kAttachStart);
  to_ebcdic_padded(out + 9, transaction, 4);
  std::memcpy(out + 13, kAttachMiddle, sizeof kAttachMiddle);
  to_ebcdic_padded(out + 20, name, 8);
  to_ebcdic_padded(out + 28, terminal, 4);
}

bool is_routed_attach(const uint8_t* body, size_t length) {
  // 20 bytes cover the start (9), the transaction (4) and the middle (7); the name and terminal
  // after them are not examined.
  return body != nullptr && length >= 20 &&
         std::memcmp(body, kAttachStart, sizeof kAttachStart) == 0 &&
         std::memcmp(body + 13, kAttachMiddle, sizeof kAttachMiddle) == 0;
}

void read_attach_header(const uint8_t body[kAttachHeaderSize], char transaction[4],
                        char terminal[4]) {
  // Reads up to offset 31, so the body must hold the whole header; a true from is_routed_attach
  // establishes only 20 bytes.
  ebcdic_to_latin1(body + 9, transaction, 4);
  ebcdic_to_latin1(body + 28, terminal, 4);
}

bool RecordWriter::bytes(const uint8_t* data, size_t n) {
  // Comparing n with the room left, not len_ + n with the capacity, keeps a huge n from wrapping
  // round the test.
  if (failed_ || n > cap_ - len_ || len_ + n > kMaxRecord) {
    failed_ = true;
    return false;
  }
  if (n != 0) std::memcpy(p_ + len_, data, n);
  len_ += n;
  return true;
}

bool RecordWriter::attach_header(const char transaction[4], const char name[8],
                                 const char terminal[4]) {
  uint8_t h[kAttachHeaderSize];
  build_attach_header(h, transaction, name, terminal);
  return bytes(h, sizeof h);
}

bool RecordWriter::item(uint8_t code, const uint8_t* data, size_t n) {
  // Codes X'10' to X'7F' have a 1-byte length, others a 2-byte one, and the length counts its own
  // header: one data byte under X'10' gives length 3, five under X'04' give 00 08. read_items
  // applies the same rule, so change both together.
  const bool one_byte = code >= 0x10 && code <= 0x7F;
  const size_t header = one_byte ? 2 : 3;
  if (failed_ || n + header > (one_byte ? 0xFFu : 0xFFFFu) || n + header > cap_ - len_ ||
      len_ + n + header > kMaxRecord) {
    failed_ = true;
    return false;
  }
  uint8_t* q = p_ + len_;
  q[0] = code;
  if (one_byte) {
    q[1] = static_cast<uint8_t>(n + header);
  } else {
    store_be16(q + 1, static_cast<uint16_t>(n + header));
  }
  if (n != 0) std::memcpy(q + header, data, n);
  len_ += n + header;
  return true;
}

size_t RecordWriter::finish() {
  if (failed_) return 0;
  // The total is known only now, so the prefix is filled last.
  store_be16(p_, static_cast<uint16_t>(len_));
  store_be16(p_ + 2, kRecordId);
  return len_;
}

}  // namespace qrv::remote
