// rfhcreate as a program: the files it makes, its refusals and its messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/rfh/rfh.h"
#include "platform/rfh/test_support.h"

namespace qrv::rfh {
namespace {

using testing::Block;
using testing::TempDir;

// `code` stays -1 when the pipe cannot be made and is also -1 when a signal ended the program; 127
// means that it could not be executed.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs bin/rfhcreate with `args`; standard error goes to a file of the test's directory.
Outcome rfhcreate(const TempDir& dir, std::vector<std::string> args) {
  // Sending errors to a file leaves a single pipe to read, so the program cannot block on a second
  // one that nobody empties.
  std::string err_path = dir.at("stderr.txt");
  Outcome r;
  int out[2];
  if (::pipe(out) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::dup2(out[1], 1);
    std::string prog = std::string(QRV_BUILD_DIR) + "/bin/rfhcreate";
    std::vector<char*> argv = {prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The pipe is emptied before waitpid, since a child blocked on a full pipe would never end. The
  // read returns 0 only because the parent has closed its own write end.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream in(err_path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  return r;
}

TEST(RfhcreateTest, CreatesEachOrganisation) {
  TempDir dir;
  // `keys` counts the prime key and the alternates: -k with two -a gives 3, while ENTRY has one
  // key without any -k. RELATIVE without -n reports its maximum, 80, as the minimum too. The zeros
  // of the two sequential kinds are not compared.
  struct Case {
    std::vector<std::string> args;
    uint8_t organisation;
    uint16_t min, max;
    int keys;
  } cases[] = {
      {{"-oKEYED", "-n20", "-x100", "-k0,8", "-a8,4,D", "-a12,4", "-rN"}, kIndexed, 20, 100, 3},
      {{"-oENTRY", "-n5", "-x104"}, kIndexed, 5, 104, 1},
      {{"-oRELATIVE", "-x80"}, kRelative, 80, 80, 0},
      {{"-oLINE", "-x292"}, kLineSequential, 0, 0, 0},
      {{"-oRECORD", "-x4096", "-n1"}, kRecordSequential, 0, 0, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir.at("FILE" + std::to_string(i++));
    std::vector<std::string> args = {path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = rfhcreate(dir, args);
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission and set-id bits.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // Indexed and relative files have a "-lock" companion and can describe themselves, so their
    // lengths and keys are read back before a trial open and close. The sequential kinds start as
    // empty files.
    if (c.organisation == kIndexed || c.organisation == kRelative) {
      ASSERT_EQ(::stat((path + "-lock").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      Block b(path, c.organisation, c.max);
      ASSERT_EQ(b.op(kFileInformation), "00");
      EXPECT_EQ(b.cb.organisation, c.organisation);
      EXPECT_EQ(min_length(b.cb), c.min);
      EXPECT_EQ(max_length(b.cb), c.max);
      if (c.keys > 0) {
        KeySpec keys[4];
        EXPECT_EQ(read_key_definitions(b.keys(), keys, 4), c.keys);
      }
      EXPECT_EQ(b.open(), "00");
      EXPECT_EQ(b.close(), "00");
    } else {
      EXPECT_EQ(st.st_size, 0);
    }
  }
}

TEST(RfhcreateTest, RefusesBadCommandLinesAndExistingFiles) {
  TempDir dir;
  std::string path = dir.at("KSDS");
  ASSERT_EQ(rfhcreate(dir, {path, "-oKEYED", "-x50", "-k0,4"}).code, 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Code 8 goes with parameter errors and too many alternate keys, 12 with lengths or keys that do
  // not fit and with existing files. With -n10 a record is sure to have bytes 0 to 9: -k8,4 would
  // need bytes 8 to 11, and -a9,2 bytes 9 and 10. The last two cases show that an existing name is
  // refused whatever organisation is asked for.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{dir.at("A"), "-oKEYED", "-x50", "-k0,4", "-Z"}, 8, "ZJ command parameter error: -Z\n"},
      {{dir.at("A"), "-oINDEXED", "-x50", "-k0,4"}, 8, "ZJ command parameter error: -oINDEXED\n"},
      {{dir.at("A"), "-oKEYED", "-x50"}, 8, "ZJ command parameter error: -k\n"},
      {{dir.at("A"), "-oRELATIVE", "-x50", "-k0,4"}, 8, "ZJ command parameter error: -k0,4\n"},
      {{dir.at("A"), "-oKEYED", "-x50", "-k0,4", "-rX"}, 8, "ZJ command parameter error: -rX\n"},
      {{"-oKEYED", "-x50", "-k0,4"}, 8, "ZJ command parameter error: NAME\n"},
      {{dir.at("A"), "-oKEYED", "-x50", "-k0,4", "-a4,1", "-a5,1", "-a6,1", "-a7,1"}, 8,
       "rfhcreate: an indexed file has at most 3 alternate keys\n"},
      {{dir.at("A"), "-oKEYED", "-n10", "-x50", "-k8,4"}, 12,
       "rfhcreate: the prime key must lie inside the minimum record length\n"},
      {{dir.at("A"), "-oKEYED", "-n10", "-x50", "-k0,4", "-a9,2"}, 12,
       "rfhcreate: alternate key 1 must lie inside the minimum record length\n"},
      {{dir.at("A"), "-oKEYED", "-n60", "-x50", "-k0,4"}, 12,
       "rfhcreate: the minimum record length must be 1 to the maximum\n"},
      {{path, "-oKEYED", "-x50", "-k0,4"}, 12, "rfhcreate: the file exists: " + path + "\n"},
      {{path, "-oLINE", "-x50"}, 12, "rfhcreate: the file exists: " + path + "\n"},
  };
  for (const auto& c : cases) {
    Outcome r = rfhcreate(dir, c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    // Only the first line of the errors is compared, its newline included. Without a newline, npos
    // + 1 wraps to 0 and the empty result fails the comparison.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.message) << c.args.back();
    struct stat st;
    // The refused cases can share the name A because none may create it; a file left by one would
    // show here.
    EXPECT_NE(::stat(dir.at("A").c_str(), &st), 0) << "nothing made for " << c.args.back();
  }
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Seconds, nanoseconds and size together show that the refused calls did not rewrite the
  // existing file, even within the same second.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_size, before.st_size);
}

TEST(RfhcreateTest, ShowsItsUsage) {
  TempDir dir;
  Outcome r = rfhcreate(dir, {"-H"});
  EXPECT_EQ(r.code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("usage: rfhcreate NAME", 0), 0u) << r.out;
}

}  // namespace
}  // namespace qrv::rfh
