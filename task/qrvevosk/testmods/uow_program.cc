// A test program that changes two recoverable files through the record file handler and
// the process's database. The files are UOW_FILE_A and UOW_FILE_B (indexed, 8-byte records,
// 4-byte keys at 0); the steps are UOW_STEPS_<transaction id>, else UOW_STEPS, a ";" list of
//   put KKKKVVVV   writes or rewrites the record in both files
//   insert VALUE   inserts VALUE into table T(X) of the database (abend "UOWI" when refused)
//   commit         the program's own COMMIT statement; marks "commit SQLCODE"
//   interrupt      an insert the program interrupts: the engine ends the unit of work
//   mark TEXT      appends TEXT to the file UOW_MARKS names
//   sync           the syncpoint command
//   rollback       the syncpoint command with rollback
//   abend CODE     the abend command
//   wait FIFO      creates FIFO.ready, then waits for a line on the named pipe FIFO
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <sqlite3.h>

#include "api/sqlapi.h"
#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "platform/rfh/rfh.h"

// Weak: the program also runs in processes that attach no database.
#pragma weak SQLGDBH

namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

bool put(const char* file, const std::string& record) {
  uint8_t area[8];
  qrv::rfh::ControlBlock cb;
  cb.organisation = qrv::rfh::kIndexed;
  qrv::rfh::set_name(&cb, file, std::strlen(file));
  qrv::rfh::set_max_length(&cb, 8);
  cb.record_area = area;
  qrv::rfh::call(qrv::rfh::kOpenInputOutput, &cb);
  if (!qrv::rfh::status_is(cb, "00")) return false;
  std::memcpy(area, record.data(), 8);
  qrv::rfh::set_current_length(&cb, 8);
  qrv::rfh::call(qrv::rfh::kReadRandomLock, &cb);
  const bool exists = qrv::rfh::status_is(cb, "00");
  std::memcpy(area, record.data(), 8);
  qrv::rfh::set_current_length(&cb, 8);
  qrv::rfh::call(exists ? qrv::rfh::kRewrite : qrv::rfh::kWrite, &cb);
  const bool ok = qrv::rfh::status_is(cb, "00");
  qrv::rfh::call(qrv::rfh::kClose, &cb);
  return ok;
}

void mark(const std::string& text) {
  const char* path = std::getenv("UOW_MARKS");
  if (path == nullptr) return;
  const std::string line = text + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static_cast<void>(::write(fd, line.data(), line.size()));
  ::close(fd);
}

// The program's statements on the connection SQLAPI gives it: SQLite's result code.
sqlite3* connection() { return &SQLGDBH != nullptr ? static_cast<sqlite3*>(SQLGDBH()) : nullptr; }

int insert(const std::string& value) {
  sqlite3* db = connection();
  if (db == nullptr) return SQLITE_MISUSE;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, "INSERT INTO T(X) VALUES(?1)", -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(s, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
  sqlite3_finalize(s);
  return rc;
}

int own_commit() {
  sqlite3* db = connection();
  if (db == nullptr) return SQLAPI_NONE_IN_USE;
  const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return rc == SQLITE_AUTH ? SQLAPI_REFUSED : rc;
}

void interrupted_insert() {
  sqlite3* db = connection();
  if (db == nullptr) return;
  sqlite3_progress_handler(db, 1, [](void*) { return 1; }, nullptr);
  static_cast<void>(insert("interrupted"));
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
}

const char* steps_of(const char* transaction4) {
  std::string name = "UOW_STEPS_" + std::string(transaction4, 4);
  if (const char* own = std::getenv(name.c_str())) return own;
  return std::getenv("UOW_STEPS");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t UOWPROG(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  const char* a = std::getenv("UOW_FILE_A");
  const char* b = std::getenv("UOW_FILE_B");
  const char* steps = steps_of(prog.eib().eibtrnid);
  if (steps == nullptr) return 0;
  std::stringstream in(steps);
  std::string step;
  while (std::getline(in, step, ';')) {
    std::stringstream words(step);
    std::string verb, arg;
    words >> verb >> arg;
    int r = VOSK_CONTINUE;
    if (verb == "put" && arg.size() == 8) {
      if (a == nullptr || b == nullptr || !put(a, arg) || !put(b, arg)) {
        r = vosk_abend(prog.raw(), "UOWP", 0, 0);
      }
    } else if (verb == "insert") {
      if (insert(arg) != SQLITE_OK) r = vosk_abend(prog.raw(), "UOWI", 0, 0);
    } else if (verb == "commit") {
      mark("commit " + std::to_string(own_commit()));
    } else if (verb == "interrupt") {
      interrupted_insert();
    } else if (verb == "mark") {
      mark(arg);
    } else if (verb == "sync") {
      r = vosk_syncpoint(prog.raw(), 0);
    } else if (verb == "rollback") {
      r = vosk_syncpoint(prog.raw(), 1);
    } else if (verb == "wait") {
      int ready = ::open((arg + ".ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (ready >= 0) ::close(ready);
      int fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
      char c;
      if (fd >= 0) {
        while (::read(fd, &c, 1) == 1 && c != '\n') {
        }
        ::close(fd);
      }
    } else if (verb == "abend") {
      arg.resize(4, ' ');
      r = vosk_abend(prog.raw(), arg.c_str(), 0, 0);
    }
    if (r != VOSK_CONTINUE) return 0;
  }
  return 0;
}
