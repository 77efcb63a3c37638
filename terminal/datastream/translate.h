// In-place translation between the ASCII form of the 3270 data stream and its EBCDIC form.
// Buffer addresses (SBA, EUA, RA), field attributes (SF, and SFE pairs of type X'C0') and the
// WCC go through the 3270 code table; the order bytes that differ are swapped; SA type and
// value and the MF count stay as they are; every other byte (data, the RA character, MF
// pairs) goes through the platform's code-page pair one run at a time. The length of the
// stream never changes and no byte past `length` is read or written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv::ds {

// Orders and data only (a request from its byte 3).
void orders_to_ebcdic(uint8_t* stream, size_t length);
void orders_to_ascii(uint8_t* stream, size_t length);

// A whole terminal request: the WCC (byte 1) and the orders from byte 3; the command and
// the read-after-write byte are left alone.
void request_to_ebcdic(uint8_t* request, size_t length);
void request_to_ascii(uint8_t* request, size_t length);

}  // namespace qrv::ds
