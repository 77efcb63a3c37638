// The screen engine in a real terminal: tmux runs the test driver on the ncursesw device;
// keys go in with send-keys, the screen comes back with capture-pane -e.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/region/run_program.h"

namespace {

std::string run(const std::string& command) { return qrv::testing_region::run_shell(command).output; }

bool have_tmux() { return system("command -v tmux >/dev/null 2>&1") == 0; }

class Tty : public testing::Test {
 protected:
  virtual const char* mode() const { return ""; }
  virtual const char* first_text() const { return "CANNED FORM TITLE"; }

  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    char dir[] = "/tmp/qrv_tty_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = "qrvtty" + std::to_string(getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
    out_ = dir_ + "/inbound.bin";
    std::string driver = std::string(QRV_BUILD_DIR) + "/test/tty_driver";
    // $SHELL runs the pane's command; the login shell may be one that runs nothing (nologin).
    // The driver is the pane's own process and so the session leader: a hang-up sends it
    // SIGHUP and SIGCONT at once. Under a shell, the SIGCONT came when the shell died and
    // could cancel the stop that the leak check at exit waits for, which then spun for ever.
    // The pane stays when the driver has ended.
    std::string cmd = "SHELL=/bin/sh tmux -L " + socket_ + " -f /dev/null start-server \\; " +
                      "set-option -g remain-on-exit on \\; new-session -d -x 80 -y 25 " +
                      "-e TERM=tmux-256color -e LANG=C.UTF-8 \"exec " + driver + " " + out_ +
                      " " + mode() + "\"";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_TRUE(wait_for(first_text())) << capture(false);
  }
  void TearDown() override {
    if (!socket_.empty()) {
      // The terminal is hung up once the driver has ended (bounded, for a test that failed
      // before its last key), so that no hang-up reaches it while it ends.
      for (int i = 0; i < 100 && driver_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      run("tmux -L " + socket_ + " kill-server 2>/dev/null");
    }
    if (!dir_.empty()) run("rm -rf " + dir_);
  }
  bool driver_running() {
    return run("tmux -L " + socket_ + " display-message -p -t 0 '#{pane_dead}' 2>/dev/null") ==
           "0\n";
  }

  std::string capture(bool escapes) {
    return run("tmux -L " + socket_ + " capture-pane -p " + (escapes ? "-e " : "") + "-t 0");
  }
  std::vector<std::string> lines(bool escapes) {
    std::vector<std::string> out;
    std::stringstream s(capture(escapes));
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
  }
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (capture(false).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits (bounded) until the status row starts with `text`.
  bool wait_for_status(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      auto l = lines(false);
      if (l.size() > 24 && l[24].substr(0, text.size()) == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void keys(const std::string& args) {
    run("tmux -L " + socket_ + " send-keys -t 0 " + args);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::string inbound() {
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(out_, std::ios::binary);
      if (in) {
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  std::string dir_, socket_, out_;
};

std::string addr(unsigned a) {
  static const char* code = " ABCDEFGHI[.<(+!&JKLMNOPQR]$*);^-/STUVWXYZ|,%_>?0123456789:#@'=\"";
  return std::string{code[a / 64], code[a % 64]};
}

TEST_F(Tty, FormDrawsInPlaceWithColoursAndTheStatusLine) {
  auto plain = lines(false);
  ASSERT_GE(plain.size(), 25u);
  EXPECT_EQ(plain[0].substr(0, 18), " CANNED FORM TITLE");
  EXPECT_EQ(plain[2].substr(0, 5), " Red:");
  EXPECT_EQ(plain[4].substr(0, 7), " Green:");
  EXPECT_EQ(plain[6].substr(0, 14), " REVERSE FIELD");
  EXPECT_EQ(plain[24].substr(75, 4), "TTY1");
  std::string sgr = capture(true);
  auto line_of = [&](const std::string& text) {
    std::stringstream s(sgr);
    for (std::string l; std::getline(s, l);) {
      if (l.find(text) != std::string::npos) return l;
    }
    return std::string();
  };
  EXPECT_NE(line_of("CANNED").find("\x1b[97m"), std::string::npos) << line_of("CANNED");
  EXPECT_NE(line_of("REVERSE").find("46m"), std::string::npos) << line_of("REVERSE");
  keys("1 2 3");
  ASSERT_TRUE(wait_for("Red: 123"));
  sgr = capture(true);
  EXPECT_NE(line_of("123").find("\x1b[91m"), std::string::npos) << line_of("123");
  keys("Tab x");
  ASSERT_TRUE(wait_for("Green: x"));
  sgr = capture(true);
  EXPECT_NE(line_of("Green:").find("\x1b[92m"), std::string::npos) << line_of("Green:");
  keys("Enter");
  EXPECT_FALSE(inbound().empty());
}

TEST_F(Tty, KeysGiveTheAidTheCursorAndBothModifiedFields) {
  keys("1 2 3 4 5");
  keys("Tab");
  keys("a b c");
  keys("End");
  keys("S-F1");
  std::string in = inbound();
  std::string expect = std::string("A\x01\x4B\x11") + addr(166) + "12345\x11" + addr(328) + "abc";
  EXPECT_EQ(in, expect);
}

TEST_F(Tty, AltOneIsPa1) {
  keys("M-1");
  EXPECT_EQ(inbound(), std::string("%\x00\xA6", 3));
}

TEST_F(Tty, EscapeIsClear) {
  keys("x");
  keys("Escape");
  EXPECT_EQ(inbound(), std::string("_\x00\x00", 3));
}

TEST_F(Tty, ResetClearsInhibitInputAfterARefusedKey) {
  keys("Up");
  keys("Up");
  keys("z");  // row 0 is the protected title
  EXPECT_TRUE(wait_for_status("INHIBIT INPUT"));
  keys("C-r");
  EXPECT_TRUE(wait_for_status("             ")) << lines(false)[24];
  keys("Down Down q Enter");
  std::string in = inbound();
  EXPECT_EQ(in, std::string("'\x00\xA7\x11", 4) + addr(166) + "q");
}

TEST_F(Tty, HangUpEndsTheWaitAndTheProgramNormally) {
  keys("1");
  run("tmux -L " + socket_ + " kill-server 2>/dev/null");
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = access((out_ + ".hangup").c_str(), F_OK) == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended);
}

class TtyDoubleByte : public Tty {
 protected:
  const char* mode() const override { return "double-byte"; }
  const char* first_text() const override { return "DOUBLE BYTE"; }
};

TEST_F(TtyDoubleByte, PairsDrawAsWideCharactersAndTypedOnesComeBackAsPairs) {
  EXPECT_TRUE(wait_for("\xE3\x81\x82\xE3\x81\x84")) << capture(false);  // U+3042 U+3044
  keys("-l \xE3\x81\x86");  // U+3046, X'82A4' in CP932
  keys("Enter");
  EXPECT_EQ(inbound(), std::string("'\x00\x57\x11", 4) + addr(81) + "\x82\xA0\x82\xA2\x82\xA4");
}

}  // namespace
