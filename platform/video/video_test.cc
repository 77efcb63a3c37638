/*
 * Runs the Linux video against real descriptors and the fake one through default_video().
 * StdoutSwap puts a pseudo-terminal, /dev/null or a temporary file on descriptor 1, and what the
 * video wrote is read back from the master side or the file. The first tests store return codes
 * during the swap and check them after it, so that failure reports reach the real output. Tests
 * with a fake put the previous video back before the fake goes out of scope.
 */
#include "platform/video/video.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace qrv {
namespace {

// Puts a descriptor in place of standard output for the fixture's lifetime.
class StdoutSwap {
 public:
  // The flush sends text buffered so far to the old output before descriptor 1 changes.
  explicit StdoutSwap(int fd) : saved_(dup(1)) {
    fflush(stdout);
    dup2(fd, 1);
  }
  ~StdoutSwap() {
    // Text still buffered belongs to the swapped descriptor, so it is flushed before the saved one
    // returns.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// A pseudo-terminal of a given size on standard output, with TERM set as asked.
class TerminalScreen : public ::testing::Test {
 protected:
  void open_terminal(const char* term, uint16_t cols, uint16_t rows) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    // The window size set here is what the video later reports as columns and rows.
    ASSERT_EQ(ioctl(slave_, TIOCSWINSZ, &ws), 0);
    setenv("TERM", term, 1);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(TerminalScreen, ColourTerminalGivesVgaColourAndItsSize) {
  open_terminal("xterm", 100, 37);
  VideoConfig config;
  VideoMode mode;
  // Marker values: get_mode must leave both resolutions as they were given.
  mode.horizontal_resolution = 720;
  mode.vertical_resolution = 400;
  int32_t rc_config, rc_mode, rc_same, rc_other;
  VideoMode other = mode;
  {
    StdoutSwap swap(slave_);
    rc_config = default_video().get_config(&config);
    rc_mode = default_video().get_mode(&mode);
    rc_same = default_video().set_mode(mode);
    // The window is 100 by 37, so asking for 80 by 25 has to be refused, while the mode just read
    // is accepted.
    other.columns = 80;
    other.rows = 25;
    rc_other = default_video().set_mode(other);
  }
  EXPECT_EQ(rc_config, kVideoOk);
  EXPECT_EQ(config.adapter_type, kAdapterVideoGraphicsArray);
  EXPECT_NE(config.display_type, 0);
  EXPECT_EQ(rc_mode, kVideoOk);
  EXPECT_EQ(mode.type, 1);
  EXPECT_EQ(mode.colour_bits, 4);
  EXPECT_EQ(mode.columns, 100);
  EXPECT_EQ(mode.rows, 37);
  EXPECT_EQ(mode.horizontal_resolution, 720);
  EXPECT_EQ(mode.vertical_resolution, 400);
  EXPECT_EQ(rc_same, kVideoOk);
  EXPECT_EQ(rc_other, kVideoModeRefused);
  winsize ws{};
  ASSERT_EQ(ioctl(slave_, TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 100);
  EXPECT_EQ(ws.ws_row, 37);
  // Nothing was written to the terminal.
  fcntl(master_, F_SETFL, O_NONBLOCK);
  char c;
  // The master is non-blocking, so with nothing written the read fails at once instead of waiting.
  EXPECT_LT(read(master_, &c, 1), 1);
}

TEST_F(TerminalScreen, TerminalWithoutColoursIsMonochrome) {
  // The first name has a terminfo entry without colours, the second has no entry; both count as 0
  // colours, yet the size still comes from the window.
  for (const char* term : {"vt100", "qrv-no-such-terminal"}) {
    SCOPED_TRACE(term);
    open_terminal(term, 80, 24);
    VideoConfig config;
    VideoMode mode;
    int32_t rc_config, rc_mode;
    {
      StdoutSwap swap(slave_);
      rc_config = default_video().get_config(&config);
      rc_mode = default_video().get_mode(&mode);
    }
    EXPECT_EQ(rc_config, kVideoOk);
    EXPECT_EQ(config.display_type, 0);
    EXPECT_EQ(rc_mode, kVideoOk);
    EXPECT_EQ(mode.type, 0);
    EXPECT_EQ(mode.colour_bits, 0);
    EXPECT_EQ(mode.columns, 80);
    EXPECT_EQ(mode.rows, 24);
    TearDown();
    // TearDown was called by hand to close this round's pair. Resetting the descriptors keeps the
    // fixture's own TearDown from closing them a second time.
    master_ = slave_ = -1;
  }
}

TEST(NoTerminal, EveryCallFailsAndChangesNothing) {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // The sevens are markers that show whether a failing call wrote to its output.
  VideoConfig config{7, 7, 7};
  VideoMode mode{7, 7, 7, 7, 7, 7};
  int32_t rc_config, rc_mode, rc_set;
  {
    StdoutSwap swap(null);
    rc_config = default_video().get_config(&config);
    rc_mode = default_video().get_mode(&mode);
    rc_set = default_video().set_mode(mode);
  }
  close(null);
  EXPECT_EQ(rc_config, kVideoNoScreen);
  EXPECT_EQ(rc_mode, kVideoNoScreen);
  EXPECT_EQ(rc_set, kVideoNoScreen);
  EXPECT_EQ(config.adapter_type, 7);
  EXPECT_EQ(mode.rows, 7);
}

// What a write at a position and a clear put on standard output: the terminal's own cursor
// and clear strings on a terminal, a plain line and nothing without one.
std::string drain(int fd) {
  std::string out;
  char buf[512];
  // Non-blocking reads let the loop end on a terminal that has no more data; on a file it ends at
  // end of file. The flags are put back afterwards.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  fcntl(fd, F_SETFL, flags);
  return out;
}

TEST_F(TerminalScreen, WriteAtMovesTheCursorAndClearClearsThroughTerminfo) {
  open_terminal("xterm", 80, 25);
  {
    StdoutSwap swap(slave_);
    EXPECT_EQ(default_video().write_at(25, 1, "LINE TEXT"), kVideoOk);
    EXPECT_EQ(default_video().clear(), kVideoOk);
  }
  // The slave is still open in the fixture, so its output can be read from the master after the
  // swap has ended.
  std::string out = drain(master_);
  // xterm: cup is ESC [ row ; col H, clear ESC [ H ESC [ 2J.
  EXPECT_NE(out.find("\x1b[25;1HLINE TEXT"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos) << out;
}

TEST(NoTerminal, WriteAtIsAPlainLineAndClearDoesNothing) {
  char path[] = "/tmp/qrvvideo.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    StdoutSwap swap(fd);
    EXPECT_EQ(default_video().write_at(25, 1, "LINE TEXT"), kVideoOk);
    EXPECT_EQ(default_video().clear(), kVideoOk);
  }
  // The swapped descriptor shares its file offset with `fd`, so the write left it at the end of
  // the text.
  lseek(fd, 0, SEEK_SET);
  std::string out = drain(fd);
  close(fd);
  unlink(path);
  EXPECT_EQ(out, "LINE TEXT\n");
}

TEST(FakeVideoScreen, RecordsWritesAndClears) {
  FakeVideo fake;
  Video* previous = set_default_video(&fake);
  default_video().write_at(25, 1, "A");
  default_video().clear();
  ASSERT_EQ(fake.written.size(), 1u);
  EXPECT_EQ(fake.written[0].row, 25);
  EXPECT_EQ(fake.written[0].column, 1);
  EXPECT_EQ(fake.written[0].text, "A");
  EXPECT_EQ(fake.clear_calls, 1);
  set_default_video(previous);
}

TEST(FakeVideoScreen, RefusesListedRowsAndKeepsItsMode) {
  FakeVideo fake;
  Video* previous = set_default_video(&fake);
  // The zeros after 33 end the list, so 43 rows pass later. The refused call is still counted,
  // which makes two calls in all.
  fake.refused_rows[0] = 33;
  VideoMode m{1, 4, 80, 33, 0, 0};
  EXPECT_EQ(default_video().set_mode(m), kVideoModeRefused);
  EXPECT_EQ(fake.mode.rows, 25);
  m.rows = 43;
  EXPECT_EQ(default_video().set_mode(m), kVideoOk);
  EXPECT_EQ(fake.mode.rows, 43);
  EXPECT_EQ(fake.set_mode_calls, 2);
  EXPECT_EQ(fake.last_set_request.rows, 43);
  fake.mode_result = kVideoNoScreen;
  VideoMode out{9, 9, 9, 9, 9, 9};
  EXPECT_EQ(default_video().get_mode(&out), kVideoNoScreen);
  EXPECT_EQ(out.rows, 9);
  // The exchange returns the video being replaced, which proves the fake was in place until now.
  EXPECT_EQ(set_default_video(previous), &fake);
}

}  // namespace
}  // namespace qrv
