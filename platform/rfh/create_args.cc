/*
 * Turns the words of a create command into a request: a file name plus switches whose value
 * follows the letter directly, as in -x80. The loop checks each word by itself and fills the
 * attributes as it goes; rules that tie switches together wait until all words are read, because
 * they may come in any order. On failure the request may be partly filled, and it names the
 * offending or missing word, or gives a reason.
 */
#include "platform/rfh/create_args.h"

#include <cctype>
#include <string_view>

namespace qrv::rfh {
namespace {

std::string upper(std::string_view s) {
  std::string r(s);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool number(std::string_view s, uint32_t max, uint32_t* out) {
  // Six digits reach at most 999999, so the sum below cannot overflow. Leading zeros count:
  // "000080" is 80, but "0000080" is refused.
  if (s.empty() || s.size() > 6) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// "<offset>,<length>[,D]"; `duplicates` may be null when D is not allowed.
bool key(std::string_view s, KeySpec* k, bool allow_duplicates) {
  // For "4,8,D" the first comma splits off "4" and leaves "8,D", whose own comma splits off "8":
  // offset 4, length 8, duplicates allowed. Offset 0 is accepted, length 0 is not.
  size_t c1 = s.find(',');
  if (c1 == std::string_view::npos) return false;
  std::string_view rest = s.substr(c1 + 1);
  size_t c2 = rest.find(',');
  std::string_view len = c2 == std::string_view::npos ? rest : rest.substr(0, c2);
  uint32_t off = 0, n = 0;
  if (!number(s.substr(0, c1), kMaxRecordLength, &off) || !number(len, kMaxRecordLength, &n) ||
      n == 0) {
    return false;
  }
  k->offset = off;
  k->length = n;
  k->duplicates = false;
  if (c2 != std::string_view::npos) {
    // All that follows the second comma must be the one letter, so "4,8," and "4,8,D,D" fail.
    if (!allow_duplicates || upper(rest.substr(c2 + 1)) != "D") return false;
    k->duplicates = true;
  }
  return true;
}

}  // namespace

bool parse_create_args(const std::vector<std::string>& args, CreateRequest* out) {
  Attributes& a = out->attributes;
  bool have_o = false, have_n = false, have_x = false, have_k = false, entry = false;
  uint32_t min = 0, max = 0;
  std::string k_word, a_word;  // the words, for the message when they do not fit -o
  for (const std::string& word : args) {
    // A '/' begins a switch only once the name is known, so a first word such as /data/f is taken
    // as the file name. A '-' begins one anywhere.
    bool is_switch = !word.empty() && (word[0] == '-' || (!out->name.empty() && word[0] == '/'));
    if (!is_switch) {
      if (!out->name.empty() || word.empty()) {
        out->bad_word = word;
        return false;
      }
      out->name = word;
      continue;
    }
    if (word.size() < 2) {
      out->bad_word = word;
      return false;
    }
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(word[1])));
    std::string_view value = std::string_view(word).substr(2);
    bool ok = true;
    switch (letter) {
      case 'H':
        ok = value.empty();
        if (ok) out->usage = true;
        break;
      case 'O': {
        std::string v = upper(value);
        have_o = true;
        // Set anew at each -o, so when the switch is repeated the last one decides both this and
        // the organisation.
        entry = v == "ENTRY";
        if (v == "KEYED" || v == "ENTRY") {
          a.organisation = kIndexed;
        } else if (v == "RELATIVE") {
          a.organisation = kRelative;
        } else if (v == "LINE") {
          a.organisation = kLineSequential;
        } else if (v == "RECORD") {
          a.organisation = kRecordSequential;
        } else {
          ok = false;
        }
        break;
      }
      case 'N':
        ok = number(value, kMaxRecordLength, &min) && min > 0;
        have_n = true;
        break;
      case 'X':
        ok = number(value, kMaxRecordLength, &max) && max > 0;
        have_x = true;
        break;
      case 'K':
        // A second -k is refused before it is parsed, so it cannot overwrite the first key.
        ok = !have_k && key(value, &a.prime, false);
        have_k = true;
        k_word = word;
        break;
      case 'A':
        // Tested before the next slot is used, which keeps the index below the limit.
        if (a.alternate_count == kMaxAlternateKeys) {
          out->why = "an indexed file has at most 3 alternate keys";
          return false;
        }
        ok = key(value, &a.alternate[a.alternate_count], true);
        if (a_word.empty()) a_word = word;
        // Counted only when the key parsed, so a refused one is not part of the list.
        if (ok) ++a.alternate_count;
        break;
      case 'R': {
        std::string v = upper(value);
        ok = v == "Y" || v == "N";
        a.recoverable = v == "Y";
        break;
      }
      default:
        ok = false;
    }
    if (!ok) {
      out->bad_word = word;
      return false;
    }
  }
  // A request for help skips the checks for missing switches, but a bad word anywhere on the line
  // has already failed in the loop.
  if (out->usage) return true;
  if (out->name.empty()) {
    out->bad_word = "NAME";
    return false;
  }
  if (!have_o || !have_x) {
    // When both are missing, -o is reported first.
    out->bad_word = !have_o ? "-o" : "-x";
    return false;
  }
  bool keyed = a.organisation == kIndexed;
  if (keyed && !entry && !have_k) {
    out->bad_word = "-k";  // a keyed file needs its prime key
    return false;
  }
  // ENTRY brings its own prime key and the other unkeyed forms have none, so -k is refused for
  // them.
  if ((entry || !keyed) && have_k) {
    out->bad_word = k_word;
    return false;
  }
  if (!keyed && a.alternate_count > 0) {
    out->bad_word = a_word;
    return false;
  }
  // The fixed prime key of an ENTRY file: the first 4 bytes. Alternate keys remain allowed, as the
  // organisation is indexed.
  if (entry) {
    a.prime.offset = 0;
    a.prime.length = 4;
  }
  a.max_length = static_cast<uint16_t>(max);
  // Without -n the records have a fixed length: -x80 alone gives 80 and 80, while -n20 -x80 gives
  // 20 to 80.
  a.min_length = static_cast<uint16_t>(have_n ? min : max);
  return true;
}

}  // namespace qrv::rfh
