/*
 * Turns configuration text into checked values and back into text, and replaces the files on disk.
 * read_config loads a file and passes it to parse_config, which keeps the raw lines beside the
 * values and each tag's line index. replaced_text uses that index to change single lines and leave
 * comments and order alone; its result is in the form write_config_text takes. A failed outcome's
 * detail is a line number for a bad line and an errno value for a file error.
 */
#include "outside/qrv0cfg/cfg_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qrv::cfg {

const std::vector<TagSpec> kGlobalTags = {
    {"TRANPATH", ValueKind::kPath},   {"MAPPATH", ValueKind::kPath},
    {"FILEPATH", ValueKind::kPath},   {"LOGDIR", ValueKind::kPath},
    {"RDTDIR", ValueKind::kPath},     {"REGIONBASE", ValueKind::kPath},
    {"MSGQKEY", ValueKind::kNumber},  {"DAEMONPID", ValueKind::kNumber},
    {"CONSOLEREDIR", ValueKind::kFlag}, {"USERGID", ValueKind::kNumber},
    {"DEVGID", ValueKind::kNumber},   {"ADMINGID", ValueKind::kNumber},
    {"OPERGID", ValueKind::kNumber},
};

const std::vector<TagSpec> kRegionTags = {
    {"TRANPATH", ValueKind::kPath}, {"MAPPATH", ValueKind::kPath},
    {"FILEPATH", ValueKind::kPath}, {"RDTDIR", ValueKind::kPath},
    {"SIT", ValueKind::kName8},     {"SHMKEY", ValueKind::kNumber},
    {"PRINTCOMMAND", ValueKind::kText}, {"APPCMODULE", ValueKind::kName8},
};

const std::vector<TagSpec> kDevelTags = {
    {"DEVREGION", ValueKind::kName8}, {"DEVDIR1", ValueKind::kPath},
    {"DEVDIR2", ValueKind::kPath},    {"DEVDIR3", ValueKind::kPath},
    {"DEVDIR4", ValueKind::kPath},    {"DEVDIR5", ValueKind::kPath},
    {"DEVDIR6", ValueKind::kPath},    {"DEVDIR7", ValueKind::kPath},
};

namespace {

// Carriage return counts as blank, so files with CRLF line ends parse like those with LF.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Also rewrites the value in place: a path gets forward slashes, and an empty number or flag
// becomes "0", so what is stored for those two kinds is always digits.
bool check_value(ValueKind kind, std::string* value) {
  switch (kind) {
    case ValueKind::kPath:
      if (value->size() > 256) return false;
      for (char& c : *value) {
        if (c == '\\') c = '/';
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
      }
      return true;
    case ValueKind::kText:
      if (value->size() > 256) return false;
      for (char c : *value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
      return true;
    case ValueKind::kName8:
      if (value->size() > 8) return false;
      for (char c : *value)
        if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
      return true;
    case ValueKind::kNumber:
    case ValueKind::kFlag: {
      if (value->empty()) {
        *value = "0";
        return true;
      }
      // Ten digits is the length of 4294967295, the 32-bit maximum. The cap keeps the 64-bit sum
      // from overflowing, so 4294967296 is added up exactly and then refused by the range test.
      if (value->size() > 10) return false;
      uint64_t n = 0;
      for (char c : *value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      return n <= (kind == ValueKind::kFlag ? 255u : 0xffffffffu);
    }
  }
  return false;
}

}  // namespace

CfgOutcome parse_config(const std::string& text, const std::vector<TagSpec>& tags, CfgFile* out) {
  *out = CfgFile{};
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out->lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (size_t i = 0; i < out->lines.size(); ++i) {
    // The detail field has 16 bits, so a line past 65535 is reported as 65535 instead of wrapping
    // to a small number.
    const uint16_t number = static_cast<uint16_t>(i + 1 > 65535 ? 65535 : i + 1);
    std::string line = trim(out->lines[i]);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return {kCfgBadLine, number};
    std::string tag = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    const TagSpec* spec = nullptr;
    for (const TagSpec& t : tags)
      if (tag == t.tag) spec = &t;
    if (spec == nullptr || out->values.count(tag) != 0) return {kCfgBadLine, number};
    if (!check_value(spec->kind, &value)) return {kCfgBadLine, number};
    out->values[tag] = value;
    // Counts from 0, unlike the reported number: a tag on the third line is stored as 2.
    out->line_of[tag] = i;
  }
  return {};
}

CfgOutcome read_config(const std::string& path, const std::vector<TagSpec>& tags, CfgFile* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return {e == ENOENT ? kCfgNotFound : kCfgOpening, static_cast<uint16_t>(e)};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return {kCfgReading, static_cast<uint16_t>(e)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each block, so the text passes the limit by at most one 4096-byte read; exactly
    // 1048576 bytes are still accepted.
    if (text.size() > (1u << 20)) {
      ::close(fd);
      return {kCfgReading, static_cast<uint16_t>(EFBIG)};
    }
  }
  ::close(fd);
  return parse_config(text, tags, out);
}

CfgOutcome write_config_text(const std::string& path, const std::string& text) {
  // Kept in the target's directory because rename cannot cross file systems; the process id keeps
  // two processes from sharing one temporary file.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {kCfgCreating, static_cast<uint16_t>(errno)};
  size_t done = 0;
  // write may take fewer bytes than asked, so each round goes on from `done`.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return {kCfgWriting, static_cast<uint16_t>(e)};
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not point to contents
  // that never reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return {kCfgWriting, static_cast<uint16_t>(e)};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return {kCfgWriting, static_cast<uint16_t>(e)};
  }
  return {};
}

std::string replaced_text(const CfgFile& file, const std::map<std::string, std::string>& replace) {
  std::vector<std::string> lines = file.lines;
  // A final newline leaves an empty last element; keep appended lines before it.
  bool trailing_empty = !lines.empty() && lines.back().empty();
  if (trailing_empty) lines.pop_back();
  // Map order decides where new tags go: they are appended sorted by name, not in table order.
  // Values are written unchecked.
  for (const auto& [tag, value] : replace) {
    auto it = file.line_of.find(tag);
    std::string line = tag + " = " + value;
    if (it != file.line_of.end())
      lines[it->second] = line;
    else
      lines.push_back(line);
  }
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

std::string default_text(const std::vector<TagSpec>& tags,
                         const std::map<std::string, std::string>& defaults) {
  std::string text;
  for (const TagSpec& t : tags) {
    auto it = defaults.find(t.tag);
    std::string v = it != defaults.end() ? it->second
                    : (t.kind == ValueKind::kNumber || t.kind == ValueKind::kFlag) ? "0"
                                                                                   : "";
    text += std::string(t.tag) + " = " + v + "\n";
  }
  return text;
}

std::string zjdir() {
  const char* v = std::getenv("ZJDIR");
  if (v == nullptr) return "";
  std::string s(v);
  // The cut is at the first blank anywhere, so "/opt/my dir" becomes "/opt/my".
  size_t blank = s.find(' ');
  if (blank != std::string::npos) s.resize(blank);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string global_config_path(const std::string& zjdir) { return zjdir + "/files/sys/global.cfg"; }
std::string devel_config_path(const std::string& zjdir) { return zjdir + "/files/sys/devel.cfg"; }

// No terminator is written: "AB" in a width of 4 is stored as "AB" and two blanks, and a
// full-width value has nothing after it, which is why get_text stops at the width.
void put_text(char* field, size_t width, const std::string& value) {
  std::memset(field, ' ', width);
  std::memcpy(field, value.data(), value.size() < width ? value.size() : width);
}

std::string get_text(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != ' ' && field[n] != '\0') ++n;
  return std::string(field, n);
}

}  // namespace qrv::cfg
