// The BMS load module "<mapset>.MST": the file the map generator writes and the BMS commands
// read. All numbers big-endian; offsets from the start of the file, or of the piece named.
//
//   file header (6) | directory: N entries of 20 | per map: map header (34),
//   field table (18-byte entries, ascending line and column), stream block
//
// The stream block is a 2-byte stream length, 2 bytes not interpreted, then the map's
// outbound 3270 stream in its ASCII form, addresses relative to line 0, column 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv::mst {

// File header.
inline constexpr size_t kFileHeaderSize = 6;
inline constexpr size_t kMapCount = 2;        // 1 to 255
inline constexpr size_t kTrailerReserve = 3;  // lines kept free for trailers (overflow)

// Directory entry, from offset 6.
inline constexpr size_t kDirectoryOffset = kFileHeaderSize;
inline constexpr size_t kEntrySize = 20;
inline constexpr size_t kEntryName = 0;               // 7, blank padded
inline constexpr size_t kEntryMapOffset = 8;          // 4: file offset of the map
inline constexpr size_t kEntryFieldTableLength = 12;  // 4
inline constexpr size_t kEntryStreamBlockLength = 16; // 4

// Map header.
inline constexpr size_t kMapHeaderSize = 34;
inline constexpr size_t kSymbolicLength = 0;  // 2
inline constexpr size_t kHeight = 2;
inline constexpr size_t kWidth = 3;
inline constexpr size_t kCursorLine = 4;
inline constexpr size_t kCursorColumn = 5;
inline constexpr size_t kMapLine = 6;         // a line, or kNext, kSame
inline constexpr size_t kMapColumn = 7;       // a column, or kNext, kSame
inline constexpr size_t kJustify = 8;         // placement code
inline constexpr size_t kHeaderMap = 9;       // "Y": page heading
inline constexpr size_t kTrailerMap = 10;     // "Y": page trailer
inline constexpr size_t kAttributeMode = 11;  // blank: basic (SF); else extended (SFE)
inline constexpr size_t kFreeKeyboard = 25;   // "Y"
inline constexpr size_t kResetModified = 27;  // "Y"
inline constexpr size_t kHasColour = 28;      // "N" unless fields carry a colour
inline constexpr size_t kHasHighlight = 29;
inline constexpr size_t kHasCharacterSet = 30;
inline constexpr size_t kHasValidation = 31;
inline constexpr uint8_t kNext = 0xFE;
inline constexpr uint8_t kSame = 0xFF;

// Field table entry.
inline constexpr size_t kFieldEntrySize = 18;
inline constexpr size_t kMaxFields = 500;
inline constexpr size_t kFieldLine = 0;          // of the attribute position
inline constexpr size_t kFieldColumn = 1;
inline constexpr size_t kFieldLength = 2;        // 2: data positions
inline constexpr size_t kFieldGroupOffset = 4;   // 2: 1-based, in the symbolic map
inline constexpr size_t kFieldDataOffset = 6;    // 2: 1-based, in the map's stream
inline constexpr size_t kFieldJustify = 9;       // 1 left zeros, 2 right blanks, 3 left blanks
inline constexpr size_t kFieldAttribute = 10;    // code-table character
inline constexpr size_t kFieldColour = 11;
inline constexpr size_t kFieldHighlight = 12;
inline constexpr size_t kFieldCharacterSet = 13;
inline constexpr size_t kFieldValidation = 15;
inline constexpr uint16_t kFieldTableEnd = 0xFFFF;  // ends the table in memory

// Stream block.
inline constexpr size_t kStreamBlockHeader = 4;
inline constexpr size_t kStreamLength = 0;  // 2
inline constexpr size_t kMaxStream = 9998;

static_assert(kDirectoryOffset + kEntrySize == 26);
static_assert(kEntryStreamBlockLength + 4 == kEntrySize);
static_assert(kHasValidation + 3 == kMapHeaderSize);
static_assert(kFieldValidation + 3 == kFieldEntrySize);

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace qrv::mst
