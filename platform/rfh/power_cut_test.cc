// A simulated power cut: a VFS over the default one keeps, in a second directory, each file as
// it was at its last xSync (what a power cut would leave). Units of work are committed, some
// committers are killed on the way, and the images are then opened as a fresh installation:
// every unit whose commit returned is whole, none is half there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/rfh/group_sync.h"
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
std::string g_sync_log;  // when set, each sync under the root appends "PID NAME" to it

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
  if (rc == SQLITE_OK && c->path[0] != '\0') {
    keep_image(c->path);
    if (!g_sync_log.empty()) {
      std::string line = std::to_string(::getpid()) + " " + fs::path(c->path).filename().string() +
                         "\n";
      int fd = ::open(g_sync_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ssize_t n = ::write(fd, line.data(), line.size());
        static_cast<void>(n);
        ::close(fd);
      }
    }
  }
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

// --- Shared syncs ---------------------------------------------------------------------

// The number of sync tickets taken in the file (its lock file's counter).
uint64_t sync_requests(const std::string& path) {
  uint64_t n = 0;
  int fd = ::open((path + "-lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (::pread(fd, &n, sizeof n, static_cast<off_t>(kSyncRequestedAt)) != sizeof n) n = 0;
  ::close(fd);
  return n;
}

// The syncs of files named `name` the log holds from line `from` on, as "PID PID ...".
std::string syncs_of(const std::string& log, const std::string& name, size_t from) {
  std::string text = testing::read_text(log), out;
  size_t at = 0;
  for (size_t line = 0; at < text.size(); ++line) {
    size_t nl = text.find('\n', at);
    std::string l = text.substr(at, nl - at);
    at = nl + 1;
    size_t sp = l.find(' ');
    if (line >= from && l.substr(sp + 1) == name) out += (out.empty() ? "" : " ") + l.substr(0, sp);
  }
  return out;
}

size_t lines_of(const std::string& log) {
  std::string text = testing::read_text(log);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class SharedSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZJDIR", dir_.path().c_str(), 1);
    install_power_cut(dir_.path(), images_.path());
    g_sync_log = cuts_.at("syncs");
    ASSERT_EQ(testing::create_file(f_, kIndexed, 6, kMax, {0, 2}), "00");
    keep_all_images();
  }
  void TearDown() override {
    g_sync_log.clear();
    ::setenv("ZJDIR", dir_.path().c_str(), 1);
  }
  // The leader stops in its sync, before it looks which commits the sync covers; then both
  // followers commit in SQLite and wait for a sync.
  void leader_and_followers(Helper& leader, Helper& first, Helper& second) {
    const uint64_t before = sync_requests(f_);
    ASSERT_EQ(leader.hear(), "0000");
    ASSERT_TRUE(leader.wait_stopped());
    first.go();
    second.go();
    ASSERT_EQ(first.hear(), "0000");
    ASSERT_EQ(second.hear(), "0000");
    for (int i = 0; i < 2000 && sync_requests(f_) < before + 3; ++i) ::usleep(5000);
    ASSERT_EQ(sync_requests(f_), before + 3);
    // Neither has returned: its commit is not durable yet.
    EXPECT_TRUE(first.silent_for(50));
    EXPECT_TRUE(second.silent_for(50));
  }
  // The images as a power cut now would leave them, opened as a fresh installation.
  std::string after_power_cut(const std::vector<std::string>& keys) {
    std::string cut = cuts_.at("cut");
    fs::copy(images_.path(), cut, fs::copy_options::recursive);
    return look(cut, "FILEF", keys);
  }
  // A helper that writes `records` to the file (after the parent's go, unless it is the
  // leader) and commits, saying "committed" and the handler's status.
  Helper writer(std::vector<std::string> records, bool leader) {
    return Helper([=, path = f_](Helper::Channel& ch) {
      if (leader) {
        ::setenv("ZJRFH_STOP_AT", "sync-leader", 1);
      } else if (!ch.wait()) {
        return;
      }
      Block f(path, kIndexed, kMax);
      f.open();
      std::string s;
      for (const auto& r : records) s += f.put(r).op(kWrite);
      ch.say(s);
      call(kCommit, nullptr);
      ch.say("committed " + std::to_string(status()));
    });
  }

  TempDir dir_, images_, cuts_;
  std::string f_ = dir_.at("FILEF");
};

TEST_F(SharedSyncTest, CommitsThatWaitWhileALeaderSyncsAreMadeDurableByItsSync) {
  Helper leader = writer({"10aA1x", "11aA1x"}, true);
  Helper first = writer({"20bB2x", "21bB2x"}, false);
  Helper second = writer({"30cC3x", "31cC3x"}, false);
  leader_and_followers(leader, first, second);
  const size_t mark = lines_of(g_sync_log);
  leader.resume();
  EXPECT_EQ(leader.hear(), "committed 0");
  EXPECT_EQ(first.hear(), "committed 0");
  EXPECT_EQ(second.hear(), "committed 0");
  // One sync of the WAL served all three.
  EXPECT_EQ(syncs_of(g_sync_log, "FILEF-wal", mark), std::to_string(leader.pid()));
  EXPECT_EQ(after_power_cut({"10", "11", "20", "21", "30", "31"}),
            "10=10aA1x 11=11aA1x 20=20bB2x 21=21bB2x 30=30cC3x 31=31cC3x ");
}

TEST_F(SharedSyncTest, ALeaderKilledInItsSyncLeavesTheCommitsWaitingForItToBeSyncedByOthers) {
  Helper leader = writer({"10aA1x", "11aA1x"}, true);
  Helper first = writer({"20bB2x", "21bB2x"}, false);
  Helper second = writer({"30cC3x", "31cC3x"}, false);
  leader_and_followers(leader, first, second);
  const std::string leader_pid = std::to_string(leader.pid());
  const size_t mark = lines_of(g_sync_log);
  leader.kill9();
  EXPECT_EQ(first.hear(), "committed 0");
  EXPECT_EQ(second.hear(), "committed 0");
  // A follower led the next sync, after the leader died.
  const std::string by = syncs_of(g_sync_log, "FILEF-wal", mark);
  EXPECT_FALSE(by.empty());
  EXPECT_EQ((" " + by + " ").find(" " + leader_pid + " "), std::string::npos) << by;
  // Both followers' units are whole; the leader's (committed in SQLite, never synced by
  // itself) whole or absent; a fresh open of the file itself sees the same.
  const std::vector<std::string> keys = {"20", "21", "30", "31", "10", "11"};
  const std::string seen = after_power_cut(keys);
  EXPECT_EQ(seen.substr(0, 40), "20=20bB2x 21=21bB2x 30=30cC3x 31=31cC3x ") << seen;
  const std::string of_leader = seen.size() >= 40 ? seen.substr(40) : seen;
  EXPECT_TRUE(of_leader == "10=10aA1x 11=11aA1x " || of_leader == "10- 11- ") << of_leader;
  EXPECT_EQ(look(dir_.path(), "FILEF", keys).substr(0, 40), seen.substr(0, 40));
}

}  // namespace
}  // namespace qrv::rfh
