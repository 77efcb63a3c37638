#include "platform/names/names.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace qrv::names {
namespace {

// Alternatives one name may expand to; a name whose lists multiply beyond this is refused.
constexpr size_t kMaxAlternatives = 64;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Splits on ";" and drops empty elements.
std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = trim(s.substr(start, end - start));
    if (!part.empty()) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// The values a variable stands for: its ";" list, or "." when unset or blank.
std::vector<std::string> variable_values(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  std::vector<std::string> values;
  if (v != nullptr) values = split_list(v);
  if (values.empty()) values.emplace_back(".");
  return values;
}

// Expands the "$" references of one element. `first_only` keeps only the first value of
// every list. False when the expansion would give too many alternatives.
bool expand_element(std::string_view element, bool first_only, std::vector<std::string>* out) {
  std::vector<std::string> partial{std::string()};
  size_t i = 0;
  while (i < element.size()) {
    char c = element[i];
    if (c != '$') {
      for (auto& p : partial) p += c;
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j < element.size() && element[j] == '$') ++j;  // "$$S" stands for "$S"
    size_t k = j;
    while (k < element.size() && is_name_char(element[k])) ++k;
    if (k == j) {  // no variable name: a literal "$"
      for (auto& p : partial) p += element.substr(i, j - i);
      i = j;
      continue;
    }
    std::vector<std::string> values = variable_values(std::string(element.substr(j, k - j)));
    if (first_only) values.resize(1);
    std::vector<std::string> next;
    for (const auto& p : partial) {
      for (const auto& v : values) {
        if (next.size() >= kMaxAlternatives) return false;
        next.push_back(p + v);
      }
    }
    partial = std::move(next);
    i = k;
  }
  for (auto& p : partial) out->push_back(std::move(p));
  return true;
}

// Maps a drive letter and the separators. False when the alternative cannot be formed.
bool to_linux_path(const std::string& in, std::string* out) {
  std::string s;
  if (in.size() >= 2 && std::isalpha(static_cast<unsigned char>(in[0])) && in[1] == ':') {
    std::string var = "ZJDRV_";
    var.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(in[0]))));
    const char* root = std::getenv(var.c_str());
    std::string_view r = root == nullptr ? std::string_view() : trim(root);
    if (r.empty()) return false;
    s.assign(r.data(), r.size());
    if (in.size() > 2 && in[2] != '\\' && in[2] != '/' && s.back() != '/') s.push_back('/');
    s.append(in, 2, std::string::npos);
  } else {
    s = in;
  }
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.empty() || s.size() > kMaxName) return false;
  *out = s;
  return true;
}

bool exists(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

// The entry of `dir` matching `component` without regard to case, first in byte order.
bool find_case_insensitive(const std::string& dir, const std::string& component,
                           std::string* found) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::strcasecmp(name.c_str(), component.c_str()) != 0) continue;
    if (!any || name < *found) *found = name;
    any = true;
  }
  ::closedir(d);
  return any;
}

// Resolves each component as written, else by a case-insensitive match. The last component
// is matched too unless `keep_last`. Returns the path so found (components that could not be
// found are kept as written).
std::string resolve_components(const std::string& path, bool keep_last) {
  std::string cur = path[0] == '/' ? "/" : "";
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  bool lost = false;  // a component was not found: the rest is taken as written
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& comp = parts[i];
    std::string candidate = cur + comp;
    struct stat st;
    bool last = i + 1 == parts.size();
    if (!lost && !(last && keep_last) && comp != "." && comp != ".." && !exists(candidate, &st)) {
      std::string found;
      if (find_case_insensitive(cur, comp, &found)) {
        candidate = cur + found;
      } else {
        lost = true;
      }
    }
    cur = candidate;
    if (!last) cur += '/';
  }
  if (path.size() > 1 && path.back() == '/' && cur.back() != '/') cur += '/';
  return cur;
}

// Every alternative of a name, as Linux paths; `formed_any` tells whether the name gave at
// least one (a too-long or unmapped alternative is dropped).
std::vector<std::string> alternatives(std::string_view name, bool first_only) {
  std::vector<std::string> out;
  std::vector<std::string> elements = split_list(trim(name));
  if (first_only && elements.size() > 1) elements.resize(1);
  for (const auto& element : elements) {
    std::vector<std::string> expanded;
    if (!expand_element(element, first_only, &expanded)) return {};
    for (auto& e : expanded) {
      std::string path;
      if (to_linux_path(e, &path)) out.push_back(path);
      if (first_only) return out;
    }
  }
  return out;
}

}  // namespace

bool join(std::string_view directory, std::string_view name, std::string_view extension,
          std::string* out) {
  directory = trim(directory);
  name = trim(name);
  extension = trim(extension);
  while (!directory.empty() && directory.front() == ' ') directory.remove_prefix(1);
  if (name.empty()) return false;
  std::string r(directory);
  if (!r.empty() && r.back() != '\\' && r.back() != '/') r += '/';
  r += name;
  if (!extension.empty()) {
    r += '.';
    r += extension;
  }
  if (r.size() > kMaxName) return false;
  *out = std::move(r);
  return true;
}

int locate(std::string_view name, std::string* path) {
  std::vector<std::string> alts = alternatives(name, false);
  path->clear();
  if (alts.empty()) return kCannotForm;
  bool not_regular = false;
  std::string first;
  for (const auto& alt : alts) {
    std::string resolved = resolve_components(alt, false);
    if (first.empty()) first = resolved;
    struct stat st;
    if (::stat(resolved.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) {
        *path = resolved;
        return kFound;
      }
      not_regular = true;
    }
  }
  *path = first;
  return not_regular ? kNotRegular : kMissing;
}

int creation_path(std::string_view name, std::string* path) {
  std::vector<std::string> alts = alternatives(name, true);
  if (alts.empty()) return kCannotForm;
  *path = resolve_components(alts[0], true);
  return kFound;
}

}  // namespace qrv::names
