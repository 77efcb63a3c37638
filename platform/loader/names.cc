// Entry and module names, and the directories modules and programs come from.
#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/loader/loader.h"

namespace qrv {
namespace {

// Drops the blanks and NULs that fixed-width name fields carry at their end.
std::string_view trim_name(std::string_view name) {
  size_t n = name.size();
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
  return name.substr(0, n);
}

LoadStatus bad_name(std::string_view name, const char* why) {
  return {kLoadBadName, "invalid module or entry name \"" + std::string(name) + "\": " + why};
}

// Refuses what could make a name reach outside the directories searched, and characters no
// name field holds.
LoadStatus check_name(std::string_view raw, std::string_view name) {
  // The checks look at the trimmed name, while messages quote the raw one, trailing blanks
  // included.
  if (name.empty()) return bad_name(raw, "blank");
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return bad_name(raw, "contains a path part");
  if (name.find("..") != std::string_view::npos) return bad_name(raw, "contains \"..\"");
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // Compared as unsigned: where plain char is signed, bytes from 0x80 up are negative and would
    // count as control characters.
    if (u <= ' ' || u == 0x7f) return bad_name(raw, "contains a blank or control character");
  }
  return {};
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The directory of the running program, read once.
const std::string& program_home() {
  static const std::string home = [] {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length. On an
    // error n is -1 and the home becomes ".".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string(".");
    std::string exe(buf, static_cast<size_t>(n));
    std::string dir = exe.substr(0, exe.rfind('/'));          // .../bin
    size_t up = dir.rfind('/');
    // /opt/q/bin/prog gives dir /opt/q/bin and home /opt/q. For /bin/prog the slash found is at 0,
    // and for /prog dir is empty; both give "/".
    return up == std::string::npos || up == 0 ? std::string("/") : dir.substr(0, up);
  }();
  return home;
}

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  std::string_view s(v);
  // Values written from fixed-width fields may carry trailing blanks.
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The symbol is upper case with underscores for hyphens, so "a-b", "A-B" and "a_b" all become A_B.
// *symbol is written only on success.
LoadStatus map_entry_name(std::string_view raw, std::string* symbol) {
  std::string_view name = trim_name(raw);
  LoadStatus st = check_name(raw, name);
  if (!st.ok()) return st;
  std::string out(name);
  for (char& c : out) c = c == '-' ? '_' : upper(c);
  *symbol = std::move(out);
  return {};
}

// Case is dropped and the extension picks the kind: "Foo.DLL" and "foo" give base foo and file
// foo.so, "FOO.EXE" gives base and file foo with program set. On failure *out stays as it was.
LoadStatus map_module_name(std::string_view raw, ModuleName* out) {
  std::string_view name = trim_name(raw);
  LoadStatus st = check_name(raw, name);
  if (!st.ok()) return st;
  std::string base(name);
  for (char& c : base) c = lower(c);
  ModuleName m;
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = base.substr(dot);
    if (ext == ".exe") {
      m.program = true;
    } else if (ext != ".dll") {
      return bad_name(raw, "extension is neither .dll nor .exe");
    }
    base.resize(dot);
    // The extension starts at the last dot, so a further dot left in the base, as in "a.b.dll", is
    // refused, like the empty base of ".dll".
    if (base.empty() || base.find('.') != std::string::npos)
      return bad_name(raw, "no name before the extension");
  }
  m.base = base;
  m.file = m.program ? base : base + ".so";
  *out = std::move(m);
  return {};
}

std::string library_directory() {
  std::string dir = env_value("ZJLIBP");
  if (!dir.empty()) return dir;
  const std::string& home = program_home();
  return home == "/" ? "/lib" : home + "/lib";
}

std::string program_directory() {
  const std::string& home = program_home();
  return home == "/" ? "/bin" : home + "/bin";
}

std::vector<std::string> module_search_path() {
  std::vector<std::string> dirs;
  std::string list = env_value("ZJMODP");
  size_t pos = 0;
  // With <= an empty list still makes one pass, whose empty part is dropped. For "a; b" pos goes
  // 0, 2, 5 and the loop ends beyond size 4.
  while (pos <= list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    std::string_view part(list.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) dirs.emplace_back(part);
    pos = end + 1;
  }
  // Added last, so the result holds at least this directory even when ZJMODP is unset.
  dirs.push_back(library_directory());
  return dirs;
}

LoadStatus program_path(std::string_view name, std::string* path) {
  ModuleName m;
  LoadStatus st = map_module_name(name, &m);
  if (!st.ok()) return st;
  // map_module_name lets through .dll, .exe or no dot at all, so a dot without the program flag
  // means .dll. "foo" and "foo.exe" both lead to bin/foo.
  if (!m.program && trim_name(name).find('.') != std::string_view::npos)
    return bad_name(name, "a library is no program");
  *path = program_directory() + "/" + m.base;
  return {};
}

}  // namespace qrv
