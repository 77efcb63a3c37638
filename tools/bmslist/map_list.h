// The map table list: what the BMS macro import hands its two generators. A doubly linked
// list of native nodes, one per record: a mapset record first, then per map its map record
// followed by its field records. Record bytes are ASCII text, blank padded, with one-byte
// numbers (bin1) and two-byte numbers in both orders (le16 least significant byte first,
// be16 most significant first) side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qrv::bmslist {

struct MapNode {
  MapNode* next;    // null for the last node
  MapNode* prev;    // null for the first node
  uint32_t length;  // of the record that follows, in machine order
  uint8_t* record() { return reinterpret_cast<uint8_t*>(this) + kHeader; }
  const uint8_t* record() const { return reinterpret_cast<const uint8_t*>(this) + kHeader; }
  static constexpr size_t kHeader = 20;
};
static_assert(offsetof(MapNode, next) == 0 && offsetof(MapNode, prev) == 8);
static_assert(offsetof(MapNode, length) == 16 && MapNode::kHeader == 16 + sizeof(uint32_t));

inline constexpr uint32_t kMapsetLength = 170;
inline constexpr uint32_t kMapLength = 89;
inline constexpr uint32_t kFieldLength = 527;

inline constexpr uint8_t kKindMapset = '1';
inline constexpr uint8_t kKindMap = '4';
inline constexpr uint8_t kKindField = '7';

// The common header of all three records.
namespace hdr {
inline constexpr size_t kKind = 0;
inline constexpr size_t kMapset = 1;       // 7
inline constexpr size_t kMap = 8;          // 7; zeros in the mapset record
inline constexpr size_t kLine = 15;        // le16; zeros but in field records
inline constexpr size_t kColumn = 17;      // le16
inline constexpr size_t kFour = 19;        // the constant "4"
inline constexpr size_t kMapsetAgain = 20; // 7
inline constexpr size_t kMapNumber = 27;   // be16, from 1
inline constexpr size_t kFieldNumber = 29; // be16, from 1
inline constexpr size_t kKeyLength = 19;   // kind to field column: the key of a field node
inline constexpr size_t kEnd = 31;
}  // namespace hdr

namespace mapset {
inline constexpr size_t kModel = 31;
inline constexpr size_t kTerm = 42;       // 6
inline constexpr size_t kSuffix = 48;
inline constexpr size_t kLang = 49;
inline constexpr size_t kMode = 50;
inline constexpr size_t kTioapfx = 51;
inline constexpr size_t kStorage = 52;
inline constexpr size_t kBase = 53;       // 30
inline constexpr size_t kCtrl = 83;       // 5
inline constexpr size_t kExtatt = 88;
inline constexpr size_t kAttrSource = 89;
inline constexpr size_t kMapatts = 90;    // 7
inline constexpr size_t kDsatts = 97;     // 7
inline constexpr size_t kColor = 104;
inline constexpr size_t kHilight = 105;
inline constexpr size_t kPs = 106;        // 2
inline constexpr size_t kValidn = 108;    // 7
inline constexpr size_t kObfmt = 117;
inline constexpr size_t kData = 118;
inline constexpr size_t kReserved1 = 119;  // 2 zeros, then "N", 2 zeros, "0"
inline constexpr size_t kReserved2 = 129;  // 20 + 20 zeros
}  // namespace mapset

namespace map {
inline constexpr size_t kRows = 31;
inline constexpr size_t kColumns = 32;
inline constexpr size_t kLineKind = 33;   // "S", "N", "#" or blank
inline constexpr size_t kLineNumber = 34;
inline constexpr size_t kColumnKind = 35;
inline constexpr size_t kColumnNumber = 36;
inline constexpr size_t kCtrl = 38;       // 5
inline constexpr size_t kExtatt = 43;
inline constexpr size_t kAttrSource = 44;
inline constexpr size_t kMapatts = 45;    // 7
inline constexpr size_t kDsatts = 52;     // 7
inline constexpr size_t kColor = 59;
inline constexpr size_t kHilight = 60;
inline constexpr size_t kPs = 61;         // 2
inline constexpr size_t kValidn = 63;     // 7
inline constexpr size_t kTioapfx = 72;
inline constexpr size_t kObfmt = 73;
inline constexpr size_t kData = 74;
inline constexpr size_t kReserved = 75;   // 2 zeros, "N", 2 zeros, "0"
inline constexpr size_t kJustify = 85;    // bin1, 0 to 8
inline constexpr size_t kHeader = 86;
inline constexpr size_t kTrailer = 87;
}  // namespace map

namespace field {
inline constexpr size_t kName = 31;        // 7
inline constexpr size_t kGroup = 38;       // 29
inline constexpr size_t kNameWord = 67;    // 29
inline constexpr size_t kLength = 96;
inline constexpr size_t kPicinLength = 97;
inline constexpr size_t kPicinData = 98;
inline constexpr size_t kPicin = 99;       // 20
inline constexpr size_t kPicoutLength = 119;
inline constexpr size_t kPicoutData = 120;
inline constexpr size_t kPicout = 121;     // 20
inline constexpr size_t kLevelFlag = 141;  // "M" level 01, "Y" 02 and above
inline constexpr size_t kLevel = 142;
inline constexpr size_t kOccurs = 143;
inline constexpr size_t kProtection = 180; // "S", "P", "U"
inline constexpr size_t kNum = 181;
inline constexpr size_t kIntensity = 182;  // "B", "N", "D"
inline constexpr size_t kDet = 183;
inline constexpr size_t kIc = 184;
inline constexpr size_t kFset = 185;
inline constexpr size_t kColor = 187;
inline constexpr size_t kHilight = 188;
inline constexpr size_t kPs = 189;         // 2
inline constexpr size_t kValidn = 191;     // 7
inline constexpr size_t kJustify = 200;    // digit "1" to "8" or blank
inline constexpr size_t kInitial = 203;    // 255
inline constexpr size_t kInitialLength = 255;
inline constexpr size_t kComment = 458;    // 69
}  // namespace field

static_assert(mapset::kReserved2 + 40 + 1 == kMapsetLength);
// EXTATT, the attribute source, MAPATTS and DSATTS stand together in both records.
static_assert(mapset::kAttrSource == mapset::kExtatt + 1 && mapset::kMapatts == mapset::kExtatt + 2 &&
              mapset::kDsatts == mapset::kExtatt + 9);
static_assert(map::kAttrSource == map::kExtatt + 1 && map::kMapatts == map::kExtatt + 2 &&
              map::kDsatts == map::kExtatt + 9);
static_assert(map::kTrailer + 2 == kMapLength);
static_assert(field::kComment + 69 == kFieldLength);

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A fixed-width text of a record without its trailing blanks and NULs.
inline void trimmed(const uint8_t* p, size_t width, char* out /* width + 1 */) {
  size_t n = width;
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
  std::memcpy(out, p, n);
  out[n] = '\0';
}

}  // namespace qrv::bmslist
