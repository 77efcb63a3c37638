/*
 * Turns definition text into fixed-layout records and records back into text. Both directions work
 * from the table in forms(), which gives each record type its fields, their offsets and how their
 * bytes are coded. Parsing opens a record at each heading, stores field lines as they come, and
 * checks fields that depend on one another only when the block ends, so their order within a block
 * does not matter. Helpers report a fault as a message and success as an empty string. The caller
 * receives records only if the whole text parses.
 */
#include "outside/qrvdefs/deftext.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "api/sqlapi.h"

namespace qrv::defs {
namespace {

using namespace qrv::rd;

// Selects how store_field, is_zero_field and field_text treat a field's bytes. A new kind needs a
// case in store_field and field_text, and one in is_zero_field too unless its size is simply
// `width`.
enum class Kind {
  kName,      // no blanks, at most `width` characters
  kText,      // any printable characters, at most `width`
  kNum,       // decimal, `width` 1, 2 or 4 bytes big-endian, lo..hi
  kHex,       // hexadecimal ("0x30000000"), 4 bytes
  kFlag,      // YES or NO
  kEnum,      // one of `names`, stored as its index (or `values[index]`)
  kKeys,      // security key numbers 1 .. width*8, one bit each, key 1 = X'80' of byte 0
  kSet,       // names, each a flag byte at offset + its index in `names` ("" = no member)
  kList,      // up to `count` names of `width` characters; with `count_at` a BE16 count
  kChar,      // one character
  kPassword,  // USER: the password as entered
  kDatabase,  // a database name: 1..width letters, digits or "_", a letter first
};

// Which record kind a field belongs to, for fields that share bytes by kind.
enum class When { kAlways, kRemoteQueue, kLocalQueue, kQknLink, kAppcLink };

// The table in forms() fills these members by position, so their order here is part of the table's
// format.
struct Field {
  const char* name;
  Kind kind;
  // Counted from the start of the record, header included, which is why the first type-specific
  // field sits at 81.
  uint16_t offset;
  // Bytes in the record, or for kList the size of one entry. kFlag and kSet leave it 0, since
  // their size follows from the kind or from `names`.
  uint16_t width = 0;
  // Inclusive bounds that only kNum checks. hi must fit in `width` bytes, because store_num drops
  // higher bits without notice.
  uint32_t lo = 0, hi = 0;
  // The position is what gets stored, so a name may not be moved or removed. An empty string holds
  // the place of a value that text cannot select.
  std::vector<const char*> names = {};
  When when = When::kAlways;
  uint16_t count = 0;        // kList: most entries
  int count_at = -1;         // kList: offset of the BE16 count, -1 for a fixed list
};

struct TypeForm {
  uint8_t type;
  const char* name;
  // Limits the name as typed in the heading. The header still stores it blank-padded to 8
  // characters.
  int name_width;            // 8, or 4 for 4-character identifiers
  bool has_group;            // heading carries a group
  std::vector<Field> fields;
};

// The position is the offset of the switch byte from 902, so QKN, the fourteenth, is byte 915 and
// GETMAINLIMIT follows at 916. The empty entry skips byte 908.
const std::vector<const char*> kSwitchNames = {
    "STORAGE", "REQUEST", "PARTICIPANT", "EXIT", "QUEUE", "SCHEDULE", "",
    "TABLE", "COMMAND", "TERMINAL", "INTERCOMM", "WRAPDUMP", "MESSAGE", "QKN"};

// Built once, on the first call. Fields are listed in the order format_definition writes them.
// Offsets are the stored record layout, so a changed width must still end before the next field:
// PAGING takes 4 entries of 7 from 925 and ends where SHUTSECURITY starts, at 953. Some fields
// overlap on purpose, such as TRANSACTION and REMOTESYSTEM at 87 in TDQUEUE, and each of these
// carries a `when` that says which one the record holds.
const std::vector<TypeForm>& forms() {
  static const std::vector<TypeForm> f = {
      {kGroup, "GROUP", 8, false, {}},
      {kTransaction, "TRANSACTION", 4, true,
       {{"PROGRAM", Kind::kName, 81, 8},
        {"REMOTESYSTEM", Kind::kName, 89, 4},
        {"REMOTENAME", Kind::kName, 93, 4},
        {"TWASIZE", Kind::kNum, 97, 2, 0, 32767},
        {"PRIORITY", Kind::kNum, 99, 1, 0, 255},
        {"SECURITYKEY", Kind::kKeys, 100, 3},
        {"SECURITYFLAG", Kind::kNum, 103, 1, 0, 255},
        {"INPUTTRANSLATION", Kind::kFlag, 104},
        {"DISABLED", Kind::kFlag, 105},
        {"DEFAULTKEYS", Kind::kKeys, 106, 8}}},
      {kFile, "FILE", 8, true,
       {{"REMOTESYSTEM", Kind::kName, 81, 4},
        {"BASE", Kind::kName, 85, 8},
        {"ORGANISATION", Kind::kEnum, 106, 1, 0, 0, {"KSDS", "ESDS", "RRDS", "PATH"}},
        {"REFUSE", Kind::kSet, 107, 0, 0, 0, {"READ", "UPDATE", "WRITE", "", "BROWSE", "DELETE"}},
        {"FORMAT", Kind::kEnum, 113, 1, 0, 0, {"FIXED", "VARIABLE"}},
        {"DSNAME", Kind::kText, 119, 255},
        {"DSNAME2", Kind::kText, 374, 16},
        {"RECORDSIZE", Kind::kNum, 390, 2, 0, 32767},
        {"MINSIZE", Kind::kNum, 392, 2, 0, 32767},
        {"KEYLENGTH", Kind::kNum, 394, 2, 0, 32767},
        {"KEYPOSITION", Kind::kNum, 396, 2, 0, 32767},
        {"SECURITYKEY", Kind::kKeys, 398, 3}}},
      {kProgram, "PROGRAM", 8, true,
       {{"KIND", Kind::kEnum, 81, 1, 0, 0, {"PROGRAM", "TABLE", "REMOTE", "PLT"}},
        {"REMOTESYSTEM", Kind::kName, 82, 4},
        {"REMOTENAME", Kind::kName, 86, 8},
        {"SECURITYKEY", Kind::kKeys, 94, 3},
        {"REENTRANT", Kind::kFlag, 97},
        {"DISABLED", Kind::kFlag, 98}}},
      {kTdQueue, "TDQUEUE", 4, true,
       {{"KIND", Kind::kEnum, 81, 1, 0, 0, {"INTRA", "EXTRA", "INDIRECT", "REMOTE"}},
        {"RECOVERABLE", Kind::kFlag, 82},
        {"TRIGGERLEVEL", Kind::kNum, 83, 4, 0, 0x7fffffff},
        {"TRANSACTION", Kind::kName, 87, 4, 0, 0, {}, When::kLocalQueue},
        {"REMOTESYSTEM", Kind::kName, 87, 4, 0, 0, {}, When::kRemoteQueue},
        {"TERMINAL", Kind::kName, 91, 4, 0, 0, {}, When::kLocalQueue},
        {"REMOTENAME", Kind::kName, 91, 4, 0, 0, {}, When::kRemoteQueue},
        {"TERMINALTRIGGER", Kind::kFlag, 95},
        {"INDIRECT", Kind::kName, 96, 4},
        {"SECURITYKEY", Kind::kKeys, 100, 3},
        {"DSNAME", Kind::kText, 118, 255}}},
      {kSit, "SIT", 8, false,
       {{"GROUPS", Kind::kList, 83, 8, 0, 0, {}, When::kAlways, kSitMaxGroups, 81},
        {"TASKS", Kind::kNum, 883, 2, 0, 999},
        {"PRINTER", Kind::kFlag, 885},
        {"QKN", Kind::kSet, 886, 0, 0, 0, {"TCP", "NETBIOS", "NAMEDPIPES", "IPX"}},
        {"SYSID", Kind::kName, 890, 4},
        {"PAGES", Kind::kNum, 894, 2, 0, 2048},
        {"BASE", Kind::kHex, 896, 4},
        {"TRACESLOTS", Kind::kNum, 900, 2, 0, 1807},
        {"TRACE", Kind::kSet, 902, 0, 0, 0, kSwitchNames},
        {"GETMAINLIMIT", Kind::kNum, 916, 4, 0, 0x7fffffff},
        {"CWA", Kind::kNum, 920, 2, 0, 32767},
        {"DATEFORM", Kind::kEnum, 922, 1, 0, 0, {"", "YMD", "MDY", "DMY"}},
        {"DATESEP", Kind::kChar, 923, 1},
        {"TIMESEP", Kind::kChar, 924, 1},
        {"PAGING", Kind::kList, 925, 7, 0, 0, {}, When::kAlways, 4},
        {"SHUTSECURITY", Kind::kEnum, 953, 1, 0, 0, {"NONE", "SIGNON", "REFUSED"}},
        {"SHUTKEY", Kind::kNum, 954, 1, 0, 64},
        {"ZJTSNR", Kind::kText, 955, kSitQueueName},
        {"ZJTSRC", Kind::kText, 955 + kSitQueueName, kSitQueueName},
        {"ZJTDNR", Kind::kText, 955 + 2 * kSitQueueName, kSitQueueName},
        {"ZJTDRC", Kind::kText, 955 + 3 * kSitQueueName, kSitQueueName},
        {"DATABASE", Kind::kDatabase, 1467, 32},
        {"DBKIND", Kind::kNum, 1499, 1, 4, 8}}},
      {kUser, "USER", 8, false,
       {{"PASSWORD", Kind::kPassword, 81, 8},
        {"OPERATORID", Kind::kName, 90, 3},
        {"OPERATORCLASS", Kind::kNum, 96, 3, 0, 0xffffff},
        {"SECURITYKEYS", Kind::kKeys, 107, 8},
        {"PRIORITY", Kind::kNum, 117, 1, 0, 255}}},
      {kTsQueue, "TSQUEUE", 8, true,
       {{"REMOTESYSTEM", Kind::kName, 81, 4},
        {"GENERIC", Kind::kNum, 85, 1, 0, 255},
        {"REMOTENAME", Kind::kName, 86, 8},
        {"SECURITYKEY", Kind::kKeys, 94, 3}}},
      {kTerminal, "TERMINAL", 4, true,
       {{"NETNAME", Kind::kName, 81, 8},
        {"TERMTYPE", Kind::kName, 89, 8},
        {"OUTOFSERVICE", Kind::kFlag, 97}}},
      {kConnection, "CONNECTION", 4, true,
       {{"NETNAME", Kind::kName, 81, 8},
        {"CONNECTION", Kind::kName, 89, 8},
        {"LINK", Kind::kEnum, 97, 1, 0, 0, {"", "APPC", "QKN"}},
        {"SESSIONS", Kind::kNum, 98, 1, 0, 255},
        {"ALIAS", Kind::kName, 99, 8},
        {"PROTOCOL", Kind::kName, 107, 8, 0, 0, {}, When::kQknLink},
        {"MODE", Kind::kName, 107, 8, 0, 0, {}, When::kAppcLink}}},
      {kTermType, "TERMTYPE", 8, true, {{"DEVICECLASS", Kind::kNum, 81, 1, 0, 255}}},
      {kPlt, "PLT", 8, true,
       {{"PROGRAMS", Kind::kList, kPltEntriesPos, kPltEntryLength, 0, 0, {}, When::kAlways,
         kPltEntryCount}}},
  };
  return f;
}

// Compares exactly, so the caller passes the name in upper case. Returns null for an unknown type.
const TypeForm* form_by_name(const std::string& name) {
  for (const auto& f : forms())
    if (name == f.name) return &f;
  return nullptr;
}
const TypeForm* form_by_type(uint8_t type) {
  for (const auto& f : forms())
    if (type == f.type) return &f;
  return nullptr;
}

// Carriage return counts as a blank, so text with CR LF line ends parses the same. A string of
// nothing but blanks becomes empty.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}
// Changes only a to z, whatever the locale. Type names, field names and keyword values go through
// it; names such as those of programs or groups keep their case.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
// Empty items are kept and the result has at least one item: "A,,B" gives three and an empty value
// gives one empty item. The list kinds in store_field refuse empty items, so a stray comma is
// reported instead of ignored.
std::vector<std::string> split_list(const std::string& v) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : v) {
    if (c == ',') {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(trim(cur));
  return out;
}
bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}
// Checks a name: 1..width printable characters without blanks or commas.
std::string check_name(const std::string& v, size_t width) {
  if (v.empty()) return "is empty";
  if (v.size() > width) return "is longer than " + std::to_string(width) + " characters";
  // Commas would split an entry when a list is read back, and brackets mark headings, so neither
  // may be part of a name.
  for (unsigned char c : v)
    if (c <= 0x20 || c > 0x7e || c == ',' || c == '[' || c == ']') return "holds a blank or a character a name cannot hold";
  return "";
}
bool parse_number(const std::string& v, uint64_t& out, int base = 10) {
  // At most 12 digits keeps strtoull well below overflow in base 10 and 16, so no range error has
  // to be checked. On this return `out` is not set, so callers test the result before they look at
  // the number.
  if (v.empty() || v.size() > 12) return false;
  char* end = nullptr;
  out = std::strtoull(v.c_str(), &end, base);
  // The whole string must have been used up. Signs are refused because strtoull would accept them
  // and wrap a negative number to a huge one.
  return *end == '\0' && v[0] != '-' && v[0] != '+';
}
// Fills from the last byte back, giving big-endian order: 300 in two bytes becomes X'01' X'2C'.
void store_num(uint8_t* at, uint16_t width, uint32_t v) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
// Reverse of store_num, for up to 4 bytes: X'01' X'2C' gives 1 * 256 + 44 = 300.
uint32_t load_num(const uint8_t* at, uint16_t width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | at[i];
  return v;
}
// The caller must have checked that v fits in width; a longer value would run on into the next
// field.
void put_text(uint8_t* at, size_t width, const std::string& v) {
  std::memset(at, ' ', width);
  std::memcpy(at, v.data(), v.size());
}
// Drops trailing blanks and zero bytes alike, so a field that was never set and one padded with
// blanks both read as empty.
std::string get_text(const uint8_t* at, size_t width) {
  size_t n = width;
  while (n > 0 && (at[n - 1] == ' ' || at[n - 1] == 0)) --n;
  return std::string(reinterpret_cast<const char*>(at), n);
}

// Stores one field value into the record; returns "" or what is wrong with it.
std::string store_field(const Field& f, const std::string& value, Definition& d) {
  uint8_t* at = d.area + f.offset;
  // A refused kKeys, kSet or kList value may leave its bytes partly changed. That does no harm
  // because parse_definitions gives up the whole text on any fault.
  switch (f.kind) {
    case Kind::kName: {
      std::string e = check_name(value, f.width);
      if (!e.empty()) return e;
      put_text(at, f.width, value);
      return "";
    }
    // Unlike a name, text may hold blanks and may be empty, which stores all blanks.
    case Kind::kText:
      if (value.size() > f.width) return "is longer than " + std::to_string(f.width) + " characters";
      if (!printable(value)) return "holds a character other than printable ASCII";
      put_text(at, f.width, value);
      return "";
    case Kind::kNum: {
      uint64_t n;
      // The parse result has to be tested first, since n may be unset when it fails.
      if (!parse_number(value, n) || n < f.lo || n > f.hi)
        return "is not a number from " + std::to_string(f.lo) + " to " + std::to_string(f.hi);
      store_num(at, f.width, static_cast<uint32_t>(n));
      return "";
    }
    case Kind::kHex: {
      uint64_t n;
      std::string v = value;
      // The prefix is optional, so "0x30000000" and "30000000" store the same four bytes.
      if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v = v.substr(2);
      // Twelve hexadecimal digits can exceed 32 bits, so the value is checked before the cast
      // would cut it.
      if (!parse_number(v, n, 16) || n > 0xffffffffu) return "is not a hexadecimal address";
      store_num(at, 4, static_cast<uint32_t>(n));
      return "";
    }
    case Kind::kFlag: {
      std::string u = upper(value);
      if (u != "YES" && u != "NO") return "is not YES or NO";
      *at = u == "YES" ? 1 : 0;
      return "";
    }
    case Kind::kEnum: {
      std::string u = upper(value);
      for (size_t i = 0; i < f.names.size(); ++i) {
        // Reserved places are passed over, so an empty value cannot select one. DATEFORM = MDY
        // matches at index 2 and stores 2.
        if (*f.names[i] != '\0' && u == f.names[i]) {
          *at = static_cast<uint8_t>(i);
          return "";
        }
      }
      std::string all;
      for (const char* n : f.names)
        if (*n) all += std::string(all.empty() ? "" : ", ") + n;
      return "is not one of " + all;
    }
    case Kind::kKeys: {
      // Cleared first, so the bits end up as exactly the keys listed.
      std::memset(at, 0, f.width);
      for (const std::string& k : split_list(value)) {
        uint64_t n;
        if (!parse_number(k, n) || n < 1 || n > f.width * 8u)
          return "holds \"" + k + "\", not a key from 1 to " + std::to_string(f.width * 8);
        // Key 10 gives byte 9 / 8 = 1 and bit X'80' >> 1 = X'40'. A key listed twice just sets the
        // same bit again.
        at[(n - 1) / 8] |= static_cast<uint8_t>(0x80 >> ((n - 1) % 8));
      }
      return "";
    }
    case Kind::kSet: {
      // Turns off the named members only; a byte whose name is empty keeps its value.
      for (size_t i = 0; i < f.names.size(); ++i)
        if (*f.names[i]) at[i] = 0;
      for (const std::string& m : split_list(upper(value))) {
        // An empty item is made to match nothing, or it would find the reserved empty name and set
        // that byte.
        size_t i = 0;
        while (i < f.names.size() && (m.empty() || m != f.names[i])) ++i;
        if (i == f.names.size()) return "holds \"" + m + "\", which it does not know";
        at[i] = 1;
      }
      return "";
    }
    case Kind::kList: {
      std::vector<std::string> items = split_list(value);
      if (items.size() > f.count) return "holds more than " + std::to_string(f.count) + " names";
      // Unused entries are zeros in a list with a count and blanks in a fixed list, where
      // field_text finds the end by looking for blank entries.
      std::memset(at, f.count_at >= 0 ? 0 : ' ', size_t{f.count} * f.width);
      for (size_t i = 0; i < items.size(); ++i) {
        std::string e = check_name(items[i], f.width);
        if (!e.empty()) return "entry \"" + items[i] + "\" " + e;
        put_text(at + i * f.width, f.width, items[i]);
      }
      // Written once every entry has passed its check, so the count matches the names stored.
      if (f.count_at >= 0) store_num(d.area + f.count_at, 2, static_cast<uint32_t>(items.size()));
      return "";
    }
    case Kind::kDatabase:
      if (!sqlapi_valid_name(value.data(), value.size())) {
        return "is not 1 to " + std::to_string(f.width) + " letters, digits or _ (a letter first)";
      }
      put_text(at, f.width, value);
      return "";
    case Kind::kChar:
      // The value arrives trimmed, so a blank cannot be given as the character.
      if (value.size() != 1 || !printable(value)) return "is not one character";
      *at = static_cast<uint8_t>(value[0]);
      return "";
    case Kind::kPassword:
      // A listing shows a stored password as "(stored)"; loading it back must not make
      // that text the password.
      if (value == "(stored)") return "is only shown as \"(stored)\" in a listing; give the password as entered";
      if (value.empty() || value.size() > 8) return "is not 1 to 8 characters";
      if (!printable(value)) return "holds a character other than printable ASCII";
      // Nothing is written to the record here; the password travels beside it in the Definition,
      // and has_password tells the caller that one was given.
      d.password = value;
      d.has_password = true;
      return "";
  }
  return "cannot be stored";
}

// Tells format_definition which fields to leave out. A number 0, a flag of NO or an enum at index
// 0 counts as unset, so KIND = INTRA is not listed for a queue. In the text kinds blanks count as
// well as zeros.
bool is_zero_field(const Field& f, const uint8_t* rec) {
  const uint8_t* at = rec + f.offset;
  size_t n = f.width;
  switch (f.kind) {
    case Kind::kFlag: case Kind::kEnum: case Kind::kChar: n = 1; break;
    case Kind::kHex: n = 4; break;
    case Kind::kSet: n = f.names.size(); break;
    case Kind::kList:
      // The count alone decides, whatever bytes the entries hold.
      if (f.count_at >= 0) return load_num(rec + f.count_at, 2) == 0;
      n = size_t{f.count} * f.width;
      break;
    default: break;
  }
  for (size_t i = 0; i < n; ++i)
    if (at[i] != 0 && !((f.kind == Kind::kName || f.kind == Kind::kText || f.kind == Kind::kList ||
                         f.kind == Kind::kPassword || f.kind == Kind::kDatabase) && at[i] == ' '))
      return false;
  return true;
}

std::string field_text(const Field& f, const uint8_t* rec) {
  const uint8_t* at = rec + f.offset;
  switch (f.kind) {
    case Kind::kName: case Kind::kText: case Kind::kDatabase: return get_text(at, f.width);
    case Kind::kNum: return std::to_string(load_num(at, f.width));
    case Kind::kHex: {
      char b[16];
      std::snprintf(b, sizeof b, "0x%08X", load_num(at, 4));
      return b;
    }
    // A byte that is neither 0 nor 1 is shown as its number, so an odd record can be seen for what
    // it is.
    case Kind::kFlag: return *at == 1 ? "YES" : *at == 0 ? "NO" : std::to_string(*at);
    case Kind::kEnum:
      // An index beyond the names, or at a reserved place, is shown as a number; the bounds test
      // must come first.
      return *at < f.names.size() && *f.names[*at] ? f.names[*at] : std::to_string(*at);
    case Kind::kKeys: {
      std::string s;
      // Reads the bits in the order store_field sets them: X'80' X'40' gives "1,10".
      for (int k = 1; k <= f.width * 8; ++k)
        if (at[(k - 1) / 8] & (0x80 >> ((k - 1) % 8))) s += (s.empty() ? "" : ",") + std::to_string(k);
      return s;
    }
    case Kind::kSet: {
      std::string s;
      for (size_t i = 0; i < f.names.size(); ++i)
        if (*f.names[i] && at[i]) s += std::string(s.empty() ? "" : ",") + f.names[i];
      return s;
    }
    case Kind::kList: {
      size_t n = f.count_at >= 0 ? load_num(rec + f.count_at, 2) : f.count;
      // The count comes from the record, so it is cut to the size of the list to keep the loop
      // below from reading beyond it.
      if (n > f.count) n = f.count;
      // A fixed list has no count, so blank entries are taken off its end. A blank entry between
      // two names stays and shows as an empty item.
      if (f.count_at < 0)
        while (n > 0 && get_text(at + (n - 1) * f.width, f.width).empty()) --n;
      std::string s;
      for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + get_text(at + i * f.width, f.width);
      return s;
    }
    case Kind::kChar: return std::string(1, static_cast<char>(*at));
    case Kind::kPassword: return "(stored)";
  }
  return "";
}

// Decides by the kind byte already in the record: 81 for a queue, where 3 is REMOTE, and 97 for a
// connection. A link byte that is not APPC counts as QKN, including 0 when LINK was not given.
bool field_applies(const Field& f, const uint8_t* rec) {
  switch (f.when) {
    case When::kAlways: return true;
    case When::kRemoteQueue: return rec[81] == 3;
    case When::kLocalQueue: return rec[81] != 3;
    case When::kQknLink: return rec[97] != kLinkAppc;
    case When::kAppcLink: return rec[97] == kLinkAppc;
  }
  return true;
}

// Sets the key and the common part of a new definition from its heading.
std::string start_definition(const std::string& heading, Definition& d, const TypeForm*& form) {
  std::istringstream in(heading);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "the heading names no type";
  // The type may be typed in any case; the name and group after it are stored as given.
  form = form_by_name(upper(words[0]));
  if (form == nullptr) return "\"" + words[0] + "\" is not a definition type";
  size_t want = form->has_group ? 3 : 2;
  if (words.size() != want)
    return std::string("a ") + form->name + " heading is [" + form->name +
           (form->has_group ? " name group]" : " name]");
  std::string e = check_name(words[1], form->name_width);
  if (!e.empty()) return "the name \"" + words[1] + "\" " + e;
  // GroupRec serves for each type here because only the common header is touched.
  GroupRec& h = as<GroupRec>(d.area);
  // Types without a separate group fill just one half of the key. A GROUP's own name goes in the
  // group part with zeros for the name; a USER has zeros for the group, and a SIT has blanks.
  if (form->type == kGroup) {
    put_text(h.h.group, 8, words[1]);
    std::memset(h.h.name, 0, 8);
  } else if (form->type == kUser) {
    std::memset(h.h.group, 0, 8);
    put_text(h.h.name, 8, words[1]);
  } else if (form->type == kSit) {
    std::memset(h.h.group, ' ', 8);
    put_text(h.h.name, 8, words[1]);
  } else {
    e = check_name(words[2], 8);
    if (!e.empty()) return "the group \"" + words[2] + "\" " + e;
    put_text(h.h.group, 8, words[2]);
    put_text(h.h.name, 8, words[1]);
  }
  h.h.type = form->type;
  std::memset(h.h.desc, ' ', sizeof h.h.desc);
  set_be16(h.h.version, rd_version(form->type));
  set_be16(h.h.level, rd_level(form->type));
  return "";
}

// Checks the fields that share bytes by queue kind once the whole block is read.
std::string finish_definition(const TypeForm& form, const std::set<std::string>& given,
                              Definition& d) {
  for (const Field& f : form.fields) {
    // Only fields that were given and do not fit the final kind are faults. TERMINAL in a block
    // with KIND = REMOTE ends up here, whichever of the two lines came first.
    if (!given.count(f.name) || field_applies(f, d.area)) continue;
    switch (f.when) {
      case When::kRemoteQueue: return std::string(f.name) + " needs KIND = REMOTE";
      case When::kQknLink: return std::string(f.name) + " goes only with LINK = QKN";
      case When::kAppcLink: return std::string(f.name) + " goes only with LINK = APPC";
      default: return std::string(f.name) + " does not go with KIND = REMOTE";
    }
  }
  if (form.type == kConnection) {
    ConnectionRec& c = as<ConnectionRec>(d.area);
    if (c.link_kind != kLinkAppc) {
      // Makes the default explicit: a connection without LINK is stored as QKN and, if no PROTOCOL
      // was given, as QKNTCP.
      c.link_kind = kLinkQkn;
      if (!given.count("PROTOCOL")) put_text(c.protocol, 8, "QKNTCP");
      // Takes all eight bytes, which is why the names compared below are padded with blanks. The
      // case must match too, since names are not put in upper case.
      std::string p(reinterpret_cast<const char*>(c.protocol), 8);
      if (p != "QKNTCP  " && p != "QKNNAMP " && p != "QKNNETB " && p != "QKNIPX  ")
        return "PROTOCOL is one of QKNTCP, QKNNAMP, QKNNETB, QKNIPX";
    }
    // Only a note on standard error; the definition is still accepted.
    if (c.sessions == 1 && c.link_kind == kLinkQkn)
      std::fprintf(stderr, "note: CONNECTION %.4s has SESSIONS = 1: only the region whose system "
                           "id is the smaller of the two starts conversations on it\n",
                   reinterpret_cast<const char*>(c.h.name));
  }
  if (form.type == kSit && given.count("DBKIND") && !given.count("DATABASE")) {
    return "DBKIND needs DATABASE";
  }
  // KIND = EXTRA is index 1 and has a second flag in the record that no field of the table sets,
  // so it is set here.
  if (form.type == kTdQueue && d.area[81] == 1) as<TdQueueRec>(d.area).extrapartition = 1;
  return "";
}

}  // namespace

// An unknown type gives an empty string, not null, so the result can be printed directly.
const char* type_name(uint8_t type) {
  const TypeForm* f = form_by_type(type);
  return f ? f->name : "";
}

bool parse_definitions(const std::string& text, std::vector<Definition>& out, ParseError& err) {
  // Emptied at once, so after a failure the caller is not left with records from an earlier parse.
  out.clear();
  std::vector<Definition> defs;
  std::map<std::string, int> keys;  // key bytes -> line
  std::set<std::string> given;
  const TypeForm* form = nullptr;
  int lineno = 0;
  // Reports the line and message and overwrites the passwords read so far before the records are
  // dropped.
  auto fail = [&](int line, const std::string& msg) {
    err.line = line;
    err.message = msg;
    for (auto& d : defs) d.password.assign(d.password.size(), '\0');
    return false;
  };
  // Ends the current block, if there is one. Setting form back to null means a block is not
  // checked twice.
  auto close_block = [&]() -> std::string {
    if (form == nullptr) return "";
    std::string e = finish_definition(*form, given, defs.back());
    form = nullptr;
    return e;
  };
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    ++lineno;
    std::string line = trim(raw);
    // Only a # at the start of a line makes a comment; further on it is part of the value.
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return fail(lineno, "a heading must end with \"]\"");
      // A fault found at the end of a block is reported at that block's heading, so the line is
      // taken before the new record is added.
      int head_line = defs.empty() ? 0 : defs.back().line;
      std::string e = close_block();
      if (!e.empty()) return fail(head_line, e);
      defs.emplace_back();
      // This reference holds only until the next heading, because adding a record may move the
      // vector's contents.
      Definition& d = defs.back();
      d.line = lineno;
      // Cleared after close_block, which still needs the names given in the old block.
      given.clear();
      e = start_definition(line.substr(1, line.size() - 2), d, form);
      if (!e.empty()) return fail(lineno, e);
      std::string key(reinterpret_cast<const char*>(d.area), kRdKeyLen);
      // Compares raw key bytes. If the key is already there, the map keeps the first line number,
      // which the message then names.
      auto [it, fresh] = keys.emplace(key, lineno);
      if (!fresh) return fail(lineno, "this definition was already given on line " + std::to_string(it->second));
      continue;
    }
    if (form == nullptr) return fail(lineno, "a field line comes before the first [TYPE name group] heading");
    // Splits at the first equals sign, so "DSNAME = a=b" has the value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail(lineno, "the line is no \"FIELD = value\"");
    std::string name = upper(trim(line.substr(0, eq)));
    std::string value = trim(line.substr(eq + 1));
    Definition& d = defs.back();
    if (!given.insert(name).second) return fail(lineno, name + " is given twice");
    // Handled apart from the table because DESC sits in the header that all types share.
    if (name == "DESC") {
      if (value.size() > 60) return fail(lineno, "DESC is longer than 60 characters");
      if (!printable(value)) return fail(lineno, "DESC holds a character other than printable ASCII");
      put_text(as<RdHeader>(d.area).desc, 60, value);
      continue;
    }
    const Field* field = nullptr;
    for (const Field& f : form->fields) {
      if (name == f.name) {
        // Two fields may share bytes by queue kind; either spelling is taken here and
        // checked against the kind at the end of the block.
        if (field == nullptr) field = &f;
      }
    }
    if (field == nullptr) return fail(lineno, name + " is not a field of " + form->name);
    std::string e = store_field(*field, value, d);
    if (!e.empty()) return fail(lineno, name + " " + e);
  }
  // The last block has no heading after it to close it. Text without any heading passes here and
  // gives an empty result.
  std::string e = close_block();
  if (!e.empty()) return fail(defs.back().line, e);
  out = std::move(defs);
  return true;
}

// Appends to text and does not clear it, so several records can be written one after another. A
// type without a form gives a line starting with #, which parse_definitions skips, and the result
// false.
bool format_definition(const uint8_t* rec, std::string& text) {
  const RdHeader& h = as<RdHeader>(rec);
  const TypeForm* form = form_by_type(h.type);
  std::string group = get_text(h.group, 8), name = get_text(h.name, 8);
  if (form == nullptr) {
    text += "# record of type " + std::to_string(h.type) + " \"" + name + "\" in group \"" + group +
            "\" has no text form\n";
    return false;
  }
  text += std::string("[") + form->name + " ";
  // Writes the words in the order start_definition expects them, with a GROUP's name taken from
  // the group part of the key.
  if (form->type == kGroup) text += group;
  else if (form->has_group) text += name + " " + group;
  else text += name;
  text += "]\n";
  std::string desc = get_text(h.desc, 60);
  if (!desc.empty()) text += "DESC = " + desc + "\n";
  for (const Field& f : form->fields) {
    // Without the first test, bytes shared by two fields would be listed under both names; a
    // remote queue shows offset 87 as REMOTESYSTEM and not as TRANSACTION too.
    if (!field_applies(f, rec) || is_zero_field(f, rec)) continue;
    text += std::string(f.name) + " = " + field_text(f, rec) + "\n";
  }
  return true;
}

}  // namespace qrv::defs
