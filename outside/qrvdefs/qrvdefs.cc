// qrvdefs: loads resource definitions from a text file into the resource-definition file
// qrvdrdat (through QRVERDIO, in the first directory of ZJRDTP) and lists the file back in
// the same text form.
//
//   qrvdefs /D<file>   load the definitions of <file>; the file is created when missing
//   qrvdefs /L         list every definition to standard output
//   qrvdefs /H         this text
//
// A load reads and checks the whole text first: a bad line, or a definition the region
// builder could not install, is reported with its line number and nothing is written. A
// definition already in the file is refused the same way. The definitions are written into
// a copy of the file, which becomes the file only when complete, so a load that fails or
// is killed leaves the file as it was. Passwords are stored only in the form the password
// transformation qrvucryp returns.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "outside/qrvdefs/deftext.h"
#include "outside/rdinstall/entry_images.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "global/calls/rd_client.h"
#include "global/calls/rd_records.h"

namespace {

using namespace qrv::rd;
using qrv::defs::Definition;

constexpr int kExitBadDefinition = 1;
constexpr int kExitFile = 2;
constexpr int kExitUsage = 8;

void usage() {
  std::cout << "qrvdefs: loads resource definitions into the resource-definition file and lists it\n"
               "  qrvdefs /D<file>   load the definitions of <file> (qrvdrdat is created when missing)\n"
               "  qrvdefs /L         list every definition of qrvdrdat\n"
               "  qrvdefs /H         show this text\n"
               "qrvdrdat lies in the first directory of ZJRDTP.\n";
}

std::string describe(const uint8_t* rec) {
  const RdHeader& h = as<RdHeader>(rec);
  std::string s = qrv::defs::type_name(h.type);
  std::string g = text_of(h.group);
  if (h.type == kGroup) return s + " \"" + g + "\"";
  s += " \"" + text_of(h.name) + "\"";
  if (!g.empty()) s += " of group \"" + g + "\"";
  return s;
}

std::string file_error(const RdClient& rd) {
  std::string s = "result " + std::to_string(rd.cb().result) + ", status " + rd.status();
  if (!rd.load_error().empty()) s += ": " + rd.load_error();
  return s;
}

// Replaces each given password by its stored form. Returns false, naming the user, when
// the transformation refuses one. The clear passwords are wiped either way.
bool store_passwords(std::vector<Definition>& defs, std::string& error) {
  bool ok = true;
  for (Definition& d : defs) {
    if (!d.has_password || !ok) {
      OPENSSL_cleanse(d.password.data(), d.password.size());
      continue;
    }
    CryptBlock b;
    std::memset(&b, 0, sizeof b);
    qrv::store_be16(b.function, 1);
    std::memcpy(b.user_id, as<RdHeader>(d.area).name, 8);
    std::memset(b.password, ' ', 8);
    std::memcpy(b.password, d.password.data(), d.password.size());
    int32_t rc = 0;
    qrv::LoadStatus st = qrv::call_by_name("qrvucryp", &rc, &b);
    if (!st.ok() || qrv::load_be16(b.result) != 0) {
      error = "line " + std::to_string(d.line) + ": the password of user \"" +
              text_of(as<RdHeader>(d.area).name) + "\" cannot be transformed" +
              (st.ok() ? "" : ": " + st.text);
      ok = false;
    } else {
      std::memcpy(as<UserRec>(d.area).password, b.stored, 8);
    }
    OPENSSL_cleanse(&b, sizeof b);
    OPENSSL_cleanse(d.password.data(), d.password.size());
  }
  qrv::loader().cancel("qrvucryp");
  return ok;
}

// Writes the definitions into the file QRVERDIO finds (the work copy), creating it when
// `existed` is false. Stops at the first failure: the copy is then thrown away.
int write_definitions(const std::string& path, const std::vector<Definition>& defs, bool existed) {
  RdClient rd;
  uint8_t r = existed ? rd.call(kOpenUpdate) : rd.call(kCreateFile);
  if (r != kDone) {
    std::cerr << "qrvdefs: the resource-definition file cannot be opened (" << file_error(rd) << ")\n";
    return kExitFile;
  }
  if (existed) {
    for (const Definition& d : defs) {
      std::memcpy(rd.area(), d.area, kRdKeyLen);
      r = rd.call(kReadKey);
      if (r == kDone) {
        std::cerr << "qrvdefs: " << path << " line " << d.line << ": " << describe(d.area)
                  << " is already in the file; nothing was written\n";
        return kExitBadDefinition;
      }
      if (r != kNotFound) {
        std::cerr << "qrvdefs: the resource-definition file cannot be read (" << file_error(rd) << ")\n";
        return kExitFile;
      }
    }
  }
  for (const Definition& d : defs) {
    std::memcpy(rd.area(), d.area, kRdArea);
    if (rd.call(kWrite) != kDone) {
      std::cerr << "qrvdefs: " << path << " line " << d.line << ": " << describe(d.area)
                << " cannot be written (" << file_error(rd) << "); nothing was written\n";
      std::memset(rd.area(), 0, kRdArea);
      return kExitFile;
    }
  }
  std::memset(rd.area(), 0, kRdArea);
  if (rd.call(kClose) != kDone) {
    std::cerr << "qrvdefs: the resource-definition file cannot be closed (" << file_error(rd) << ")\n";
    return kExitFile;
  }
  return 0;
}

// The definition file a load changes: where an open finds it (*exists), else where a
// create puts it. False with a message when neither can be told.
bool target_file(std::string* file, bool* exists, std::string* error) {
  RdClient rd;
  uint8_t r = rd.call(kOpenRead);
  if (r != kDone && r != kNoFile) {
    *error = "the resource-definition file cannot be opened (" + file_error(rd) + ")";
    return false;
  }
  *exists = r == kDone;
  char spec[256];
  int32_t rc = 1;
  qrv::LoadStatus st = qrv::call_by_name(
      *exists ? "KJ_RETURN_RD_FILE_SPEC" : "KJ_QUERY_RD_FILE_SPEC_CREATE", &rc, spec);
  if (!st.ok() || rc != 0) {
    *error = "the place of the resource-definition file cannot be formed (ZJRDTP)";
    return false;
  }
  std::string path(spec, sizeof spec);
  size_t end = path.find_last_not_of(' ');
  path.resize(end == std::string::npos ? 0 : end + 1);
  if (path.empty() || path.find('/') == std::string::npos) {
    *error = "the place of the resource-definition file cannot be formed (ZJRDTP)";
    return false;
  }
  *file = path;
  return true;
}

// Copies database `from` into `to` through SQLite's backup, in one transaction of `to`:
// a reader of `to` sees all of it or none, and a process killed meanwhile leaves `to` as it
// was. Waits a bounded time for other users of `to`.
bool copy_database(const std::string& from, const std::string& to, std::string* error) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
          SQLITE_OK) {
    sqlite3_busy_timeout(src, 10000);
    sqlite3_busy_timeout(dst, 10000);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (b != nullptr) {
      int rc = SQLITE_OK;
      for (int tries = 0; tries < 1000; ++tries) {
        rc = sqlite3_backup_step(b, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        sqlite3_sleep(10);
      }
      sqlite3_backup_finish(b);
      ok = rc == SQLITE_DONE;
    }
    if (!ok) *error = sqlite3_errmsg(dst);
  } else {
    *error = src == nullptr ? "out of memory" : sqlite3_errmsg(dst != nullptr ? dst : src);
  }
  sqlite3_close(src);
  sqlite3_close(dst);
  return ok;
}

// A work directory beside the definition file, removed with everything in it when the load
// ends; one left by a killed load is removed by the next.
class WorkDirectory {
 public:
  explicit WorkDirectory(const std::string& beside) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(beside).parent_path();
    const std::string prefix = ".qrvdefs.";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        fs::remove_all(e.path(), ec);
      }
    }
    std::string tmpl = (dir / (prefix + std::to_string(::getpid()) + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~WorkDirectory() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes every definition into a copy of the file and makes the copy the file only when
// every write succeeded: a load is all or nothing, even when the process is killed.
int write_all_or_nothing(const std::string& path, std::vector<Definition>& defs) {
  auto wipe = [&defs] {
    for (Definition& d : defs) OPENSSL_cleanse(d.area, sizeof d.area);
  };
  std::string file, error;
  bool exists = false;
  if (!target_file(&file, &exists, &error)) {
    std::cerr << "qrvdefs: " << error << "\n";
    wipe();
    return kExitFile;
  }
  WorkDirectory work(file);
  if (work.path().empty()) {
    std::cerr << "qrvdefs: no work directory can be made beside " << file << " ("
              << std::strerror(errno) << "); nothing was written\n";
    wipe();
    return kExitFile;
  }
  const std::string copy = work.path() + "/" + std::filesystem::path(file).filename().string();
  if (exists && !copy_database(file, copy, &error)) {
    std::cerr << "qrvdefs: " << file << " cannot be copied (" << error << "); nothing was written\n";
    wipe();
    return kExitFile;
  }
  const char* old_env = std::getenv("ZJRDTP");
  const std::string saved = old_env != nullptr ? old_env : "";
  ::setenv("ZJRDTP", work.path().c_str(), 1);
  int rc = write_definitions(path, defs, exists);
  if (old_env != nullptr) {
    ::setenv("ZJRDTP", saved.c_str(), 1);
  } else {
    ::unsetenv("ZJRDTP");
  }
  wipe();
  if (rc != 0) return rc;
  if (exists) {
    if (!copy_database(copy, file, &error)) {
      std::cerr << "qrvdefs: " << file << " cannot be replaced (" << error
                << "); nothing was written\n";
      return kExitFile;
    }
  } else if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
    std::cerr << "qrvdefs: " << file << " cannot be made ("
              << (errno == EEXIST ? "it was created meanwhile" : std::strerror(errno))
              << "); nothing was written\n";
    return kExitFile;
  }
  std::cout << "qrvdefs: " << defs.size() << " definitions loaded\n";
  return 0;
}

int load(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  int failure = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  for (char buf[65536]; failure == 0;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  if (failure != 0) {
    OPENSSL_cleanse(text.data(), text.size());
    std::cerr << "qrvdefs: " << path << " cannot be read (" << std::strerror(failure) << ")\n";
    return kExitFile;
  }
  std::vector<Definition> defs;
  qrv::defs::ParseError err;
  bool parsed = qrv::defs::parse_definitions(text, defs, err);
  OPENSSL_cleanse(text.data(), text.size());  // the text may hold passwords as entered
  if (!parsed) {
    std::cerr << "qrvdefs: " << path << " line " << err.line << ": " << err.message
              << "; nothing was written\n";
    return kExitBadDefinition;
  }
  // A definition the region builder could not install is refused here already. The
  // region's own system id is not known here: any system id given counts as remote.
  for (const Definition& d : defs) {
    qrv::install::EntryImage img;
    std::string why;
    if (qrv::install::map_record(d.area, "", img, why) == qrv::install::MapOutcome::kRefused) {
      std::cerr << "qrvdefs: " << path << " line " << d.line << ": " << describe(d.area) << " has "
                << why << "; nothing was written\n";
      for (Definition& x : defs) OPENSSL_cleanse(x.password.data(), x.password.size());
      return kExitBadDefinition;
    }
  }
  std::string error;
  if (!store_passwords(defs, error)) {
    std::cerr << "qrvdefs: " << path << " " << error << "; nothing was written\n";
    return kExitBadDefinition;
  }

  return write_all_or_nothing(path, defs);
}

int list() {
  RdClient rd;
  uint8_t r = rd.call(kOpenRead);
  if (r == kNoFile) {
    std::cerr << "qrvdefs: the resource-definition file does not exist\n";
    return kExitFile;
  }
  if (r != kDone) {
    std::cerr << "qrvdefs: the resource-definition file cannot be opened (" << file_error(rd) << ")\n";
    return kExitFile;
  }
  RdKey first;
  std::memset(first.bytes, 0, sizeof first.bytes);
  std::string out;
  for (r = rd.call(kStartRead, first); r == kDone; r = rd.call(kReadNext))
    qrv::defs::format_definition(rd.area(), out);
  std::memset(rd.area(), 0, kRdArea);
  if (r != kNotFound) {
    std::cerr << "qrvdefs: the resource-definition file cannot be read (" << file_error(rd) << ")\n";
    return kExitFile;
  }
  if (rd.call(kClose) != kDone) {
    std::cerr << "qrvdefs: the resource-definition file cannot be closed (" << file_error(rd) << ")\n";
    return kExitFile;
  }
  std::cout << out;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string load_path;
  bool want_list = false, bad = false, help = false;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    char letter = w.size() >= 2 && (w[0] == '/' || w[0] == '-') ? static_cast<char>(std::toupper(
                                                                      static_cast<unsigned char>(w[1])))
                                                                : '\0';
    if (letter == 'H' && w.size() == 2) {
      help = true;
    } else if (letter == 'L' && w.size() == 2) {
      want_list = true;
    } else if (letter == 'D' && w.size() > 2 && load_path.empty()) {
      load_path = w.substr(2);
    } else {
      std::cout << "ZJ command parameter error: " << w << "\n";
      bad = true;
    }
  }
  if (help || bad || (load_path.empty() && !want_list)) {
    usage();
    return kExitUsage;
  }
  if (!load_path.empty()) {
    int rc = load(load_path);
    if (rc != 0) return rc;
  }
  return want_list ? list() : 0;
}
