/*
 * Turns blank-padded program names into file names to try, and a search path value into
 * directories, by string work alone without looking at any file; the name check and the candidates
 * both start from trim_name.
 */
#include "task/records/program_names.h"

#include <cctype>

namespace qrv {

std::string_view trim_name(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.remove_suffix(1);
  return name;
}

bool usable_program_name(std::string_view name) {
  std::string_view t = trim_name(name);
  if (t.empty()) return false;
  for (char ch : t) {
    // Unsigned, so that bytes from X'80' up do not turn negative and fail the test against X'20'.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return t.find("..") == std::string_view::npos;
}

std::vector<std::string> program_search_path(std::string_view value) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  // i runs one past the last character so that the final element is stored too: for "/a;/b" that
  // happens at i = 5.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const bool end = i == value.size();
    if (!end && value[i] != ';' && value[i] != ' ') continue;
    if (i > start) dirs.emplace_back(value.substr(start, i - start));
    if (end || value[i] == ' ') break;
    start = i + 1;
  }
  return dirs;
}

std::vector<std::string> program_file_candidates(const std::string& directory,
                                                 std::string_view name) {
  std::string given(trim_name(name));
  std::string lower = given;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> files{directory + "/" + given + ".mod"};
  if (lower != given) files.push_back(directory + "/" + lower + ".mod");
  return files;
}

}  // namespace qrv
