/*
 * Serves the tables from plain text files, one entry a line, with fields set apart by blanks or
 * tabs. OP finds the file through the directories in the interface block and copies its lines into
 * memory. ST goes back to the first line, RN turns the next usable line into a blank-padded entry,
 * and CL drops the lines. The two-character reply carries the outcome, with blanks for success. ST
 * and RN need an earlier OP that succeeded, and the position is kept in the reader between calls.
 */
#include "tools/qrvwbtc/wbt_reader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qrv::wbt {
namespace {

// 16 MiB. A larger file makes OP fail, as the whole table is held in memory.
constexpr size_t kMaxTableBytes = 16u << 20;

// The results are views into `line` and are valid just as long as its text is. No field is empty,
// since runs of blanks and tabs count as one separator.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (p == line.size()) break;
    size_t end = p;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    out.push_back(line.substr(p, end - p));
    p = end;
  }
  return out;
}

// Copies a field into a blank-padded place of `width`; false when it is longer.
bool put(char* to, size_t width, std::string_view v) {
  // A field that is too long is refused, not cut. The blanks after a short one come from
  // parse_line(), which fills the entry beforehand.
  if (v.size() > width) return false;
  std::memcpy(to, v.data(), v.size());
  return true;
}

// Takes decimal digits alone, up to 65535, and stores the low byte first: 4660 becomes 34 12 in
// hex. The limit of five digits keeps the sum far below what 32 bits hold.
bool number(std::string_view v, uint8_t (&to)[2]) {
  if (v.empty() || v.size() > 5) return false;
  uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 0xffff) return false;
  to[0] = static_cast<uint8_t>(n);
  to[1] = static_cast<uint8_t>(n >> 8);
  return true;
}

// The eighth field, the base, is optional here whatever the organisation, and stays blank when
// left out.
bool fct(const std::vector<std::string_view>& f, FctEntry& e) {
  if (f.size() != 7 && f.size() != 8) return false;
  return put(e.name, 8, f[0]) && put(e.field9, 3, f[1]) && put(e.field13, 3, f[2]) &&
         put(e.field17, 3, f[3]) && put(&e.field20, 1, f[4]) && put(&e.organisation, 1, f[5]) &&
         put(e.dsname, 30, f[6]) && (f.size() == 7 || put(e.base, 8, f[7]));
}

bool pct(const std::vector<std::string_view>& f, PctEntry& e) {
  return f.size() == 2 && put(e.transaction, 4, f[0]) && put(e.program, 8, f[1]);
}

bool dct(const std::vector<std::string_view>& f, DctEntry& e) {
  return f.size() == 5 && put(e.queue, 4, f[0]) && put(&e.kind, 1, f[1]) && number(f[2], e.number6) &&
         number(f[3], e.number10) && put(e.dsname, 65, f[4]);
}

void reply(Request* r, const char* two) { std::memcpy(r->reply, two, 2); }

}  // namespace

const char* table_file(Table table) {
  switch (table) {
    case Table::kFct: return "fct.txt";
    case Table::kPct: return "pct.txt";
    case Table::kDct: return "dct.txt";
  }
  return "";
}

// Skipped lines leave the entry untouched, while a bad line may leave it partly filled. The entry
// must have room for kEntryMax bytes.
LineOutcome parse_line(Table table, std::string_view line, uint8_t* entry) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> f = fields_of(line);
  if (f.empty() || f[0][0] == '#') return LineOutcome::kSkip;
  std::memset(entry, ' ', kEntryMax);
  bool ok = false;
  switch (table) {
    case Table::kFct: ok = fct(f, *reinterpret_cast<FctEntry*>(entry)); break;
    case Table::kPct: ok = pct(f, *reinterpret_cast<PctEntry*>(entry)); break;
    case Table::kDct: {
      DctEntry& e = *reinterpret_cast<DctEntry*>(entry);
      // Zeroed because the blank fill above would otherwise leave 0x20 in these bytes.
      std::memset(e.pad8, 0, sizeof e.pad8);
      std::memset(e.pad12, 0, sizeof e.pad12);
      ok = dct(f, e);
      break;
    }
  }
  return ok ? LineOutcome::kEntry : LineOutcome::kBad;
}

// A newline at the very end adds no empty line, so "a\nb\n" gives two lines. An empty text still
// counts as open, with no lines.
void TableReader::load(std::string_view text) {
  lines_.clear();
  size_t p = 0;
  while (p < text.size()) {
    size_t end = text.find('\n', p);
    if (end == std::string_view::npos) end = text.size();
    lines_.emplace_back(text.substr(p, end - p));
    p = end + 1;
  }
  next_ = 0;
  open_ = true;
}

bool TableReader::open(const InterfaceBlock* block) {
  for (const auto& d : block->directories) {
    // The entry is "$" and a variable name padded with blanks. Anything else is passed over, as is
    // a variable that is unset or empty.
    if (d[0] != '$') continue;
    std::string var(d + 1, kDirEntryWidth - 1);
    while (!var.empty() && var.back() == ' ') var.pop_back();
    const char* dir = var.empty() ? nullptr : std::getenv(var.c_str());
    if (dir == nullptr || *dir == '\0') continue;
    std::string path = std::string(dir) + "/" + table_file(table_);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    // The first directory that holds the file decides, also when it cannot be read.
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxTableBytes) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    load(text.str());
    return true;
  }
  return false;
}

void TableReader::call(const InterfaceBlock* block, Request* request, uint8_t* entry) {
  if (request == nullptr) return;
  const std::string_view fn(request->function, 2);
  if (fn == "OP") {
    open_ = false;
    lines_.clear();
    return reply(request, block != nullptr && open(block) ? "  " : "OE");
  }
  if (fn == "CL") {
    open_ = false;
    lines_.clear();
    return reply(request, "  ");
  }
  if (!open_ || entry == nullptr) return reply(request, "ER");
  if (fn == "ST") {
    // The look ahead parses into a scratch area, so the caller's entry is not changed. A bad line
    // counts as something found, which leaves its error for RN to report.
    next_ = 0;
    uint8_t scratch[kEntryMax];
    for (const std::string& line : lines_)
      if (parse_line(table_, line, scratch) != LineOutcome::kSkip) return reply(request, "  ");
    return reply(request, "NF");
  }
  if (fn == "RN") {
    while (next_ < lines_.size()) {
      // The position moves on before the line is parsed, so a bad line is reported once and a
      // further RN takes the line after it.
      switch (parse_line(table_, lines_[next_++], entry)) {
        case LineOutcome::kSkip: continue;
        case LineOutcome::kEntry: return reply(request, "  ");
        case LineOutcome::kBad: return reply(request, "ER");
      }
    }
    // Further RN calls give EF again until ST goes back to the start.
    return reply(request, "EF");
  }
  reply(request, "ER");
}

}  // namespace qrv::wbt
