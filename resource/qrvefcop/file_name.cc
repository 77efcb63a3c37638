/*
 * Builds the name by which a data file is located. data_file_name checks file first, whichever
 * parts are given. A dsname then decides alone, with second as a "$$" prefix; without one, the
 * directory made from second and ZJFILEP is joined to file.
 */
#include "resource/qrvefcop/file_name.h"

#include "platform/names/names.h"

namespace qrv::fc {

namespace {

std::string_view trimmed(std::string_view s, bool nuls = true) {
  while (!s.empty() && (s.back() == ' ' || (nuls && s.back() == '\0'))) s.remove_suffix(1);
  return s;
}

bool absent(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\0') return false;
  }
  return true;
}

bool safe_file(std::string_view n) {
  if (n.empty()) return false;
  if (n.find('/') != std::string_view::npos || n.find('\\') != std::string_view::npos ||
      n.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : n) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool data_file_name(std::string_view dsname, std::string_view second, std::string_view file,
                    bool zjfilep_set, std::string* out) {
  // Takes off blanks only: a NUL stays in, so that safe_file refuses the name.
  const std::string_view n = trimmed(file, false);
  if (!safe_file(n)) return false;
  if (dsname.size() > 236) dsname = dsname.substr(0, 236);
  const bool has_d = !absent(dsname);
  const bool has_s = !absent(second);
  const std::string d(trimmed(dsname));
  const std::string s(trimmed(second));
  // S "VOL" with D "A.B" gives $$VOL\A.B; the file name is not used.
  if (has_d) {
    *out = has_s ? "$$" + s + "\\" + d : d;
    return true;
  }
  std::string dir;
  if (has_s) {
    dir = "$$" + s;
    if (zjfilep_set) dir += "\\$ZJFILEP";
  } else if (zjfilep_set) {
    dir = "$ZJFILEP";
  }
  return names::join(dir, n, "", out);
}

}  // namespace qrv::fc
