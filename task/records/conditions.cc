/*
 * Translates response numbers into condition names and abend codes, and attention bytes into key
 * descriptions. Both lookups scan a constant table from the top and return a pointer into it, or
 * null when no row matches. condition_abend builds on the first lookup and makes up a code and
 * name for a number without a row, so its callers get both fields filled in every case. No state
 * is kept between calls.
 */
#include "task/records/conditions.h"

#include <cstring>

namespace qrv {

// Rows can't be indexed by response number: the gaps shift them, so SYSIDERR (53) is row 52.
// DSIDERR repeats 12 and stands last, which makes FILENOTFOUND the answer for that number. A new
// row needs kConditionCount raised with it; a count above the number of rows would leave null
// names at the end. Names may have at most 16 characters and abend codes need four, because
// condition_abend copies them into fields of those sizes.
const Condition kConditions[kConditionCount] = {
    {"NORMAL", 0, "    "},        {"ERROR", 1, "AEIA"},        {"RDATT", 2, "    "},
    {"WRBRK", 3, "    "},         {"EOF", 4, "AEID"},          {"EODS", 5, "AEIE"},
    {"EOC", 6, "AEIF"},           {"INBFMH", 7, "AEIG"},       {"ENDINPT", 8, "AEIH"},
    {"NONVAL", 9, "AEII"},        {"NOSTART", 10, "AEIJ"},     {"TERMIDERR", 11, "AEIK"},
    {"FILENOTFOUND", 12, "AEIL"}, {"NOTFND", 13, "AEIM"},      {"DUPREC", 14, "AEIN"},
    {"DUPKEY", 15, "AEIO"},       {"INVREQ", 16, "AEIP"},      {"IOERR", 17, "AEIQ"},
    {"NOSPACE", 18, "AEIR"},      {"NOTOPEN", 19, "AEIS"},     {"ENDFILE", 20, "AEIT"},
    {"ILLOGIC", 21, "AEIU"},      {"LENGERR", 22, "AEIV"},     {"QZERO", 23, "AEIW"},
    {"SIGNAL", 24, "    "},       {"QBUSY", 25, "    "},       {"ITEMERR", 26, "AEIZ"},
    {"PGMIDERR", 27, "AEI0"},     {"TRANSIDERR", 28, "AEI1"},  {"ENDDATA", 29, "AEI2"},
    {"INVTSREQ", 30, "AEI3"},     {"EXPIRED", 31, "AEI4"},     {"RETPAGE", 32, "    "},
    {"RTEFAIL", 33, "    "},      {"RTESOME", 34, "    "},     {"TSIOERR", 35, "AEI8"},
    {"MAPFAIL", 36, "AEI9"},      {"INVERRTERM", 37, "AEYA"},  {"INVMPSZ", 38, "AEYB"},
    {"IGREQID", 39, "AEYC"},      {"OVERFLOW", 40, "AEYD"},    {"INVLDC", 41, "AEYE"},
    {"NOSTG", 42, "    "},        {"JIDERR", 43, "AEYG"},      {"QIDERR", 44, "AEYH"},
    {"NOJBUFSP", 45, "    "},     {"DSSTAT", 46, "AEYJ"},      {"SELNERR", 47, "AEYK"},
    {"FUNCERR", 48, "AEYL"},      {"UNEXPIN", 49, "AEYM"},     {"NOPASSBKRD", 50, "AEYN"},
    {"NOPASSBKWR", 51, "AEYO"},   {"SYSIDERR", 53, "AEYQ"},    {"ISCINVREQ", 54, "AEYR"},
    {"ENQBUSY", 55, "    "},      {"ENVDEFERR", 56, "AEYT"},   {"IGREQCD", 57, "AEYU"},
    {"SESSIONERR", 58, "AEYV"},   {"SYSBUSY", 59, "    "},     {"SESSBUSY", 60, "AEYX"},
    {"NOTALLOC", 61, "AEYY"},     {"CBIDERR", 62, "AEYZ"},     {"INVEXITREQ", 63, "AEY0"},
    {"INVPARTNSET", 64, "AEY1"},  {"INVPARTN", 65, "AEY2"},    {"PARTNFAIL", 66, "AEY3"},
    {"USERIDERR", 69, "    "},    {"NOTAUTH", 70, "AEY7"},     {"VOLIDERR", 71, "AEXV"},
    {"SUPPRESSED", 72, "    "},   {"WRONGSTAT", 73, "    "},   {"NAMEERROR", 74, "    "},
    {"RESIDERR", 75, "    "},     {"CCERROR", 76, "    "},     {"MAPERROR", 77, "    "},
    {"NOSPOOL", 80, "AEXH"},      {"TERMERR", 81, "    "},     {"ROLLEDBACK", 82, "AEXJ"},
    {"END", 83, "AEXK"},          {"DISABLED", 84, "AEXL"},    {"ALLOCERR", 85, "    "},
    {"STRELERR", 86, "    "},     {"OPENERR", 87, "    "},     {"SPOLBUSY", 88, "    "},
    {"SPOLERR", 89, "    "},      {"NODEIDERR", 90, "    "},   {"TASKIDERR", 91, "AEXX"},
    {"TCIDERR", 92, "AEX0"},      {"DSNNOTFOUND", 93, "AEX1"}, {"LOADING", 94, "    "},
    {"MODELIDERR", 95, "    "},   {"OUTDESCRERR", 96, "    "}, {"PARTNERIDERR", 97, "AEX5"},
    {"PROFILEIDERR", 98, "AEX6"}, {"NOTPOSS", 255, "    "},    {"DSIDERR", 12, "AEIL"},
};

const Condition* find_condition(uint32_t resp) {
  for (const Condition& c : kConditions) {
    // The table's 16-bit number is widened for the comparison, so a large value isn't cut down to
    // a false match: 65552 (65536 + 16) doesn't find INVREQ.
    if (c.resp == resp) return &c;
  }
  return nullptr;
}

void condition_abend(uint32_t resp, char code[4], char name[16]) {
  // The blanks go in first because a table name is copied without its NUL and rarely fills the
  // field. Neither output is NUL-terminated, so callers must use the fixed widths 4 and 16.
  std::memset(name, ' ', 16);
  if (const Condition* c = find_condition(resp)) {
    // For a condition without an abend code this stores four blanks, as for NOSTG (42); the '#'
    // form is kept for numbers missing from the table.
    std::memcpy(code, c->abend, 4);
    std::memcpy(name, c->name, std::strlen(c->name));
    return;
  }
  // 52 gives "#052" and 1234 gives "#234". Numbers that differ by a multiple of 1000 share a code,
  // so the code alone doesn't identify the response.
  const uint32_t last3 = resp % 1000;
  code[0] = '#';
  code[1] = static_cast<char>('0' + last3 / 100);
  code[2] = static_cast<char>('0' + last3 / 10 % 10);
  code[3] = static_cast<char>('0' + last3 % 10);
  // The text is exactly 16 characters with its final blank, so it replaces all the padding and its
  // NUL stays behind.
  std::memcpy(name, "UNKNOWN EIBRESP ", 16);
}

// Each number is the row's position plus one, and no attention byte occurs twice, so the order
// doesn't affect find_aid.
const AidKey kAidKeys[kAidCount] = {
    {"PF1", 1, 0x31, 1},       {"PF2", 2, 0x32, 1},      {"PF3", 3, 0x33, 1},
    {"PF4", 4, 0x34, 1},       {"PF5", 5, 0x35, 1},      {"PF6", 6, 0x36, 1},
    {"PF7", 7, 0x37, 1},       {"PF8", 8, 0x38, 1},      {"PF9", 9, 0x39, 1},
    {"PF10", 10, 0x3A, 1},     {"PF11", 11, 0x23, 1},    {"PF12", 12, 0x40, 1},
    {"PF13", 13, 0x41, 1},     {"PF14", 14, 0x42, 1},    {"PF15", 15, 0x43, 1},
    {"PF16", 16, 0x44, 1},     {"PF17", 17, 0x45, 1},    {"PF18", 18, 0x46, 1},
    {"PF19", 19, 0x47, 1},     {"PF20", 20, 0x48, 1},    {"PF21", 21, 0x49, 1},
    {"PF22", 22, 0x5B, 1},     {"PF23", 23, 0x2E, 1},    {"PF24", 24, 0x3C, 1},
    {"ENTER", 25, 0x27, 0},    {"CLEAR", 26, 0x5F, 1},   {"PA1", 27, 0x25, 1},
    {"PA2", 28, 0x3E, 1},      {"PA3", 29, 0x2C, 1},     {"CLRPARTN", 30, 0x6A, 0},
    {"OPERID", 31, 0x57, 0},   {"LIGHTPEN", 32, 0x3D, 0}, {"TRIGGER", 33, 0x7F, 0},
    {"ANYKEY", 34, 0x00, 2},
};

const AidKey* find_aid(uint8_t ascii) {
  for (const AidKey& k : kAidKeys) {
    // Expects the ASCII form; an EBCDIC byte must be converted first. A zero byte matches the
    // ANYKEY row and doesn't return null.
    if (k.byte == ascii) return &k;
  }
  return nullptr;
}

}  // namespace qrv
