// A simulated power cut: a VFS over the default one keeps, in a second directory, each file as
// it was at its last xSync (what a power cut would leave). Units of work are committed, some
// committers are killed on the way, and the images are then opened as a fresh installation:
// every unit whose commit returned is whole, none is half there.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"

namespace qrv::rfh {
namespace {

namespace fs = std::filesystem;
using testing::Block;
using testing::Helper;
using testing::TempDir;

constexpr uint16_t kMax = 20;

// --- The VFS ------------------------------------------------------------------------------

struct CutFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, in the same allocation after this one
  char path[1024];     // empty: not under the root (or a temporary file)
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;
std::string g_root, g_images;

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<CutFile*>(f)->real; }

// Copies the file as it is now to its image (through a temporary name, so an image is whole).
void keep_image(const std::string& path) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, "-shm") == 0) return;
  std::string to = g_images + path.substr(g_root.size());
  fs::create_directories(fs::path(to).parent_path());
  std::error_code ec;
  fs::copy_file(path, to + ".part", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(to + ".part", to, ec);
}

int cut_close(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  return r->pMethods->xClose(r);
}
int cut_read(sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), b, n, at);
}
int cut_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xWrite(real(f), b, n, at);
}
int cut_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int cut_sync(sqlite3_file* f, int flags) {
  int rc = real(f)->pMethods->xSync(real(f), flags);
  const CutFile* c = reinterpret_cast<CutFile*>(f);
  if (rc == SQLITE_OK && c->path[0] != '\0') keep_image(c->path);
  return rc;
}
int cut_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int cut_lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int cut_unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int cut_reserved(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int cut_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int cut_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int cut_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int cut_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int cut_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void cut_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int cut_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }

int cut_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  CutFile* c = reinterpret_cast<CutFile*>(file);
  c->real = reinterpret_cast<sqlite3_file*>(c + 1);
  c->path[0] = '\0';
  int rc = g_real->xOpen(g_real, name, c->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (c->real->pMethods != nullptr) c->real->pMethods->xClose(c->real);
    file->pMethods = nullptr;
    return rc;
  }
  if (name != nullptr && std::strncmp(name, g_root.c_str(), g_root.size()) == 0 &&
      std::strlen(name) < sizeof c->path) {
    std::strcpy(c->path, name);
  }
  file->pMethods = &g_methods;
  return rc;
}

// Makes the VFS the default one; files under `root` keep their images under `images`.
void install_power_cut(const std::string& root, const std::string& images) {
  g_root = root;
  g_images = images;
  if (g_real != nullptr) return;
  g_real = sqlite3_vfs_find(nullptr);
  g_methods = sqlite3_io_methods{};
  g_methods.iVersion = 2;  // no xFetch: every read goes through xRead
  g_methods.xClose = cut_close;
  g_methods.xRead = cut_read;
  g_methods.xWrite = cut_write;
  g_methods.xTruncate = cut_truncate;
  g_methods.xSync = cut_sync;
  g_methods.xFileSize = cut_size;
  g_methods.xLock = cut_lock;
  g_methods.xUnlock = cut_unlock;
  g_methods.xCheckReservedLock = cut_reserved;
  g_methods.xFileControl = cut_control;
  g_methods.xSectorSize = cut_sector;
  g_methods.xDeviceCharacteristics = cut_device;
  g_methods.xShmMap = cut_shm_map;
  g_methods.xShmLock = cut_shm_lock;
  g_methods.xShmBarrier = cut_shm_barrier;
  g_methods.xShmUnmap = cut_shm_unmap;
  g_vfs = *g_real;
  g_vfs.zName = "powercut";
  g_vfs.szOsFile = static_cast<int>(sizeof(CutFile)) + g_real->szOsFile;
  g_vfs.xOpen = cut_open;
  sqlite3_vfs_register(&g_vfs, 1);
}

// Every file under the root as it is now becomes its image (a moment when all was synced).
void keep_all_images() {
  for (const auto& e : fs::recursive_directory_iterator(g_root)) {
    if (e.is_regular_file()) keep_image(e.path().string());
  }
}

// --- The test -----------------------------------------------------------------------------

std::string probe(const std::string& path, const std::vector<std::string>& keys) {
  std::vector<std::string> args = {path, std::to_string(kMax)};
  args.insert(args.end(), keys.begin(), keys.end());
  return testing::run_program(std::string(QRV_BUILD_DIR) + "/test/rfh_probe", args);
}

// A helper that makes one unit of work (writes of `f_records` to F and `g_records` to G) and
// commits it with ZJRFH_KILL_AT set to `kill_at` (nullptr: no commit, it waits to be killed).
Helper committer(const std::string& f_path, const std::string& g_path,
                 std::vector<std::string> f_records, std::vector<std::string> g_records,
                 const char* kill_at) {
  return Helper([=](Helper::Channel& ch) {
    if (kill_at != nullptr) ::setenv("ZJRFH_KILL_AT", kill_at, 1);
    Block f(f_path, kIndexed, kMax), g(g_path, kIndexed, kMax);
    f.open();
    g.open();
    std::string s;
    for (const auto& r : f_records) s += f.put(r).op(kWrite);
    for (const auto& r : g_records) s += g.put(r).op(kWrite);
    ch.say(s);
    if (kill_at == nullptr) {
      ch.wait();
      return;
    }
    call(kPhaseOne, nullptr);
    call(kCommit, nullptr);  // dies at the point
    ch.say("committed");
  });
}

// Reads through rfh_probe in the installation of a cut: "KEY=RECORD" or "KEY-" for each key.
std::string look(const std::string& cut, const std::string& file,
                 const std::vector<std::string>& keys) {
  ::setenv("ZJDIR", cut.c_str(), 1);
  std::string out = probe(cut + "/" + file, keys);
  std::string r;
  size_t at = out.find('\n') + 1, i = 0;
  while (at < out.size() && i < keys.size()) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    r += keys[i++] + (line.compare(0, 3, "00:") == 0 ? "=" + line.substr(3) : "-") + " ";
    at = nl + 1;
  }
  return out.compare(0, 8, "open:00\n") == 0 ? r : out;
}

TEST(PowerCutTest, EveryReturnedCommitIsWholeAndNoUnitIsHalfThere) {
  TempDir dir;
  TempDir images;
  TempDir cuts;
  ::setenv("ZJDIR", dir.path().c_str(), 1);
  // A power cut now: the images as they stand, kept for opening at the end.
  std::vector<std::string> cut;
  auto power_cut = [&] {
    cut.push_back(cuts.at(std::to_string(cut.size())));
    fs::copy(images.path(), cut.back(), fs::copy_options::recursive);
  };
  install_power_cut(dir.path(), images.path());
  std::string f_path = dir.at("FILEF"), g_path = dir.at("FILEG");
  for (const std::string* p : {&f_path, &g_path}) {
    ASSERT_EQ(testing::create_file(*p, kIndexed, 6, kMax, {0, 2}, {{2, 1, true}, {3, 2, false}}),
              "00");
  }
  Block f(f_path, kIndexed, kMax), g(g_path, kIndexed, kMax);
  ASSERT_EQ(f.open(), "00");
  ASSERT_EQ(g.open(), "00");
  for (const char* r : {"10aA1x", "20bB2x", "30aA3x"}) f.put(r).op(kWrite);
  for (const char* r : {"10aA1y", "20bB2y"}) g.put(r).op(kWrite);
  ASSERT_EQ(f.op(kCommit), "00");
  keep_all_images();

  // One file.
  ASSERT_EQ(f.put("50eE5x").op(kWrite), "00");
  ASSERT_EQ(f.op(kCommit), "00");
  power_cut();  // 0
  // Another connection checkpoints both files and restarts their WALs.
  for (const std::string* p : {&f_path, &g_path}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(p->c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(RESTART)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // Two files, then one file writing over the restarted WAL.
  std::string s = f.put("40bB4x").op(kWrite);
  s += f.put("10bA1X").op(kRewrite);
  s += f.put("20").op(kDelete);
  s += g.put("10").op(kDelete);
  s += g.put("10cC1Y").op(kWrite);
  s += g.put("20bZ2y").op(kRewrite);
  ASSERT_EQ(s, "020000000000");
  ASSERT_EQ(call(kPhaseOne, nullptr), 0);
  ASSERT_EQ(f.op(kCommit), "00");
  power_cut();  // 1
  ASSERT_EQ(g.put("60fF6y").op(kWrite), "00");
  ASSERT_EQ(g.op(kCommit), "00");
  power_cut();  // 2

  // A committer dies after its SQLite commit, before its sync: this process reads its record
  // under a lock and commits a change of the other file. That commit must bring the record.
  Helper k = committer(f_path, g_path, {"a0kK0x"}, {}, "before-commit-sync");
  ASSERT_EQ(k.hear(), "00");
  ASSERT_EQ(k.hear(), "(gone)");
  k.join();
  ASSERT_EQ(f.put("a0").op(kReadRandomLock), "00");
  ASSERT_EQ(f.record(), "a0kK0x");
  ASSERT_EQ(g.put("b0kB0y").op(kWrite), "00");
  ASSERT_EQ(g.op(kCommit), "00");
  power_cut();  // 3

  // An unfinished unit stays alive while others sync its file; then two committers die on the
  // way: one over two files after its commit record, one in one file before its sync.
  Helper u = committer(f_path, g_path, {"70gG7x"}, {}, nullptr);
  ASSERT_EQ(u.hear(), "00");
  Helper e = committer(f_path, g_path, {"80hH8x"}, {"80hH8y"}, "before-commit-sync");
  ASSERT_EQ(e.hear(), "0000");
  ASSERT_EQ(e.hear(), "(gone)");
  e.join();
  Helper e2 = committer(f_path, g_path, {"90iI9x"}, {}, "before-commit-sync");
  ASSERT_EQ(e2.hear(), "00");
  ASSERT_EQ(e2.hear(), "(gone)");
  e2.join();
  u.kill9();

  power_cut();  // 4

  // Each cut opened as a fresh installation of its own.
  const std::vector<std::string> fk = {"10", "20", "40", "50", "a0", "70"};
  const std::vector<std::string> gk = {"10", "20", "60", "b0"};
  EXPECT_EQ(look(cut[0], "FILEF", fk), "10=10aA1x 20=20bB2x 40- 50=50eE5x a0- 70- ");
  EXPECT_EQ(look(cut[1], "FILEF", fk), "10=10bA1X 20- 40=40bB4x 50=50eE5x a0- 70- ");
  EXPECT_EQ(look(cut[1], "FILEG", gk), "10=10cC1Y 20=20bZ2y 60- b0- ");
  EXPECT_EQ(look(cut[2], "FILEG", gk), "10=10cC1Y 20=20bZ2y 60=60fF6y b0- ");
  for (size_t i = 3; i < cut.size(); ++i) {
    EXPECT_EQ(look(cut[i], "FILEF", fk), "10=10bA1X 20- 40=40bB4x 50=50eE5x a0=a0kK0x 70- ")
        << i;
    EXPECT_EQ(look(cut[i], "FILEG", gk), "10=10cC1Y 20=20bZ2y 60=60fF6y b0=b0kB0y ") << i;
  }
  // The units that died on the way are whole or absent.
  std::string f80 = look(cut[4], "FILEF", {"80"}), g80 = look(cut[4], "FILEG", {"80"});
  EXPECT_TRUE((f80 == "80=80hH8x " && g80 == "80=80hH8y ") || (f80 == "80- " && g80 == "80- "))
      << f80 << g80;
  std::string f90 = look(cut[4], "FILEF", {"90"});
  EXPECT_TRUE(f90 == "90=90iI9x " || f90 == "90- ") << f90;
  // And the files are sound.
  for (const char* name : {"FILEF", "FILEG"}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((cut[4] + "/" + name).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") << name;
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  ::setenv("ZJDIR", dir.path().c_str(), 1);
  EXPECT_EQ(f.op(kRollback), "00");
}

}  // namespace
}  // namespace qrv::rfh
