// The operand vocabulary of QRVMSD, QRVMDI and QRVMDF: which keywords each takes, which
// values, what each stores in its record and which error a wrong one gives. Keywords and
// values are case-sensitive, matched as blank-padded texts.
#include <cstring>

#include "platform/codeset/codeset.h"
#include "tools/qrvpbms/import.h"

namespace qrv::bms_import {

namespace ms = bmslist::mapset;
namespace mp = bmslist::map;
namespace fd = bmslist::field;

namespace {

// Matches when `text` is `word` followed by blanks up to `width`. The blanks are checked as well,
// so "IN" does not match a field holding "INOUT". An empty word matches an all-blank field, and a
// word longer than the field fails before memcmp reads.
bool equals(const char* text, size_t width, const char* word) {
  size_t n = std::strlen(word);
  if (n > width || std::memcmp(text, word, n) != 0) return false;
  for (size_t i = n; i < width; ++i) {
    if (text[i] != ' ') return false;
  }
  return true;
}

bool keyword_is(const Operand& op, const char* word) { return equals(op.keyword, 8, word); }
bool value_is(const Operand& op, size_t i, const char* word) {
  return equals(op.values[i], kValueWidth, word);
}
bool value_blank(const Operand& op, size_t i) { return equals(op.values[i], kValueWidth, ""); }

// A value up to its last non-blank.
std::string cut(const char* v) {
  size_t n = kValueWidth;
  while (n > 0 && v[n - 1] == ' ') --n;
  // An all-blank value gives an empty string, which callers test as "no value given".
  return std::string(v, n);
}

// Copies the first `width` characters of value 1 unchecked: a longer value is cut and a shorter
// one keeps its blank padding. `width` must not exceed kValueWidth.
void copy_value(uint8_t* to, const Operand& op, size_t width) { std::memcpy(to, op.values[0], width); }

// A keyword value and the character stored for it. No code may be 0, because lookup returns 0 for
// "not found".
struct Word {
  const char* word;
  char code;
};

// The code of value 1 in `words`, or 0.
char lookup(const Operand& op, const Word* words, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (value_is(op, 0, words[i].word)) return words[i].code;
  }
  return 0;
}

const Word kColours[] = {{"DEFAULT", '1'}, {"BLUE", '2'},      {"RED", '3'},    {"PINK", '4'},
                         {"GREEN", '5'},   {"TURQUOISE", '6'}, {"YELLOW", '7'}, {"NEUTRAL", '8'}};
const Word kHilights[] = {{"OFF", 'O'}, {"BLINK", 'B'}, {"REVERSE", 'R'}, {"UNDERLINE", 'U'}};
const Word kData[] = {{"BLOCK", 'B'}, {"FIELD", 'F'}};
const Word kYesNo[] = {{"YES", 'Y'}, {"NO", 'N'}};
const Word kLangs[] = {{"COBOL", 'C'}, {"ASM", 'A'}, {"PLI", 'P'}, {"RPG", 'R'}};
const Word kModes[] = {{"INOUT", 'B'}, {"IN", 'I'}, {"OUT", 'O'}};

}  // namespace

// A wrong value is reported and leaves `*digit` as it was, so the record keeps its earlier colour.
// The digit is stored as a character: RED stores '3'.
bool Import::parse_color(const Operand& op, uint8_t* digit) {
  char c = lookup(op, kColours, std::size(kColours));
  if (c == 0) {
    report(kInvalidValue);
    return false;
  }
  *digit = static_cast<uint8_t>(c);
  return true;
}

bool Import::parse_hilight(const Operand& op, uint8_t* letter) {
  char c = lookup(op, kHilights, std::size(kHilights));
  if (c == 0) {
    report(kInvalidValue);
    return false;
  }
  *letter = static_cast<uint8_t>(c);
  return true;
}

// Digits only, at most five, within `max`; an empty value counts 1.
bool Import::parse_number(const Operand& op, size_t value, uint32_t max, uint32_t* out) {
  // Leading zeros are accepted within the five characters: "00080" gives 80, "000080" is an error.
  std::string v = cut(op.values[value]);
  uint32_t n = 0;
  bool ok = v.size() <= 5;
  for (char c : v) {
    if (c < '0' || c > '9') ok = false;
    // For a long or non-digit text `n` may be meaningless or wrap. That does no harm, since `ok`
    // is already false and `n` is then not handed out.
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v.empty()) n = 1;
  if (!ok || n > max) {
    // Set only around the report call, so that a later error does not carry this value along.
    current_item_ = v;
    report(kInvalidValue);
    current_item_.clear();
    return false;
  }
  *out = n;
  return true;
}

// The items of a list operand, up to `max` and the first blank one; each known item stores
// its character at its place, each other one is a kind-3 error.
void Import::parse_list(const Operand& op, size_t max, const ListItem* items, size_t n,
                        uint8_t* base) {
  // A blank item ends the list, so items after an empty place such as the one in (A,,B) are not
  // looked at.
  for (size_t i = 0; i < max && !value_blank(op, i); ++i) {
    bool found = false;
    for (size_t k = 0; k < n; ++k) {
      if (!value_is(op, i, items[k].word)) continue;
      // Items sharing a place overwrite each other and the last one wins: CTRL=(L40,L80) leaves
      // '3'.
      base[items[k].at] = static_cast<uint8_t>(items[k].value);
      found = true;
    }
    if (!found) {
      current_item_ = cut(op.values[i]);
      report(kInvalidItem);
      current_item_.clear();
    }
  }
}

// The five flags are blanked first, so a CTRL operand replaces earlier settings instead of adding
// to them. CTRL=(FREEKB,L80) gives blank, '3', 'Y', blank, blank.
void Import::parse_ctrl(const Operand& op, uint8_t* flags) {
  static const ListItem kItems[] = {{"PRINT", 0, 'Y'}, {"L40", 1, '1'},    {"L64", 1, '2'},
                                    {"L80", 1, '3'},   {"HONEOM", 1, '4'}, {"FREEKB", 2, 'Y'},
                                    {"ALARM", 3, 'Y'}, {"FRSET", 4, 'Y'}};
  std::memset(flags, ' ', 5);
  parse_list(op, kValuesMax, kItems, std::size(kItems), flags);
}

// Used for both MAPATTS and DSATTS. Kinds that are not listed become 'N', so the operand states
// the full set: (COLOR,PS) gives "YNYNNNN".
void Import::parse_attribute_kinds(const Operand& op, uint8_t* flags) {
  static const ListItem kItems[] = {{"COLOR", 0, 'Y'},   {"HILIGHT", 1, 'Y'}, {"PS", 2, 'Y'},
                                    {"VALIDN", 3, 'Y'},  {"OUTLINE", 4, 'Y'}, {"TRANSP", 5, 'Y'},
                                    {"SOSI", 6, 'Y'}};
  std::memset(flags, 'N', 7);
  parse_list(op, 7, kItems, std::size(kItems), flags);
}

void Import::parse_validn(const Operand& op, uint8_t* flags) {
  uint8_t fill = ' ', enter = ' ';
  // Notes one value in the local flags and tells whether it was known. The record is written only
  // after value 1 has passed, so a wrong first value leaves it unchanged.
  auto take = [&](size_t i) {
    if (value_is(op, i, "MUSTFILL")) fill = 'Y';
    else if (value_is(op, i, "MUSTENTER")) enter = 'Y';
    else return false;
    return true;
  };
  if (!take(0)) {
    report(kInvalidValue);
    // The flags do not depend on the order of the values: (MUSTENTER,MUSTFILL) also gives 'Y',
    // 'Y', blank.
    return;
  }
  (void)take(1);
  flags[0] = fill;
  flags[1] = enter;
  flags[2] = ' ';
}

void Import::parse_extatt(const Operand& op, uint8_t* rec, size_t extatt, bool mapset) {
  // EXTATT, the attribute source, MAPATTS and DSATTS stand one after the other.
  uint8_t* source = rec + extatt + 1;
  // Offsets from EXTATT: 0 is its own code, 1 the source, 2 to 8 the seven MAPATTS flags, 9 to 15
  // the seven DSATTS flags. The DSATTS and MAPATTS branches of parse_shared_operand count on the
  // same layout.
  uint8_t* mapatts = rec + extatt + 2;
  uint8_t* dsatts = rec + extatt + 9;
  if (value_is(op, 0, "MAPONLY")) {
    rec[extatt] = 'M';
    *source = 'X';
    // Only the map side is set here; the DSATTS flags keep what they had.
    std::memcpy(mapatts, "YYYYNNN", 7);
  } else if (value_is(op, 0, "YES")) {
    rec[extatt] = 'Y';
    *source = 'B';
    std::memcpy(mapatts, "YYYYNNN", 7);
    std::memcpy(dsatts, "YYYYNNN", 7);
  } else if (value_is(op, 0, "NO")) {
    rec[extatt] = 'N';
    *source = mapset ? 'N' : ' ';
    std::memcpy(mapatts, "NNNNNNN", 7);
    std::memcpy(dsatts, "NNNNNNN", 7);
  } else {
    // An unknown value is reported and changes none of the four parts.
    report(kInvalidValue);
  }
}

// The justification code of a JUSTIFY operand (a digit, or blank when none was ever given);
// an unknown value 1 leaves the run's last code.
char Import::justify_code(const Operand& op, bool map) {
  // The map and the field share one code table under different words: FIRST stands where BLANK
  // does, and LAST where ZERO does.
  const char* first = map ? "FIRST" : "BLANK";
  const char* last = map ? "LAST" : "ZERO";
  // Chooses by value 2, with `otherwise` for a missing or unknown one. The order of the two words
  // does not matter: a map's (LEFT,FIRST) and (FIRST,LEFT) both give '5', and a field's
  // (RIGHT,ZERO) and (ZERO,RIGHT) both give '8'.
  auto second = [&](const char* a, char if_a, const char* b, char if_b, char otherwise) {
    if (value_is(op, 1, a)) return if_a;
    if (value_is(op, 1, b)) return if_b;
    return otherwise;
  };
  if (value_is(op, 0, "LEFT")) justify_ = second(first, '5', last, '6', '1');
  else if (value_is(op, 0, "RIGHT")) justify_ = second(first, '7', last, '8', '2');
  else if (value_is(op, 0, first)) justify_ = second("LEFT", '5', "RIGHT", '7', '3');
  else if (value_is(op, 0, last)) justify_ = second("LEFT", '6', "RIGHT", '8', '4');
  return justify_;
}

// The keywords the mapset and the map share, at the record's own offsets. False when the
// keyword is none of them.
bool Import::parse_shared_operand(const Operand& op, uint8_t* r, const SharedOffsets& at) {
  // `r` is the whole mapset or map record and `at` gives the places in it, so both macros run
  // through the same code. A wrong value still returns true, because the keyword was recognised
  // and its error is already reported.
  if (keyword_is(op, "COLOR")) {
    parse_color(op, r + at.color);
  } else if (keyword_is(op, "CTRL")) {
    parse_ctrl(op, r + at.ctrl);
  } else if (keyword_is(op, "DATA")) {
    char c = lookup(op, kData, 2);
    // Unlike OBFMT below, a wrong DATA value blanks the field instead of leaving the earlier one.
    r[at.data] = c == 0 ? ' ' : static_cast<uint8_t>(c);
    if (c == 0) report(kInvalidValue);
  } else if (keyword_is(op, "EXTATT")) {
    parse_extatt(op, r, at.extatt, at.mapset);
  } else if (keyword_is(op, "DSATTS")) {
    // EXTATT, the attribute source, MAPATTS and DSATTS stand one after the other.
    parse_attribute_kinds(op, r + at.extatt + 9);
    // 'X' stands for map attributes alone, as MAPONLY and MAPATTS set it. Adding DSATTS makes it
    // 'B', the code that EXTATT=YES uses for both sides.
    if (r[at.extatt + 1] == 'X') r[at.extatt + 1] = 'B';
  } else if (keyword_is(op, "MAPATTS")) {
    parse_attribute_kinds(op, r + at.extatt + 2);
    r[at.extatt + 1] = 'X';
  } else if (keyword_is(op, "HILIGHT")) {
    parse_hilight(op, r + at.hilight);
  } else if (keyword_is(op, "OBFMT")) {
    char c = lookup(op, kYesNo, 2);
    if (c == 0) report(kInvalidValue);
    else r[at.obfmt] = static_cast<uint8_t>(c);
  } else if (keyword_is(op, "PS")) {
    // BASE needs its own case: copying two characters would store "BA" instead of "B ".
    if (value_is(op, 0, "BASE")) std::memcpy(r + at.ps, "B ", 2);
    else copy_value(r + at.ps, op, 2);
  } else if (keyword_is(op, "TIOAPFX")) {
    char c = lookup(op, kYesNo, 2);
    if (c == 0) report(kInvalidValue);
    else if (c == 'Y') r[at.tioapfx] = 'Y';
  } else if (keyword_is(op, "SOSI") || keyword_is(op, "OUTLINE")) {
    // Recognised, so the caller does not report the same operand a second time as an invalid
    // keyword.
    report(kUnsupportedKeyword);
  } else if (keyword_is(op, "VALIDN")) {
    parse_validn(op, r + at.validn);
  } else {
    // Nothing was stored or reported; the caller goes on to try its own keywords.
    return false;
  }
  return true;
}

void Import::parse_mapset_operand(const Operand& op) {
  static constexpr SharedOffsets kAt = {ms::kColor, ms::kCtrl,  ms::kData,    ms::kExtatt,
                                        ms::kHilight, ms::kObfmt, ms::kPs, ms::kTioapfx,
                                        ms::kValidn, true};
  uint8_t* r = mapset_;
  // Shared keywords come first. Only what they leave over reaches the chain below, whose last
  // branch reports an invalid keyword.
  if (parse_shared_operand(op, r, kAt)) return;
  if (keyword_is(op, "BASE")) {
    copy_value(r + ms::kBase, op, 30);
  } else if (keyword_is(op, "LANG")) {
    char c = lookup(op, kLangs, std::size(kLangs));
    if (c == 0) report(kInvalidValue);
    else r[ms::kLang] = static_cast<uint8_t>(c);
  } else if (keyword_is(op, "MODE")) {
    char c = lookup(op, kModes, std::size(kModes));
    if (c == 0) report(kInvalidValue);
    else r[ms::kMode] = static_cast<uint8_t>(c);
  } else if (keyword_is(op, "STORAGE")) {
    // BASE is a known value that is not supported, so it gets a different error from a misspelt
    // one.
    if (value_is(op, 0, "AUTO")) r[ms::kStorage] = 'Y';
    else report(value_is(op, 0, "BASE") ? kUnsupportedValue : kInvalidValue);
  } else if (keyword_is(op, "SUFFIX")) {
    // Only the first character counts; a blank value stores a blank.
    r[ms::kSuffix] = static_cast<uint8_t>(op.values[0][0]);
  } else if (keyword_is(op, "TERM")) {
    copy_value(r + ms::kTerm, op, 6);
    // The width turns a one-number POS into line and column, so TERM has to be handled before the
    // fields. It goes back to 80 first, so a 132-column width from an earlier TERM does not stay.
    screen_width_ = 80;
    // The compare below takes exactly six characters, so each word must be six long, blanks
    // included. Plain "3270" counts as model 2.
    static const Word kModels[] = {{"3270-1", '1'}, {"3270  ", '2'}, {"3270-2", '2'},
                                   {"3270-3", '3'}, {"3270-4", '4'}, {"3270-5", '5'}};
    char model = 0;
    for (const Word& w : kModels) {
      if (std::memcmp(op.values[0], w.word, 6) == 0) model = w.code;
    }
    if (model == 0) {
      report(kInvalidValue);
    } else {
      r[ms::kModel] = static_cast<uint8_t>(model);
      if (model == '5') screen_width_ = 132;
    }
  } else if (keyword_is(op, "TYPE")) {
  } else {
    // TYPE has an empty branch of its own above, so it is accepted without effect and does not end
    // here.
    report(kInvalidKeyword);
  }
}

void Import::parse_map_operand(const Operand& op) {
  static constexpr SharedOffsets kAt = {mp::kColor, mp::kCtrl,  mp::kData,    mp::kExtatt,
                                        mp::kHilight, mp::kObfmt, mp::kPs, mp::kTioapfx,
                                        mp::kValidn, false};
  uint8_t* r = map_;
  if (parse_shared_operand(op, r, kAt)) return;
  // Stores a position as a kind character and, for a number, the number in the next byte: LINE=5
  // gives '#' and 5. SAME and NEXT write only the kind. A wrong number returns before either byte
  // changes.
  auto place = [&](size_t kind) {
    if (value_is(op, 0, "SAME")) {
      r[kind] = 'S';
    } else if (value_is(op, 0, "NEXT")) {
      r[kind] = 'N';
    } else {
      uint32_t n = 0;
      if (!parse_number(op, 0, 255, &n)) return;
      r[kind] = '#';
      r[kind + 1] = static_cast<uint8_t>(n);
    }
  };
  auto yes_only = [&](size_t at) {
    if (value_is(op, 0, "YES")) r[at] = 'Y';
    else report(kInvalidValue);
  };
  if (keyword_is(op, "COLUMN")) {
    place(mp::kColumnKind);
  } else if (keyword_is(op, "LINE")) {
    place(mp::kLineKind);
  } else if (keyword_is(op, "HEADER")) {
    yes_only(mp::kHeader);
  } else if (keyword_is(op, "TRAILER")) {
    yes_only(mp::kTrailer);
  } else if (keyword_is(op, "JUSTIFY")) {
    char code = justify_code(op, true);
    // The map keeps the justification as a number from 0 to 8, with 0 for none, while the field
    // record keeps the character itself. The two must not be compared directly.
    r[mp::kJustify] = code == ' ' ? 0 : static_cast<uint8_t>(code - '0');
  } else if (keyword_is(op, "SIZE")) {
    // A one-character value (blank or below "1" for the rows) keeps the current size.
    std::string rows = cut(op.values[0]);
    std::string columns = cut(op.values[1]);
    uint32_t n = 0;
    if (rows.size() <= 1 && (rows.empty() || rows[0] < '1')) {
      // current_rows_ and current_columns_ remember the last size given in full, so a map that
      // leaves out a part takes it from there.
      r[mp::kRows] = static_cast<uint8_t>(current_rows_);
    } else if (parse_number(op, 0, 255, &n)) {
      r[mp::kRows] = static_cast<uint8_t>(n);
      current_rows_ = static_cast<int>(n);
    }
    if (columns.size() <= 1) {
      r[mp::kColumns] = static_cast<uint8_t>(current_columns_);
    } else if (parse_number(op, 1, 255, &n)) {
      r[mp::kColumns] = static_cast<uint8_t>(n);
      current_columns_ = static_cast<int>(n);
    }
    // The size becomes the current position, which the next POS saves as the previous one. After
    // SIZE=(24,80) that POS sets prev_line_ to 24 and prev_column_ to 81.
    pos_line_ = r[mp::kRows];
    pos_column_ = r[mp::kColumns];
  } else {
    report(kInvalidKeyword);
  }
}

// PICIN and PICOUT: the string, its length and the data length it describes.
void Import::parse_picture(const Operand& op, size_t string_length) {
  // `sl` counts the characters of the string and `dl` the data positions. V, S and P add to `sl`
  // only. "S9(5)V99" gives sl 8 and dl 7: 5 from "9(5)" and 2 from "99".
  const char* v = op.values[0];
  size_t sl = 0;
  uint64_t dl = 0;
  bool valid = true;
  size_t i = 0;
  while (i < kValueWidth && v[i] != ' ') {
    char c = v[i++];
    ++sl;
    if (c == 'V' || c == 'S' || c == 'P') continue;
    if (c != '(') {
      ++dl;
      continue;
    }
    uint64_t count = 0;
    size_t digits = 0;
    bool closed = false;
    while (i < kValueWidth) {
      char d = v[i++];
      ++sl;
      if (d == ')') {
        closed = true;
        break;
      }
      // At most nine digits are taken, which also keeps `count` far from overflow.
      if (d < '0' || d > '9' || ++digits > 9) {
        valid = false;
        // The blank already ends the picture, so it is taken out of the length again.
        if (d == ' ') --sl;
        break;
      }
      count = count * 10 + static_cast<uint64_t>(d - '0');
    }
    if (!valid) break;
    // Rejects a repeat count that is unclosed, empty or zero. A zero would make `count - 1` below
    // wrap around.
    if (!closed || digits == 0 || count == 0) {
      valid = false;
      break;
    }
    // The symbol before the parenthesis has already been counted once, hence one less.
    dl += count - 1;
  }
  if (!valid) {
    report(kInvalidPicture);
    // A wrong picture is still stored, with the characters read so far serving as both lengths.
    dl = sl;
  }
  uint8_t* r = field_;
  r[string_length] = static_cast<uint8_t>(sl);
  r[string_length + 1] = static_cast<uint8_t>(dl);
  // The record has room for 20 characters, so blanks go in first and a longer string is cut.
  std::memset(r + string_length + 2, ' ', 20);
  std::memcpy(r + string_length + 2, v, sl < 20 ? sl : 20);
}

// XINIT: pairs of hexadecimal digits into bytes, at most 122; /E converts them from EBCDIC.
void Import::parse_xinit(const Operand& op) {
  std::string v = cut(op.values[0]);
  bool hex = v.size() % 2 == 0;
  for (char c : v) {
    // Only upper-case digits A to F are accepted, which is what `half` below relies on.
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) hex = false;
  }
  if (!hex) {
    report(kInvalidValue);
    return;
  }
  // The whole buffer is copied into the record at the end, so the zeros here become the filler
  // after the last decoded byte.
  std::memset(decoded_, 0, sizeof decoded_);
  size_t n = 0;
  auto half = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  // 244 digits make 122 bytes; digits beyond that are ignored. "C1" becomes 12 * 16 + 1 = 193.
  for (size_t p = 0; p + 1 < v.size() && p < 244; p += 2) {
    decoded_[n++] = static_cast<uint8_t>(half(v[p]) * 16 + half(v[p + 1]));
  }
  if (settings.ebcdic) {
    // PS X'F8' keeps the bytes as they are (the no-op function of the conversion).
    const uint8_t* ps = field_ + fd::kPs;
    // Reads the PS bytes as they stand now, so a PS operand handled after XINIT has no influence
    // on this conversion.
    if (!(ps[0] == 0xF8 && ps[1] == ' ')) ebcdic_to_latin1(decoded_, decoded_, n);
    result_ = 0;
  }
  std::memcpy(field_ + fd::kInitial, decoded_, sizeof decoded_);
}

void Import::parse_field_operand(const Operand& op) {
  uint8_t* r = field_;
  if (keyword_is(op, "POS")) {
    // The old position is saved before the new one is parsed. A rejected POS therefore still moves
    // prev_line_ and prev_column_ on, while pos_line_ and pos_column_ stay.
    prev_line_ = pos_line_;
    prev_column_ = static_cast<uint16_t>(pos_column_ + 1);
    uint32_t line = 0, column = 0;
    if (value_blank(op, 1)) {
      uint32_t offset = 0;
      if (!parse_number(op, 0, 99999, &offset)) return;
      line = offset / static_cast<uint32_t>(screen_width_) + 1;
      column = offset % static_cast<uint32_t>(screen_width_) + 1;
    } else {
      // The limit is what fits the 16-bit fields written below; the position is not checked
      // against the map size.
      if (!parse_number(op, 0, 65535, &line) || !parse_number(op, 1, 65535, &column)) return;
    }
    pos_line_ = static_cast<uint16_t>(line);
    pos_column_ = static_cast<uint16_t>(column);
    bmslist::put_le16(r + bmslist::hdr::kLine, pos_line_);
    bmslist::put_le16(r + bmslist::hdr::kColumn, pos_column_);
  } else if (keyword_is(op, "COLOR")) {
    parse_color(op, r + fd::kColor);
  } else if (keyword_is(op, "ATTRB")) {
    static const ListItem kItems[] = {
        {"ASKIP", fd::kProtection, 'S'}, {"PROT", fd::kProtection, 'P'},
        {"UNPROT", fd::kProtection, 'U'}, {"NUM", fd::kNum, 'Y'},
        {"BRT", fd::kIntensity, 'B'},    {"NORM", fd::kIntensity, 'N'},
        {"DRK", fd::kIntensity, 'D'},    {"DET", fd::kDet, 'Y'},
        {"IC", fd::kIc, 'Y'},            {"FSET", fd::kFset, 'Y'}};
    // Only the protection is reset, so ATTRB=BRT gives an unprotected field. The other attributes
    // keep their earlier values unless the list names them.
    r[fd::kProtection] = 'U';
    parse_list(op, kValuesMax, kItems, std::size(kItems), r);
    // NUM brings the code of (RIGHT,ZERO), but only while the field still holds '0'. justify_code
    // does not produce '0', so an explicit JUSTIFY handled earlier is kept.
    if (r[fd::kNum] == 'Y' && r[fd::kJustify] == '0') r[fd::kJustify] = '8';
  } else if (keyword_is(op, "HILIGHT")) {
    parse_hilight(op, r + fd::kHilight);
  } else if (keyword_is(op, "JUSTIFY")) {
    r[fd::kJustify] = static_cast<uint8_t>(justify_code(op, false));
  } else if (keyword_is(op, "PS")) {
    if (value_is(op, 0, "BASE")) std::memcpy(r + fd::kPs, "B ", 2);
    else copy_value(r + fd::kPs, op, 2);
  } else if (keyword_is(op, "LENGTH")) {
    uint32_t n = 0;
    if (parse_number(op, 0, 255, &n)) r[fd::kLength] = static_cast<uint8_t>(n);
  } else if (keyword_is(op, "GRPNAME")) {
    copy_value(r + fd::kGroup, op, 29);
  } else if (keyword_is(op, "OCCURS")) {
    uint32_t n = 0;
    if (parse_number(op, 0, 255, &n)) r[fd::kOccurs] = static_cast<uint8_t>(n);
  } else if (keyword_is(op, "PICIN")) {
    parse_picture(op, fd::kPicinLength);
  } else if (keyword_is(op, "PICOUT")) {
    parse_picture(op, fd::kPicoutLength);
  } else if (keyword_is(op, "INITIAL")) {
    // Copied as written, blanks included; the EBCDIC conversion applies to XINIT only.
    copy_value(r + fd::kInitial, op, fd::kInitialLength);
  } else if (keyword_is(op, "XINIT")) {
    parse_xinit(op);
  } else if (keyword_is(op, "SOSI") || keyword_is(op, "OUTLINE")) {
    report(kUnsupportedKeyword);
  } else if (keyword_is(op, "VALIDN")) {
    parse_validn(op, r + fd::kValidn);
  } else if (keyword_is(op, "CASE")) {
    // MIXED is accepted without storing anything.
    if (!value_is(op, 0, "MIXED")) report(kInvalidValue);
  } else {
    report(kInvalidKeyword);
  }
}

}  // namespace qrv::bms_import
