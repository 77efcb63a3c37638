// The password transformation as its callers use it: loaded by path, called with the
// 28-byte block, in this process and in a forked one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/bytes/bytes.h"
#include "global/calls/rd_records.h"
#include "resource/rdfile/test_dir.h"

namespace {

using qrv::rd::CryptBlock;
using qrv::rd::TestDir;
using Entry = int32_t (*)(CryptBlock*);

// Loads the built library afresh for each test, with ZJDIR set to a directory of the test's own,
// so the first accepted call creates a new key there.
class Crypt : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZJDIR", dir_.c_str(), 1);
    handle_ = dlopen(QRV_BUILD_DIR "/lib/qrvucryp.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    entry_ = reinterpret_cast<Entry>(dlsym(handle_, "QRVUCRYP"));
    ASSERT_NE(entry_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the handle may still be null.
    if (handle_) dlclose(handle_);
    unsetenv("ZJDIR");
  }
  std::string key_path() const { return dir_ + "/files/sys/qrvucryp.key"; }

  // Runs function `fn` on (user, password); returns the result, output in `out`.
  int call(const char* user, const char* password, uint8_t (&out)[8], uint16_t fn = 1) {
    CryptBlock b;
    // The filler makes sure that zeros seen in the stored field after a refusal were written by
    // the program.
    std::memset(&b, 0x5a, sizeof b);
    qrv::store_be16(b.function, fn);
    std::memcpy(b.user_id, user, 8);
    std::memcpy(b.password, password, 8);
    EXPECT_EQ(entry_(&b), 0);
    std::memcpy(out, b.stored, 8);
    return qrv::load_be16(b.result);
  }

  // Must stay ahead of dir_, which is initialised from it; members are built in the order of
  // declaration.
  TestDir tmp_{"qrvucryp_test"};
  std::string dir_ = tmp_.path();
  void* handle_ = nullptr;
  Entry entry_ = nullptr;
};

// The first call creates the key file and the child reads the same file again, so equal forms show
// that the result depends on the stored key and not on process state.
TEST_F(Crypt, SameInputSameFormInAnotherProcess) {
  uint8_t mine[8];
  ASSERT_EQ(call("ALICE   ", "Secret1 ", mine), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    uint8_t theirs[8];
    int r = call("ALICE   ", "Secret1 ", theirs);
    ssize_t n = write(fds[1], theirs, 8);
    // Leaves without running the parent's exit handlers or the rest of the test run in the child.
    _exit(r == 0 && n == 8 ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies early gives end of file here instead of
  // a read that blocks forever.
  close(fds[1]);
  uint8_t theirs[8];
  ASSERT_EQ(read(fds[0], theirs, 8), 8);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::memcmp(mine, theirs, 8), 0);
  EXPECT_FALSE(qrv::rd::is_blank_or_zero(mine));
}

TEST_F(Crypt, AnyChangedByteOrCaseGivesAnotherForm) {
  uint8_t base[8];
  ASSERT_EQ(call("ALICE   ", "Secret1 ", base), 0);
  // The password with x in place of its last blank and the user id ending in X show that trailing
  // blanks count as part of the input.
  struct Case { const char* user; const char* password; } cases[] = {
      {"ALICE   ", "secret1 "}, {"ALICE   ", "Secret2 "}, {"ALICE   ", "Secret1x"},
      {"ALICf   ", "Secret1 "}, {"alice   ", "Secret1 "}, {"ALICE  X", "Secret1 "},
  };
  for (const auto& c : cases) {
    uint8_t out[8];
    ASSERT_EQ(call(c.user, c.password, out), 0) << c.user << "/" << c.password;
    EXPECT_NE(std::memcmp(out, base, 8), 0) << c.user << "/" << c.password;
  }
}

TEST_F(Crypt, KeyFileMadeOwnerOnlyUnderUmaskZero) {
  // With nothing masked, the mode found below comes from the program alone. The old mask is put
  // back before the first assertion, because a failed one leaves the test at once.
  mode_t old = umask(0);
  uint8_t out[8];
  int r = call("BOB     ", "pw      ", out);
  umask(old);
  ASSERT_EQ(r, 0);
  struct stat st;
  ASSERT_EQ(stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

// The key is made first, so that the later refusals come from the function number, the file's
// mode, its size or the environment, one at a time.
TEST_F(Crypt, RefusalsClearTheOutput) {
  uint8_t out[8];
  ASSERT_EQ(call("BOB     ", "pw      ", out), 0);  // makes the key
  EXPECT_EQ(call("BOB     ", "pw      ", out, 2), 1);
  EXPECT_TRUE(std::all_of(out, out + 8, [](uint8_t b) { return b == 0; }));

  // 0644 lets group and others read the key, which is enough for a refusal.
  ASSERT_EQ(chmod(key_path().c_str(), 0644), 0);
  EXPECT_EQ(call("BOB     ", "pw      ", out), 1);
  EXPECT_TRUE(std::all_of(out, out + 8, [](uint8_t b) { return b == 0; }));

  // The mode is put right again so that the size, 31 instead of 32 bytes, is the sole reason. A
  // bad key file is refused and not replaced, since a new one is made only when none exists.
  ASSERT_EQ(chmod(key_path().c_str(), 0600), 0);
  ASSERT_EQ(truncate(key_path().c_str(), 31), 0);
  EXPECT_EQ(call("BOB     ", "pw      ", out), 1);

  unsetenv("ZJDIR");
  EXPECT_EQ(call("BOB     ", "pw      ", out), 1);
}

}  // namespace
