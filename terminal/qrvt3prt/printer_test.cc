/*
 * Drives one Printer without a region: data streams go straight into its terminal block, and the
 * tests look at the engine's screen, the held copies and the print file. The process object is
 * never attached, so it has no area and its trace steps do nothing. send() plays the part of a
 * task, handle_request() runs the stream, a write whose WCC has the 0x08 bit leaves a copy, and
 * print() moves the copies to a file in a directory of the test's own. A second fixture adds a
 * print command, a small script that records what it was given.
 */
#include "terminal/qrvt3prt/printer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "global/storage.h"
#include "terminal/datastream/datastream.h"

namespace qrv::prt {
namespace {

namespace fs = std::filesystem;

// Joins the key and its inserts with blanks, so a test can compare a whole message, such as
// "CL0025 PRT1 1".
struct RecordingConsole : Console {
  std::vector<std::string> lines;
  void message(const char* key, const std::vector<std::string>& inserts) override {
    std::string s = key;
    for (const auto& i : inserts) s += " " + i;
    lines.push_back(s);
  }
};

// A sink that fails one step: open, the n-th line, or close.
class FaultySink : public PrintSink {
 public:
  explicit FaultySink(PrintSink& real) : real_(real) {}
  bool open() override { return !fail_open && real_.open(); }
  bool write_line(const std::string& line) override {
    // Lines count from 1 and the count is not reset by open(), so a fail_line of 0 never matches.
    // The failing line does not reach the real sink.
    if (++lines_ == fail_line) return false;
    return real_.write_line(line);
  }
  // The real sink is closed even when a failure is to be reported, so it can be opened again by
  // the next print.
  bool close() override { return real_.close() && !fail_close; }
  bool fail_open = false, fail_close = false;
  int fail_line = 0;

 private:
  PrintSink& real_;
  int lines_ = 0;
};

class PrinterScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("qrvprt-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ProcessOptions o;
    // Reads command_ when a Printer is built, not when the factory is set. A test that wants a
    // command has to set it and then build a new printer.
    o.sink = [this](const std::string& id) {
      return std::make_unique<FileSink>((dir_ / "print").string(), id, command_);
    };
    process_ = std::make_unique<PrinterProcess>(std::move(o), console_);
    printer_ = std::make_unique<Printer>(*process_, "PRT1", "PRINTER1");
    printer_->copies().open();
    printer_->engine().set_up();
  }
  // The printer holds a reference to the process and has to go first.
  void TearDown() override {
    printer_.reset();
    process_.reset();
    fs::remove_all(dir_);
  }

  // A request in task storage, handled with the request block in `state`.
  void send(const std::vector<uint8_t>& bytes, uint8_t state = kRequesterBusy) {
    // The storage comes from the printer's own request block, so that it can be freed through that
    // block.
    auto* data = static_cast<uint8_t*>(printer_->get_task_storage(
        static_cast<uint32_t>(bytes.size()), kTypeDataStream));
    std::memcpy(data, bytes.data(), bytes.size());
    printer_->terminal().request = data;
    printer_->terminal().request_length = static_cast<uint32_t>(bytes.size());
    // The state decides how a command is taken: a read that is answered in a conversation is an
    // error for a served printer.
    printer_->block().state = state;
    printer_->handle_request();
  }
  // A write: command, the WCC as its 6-bit value, no read after, then the data.
  static std::vector<uint8_t> write(uint8_t wcc, const std::string& data, uint8_t command = '5') {
    // write(0x08, "X") gives four bytes: '5', the character for 0x08, a zero and 'X'. Command '5'
    // erases the screen first; '1' writes over what is there.
    std::vector<uint8_t> r = {command, ds::code_char(wcc), 0};
    r.insert(r.end(), data.begin(), data.end());
    return r;
  }
  // A missing file gives an empty list. Only the newline is removed, so a carriage return stays
  // visible at the end of a line.
  std::vector<std::string> printed() {
    std::ifstream in(dir_ / "print" / "PRT1.txt");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  fs::path dir_;
  std::string command_;
  RecordingConsole console_;
  std::unique_ptr<PrinterProcess> process_;
  std::unique_ptr<Printer> printer_;
};

// The 0x30 bits choose the length, and 24 rows follow from it: 0x10 gives 40 * 24 = 960 positions,
// 0x00 gives 132 * 24 = 3168.
TEST_F(PrinterScreens, TheWccSetsTheLineLength) {
  const struct { uint8_t wcc; int length; } cases[] = {{0x00, 132}, {0x10, 40}, {0x20, 64}, {0x30, 80}};
  for (const auto& c : cases) {
    send(write(c.wcc, "X"));
    EXPECT_EQ(printer_->engine().line_length(), c.length) << int{c.wcc};
    EXPECT_EQ(printer_->engine().size(), c.length * 24);
  }
}

TEST_F(PrinterScreens, FortyCharacterScreenPrintsTwentyFourLines) {
  std::string data(40 * 24, 'x');
  // Marks the start of each line with its own letter, 'A' to 'X', so that a lost or shifted line
  // shows.
  for (int line = 0; line < 24; ++line) data[line * 40] = static_cast<char>('A' + line);
  // 0x18 is 0x10 for 40 columns plus 0x08 for a copy to print.
  send(write(0x18, data));
  EXPECT_EQ(printer_->copies().count(), 1u);
  EXPECT_EQ(printer_->print(), kPrintOk);
  auto lines = printed();
  ASSERT_EQ(lines.size(), 24u);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(lines[i].size(), 40u);
    EXPECT_EQ(lines[i][0], 'A' + i);
  }
  EXPECT_EQ(printer_->copies().count(), 0u);
}

TEST_F(PrinterScreens, ControlCharactersEndLines) {
  // The literal is split because "\x19EF" would be read as one long hex escape. "EF" lies behind
  // the end-of-message character and must not print.
  send(write(0x08, std::string("AB\nCD\x19" "EF")));
  ASSERT_EQ(printer_->print(), kPrintOk);
  EXPECT_EQ(printed(), (std::vector<std::string>{"AB", "CD"}));
}

TEST_F(PrinterScreens, CarriageReturnStaysInItsLineAndZerosPrintAsBlanks) {
  // SBA to position 10 leaves X'00' before it.
  uint8_t sba[2];
  ds::encode_address(8, sba);
  // "AB\rCD" takes positions 0 to 4 and Z goes to 8, so positions 5 to 7 are never written and
  // print as three blanks.
  std::string data = std::string("AB\rCD") + "\x11" + char(sba[0]) + char(sba[1]) + "Z\x19";
  send(write(0x08, data));
  ASSERT_EQ(printer_->print(), kPrintOk);
  auto lines = printed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "AB\r");
  EXPECT_EQ(lines[1], "CD   Z");
}

TEST_F(PrinterScreens, EndOfMessagePrintsTheHeldScreensFirst) {
  for (const char* page : {"PAGE1\x19", "PAGE2\x19", "PAGE3\x19"}) send(write(0x08, page));
  EXPECT_EQ(printer_->copies().count(), 3u);
  // A WCC of 0x00 asks for no copy, so the marker alone causes the print, and the screen it
  // arrives with is not in the file.
  send(write(0x00, "$$EOMNEXT\x19"));
  EXPECT_EQ(printed(), (std::vector<std::string>{"PAGE1", "PAGE2", "PAGE3"}));
  EXPECT_EQ(printer_->engine().displayed(1), 'N') << "the orders start after the marker";
  EXPECT_EQ(printer_->copies().count(), 0u);
}

// 0x18 makes a 40-column copy and 0x38 an 80-column one. Each gives 24 lines, so the second begins
// at index 24; had both used the last length set, the first two lines would have run together.
TEST_F(PrinterScreens, EachCopyPrintsWithItsOwnLineLength) {
  send(write(0x18, std::string(40, 'a') + std::string(40, 'b')));
  send(write(0x38, std::string(80, 'c')));
  ASSERT_EQ(printer_->print(), kPrintOk);
  auto lines = printed();
  ASSERT_EQ(lines.size(), 48u);
  EXPECT_EQ(lines[0], std::string(40, 'a'));
  EXPECT_EQ(lines[1], std::string(40, 'b'));
  EXPECT_EQ(lines[24], std::string(80, 'c'));
}

TEST_F(PrinterScreens, ANonDisplayFirstFieldIsNotPrinted) {
  // 0x0C is the non-display attribute. Since it stands in the first field, the whole copy is left
  // out, which gives 24 lines instead of 48.
  send(write(0x18, std::string("\x1d") + char(ds::code_char(0x0C)) + "SECRET"));
  send(write(0x18, "SHOWN"));
  ASSERT_EQ(printer_->print(), kPrintOk);
  auto lines = printed();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "SHOWN");
}

TEST_F(PrinterScreens, StructuredRecordsKeepOptionAndName) {
  // A record's length counts its type byte and the two length bytes too: 3 + 4 characters of
  // option are 7, and 3 + 8 characters of name are 11. A length of 1 is thus too short for its own
  // header.
  std::vector<uint8_t> r = {0xF3, ds::code_char(0), 0, 0xF0, 0, 7, 'O', 'P', 'T', '1',
                            0xF3, 0, 11, 'P', 'R', 'N', 'A', 'M', 'E', '0', '1', 0xFF, 0, 3};
  send(r);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(printer_->option()), 4), "OPT1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(printer_->name()), 8), "PRNAME01");
  // A record of length 1 ends the records; the printer is served on.
  send({0xF3, ds::code_char(0), 0, 0xF0, 0, 1, 'X', 'Y'});
  EXPECT_EQ(printer_->engine().disconnect_flag(), kConnected);
  send(write(0x00, "AFTER"));
  EXPECT_EQ(printer_->engine().displayed(1), 'A');
}

TEST_F(PrinterScreens, ReadsAreAnsweredWithoutAnOperator) {
  send(write(0x00, "HELLO"));
  send({'6', 0, 0});
  EXPECT_EQ(printer_->terminal().request_length, 0u) << "a read modified gets no data";
  EXPECT_EQ(printer_->engine().disconnect_flag(), kConnected);

  // Read buffer: the AID, the cursor as a binary halfword, then the screen.
  std::vector<uint8_t> w = write(0x00, "", '1');
  uint8_t sba[2];
  ds::encode_address(300, sba);
  w.insert(w.end(), {0x11, sba[0], sba[1], 0x13, 'Q'});
  send(w);
  send({'2', 0, 0});
  TerminalBlock& tb = printer_->terminal();
  ASSERT_GE(tb.request_length, 3u);
  // The halfword follows the one-byte AID, and the screen begins at offset 3.
  EXPECT_EQ(load_be16(tb.request + 1), 300);
  const std::string stream(reinterpret_cast<const char*>(tb.request + 3), tb.request_length - 3);
  EXPECT_EQ(stream.substr(0, 5), "HELLO");
  // The answer is in task storage. With no task here to take it, the test frees it and clears the
  // pointer and length.
  printer_->free_task_storage(tb.request);
  tb.request = nullptr;
  tb.request_length = 0;
}

TEST_F(PrinterScreens, EraseUnprotectedPutsTheCursorAtTheStart) {
  // A protected field with "KEEP", an unprotected one with "GONE".
  std::string data = std::string("\x1d") + char(ds::code_char(0x20)) + "KEEP" + "\x1d" +
                     char(ds::code_char(0x00)) + "GONE";
  uint8_t sba[2];
  ds::encode_address(100, sba);
  data += std::string("\x11") + char(sba[0]) + char(sba[1]) + "\x13";
  send(write(0x00, data));
  EXPECT_EQ(printer_->engine().cursor_address(), 100);
  send({'?', ds::code_char(0), 0});
  EXPECT_EQ(printer_->engine().displayed(2), 'K');
  EXPECT_EQ(printer_->engine().displayed(8), 0) << "the unprotected field is erased";
  EXPECT_EQ(printer_->engine().cursor_address(), 0);
  EXPECT_EQ(printer_->engine().aid(), ds::kAidNone);
}

TEST_F(PrinterScreens, OutsideAConversationDisconnectAndUnknownCommands) {
  send({'0', 0, 0}, kRequesterServed);
  EXPECT_EQ(printer_->engine().disconnect_flag(), kDisconnectRequested);
  // The flag stays set once raised, so it is reset by hand to let the next command show its own
  // effect.
  printer_->engine().set_disconnect_flag(kConnected);
  send({'6', 0, 0}, kRequesterServed);
  EXPECT_EQ(printer_->engine().disconnect_flag(), kDisconnectError);
  EXPECT_EQ(printer_->terminal().request_length, 0u);
}

// --- The print sink ----------------------------------------------------------------------

TEST_F(PrinterScreens, BatchesAppendInOrder) {
  // The blanks behind FIRST are expected to be gone from the file, as trailing blanks are not
  // printed.
  send(write(0x08, "FIRST    \x19"));
  ASSERT_EQ(printer_->print(), kPrintOk);
  send(write(0x08, "SECOND\x19"));
  ASSERT_EQ(printer_->print(), kPrintOk);
  EXPECT_EQ(printed(), (std::vector<std::string>{"FIRST", "SECOND"}));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "print" / "PRT1.txt").c_str(), &st), 0);
  // Print files and their directory are for the owner alone, whatever the reports contain.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "print").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PrinterScreens, AFileThatCannotBeOpenedKeepsTheCopies) {
  fs::create_directories(dir_ / "print" / "PRT1.txt");  // the file's path is a directory
  // Two copies show that the failed open loses neither and that the retry keeps their order.
  send(write(0x08, "ONE\x19"));
  send(write(0x08, "TWO\x19"));
  EXPECT_EQ(printer_->print(), kPrintOpenFailed);
  EXPECT_EQ(printer_->copies().count(), 2u);
  fs::remove(dir_ / "print" / "PRT1.txt");
  EXPECT_EQ(printer_->print(), kPrintOk);
  EXPECT_EQ(printed(), (std::vector<std::string>{"ONE", "TWO"}));
}

TEST_F(PrinterScreens, AFailedLineKeepsTheCopies) {
  FileSink real((dir_ / "print").string(), "PRT1", "");
  FaultySink faulty(real);
  // A and B reach the real sink before the third line fails, yet the copy must remain whole for a
  // later print.
  faulty.fail_line = 3;
  send(write(0x08, "A\nB\nC\nD\x19"));
  auto trace = [](const char*, uint32_t) {};
  EXPECT_EQ(printer_->copies().print(faulty, trace), kPrintWriteFailed);
  EXPECT_EQ(printer_->copies().count(), 1u);
  faulty.fail_line = 0;
  FaultySink closing(real);
  // All lines are written here and only the close reports failure. The copy still has to be kept,
  // as it may be dropped only after a good close.
  closing.fail_close = true;
  EXPECT_EQ(printer_->copies().print(closing, trace), kPrintCloseFailed);
  EXPECT_EQ(printer_->copies().count(), 1u);
  EXPECT_EQ(printer_->copies().print(real, trace), kPrintOk);
  EXPECT_EQ(printer_->copies().count(), 0u);
}

class PrintCommand : public PrinterScreens {
 protected:
  void SetUp() override {
    PrinterScreens::SetUp();
    script_ = dir_ / "spool.sh";
    // Writes its arguments to "args", one a line, and its standard input to "spooled", both beside
    // the script, and exits with SPOOL_EXIT or 0.
    std::ofstream(script_) << "#!/bin/sh\n"
                              "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                              "cat > \"$(dirname \"$0\")/spooled\"\n"
                              "exit ${SPOOL_EXIT:-0}\n";
    fs::permissions(script_, fs::perms::owner_all);
  }
  void with_command(const std::string& command) {
    command_ = command;
    // The sink takes its command when the printer is built, so a new printer replaces the one from
    // SetUp and has to be opened and set up again.
    printer_ = std::make_unique<Printer>(*process_, "PRT1", "PRINTER1");
    printer_->copies().open();
    printer_->engine().set_up();
  }
  std::string read(const char* name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path script_;
};

TEST_F(PrintCommand, TheCommandGetsTheLinesOfTheFile) {
  with_command(script_.string() + " -d office");
  send(write(0x08, "LINE1\nLINE2\x19"));
  ASSERT_EQ(printer_->print(), kPrintOk);
  EXPECT_EQ(read("spooled"), "LINE1\nLINE2\n");
  EXPECT_EQ(read("print/PRT1.txt"), "LINE1\nLINE2\n");
  // The command text is split at blanks, so "-d office" arrives as two arguments.
  EXPECT_EQ(read("args"), "-d\noffice\n");
  EXPECT_TRUE(console_.lines.empty());
}

TEST_F(PrintCommand, AFailingCommandIsReportedAndTheFileKeepsTheBatch) {
  ::setenv("SPOOL_EXIT", "1", 1);
  with_command(script_.string());
  send(write(0x08, "KEPT\x19"));
  // The result is still kPrintOk, because the file has the batch by the time the command runs. The
  // failure shows only in the message, with exit status 1 as its last insert.
  EXPECT_EQ(printer_->print(), kPrintOk);
  ::unsetenv("SPOOL_EXIT");
  EXPECT_EQ(read("print/PRT1.txt"), "KEPT\n");
  ASSERT_EQ(console_.lines.size(), 1u);
  EXPECT_EQ(console_.lines[0], "CL0025 PRT1 1");
  // A command that does not exist is reported the same way.
  console_.lines.clear();
  with_command((dir_ / "no-such-spooler").string());
  send(write(0x08, "ALSO\x19"));
  EXPECT_EQ(printer_->print(), kPrintOk);
  ASSERT_EQ(console_.lines.size(), 1u);
  // Only the key and the terminal id are compared; the status of a command that cannot be started
  // is left open.
  EXPECT_EQ(console_.lines[0].substr(0, 11), "CL0025 PRT1");
}

TEST_F(PrintCommand, ShellCharactersReachTheCommandAsText) {
  // The text is split at blanks and not given to a shell: "$(touch", the path with its bracket,
  // ";echo" and "|x" arrive as four plain arguments. The file that the substitution would have
  // created must not exist.
  with_command(script_.string() + " $(touch " + (dir_ / "pwned").string() + ") ;echo |x");
  send(write(0x08, "SAFE\x19"));
  ASSERT_EQ(printer_->print(), kPrintOk);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_EQ(read("args"), "$(touch\n" + (dir_ / "pwned").string() + ")\n;echo\n|x\n");
}

TEST(PrintFileNames, TerminalIdsThatCannotNameAFile) {
  EXPECT_TRUE(usable_as_file_name("PRT1"));
  // Refused are an empty id, a leading dot, which covers "..", and either kind of slash, since the
  // id becomes part of a path.
  for (const char* bad : {"", ".PR", "P/R1", "P\\R1", ".."}) EXPECT_FALSE(usable_as_file_name(bad)) << bad;
}

}  // namespace
}  // namespace qrv::prt
