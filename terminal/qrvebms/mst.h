// The BMS load module ("NAME.MST"): the layout the map generator writes and the BMS commands
// read. Every number is big-endian; offsets count from the start of the file.
//
//   file header   6 bytes at 0: +2 number of maps N (1-255), +3 lines kept free at the page
//                 bottom for a trailer while an OVERFLOW handler is registered
//   directory     N entries of 20 bytes at 6: +0 map name (7, blank padded), +8 file offset
//                 of the map, +12 length of its field table, +16 length of its stream block
//   map           the 34-byte map header, the field table (18-byte entries ascending by line
//                 and column), the stream block (+0 stream length, +4 the stream)
//
// A field's data offset (entry +6, 1-based) is the position in the map's stream of the
// field's start-field order (SF, or SFE with its pairs); the field's data follow that order.
// Bytes the commands do not interpret are neither checked nor written with any meaning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes/bytes.h"

namespace qrv::mst {

inline constexpr size_t kFileHeaderSize = 6;
inline constexpr size_t kMapCount = 2;
inline constexpr size_t kTrailerReserve = 3;

inline constexpr size_t kDirectoryOffset = 6;
inline constexpr size_t kDirEntrySize = 20;
inline constexpr size_t kDirName = 0;          // 7
inline constexpr size_t kDirMapOffset = 8;     // 4
inline constexpr size_t kDirFieldsLength = 12; // 4
inline constexpr size_t kDirStreamLength = 16; // 4
inline constexpr size_t kMapNameSize = 7;

inline constexpr size_t kMapHeaderSize = 34;
inline constexpr size_t kSymbolicLength = 0;   // 2
inline constexpr size_t kHeight = 2;
inline constexpr size_t kWidth = 3;
inline constexpr size_t kCursorLine = 4;
inline constexpr size_t kCursorColumn = 5;
inline constexpr size_t kLine = 6;             // a number, kNext, kSame
inline constexpr size_t kColumn = 7;
inline constexpr size_t kJustify = 8;          // 2 to 9
inline constexpr size_t kHeader = 9;           // 'Y': a page heading
inline constexpr size_t kTrailer = 10;         // 'Y': a page trailer
inline constexpr size_t kAttributeMode = 11;   // ' ' basic (SF), else extended (SFE)
inline constexpr size_t kFreeKeyboard = 25;    // 'Y'
inline constexpr size_t kResetTags = 27;       // 'Y'
inline constexpr size_t kHasColour = 28;       // 'N' unless fields carry a colour
inline constexpr size_t kHasHighlight = 29;
inline constexpr size_t kHasCharset = 30;
inline constexpr size_t kHasValidation = 31;
inline constexpr uint8_t kNext = 0xFE;
inline constexpr uint8_t kSame = 0xFF;

inline constexpr size_t kFieldSize = 18;
inline constexpr size_t kFieldLine = 0;
inline constexpr size_t kFieldColumn = 1;
inline constexpr size_t kFieldLength = 2;      // 2
inline constexpr size_t kFieldGroup = 4;       // 2, 1-based in the symbolic map
inline constexpr size_t kFieldData = 6;        // 2, 1-based in the stream
inline constexpr size_t kFieldJustify = 9;     // 1 left zeros, 2 right blanks, 3 left blanks
inline constexpr size_t kFieldAttribute = 10;
inline constexpr size_t kFieldColour = 11;
inline constexpr size_t kFieldHighlight = 12;
inline constexpr size_t kFieldCharset = 13;
inline constexpr size_t kFieldValidation = 15;

inline constexpr size_t kStreamHeaderSize = 4;
inline constexpr size_t kStreamLength = 0;     // 2

inline constexpr uint32_t kMaxMaps = 255;
inline constexpr uint32_t kMaxFields = 500;
inline constexpr uint32_t kMaxStream = 9998;

static_assert(kDirMapOffset + 4 <= kDirEntrySize && kDirStreamLength + 4 == kDirEntrySize);
static_assert(kHasValidation < kMapHeaderSize && kFieldValidation < kFieldSize);
static_assert(kDirectoryOffset == kFileHeaderSize);

// Views over the bytes of one record.
struct DirEntry {
  const uint8_t* p;
  uint32_t map_offset() const { return load_be32(p + kDirMapOffset); }
  uint32_t fields_length() const { return load_be32(p + kDirFieldsLength); }
  uint32_t stream_length() const { return load_be32(p + kDirStreamLength); }
};

struct MapHeader {
  const uint8_t* p;
  uint16_t symbolic_length() const { return load_be16(p + kSymbolicLength); }
  uint8_t height() const { return p[kHeight]; }
  uint8_t width() const { return p[kWidth]; }
  bool extended() const { return p[kAttributeMode] != ' '; }
  bool has_colour() const { return p[kHasColour] != 'N'; }
  bool has_highlight() const { return p[kHasHighlight] != 'N'; }
  bool has_charset() const { return p[kHasCharset] != 'N'; }
  bool has_validation() const { return p[kHasValidation] != 'N'; }
  // Attribute bytes of a symbolic group beyond the flag byte: one per enabled kind, on an
  // extended map only.
  uint32_t kinds() const {
    if (!extended()) return 0;
    return static_cast<uint32_t>(has_colour()) + has_highlight() + has_charset() +
           has_validation();
  }
};

struct Field {
  const uint8_t* p;
  uint8_t line() const { return p[kFieldLine]; }
  uint8_t column() const { return p[kFieldColumn]; }
  uint16_t length() const { return load_be16(p + kFieldLength); }
  uint16_t group() const { return load_be16(p + kFieldGroup); }
  uint16_t data() const { return load_be16(p + kFieldData); }
  uint8_t justify() const { return p[kFieldJustify]; }
  uint8_t attribute() const { return p[kFieldAttribute]; }
  uint16_t key() const { return static_cast<uint16_t>(line() * 256 + column()); }
};

}  // namespace qrv::mst
