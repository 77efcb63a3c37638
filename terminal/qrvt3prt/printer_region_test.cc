// The printer process as a real program on a fixture region: printers found and bound to
// their defined terminals, tasks writing reports to them, a disconnect by a task, a printer
// installed while it runs, the end of the region, a shutdown and a restart after a kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "global/greq/requester.h"
#include "global/lock.h"
#include "global/records/schedule_request.h"
#include "global/schd/schedule.h"
#include "global/tmp/terminals.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "terminal/datastream/datastream.h"
#include "tests/region/program_on_region.h"
#include "tests/region/run_program.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

class PrinterOnRegion : public testing_region::ProgramOnRegion {
 protected:
  void SetUp() override {
    ProgramOnRegion::SetUp();
    log_ = inst_.zjdir() + "/printer.out";
    add_type("PRTTYPE ", 5);
    add_type("DSPTYPE ", 2);
  }

  // Adds an entry image to the installed-resource table of `function` under `key`.
  static void install(uint8_t function, const char* key, size_t key_length, void* image) {
    TmpRequest add{};
    add.function = function;
    add.operation = kOpAdd;
    std::memcpy(add.key, key, key_length);
    add.entry = image;
    tmp_service(&add);
    ASSERT_EQ(add.result, kTmpDone);
  }
  void add_type(const char* name8, uint8_t device_class) {
    uint8_t image[kNameEntryLength] = {};
    auto* e = reinterpret_cast<NameEntry*>(image);
    std::memcpy(e->name, name8, 8);
    e->device_class = device_class;
    install(kTmpNames, name8, 8, image);
  }
  // A terminal defined for good, as the installer makes it.
  void define(const char* id4, const char* type8) {
    uint8_t image[kTerminalEntryLength] = {};
    auto* e = reinterpret_cast<TerminalEntry*>(image);
    std::memcpy(e->id, id4, 4);
    std::memcpy(e->netname, "NETPRT01", 8);
    std::memcpy(e->permanent, type8, 8);
    e->state = 2;
    install(kTmpTerminals, id4, 4, image);
    fx_.area()->unbound_terminal = 0;
  }
  TerminalEntry* entry(const char* id4) {
    lock_area();
    TerminalEntry* t = tmp::terminal_lookup(fx_.area(), id4);
    unlock_area();
    return t;
  }
  uint32_t owner(const char* id4) {
    TerminalEntry* t = entry(id4);
    return t != nullptr ? t->pid.get() : 0;
  }

  pid_t start_printer() {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string program = std::string(QRV_BUILD_DIR) + "/bin/qrvt3prt";
      ::execl(program.c_str(), program.c_str(), "/rDEMO", nullptr);
      ::_exit(127);
    }
    pids_.push_back(pid);
    return pid;
  }
  // A task process whose conversation gets the terminal id its terminal block names.
  pid_t task_at(const std::function<int(testing::Requester&, const std::string&)>& conversation) {
    return task([conversation](testing::Requester& t) {
      const std::string id(reinterpret_cast<const char*>(t.tb.image), 4);
      const int rc = conversation(t, id);
      t.call(2);
      return rc;
    });
  }
  // The task's last output to its terminal: a write with the WCC given, then `text`.
  static int last_output(testing::Requester& t, uint8_t wcc, const std::string& text) {
    std::string r = std::string("1") + static_cast<char>(ds::code_char(wcc)) + '\0' + text;
    t.stream(r.data(), static_cast<uint32_t>(r.size()));
    return t.call(6) == 0 ? 0 : 12;
  }
  // A report naming the terminal the task runs for.
  pid_t report_task(const std::string& tag = "REPORT") {
    return task_at([tag](testing::Requester& t, const std::string& id) {
      return last_output(t, 0x08, tag + " FOR " + id + "\x19");
    });
  }
  // An immediate start at terminal `id4`.
  void start_at(const char* id4) {
    ScheduleRequest r{};
    std::memcpy(r.transaction, "PRTT", 4);
    std::memcpy(r.terminal, id4, 4);
    r.options = kOptionTransactionGiven | kOptionTerminalGiven;
    lock_area();
    const uint32_t rc = schedule_request(fx_.area(), &r);
    unlock_area();
    ASSERT_EQ(rc, 0u);
  }
  std::string printed(const char* id) {
    return read_file(inst_.region_dir() + "/print/" + id + ".txt");
  }
  size_t said(const std::string& what) {
    const std::string text = read_file(log_);
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  std::string log_;
};

TEST_F(PrinterOnRegion, TwoPrintersAreFoundBoundAndPrintTheirOwnReports) {
  define("PRT1", "PRTTYPE ");
  define("PRT2", "PRTTYPE ");
  define("DSP1", "DSPTYPE ");
  pid_t printer = start_printer();
  // Each printer's start asks for a task, which writes its report and ends.
  pid_t a = report_task();
  pid_t b = report_task();
  EXPECT_EQ(finish(a), 0) << read_file(log_);
  EXPECT_EQ(finish(b), 0) << read_file(log_);
  ASSERT_TRUE(wait_until([&] {
    return printed("PRT1").find("REPORT FOR PRT1") != std::string::npos &&
           printed("PRT2").find("REPORT FOR PRT2") != std::string::npos;
  }, 20000)) << read_file(log_);
  EXPECT_EQ(printed("PRT1").find("PRT2"), std::string::npos);
  EXPECT_EQ(said("Printer PRT1 connected"), 1u) << read_file(log_);
  EXPECT_EQ(said("Printer PRT2 connected"), 1u);
  EXPECT_EQ(owner("PRT1"), static_cast<uint32_t>(printer)) << "bound to the defined entry";
  EXPECT_EQ(owner("PRT2"), static_cast<uint32_t>(printer));
  EXPECT_EQ(owner("DSP1"), 0u) << "a display is not a printer";
  EXPECT_FALSE(fs::exists(inst_.region_dir() + "/print/DSP1.txt"));

  // A task's disconnect of PRT1: freed, PRT2 goes on, and a later round finds PRT1 again.
  start_at("PRT1");
  pid_t d = task_at([](testing::Requester& t, const std::string&) {
    t.stream("0\0\0", 3);
    return t.call(6) == 0 ? 0 : 12;
  });
  EXPECT_EQ(finish(d), 0) << read_file(log_);
  ASSERT_TRUE(wait_until([&] { return said("Printer PRT1 disconnected") == 1; }, 20000)) << read_file(log_);
  EXPECT_EQ(said("Printer PRT2 disconnected"), 0u);
  // Found again: its start asks for a task once more.
  pid_t again = report_task("AGAIN");
  EXPECT_EQ(finish(again), 0) << read_file(log_);
  ASSERT_TRUE(wait_until([&] { return printed("PRT1").find("AGAIN FOR PRT1") != std::string::npos; }, 20000))
      << read_file(log_);
  EXPECT_EQ(said("Printer PRT1 connected"), 2u);

  // A printer installed while the process runs is served.
  define("PRT3", "PRTTYPE ");
  pid_t c = report_task();
  EXPECT_EQ(finish(c), 0) << read_file(log_);
  ASSERT_TRUE(wait_until([&] { return printed("PRT3").find("REPORT FOR PRT3") != std::string::npos; }, 20000))
      << read_file(log_);

  // The region ends: every printer and the main connection go, the process ends 0.
  fx_.area()->region_state = 4;
  EXPECT_EQ(finish(printer), 0) << read_file(log_);
  EXPECT_TRUE(!connection_of(printer));
  for (const char* id : {"PRT1", "PRT2", "PRT3"}) EXPECT_EQ(owner(id), 0u) << id;
}

TEST_F(PrinterOnRegion, AShutdownPrintsWhatThePrintersHold) {
  define("PRT1", "PRTTYPE ");
  // The print file cannot be opened: the report is held.
  fs::create_directories(inst_.region_dir() + "/print/PRT1.txt");
  pid_t printer = start_printer();
  EXPECT_EQ(finish(report_task("HELD")), 0) << read_file(log_);
  ASSERT_TRUE(wait_until([&] { return said("Printer PRT1 connected") == 1; }, 20000));
  fs::remove(inst_.region_dir() + "/print/PRT1.txt");
  fx_.area()->region_state = 4;  // quiescing, as the shutdown transaction leaves it
  EXPECT_EQ(finish(printer), 0) << read_file(log_);
  EXPECT_NE(printed("PRT1").find("HELD FOR PRT1"), std::string::npos) << read_file(log_);
  EXPECT_EQ(said("Printer PRT1 disconnected"), 1u);
  EXPECT_EQ(owner("PRT1"), 0u);
  EXPECT_TRUE(!connection_of(printer));
}

TEST_F(PrinterOnRegion, WithoutPrintersTheProcessEndsWithTheRegion) {
  pid_t printer = start_printer();
  ASSERT_TRUE(wait_until([&] { return said("Printer process connected") == 1; }, 20000)) << read_file(log_);
  fx_.area()->region_state = 5;
  EXPECT_EQ(finish(printer), 0) << read_file(log_);
  EXPECT_TRUE(!connection_of(printer));
}

TEST_F(PrinterOnRegion, ARestartedProcessFindsThePrintersOfAKilledOne) {
  define("PRT1", "PRTTYPE ");
  define("PRT2", "PRTTYPE ");
  pid_t first = start_printer();
  EXPECT_EQ(finish(report_task()), 0);
  EXPECT_EQ(finish(report_task()), 0);
  ASSERT_TRUE(wait_until([&] { return owner("PRT1") == static_cast<uint32_t>(first) &&
                                      owner("PRT2") == static_cast<uint32_t>(first); }, 20000))
      << read_file(log_);
  ::kill(first, SIGKILL);
  finish(first);
  fx_.area()->unbound_terminal = 0;
  pid_t second = start_printer();
  EXPECT_EQ(finish(report_task("SECOND")), 0) << read_file(log_);
  EXPECT_EQ(finish(report_task("SECOND")), 0) << read_file(log_);
  ASSERT_TRUE(wait_until([&] {
    return owner("PRT1") == static_cast<uint32_t>(second) && owner("PRT2") == static_cast<uint32_t>(second);
  }, 20000)) << read_file(log_);
  EXPECT_NE(printed("PRT1").find("SECOND FOR PRT1"), std::string::npos);
  fx_.area()->region_state = 5;
  finish(second);
}

}  // namespace
}  // namespace qrv
