// The requests the mirror serves, as the function-shipping exits of another region send them,
// and the replies in the layout those exits read. Records start with their 2-byte big-endian
// length and the identifier X'12F2'; the first of a conversation may carry the 13-byte attach
// header after them.
//
//   file, LINK  header X'0D' X'43' fn(2) 0 0 X'06' options(6); elements length(2) type data
//   queue, IC   header length(1) X'06' function(2) option 1 kind|flags; elements length(1)
//               data up to the header's length; a write's record or START data after it
//   syncpoint   a 10-byte EBCDIC word: "SYNC-EB", "SYNC-CD", "ROLL-EB", "ROLL-CD", "PREP-EB",
//               "PREP-CD", then the 16-byte unit id when the unit is shared with other regions
//   resolve     the word "RSLV" and the unit id: the outcome of a unit this region took part in
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv::mirror {

enum class Kind { kInvalid, kFile, kQueue, kStart, kCancel, kSync, kResolve };

struct Span {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool given = false;
};

struct Request {
  Kind kind = Kind::kInvalid;
  uint8_t function[2] = {};  // file, LINK: argument-zero bytes 0 and 1; else the function code
  uint8_t options[6] = {};   // file, LINK: argument-zero bytes 2 to 7
  uint8_t option = 0;        // queue, IC: header +4
  uint8_t flags = 0;         // queue, IC: header +6 (1 transient data, 2 temporary storage)
  // File and LINK: elements by type (2, 4, 6, 8, X'0A', X'0C'); queue and IC: short elements
  // in their order; `data` the bytes after the header.
  Span element[16];
  int elements = 0;
  Span data;
  bool rollback = false;  // syncpoint: ROLL
  bool task_end = false;  // syncpoint: -EB
  bool prepare = false;   // syncpoint: PREP
  bool has_id = false;    // syncpoint, resolve: the unit id came
  uint8_t unit_id[16] = {};
};

// Decodes one record of `n` bytes (from its length field). Anything that does not hold
// together (lengths past the record, a short header, an unknown form) gives kInvalid.
Request decode(const uint8_t* record, size_t n);

// Element of a file or LINK request by type; an empty span when it was not sent.
Span file_element(const Request& r, uint8_t type);

// Builds replies into `out` (room `room` bytes, from the record's length field); each returns
// the record's length, or 0 when it does not fit.
class Reply {
 public:
  Reply(uint8_t* out, size_t room) : out_(out), room_(room) {}
  // File and LINK: header, response-code element (`code` bytes, none on success).
  void file(const uint8_t function[2], const uint8_t* code, size_t code_length);
  // A long element of a file reply.
  void element(uint8_t type, const void* data, size_t n);
  // Queue and IC: header with `status` at +6 and `b7`, `b8` at +7, +8; short elements follow
  // until body().
  void short_header(uint16_t function, uint8_t status, uint8_t b7, uint8_t b8);
  void short_element(const void* data, size_t n);
  void body(const void* data, size_t n);  // closes the header first
  void word(const char* text10);          // a 10-byte EBCDIC answer
  size_t finish();

 private:
  void put(const void* data, size_t n);
  uint8_t* out_;
  size_t room_;
  size_t at_ = 4;
  size_t header_at_ = 0;
  bool short_open_ = false;
  bool overflow_ = false;
};

// The 16-bit big-endian value of a span of at least 2 bytes, else `otherwise`.
uint16_t value16(const Span& s, uint16_t otherwise);

}  // namespace qrv::mirror
