// An indexed or relative file whose meta row and stored records come from the input, as a
// damaged or foreign file would: opening it is refused or it opens, and every read then
// answers a status without touching more than the caller's record area (the file's
// maximum, as the open tells it).
//
// Input: a first line "ORGANISATION MIN MAX RECOVERABLE VERSION" (decimal numbers), a second
// line the meta row's keys text, then the stored records, one a line.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rfh/handler.h"
#include "platform/rfh/handler_util.h"
#include "platform/rfh/rfh.h"
#include "platform/rfh/store.h"

namespace {

using namespace qrv::rfh;

constexpr uint16_t kArea = 64;    // the maximum of the file as created
constexpr size_t kGuard = 64;     // bytes after it that must stay as they are

std::string g_dir;

std::string next_line(const std::string& text, size_t* at) {
  size_t end = text.find('\n', *at);
  if (end == std::string::npos) end = text.size();
  std::string line = text.substr(*at, end - *at);
  *at = end < text.size() ? end + 1 : end;
  return line;
}

void rewrite_file(const std::string& path, const std::string& meta_line, const std::string& keys,
                  const std::vector<std::string>& rows, bool relative) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  std::istringstream in(meta_line);
  long long org = relative ? kRelative : kIndexed, min = 1, max = kArea, rec = 0, ver = 1;
  in >> org >> min >> max >> rec >> ver;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "UPDATE meta SET organisation = ?1, min_length = ?2, max_length = ?3, "
                     "recoverable = ?4, version = ?5, keys = ?6",
                     -1, &s, nullptr);
  sqlite3_bind_int64(s, 1, org);
  sqlite3_bind_int64(s, 2, min);
  sqlite3_bind_int64(s, 3, max);
  sqlite3_bind_int64(s, 4, rec);
  sqlite3_bind_int64(s, 5, ver);
  sqlite3_bind_text(s, 6, keys.data(), static_cast<int>(keys.size()), SQLITE_TRANSIENT);
  sqlite3_step(s);
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, "INSERT INTO records(position, k0, data) VALUES (?1, ?2, ?3)", -1, &s,
                     nullptr);
  int64_t position = 1;
  for (const std::string& r : rows) {
    sqlite3_bind_int64(s, 1, position++);
    if (relative) {
      sqlite3_bind_null(s, 2);
    } else {
      sqlite3_bind_blob(s, 2, r.data(), static_cast<int>(std::min<size_t>(r.size(), 2)),
                        SQLITE_TRANSIENT);
    }
    sqlite3_bind_blob(s, 3, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
    sqlite3_step(s);  // a repeated key is simply not stored
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory when the machine has /dev/shm: every input makes and opens a file.
  std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/rfh_fuzz.XXXXXX" : "/tmp/rfh_fuzz.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  ::setenv("ZJDIR", g_dir.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  std::string meta_line = next_line(text, &at);
  std::string keys = next_line(text, &at);
  std::vector<std::string> rows;
  while (at < text.size() && rows.size() < 16) rows.push_back(next_line(text, &at));
  const bool relative = !meta_line.empty() && meta_line[0] == '3';
  const std::string path = g_dir + "/F";
  FileMeta m;
  m.organisation = relative ? kRelative : kIndexed;
  m.min_length = 1;
  m.max_length = kArea;
  m.key_count = relative ? 0 : 1;
  m.keys[0] = KeySpec{0, 1, false};
  std::string why;
  std::filesystem::remove(path);
  if (!same(Store::create(path, m, &why), kOk)) std::abort();
  rewrite_file(path, meta_line, keys, rows, relative);

  std::vector<uint8_t> area(kArea + kGuard, 0xA5);
  ControlBlock cb;
  cb.organisation = relative ? kRelative : kIndexed;
  set_name(&cb, path.c_str(), path.size());
  set_max_length(&cb, kArea);
  cb.record_area = area.data();
  uint8_t key_block[kKeyDefinitionBlockSize] = {};
  cb.key_definitions = key_block;
  Handler& h = handler();
  h.call(kOpenInputOutput, &cb);
  if (cb.status[0] == '0') {
    // As callers do: an area of the file's maximum, as the open gives it.
    const size_t most = max_length(cb);
    area.assign(most + kGuard, 0xA5);
    cb.record_area = area.data();
    const uint16_t reads[] = {kReadRandom, kStartNotLess, kReadNext, kReadNext, kReadNext,
                              kStartNotGreater, kReadPrevious, kReadPrevious, kReadNextLock};
    for (size_t i = 0; i < sizeof reads / sizeof reads[0]; ++i) {
      std::memset(area.data(), i % 2 == 0 ? 0 : 0xFF, most);
      set_relative_number(&cb, static_cast<uint32_t>(i));
      h.call(reads[i], &cb);
      for (size_t g = most; g < area.size(); ++g) {
        if (area[g] != 0xA5) std::abort();  // written past the record area
      }
      if (cb.status[0] == '0' && current_length(cb) > most) std::abort();
    }
    h.call(kRollback, nullptr);
    h.call(kClose, &cb);
  }
  return 0;
}
