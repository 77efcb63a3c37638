// The system-programming commands in the task harness with qrvesysp in slot +0x44: the front
// end (browse, option list, refusals), one table per inquiry family, the changes and the
// shutdown command.
#include <filesystem>
#include <cstring>

#include <unistd.h>

#include "global/greq/requester.h"
#include "global/records/file_definition.h"
#include "outside/regionbuild/test_support.h"
#include "global/services.h"
#include "global/tmp/tables.h"
#include "platform/codeset/codeset.h"
#include "platform/loader/loader.h"
#include "tests/commands/command_test.h"

// KJ_SHUT of the test program, reached by name through the forwarding module.
extern "C" __attribute__((visibility("default"))) int32_t cmd_kj_shut() { return qrv::shut_service(); }

namespace qrv {
namespace {

namespace fs = std::filesystem;

// One command's outcome: both response codes and the six return-code bytes. The defaulted
// comparison covers all three, so a test that expects 16/2 also pins the return code.
struct Answer {
  uint32_t resp = 0, resp2 = 0;
  std::string rcode;
  bool operator==(const Answer&) const = default;
};
// Used by the test framework when a comparison fails. The return code goes through PrintToString
// because it usually holds zero bytes, which would be unreadable in plain output.
std::ostream& operator<<(std::ostream& o, const Answer& a) {
  return o << a.resp << "/" << a.resp2 << " " << ::testing::PrintToString(a.rcode);
}
// Copies the outcome out of the EIB. Call it straight after the command, since the next command of
// the task reports in the same block. The length 6 is explicit because a zero byte would otherwise
// end the string.
Answer answer_of(const vosk_eib& e) {
  return {resp(e), resp2(e), std::string(reinterpret_cast<const char*>(e.eibrcode), 6)};
}
// Expected answer whose return code is one byte followed by five zero bytes: A(83, 2, 0x53) stands
// for 83/2 with 53 00 00 00 00 00.
Answer A(uint32_t r, uint32_t r2, int rc0) {
  std::string rc(6, '\0');
  rc[0] = static_cast<char>(rc0);
  return {r, r2, rc};
}
// Expected answer with a full return code. Exactly six bytes are read from the pointer, so the
// text must be at least that long, as "NOTYET" is.
Answer A(uint32_t r, uint32_t r2, const char* text6) { return {r, r2, std::string(text6, 6)}; }
// The literal 0 is an int, so this picks the overload above and gives six zero bytes. It does not
// equal a default Answer, whose return code is an empty string.
const Answer kOk = A(0, 0, 0);

// Tells by the success of the lookup alone whether the module is there; the address is dropped.
// The shutdown tests use it to show that a refused table did not bring the module in.
bool verdio_loaded() {
  void* address = nullptr;
  return loader().resolve("QRVERDIO", &address).ok();
}

// An option list under construction: pointer entries into receivers the list keeps.
class List {
 public:
  // Reserves room for n options and the end entry. This is no limit: build() sizes the vector to
  // the options really added.
  explicit List(std::size_t n = 32) { entries_.reserve(n + 1); }
  // A receiver of `width` bytes for `code`; its bytes are filled with X'EE' first.
  void want(uint16_t code, std::size_t width = 4) {
    // The filler makes an unwritten receiver recognizable: a fullword that a command skipped still
    // reads 0xEEEEEEEE, whereas a zero could be a real answer.
    receivers_.emplace_back(width, 0xEE);
    codes_.push_back(code);
  }
  // A value given through a pointer.
  void give(uint16_t code, uint32_t value) {
    // The value is stored as a big-endian fullword whatever the host order: 24 becomes 00 00 00
    // 18.
    std::vector<uint8_t> v(4);
    store_be32(v.data(), value);
    receivers_.push_back(v);
    codes_.push_back(code);
  }
  // The receiver is exactly as long as the text, with no padding and no terminator, so the caller
  // must pass the full field width the option expects.
  void give_text(uint16_t code, const std::string& text) {
    receivers_.emplace_back(text.begin(), text.end());
    codes_.push_back(code);
  }
  // Makes the entries afresh from the codes and receivers, closed by the end entry; with no
  // options the end entry stands alone. The pointers refer to this object's storage, so the list
  // must outlive the command and must not be changed in between. Receivers are not refilled: a
  // list built twice still holds the values of the first command.
  vosk_option* build() {
    entries_.assign(codes_.size() + 1, vosk_option{});
    for (std::size_t i = 0; i < codes_.size(); ++i) vosk_option_at(&entries_[i], codes_[i], receivers_[i].data());
    vosk_option_end(&entries_[codes_.size()]);
    return entries_.data();
  }
  // The index is the order of the want and give calls, not the option code. The receiver must be
  // at least four bytes wide, as the width is not checked.
  uint32_t full(std::size_t i) const { return load_be32(receivers_[i].data()); }
  // For receivers asked for with width 2, such as option 172; full() would read past their end.
  uint16_t half(std::size_t i) const { return load_be16(receivers_[i].data()); }
  // Returns the whole receiver including trailing blanks, so expected values must be padded to the
  // same width.
  std::string text(std::size_t i) const {
    return std::string(receivers_[i].begin(), receivers_[i].end());
  }
  const std::vector<uint8_t>& bytes(std::size_t i) const { return receivers_[i]; }
  std::vector<vosk_option> entries_;

 private:
  // Grows in step with receivers_: the same index in both belongs to one option, and build()
  // relies on that.
  std::vector<uint16_t> codes_;
  std::vector<std::vector<uint8_t>> receivers_;
};

class SyspTest : public CommandTest {
 protected:
  // The base set-up comes first because h(), v() and dir_ are used right after it.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(h().use_system_programming());
    // KJ_SHUT is found by name in kj_shut.so, first on the module search path.
    setenv("ZJMODP", (std::string(QRV_BUILD_DIR) + "/test/cmdmods").c_str(), 1);
    // The quiesce program, first on the program path.
    fs::copy_file(std::string(QRV_BUILD_DIR) + "/lib/qrvzcqit.mod", dir_ + "/qrvzcqit.mod");
    // Replaces the dump service with a counter, so a test can see that a dump was asked for
    // without one being taken. The lambda captures nothing; the count therefore lives in a static.
    v().anchor->kj_dump = [] {
      ++dumps();
      return 0;
    };
    // The counter outlives the fixture object, so without this reset the dumps of an earlier test
    // in the same process would be counted again.
    dumps() = 0;
  }
  // The variable belongs to the whole process and would reach later tests. The table files are
  // released through the anchor, so that has to happen before the base class takes its set-up
  // down.
  void TearDown() override {
    unsetenv("ZJMODP");
    tmp::release_process_files(v().anchor);
    CommandTest::TearDown();
  }
  static int& dumps() {
    static int n = 0;
    return n;
  }

  // Runs `body` as program CMDA with every condition ignored; the task's end state.
  int run_body(std::function<void(vosk_program*)> body) {
    // The body is kept by value, but the tests' lambdas refer to their own locals. That holds
    // because the task has run to its end before run_body returns.
    program("CMDA", [body](vosk_program* p, int) {
      vosk_reg_entry list[16];
      int n = 0;
      // Twelve slots and the end entry take 13 of the 16 places; a longer list needs a larger
      // array.
      for (uint16_t slot : {2, 12, 13, 17, 18, 22, 28, 29, 45, 54, 71, 84}) vosk_reg(&list[n++], slot, 0);
      vosk_list_end(&list[n]);
      vosk_ignore_condition(p, list);
      body(p);
    });
    return run("CMDA");
  }
  // Each task of the test has a task number of its own, as in a task process.
  int run(const std::string& name) {
    // The number goes up before use and across all tests of the process, so the first task is 1.
    // It must be set before the base class runs the program: the browse tests depend on two runs
    // being two different tasks.
    static uint32_t task = 0;
    h().block().task_number = ++task;
    return CommandTest::run(name);
  }
  // One command; its answer.
  Answer one(uint16_t fn, void* name, vosk_option* options, void* name2 = nullptr,
             uint8_t browse = VOSK_BROWSE_NONE) {
    // Filled inside the task, while its EIB is valid. If the task abends first, it keeps its
    // default with an empty return code and so cannot pass for kOk. Since each call is a task of
    // its own, a browse cannot be carried from one call to the next.
    Answer got;
    EXPECT_EQ(run_body([&](vosk_program* p) {
                vosk_system(p, fn, name, options, name2, browse);
                got = answer_of(*p->eib);
              }),
              kTaskEnded);
    return got;
  }

  // Adds the image to the table, then looks it up by name and returns the entry found. Callers
  // pass images on their own stack, so tests must work with the returned pointer and not with the
  // image. The add request carries no key: the name has to be in the image already, and must agree
  // with `key` for the lookup.
  void* install(uint8_t function, const void* image, const std::string& key) {
    TmpRequest r{};
    r.function = function;
    r.operation = kOpAdd;
    r.entry = const_cast<void*>(image);
    v().anchor->kj_tmp(&r);
    EXPECT_EQ(r.result, kTmpDone) << key;
    TmpRequest f{};
    std::memcpy(f.key, name8(key).data(), 8);
    f.function = function;
    f.operation = kOpFind;
    v().anchor->kj_tmp(&f);
    return f.entry;
  }
  // A file starts closed and enabled, which inquiries report as 19 for option 143 and 23 for
  // option 77. Tests that need another state change it through the returned pointer.
  FileDefinition* file(const std::string& name, uint8_t kind = 0, const std::string& base = "") {
    FileDefinition d{};
    d.header.type = kTypeFileDefinition;
    std::memcpy(d.name, name8(name).data(), 8);
    d.kind = kind;
    std::memcpy(d.base_name, name8(base).data(), 8);
    d.open_state = kFileClosed;
    d.enable_state = kFileEnabled;
    return static_cast<FileDefinition*>(install(kTmpFiles, &d, name));
  }
  // Four bytes are copied from the name, so it must have at least four characters. The fixed texts
  // RQ01 and SYSB are what the queue inquiry later reads back through options 178 and 179.
  TdQueueEntry* td_queue(const std::string& name, uint8_t kind) {
    TdQueueEntry q{};
    q.header.type = kTypeTdQueue;
    std::memcpy(q.name, name.data(), 4);
    std::memcpy(q.terminal_or_remote, "RQ01", 4);
    std::memcpy(q.transaction_or_system, "SYSB", 4);
    q.kind = kind;
    return static_cast<TdQueueEntry*>(install(kTmpTdQueues, &q, name));
  }
  // A terminal entry (80 bytes) or a connection (state 3, 116 bytes).
  TerminalEntry* terminal(const std::string& id, bool connection) {
    // The buffer has the connection length for both kinds, so filling the alias stays within it.
    // What the entry counts as is decided by the length in its header.
    std::vector<uint8_t> image(kConnectionEntryLength, 0);
    auto* t = reinterpret_cast<TerminalEntry*>(image.data());
    t->header.type = 0xF3;
    t->header.length.set(connection ? kConnectionEntryLength : kTerminalEntryLength);
    std::memcpy(t->id, id.data(), 4);
    // Derived from the id so that tests can predict it: T001 gets "NETT001 ", padded to eight
    // bytes.
    std::memcpy(t->netname, name8("NET" + id).data(), 8);
    if (connection) {
      t->state = kTermStateConnection;
      std::memcpy(t->alias, name8("AL" + id).data(), 8);
    }
    return static_cast<TerminalEntry*>(install(kTmpTerminals, image.data(), id));
  }
};

// --- Front end ----------------------------------------------------------------------------

TEST_F(SyspTest, BrowseOfFiveFilesThenEndUntilTheEndBrowse) {
  for (const char* n : {"FILEA", "FILEB", "FILEC", "FILED", "FILEE"}) file(n);
  std::vector<std::string> names;
  std::vector<Answer> answers;
  uint32_t state = 0;
  EXPECT_EQ(run_body([&](vosk_program* p) {
              char name[8];
              List l;
              vosk_system(p, 0x4C02, nullptr, nullptr, nullptr, VOSK_BROWSE_START);
              answers.push_back(answer_of(*p->eib));
              for (int i = 0; i < 7; ++i) {
                // A new list for each step gives a freshly filled receiver. With one list for all
                // steps, a state left by the previous file would hide a step that wrote nothing.
                l = List();
                l.want(143);
                vosk_system(p, 0x4C02, name, l.build(), nullptr, VOSK_BROWSE_NEXT);
                answers.push_back(answer_of(*p->eib));
                if (resp(*p->eib) == 0) {
                  // The name is eight bytes without a terminator, hence the explicit length. It is
                  // taken on success alone, so the two steps past the end add nothing.
                  names.emplace_back(name, 8);
                  state = l.full(0);
                }
              }
              vosk_system(p, 0x4C02, nullptr, nullptr, nullptr, VOSK_BROWSE_END);
              answers.push_back(answer_of(*p->eib));
              vosk_system(p, 0x4C02, name, nullptr, nullptr, VOSK_BROWSE_NEXT);
              answers.push_back(answer_of(*p->eib));
            }),
            kTaskEnded);
  EXPECT_EQ(names, (std::vector<std::string>{"FILEA   ", "FILEB   ", "FILEC   ", "FILED   ",
                                             "FILEE   "}));
  EXPECT_EQ(state, 19u);  // closed
  // Ten answers: the start, five files, two steps past the end, the end browse, and one step after
  // it. Running off the end keeps the browse open (83/2 both times); after the end browse the same
  // step gives 21/1.
  const std::vector<Answer> want = {kOk, kOk, kOk, kOk, kOk, kOk, A(83, 2, 0x53), A(83, 2, 0x53),
                                    kOk, A(21, 1, 0x15)};
  EXPECT_EQ(answers, want);
}

// Steps and ends without a browse are refused, and so is a second start while one is open. The
// last step still returns FILEB, which shows that the refused start did not move the browse back
// to FILEA.
TEST_F(SyspTest, StartAtANameAndBrowseMisuse) {
  for (const char* n : {"FILEA", "FILEB", "FILEC"}) file(n);
  std::string found;
  std::vector<Answer> answers;
  EXPECT_EQ(run_body([&](vosk_program* p) {
              char name[8];
              std::memcpy(name, "FILEB   ", 8);
              vosk_system(p, 0x4C02, nullptr, nullptr, nullptr, VOSK_BROWSE_END);
              answers.push_back(answer_of(*p->eib));
              vosk_system(p, 0x4C02, name, nullptr, nullptr, VOSK_BROWSE_NEXT);
              answers.push_back(answer_of(*p->eib));
              vosk_system(p, 0x4C02, name, nullptr, nullptr, 0x80);   // browse, no step
              answers.push_back(answer_of(*p->eib));
              vosk_system(p, 0x4C02, name, nullptr, nullptr, VOSK_BROWSE_START_AT);
              answers.push_back(answer_of(*p->eib));
              vosk_system(p, 0x4C02, nullptr, nullptr, nullptr, VOSK_BROWSE_START);
              answers.push_back(answer_of(*p->eib));
              // Clears the start name from the buffer, so that "FILEB   " can only have come from
              // the step itself.
              std::memset(name, 0, 8);
              vosk_system(p, 0x4C02, name, nullptr, nullptr, VOSK_BROWSE_NEXT);
              answers.push_back(answer_of(*p->eib));
              found.assign(name, 8);
            }),
            kTaskEnded);
  EXPECT_EQ(found, "FILEB   ");
  const std::vector<Answer> want = {A(21, 1, 0x15), A(21, 1, 0x15), A(21, 255, 0x15), kOk,
                                    A(21, 1, 0x15), kOk};
  EXPECT_EQ(answers, want);
}

TEST_F(SyspTest, ABrowseLeftOpenDoesNotReachTheNextTask) {
  file("FILEA");
  EXPECT_EQ(run_body([](vosk_program* p) {
              vosk_system(p, 0x4C02, nullptr, nullptr, nullptr, VOSK_BROWSE_START);
            }),
            kTaskEnded);
  // The step shows that the second task has no browse. The start shows that nothing blocks a new
  // one: with a browse still open it would answer 21/1.
  Answer next, start;
  EXPECT_EQ(run_body([&](vosk_program* p) {
              char name[8];
              vosk_system(p, 0x4C02, name, nullptr, nullptr, VOSK_BROWSE_NEXT);
              next = answer_of(*p->eib);
              vosk_system(p, 0x4C02, nullptr, nullptr, nullptr, VOSK_BROWSE_START);
              start = answer_of(*p->eib);
            }),
            kTaskEnded);
  EXPECT_EQ(next, A(21, 1, 0x15));
  EXPECT_EQ(start, kOk);
}

TEST_F(SyspTest, OptionListForms) {
  file("FILEA");
  // The end first: nothing changes in the EIB.
  List empty;
  // The cast drops the const of the literal because the name argument is also an output in
  // browses. A direct inquiry takes it as input, padded to eight bytes.
  EXPECT_EQ(one(0x4C02, (void*)"FILEA   ", empty.build()), kOk);
  // An unknown option in the middle: the others are filled, INVREQ 255.
  List l;
  // The unknown option stands between two good ones to show that the scan goes on after it.
  // Changes behave differently: there one bad option keeps the whole list from being applied.
  l.want(77);
  l.want(9999);
  l.want(143);
  EXPECT_EQ(one(0x4C02, (void*)"FILEA   ", l.build()), A(16, 255, 0x10));
  EXPECT_EQ(l.full(0), 23u);
  EXPECT_EQ(l.full(1), 0xEEEEEEEEu);
  EXPECT_EQ(l.full(2), 19u);
  // Inline receivers: a fullword fits, 44 blanks do not (and nothing is written).
  vosk_option in[4];
  vosk_option_inline(&in[0], 77, 0);
  vosk_option_inline(&in[1], 31, 0x01020304);
  vosk_option_inline(&in[2], 143, 0);
  vosk_option_end(&in[3]);
  EXPECT_EQ(one(0x4C02, (void*)"FILEA   ", in), A(16, 255, 0x10));
  EXPECT_EQ(load_be32(in[0].target), 23u);
  EXPECT_EQ(load_be32(in[1].target), 0x01020304u);
  EXPECT_EQ(load_be32(in[2].target), 19u);
  // The end entry is checked too, because 44 blanks written to the small inline receiver of entry
  // 1 would run over the entries behind it.
  EXPECT_EQ(load_be16(in[3].code), 0xFFFF);
}

TEST_F(SyspTest, RefusedAndUnsupportedFunctions) {
  // This function is refused with an ordinary answer and the task goes on. The functions in the
  // loop below abend the task instead, so there the abend code is checked and no EIB is read.
  EXPECT_EQ(one(0x5E02, nullptr, nullptr), A(70, 100, "NOTYET"));
  for (uint16_t fn : {0x1604, 0x7A04, 0x4444}) {
    EXPECT_EQ(run_body([fn](vosk_program* p) { vosk_system(p, fn, nullptr, nullptr, nullptr, 0); }),
              kTaskAbended);
    EXPECT_EQ(abend_code(), "FUNC") << fn;
  }
  // Sends a function that vosk_system handles elsewhere in these tests, but directly as a command
  // with an empty argument list. That form abends like an unknown function.
  EXPECT_EQ(run_body([](vosk_program* p) {
              vosk_arglist l{};
              vosk_command(p, VOSK_SLOT_SYSPG, 0x4C02, 0x80, 0, 0, 0, 0, l);
            }),
            kTaskAbended);
  EXPECT_EQ(abend_code(), "FUNC");
  // The network-name inquiry needs its network name.
  EXPECT_EQ(run_body([](vosk_program* p) { vosk_system(p, 0x5206, nullptr, nullptr, nullptr, 0); }),
            kTaskAbended);
  EXPECT_EQ(abend_code(), "EXIF");
}

TEST_F(SyspTest, EbcdicNamesAndBlanks) {
  file("FILEA");
  uint8_t remote[8] = {}, state[4] = {}, found[8] = {};
  Answer got, next;
  program("CMDE", [&](vosk_program* p, int) {
    vosk_reg_entry list[2];
    vosk_reg(&list[0], 2, 0);
    vosk_list_end(&list[1]);
    vosk_ignore_condition(p, list);
    char name[8];
    // The name goes in as EBCDIC and the browse must hand it back as EBCDIC. The empty remote name
    // is expected as eight X'40' bytes, the EBCDIC blank, while the state stays the same binary
    // 19.
    latin1_to_ebcdic("FILEA   ", name, 8);
    vosk_option o[3];
    vosk_option_at(&o[0], 178, remote);
    vosk_option_at(&o[1], 143, state);
    vosk_option_end(&o[2]);
    vosk_system(p, 0x4C02, name, o, nullptr, 0);
    got = answer_of(*p->eib);
    vosk_system(p, 0x4C02, nullptr, nullptr, nullptr, VOSK_BROWSE_START);
    vosk_system(p, 0x4C02, found, nullptr, nullptr, VOSK_BROWSE_NEXT);
    next = answer_of(*p->eib);
  });
  ASSERT_EQ(run("CMDE"), kTaskEnded);
  EXPECT_EQ(got, kOk);
  EXPECT_EQ(std::vector<uint8_t>(remote, remote + 8), std::vector<uint8_t>(8, 0x40));
  EXPECT_EQ(load_be32(state), 19u);
  EXPECT_EQ(next, kOk);
  char ascii[8];
  ebcdic_to_latin1(found, ascii, 8);
  EXPECT_EQ(std::string(ascii, 8), "FILEA   ");
}

TEST_F(SyspTest, ConnectionAndTerminalFilters) {
  // Both entries go into the same table. Function 0x5202 finds the connection there as well,
  // whereas 0x5802 answers 53/1 for a plain terminal although the id exists.
  terminal("T001", false);
  terminal("C001", true);
  List l;
  l.want(193);
  l.want(232);
  EXPECT_EQ(one(0x5202, (void*)"C001", l.build()), kOk);
  EXPECT_EQ(l.full(0), 373u);
  EXPECT_EQ(l.full(1), 1u);
  List c;
  c.want(1);
  EXPECT_EQ(one(0x5802, (void*)"T001", c.build()), A(53, 1, 0x35));
  EXPECT_EQ(one(0x5802, (void*)"C001", c.build()), kOk);
  EXPECT_EQ(c.full(0), 60u);
}

// --- Inquiries ----------------------------------------------------------------------------

TEST_F(SyspTest, FileInquiryOfAPathReadsItsBase) {
  FileDefinition* base = file("BASE", kFileEntrySequenced);
  // Format and record length are set on the base alone. The path's own length is zero, so the 321
  // read through option 172 can only come from the base.
  base->record_format = 1;
  base->record_length.set(321);
  file("PATH", kFilePath, "BASE");
  file("ORPHAN", kFilePath, "NOBASE");
  List l;
  l.want(170);
  l.want(172, 2);
  l.want(234);
  l.want(140);
  l.want(178, 8);
  EXPECT_EQ(one(0x4C02, (void*)"PATH    ", l.build()), kOk);
  EXPECT_EQ(l.full(0), 13u);
  EXPECT_EQ(l.half(1), 321);
  EXPECT_EQ(l.full(2), 5u);
  EXPECT_EQ(l.full(3), 11u);
  EXPECT_EQ(l.text(4), "        ");
  // The path itself exists but its base does not; resp2 1111 and the text tell this from a missing
  // file, which gives the same resp 12 with resp2 1.
  EXPECT_EQ(one(0x4C02, (void*)"ORPHAN  ", l.build()), A(12, 1111, "NO-PRI"));
  EXPECT_EQ(one(0x4C02, (void*)"NOFILE  ", l.build()), A(12, 1, 0x0C));
}

TEST_F(SyspTest, ProgramInquiryBeforeAndAfterALoad) {
  h().define_program("CMDB");
  List l;
  l.want(104);
  l.want(78, 8);
  l.want(201);
  l.want(39);
  // CMDB is defined but has not run, so its address is eight zero bytes. They were really written,
  // since the receiver began as X'EE'.
  EXPECT_EQ(one(0x4E02, (void*)"CMDB    ", l.build()), kOk);
  EXPECT_EQ(l.full(0), 1u);
  EXPECT_EQ(l.bytes(1), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(l.full(2), 23u);
  EXPECT_EQ(l.full(3), 371u);
  // A program whose module this process has loaded: the running one.
  h().define_program("CMDA");
  Answer after;
  List m;
  m.want(104);
  m.want(78, 8);
  // The inquiry has to be made from inside CMDA, as the running program is the one certain to be
  // loaded. The address is checked just for being other than zero, because its value differs from
  // run to run.
  EXPECT_EQ(run_body([&](vosk_program* p) {
              vosk_system(p, 0x4E02, (void*)"CMDA    ", m.build(), nullptr, 0);
              after = answer_of(*p->eib);
            }),
            kTaskEnded);
  EXPECT_EQ(after, kOk);
  EXPECT_EQ(m.full(0), 164u);
  EXPECT_NE(m.bytes(1), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(one(0x4E02, (void*)"NOPROG  ", l.build()), A(27, 1, 0x1B));
}

TEST_F(SyspTest, QueueAndSystemInquiries) {
  td_queue("RMTQ", 3);
  List q;
  q.want(234);
  q.want(178, 4);
  q.want(179, 4);
  q.want(230);
  EXPECT_EQ(one(0x5C02, (void*)"RMTQ", q.build()), kOk);
  EXPECT_EQ(q.full(0), 4u);
  EXPECT_EQ(q.text(1), "RQ01");
  EXPECT_EQ(q.text(2), "SYSB");
  // All ones is minus one as a signed fullword, written over the X'EE' filler.
  EXPECT_EQ(q.full(3), 0xFFFFFFFFu);
  EXPECT_EQ(one(0x5C02, (void*)"NOQU", q.build()), A(44, 1, 0x2C));

  QueueNameEntry ts{};
  ts.header.type = kTypeQueueName;
  std::memcpy(ts.name, "TSQ1    ", 8);
  ts.system_id[0] = 1;
  install(kTmpQueueNames, &ts, "TSQ1");
  List t;
  t.want(93);
  t.want(119);
  EXPECT_EQ(one(0x5C06, (void*)"TSQ1    ", t.build()), kOk);
  EXPECT_EQ(t.full(0), 0xFFFFFFFFu);
  EXPECT_EQ(t.full(1), 247u);

  // The region area is set by hand before the inquiry: the state is reported as 183, and the
  // process count 2 comes back as a halfword.
  area()->region_state = kStateShutdownRequested;
  area()->task_processes.set(2);
  List s;
  s.want(40);
  s.want(14, 2);
  s.want(175, 4);
  EXPECT_EQ(one(0x5402, nullptr, s.build()), kOk);
  EXPECT_EQ(s.full(0), 183u);
  EXPECT_EQ(s.half(1), 2);
  EXPECT_EQ(s.text(2), "0300");
}

TEST_F(SyspTest, TerminalInquiryOfAnEightyByteEntry) {
  terminal("T001", false);
  List l;
  l.want(196);
  l.want(242, 8);
  l.want(220);
  l.want(235);
  l.want(240, 8);
  l.want(1);
  // For function 0x5202 the second name argument is an output that receives the network name. For
  // 0x5206 below the roles are swapped: the network name goes in and the id comes out.
  char netname[8];
  EXPECT_EQ(one(0x5202, (void*)"T001", l.build(), netname), kOk);
  EXPECT_EQ(l.full(0), 245u);
  EXPECT_EQ(l.text(1), "        ");
  // Inquiring option 220 on this short entry gives zero, while changing it on the same kind of
  // entry is refused with 16/15.
  EXPECT_EQ(l.full(2), 0u);
  EXPECT_EQ(l.full(3), 451u);
  EXPECT_EQ(l.bytes(4), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(l.full(5), 60u);
  EXPECT_EQ(std::string(netname, 8), "NETT001 ");
  // By network name (a connection is in that table): its id comes back in argument 1.
  terminal("C001", true);
  char id[4] = {};
  List n;
  n.want(193);
  EXPECT_EQ(one(0x5206, id, n.build(), (void*)"NETC001 "), kOk);
  EXPECT_EQ(std::string(id, 4), "C001");
  EXPECT_EQ(n.full(0), 373u);
  EXPECT_EQ(one(0x5202, (void*)"NONE", l.build()), A(11, 1, 0x0B));
}

// --- Changes ------------------------------------------------------------------------------

TEST_F(SyspTest, ChangesApplyOnlyWhenEveryOptionPasses) {
  h().define_transaction("TRNA", "CMDA");
  h().define_transaction("CTRN", "CMDA");
  // The valid option comes first on purpose. If options were applied as they are read, the status
  // would already be 24 when 9999 is refused; the inquiry that follows must still see 23.
  List bad;
  bad.give(201, 24);
  bad.give(9999, 0);
  EXPECT_EQ(one(0x5004, (void*)"TRNA", bad.build()), A(16, 255, 0x10));
  List st;
  st.want(201);
  EXPECT_EQ(one(0x5002, (void*)"TRNA", st.build()), kOk);
  EXPECT_EQ(st.full(0), 23u);

  List dis;
  dis.give(201, 24);
  dis.give(158, 7);
  EXPECT_EQ(one(0x5004, (void*)"TRNA", dis.build()), kOk);
  List back;
  back.want(201);
  back.want(158);
  EXPECT_EQ(one(0x5002, (void*)"TRNA", back.build()), kOk);
  EXPECT_EQ(back.full(0), 24u);
  EXPECT_EQ(back.full(1), 7u);

  // The same list was just accepted for TRNA. The two definitions differ in nothing but their
  // names, so the refusal depends on the name.
  EXPECT_EQ(one(0x5004, (void*)"CTRN", dis.build()), A(16, 4, 0x10));
  List s218;
  s218.give(218, 3);
  EXPECT_EQ(one(0x5004, (void*)"CTRN", s218.build()), A(16, 6, 0x10));
  EXPECT_EQ(one(0x5004, (void*)"TRNA", s218.build()), A(16, 5, 0x10));
}

TEST_F(SyspTest, SystemChangeOfTheTaskProcessCount) {
  area()->task_processes.set(2);
  List big;
  big.give(14, 1000);
  EXPECT_EQ(one(0x5404, nullptr, big.build()), A(16, 2, 0x10));
  List three;
  // This list is used twice: accepted while the count is 2, then refused once the count has been
  // set to 0. The second outcome therefore depends on the current count and not on the value asked
  // for.
  three.give(14, 3);
  three.give(126, 500);
  EXPECT_EQ(one(0x5404, nullptr, three.build()), kOk);
  EXPECT_EQ(area()->task_processes.get(), 3);
  area()->task_processes.set(0);
  // Built from two pieces because a hex escape takes in all hex digits that follow: written as one
  // literal, the "1" would become part of the escape. The result is the six bytes that A() reads.
  std::string rc = std::string(1, '\x10') + "1TASK";
  EXPECT_EQ(one(0x5404, nullptr, three.build()), A(16, 2, rc.c_str()));
  EXPECT_EQ(area()->task_processes.get(), 0);
}

TEST_F(SyspTest, FileChangeOrderOfCloseAttributesAndEnable) {
  FileDefinition* d = file("FILEA");
  // The pointer leads to the table entry itself, so the commands see this change and the later
  // checks see what the commands did.
  d->open_state = kFileOpen;
  List enable;
  enable.give(77, 23);
  EXPECT_EQ(one(0x4C04, (void*)"FILEA   ", enable.build()), A(16, 3, 0x10));
  List write;
  write.give(5, 42);
  EXPECT_EQ(one(0x4C04, (void*)"FILEA   ", write.build()), A(16, 2, 0x10));
  EXPECT_EQ(d->write_refused, 0);
  // The attribute change refused above passes when the same list closes the file. The close also
  // takes the file from enabled to unenabled (33), so it has to be enabled again, which now works
  // because it is closed.
  List close_write;
  close_write.give(143, 19);
  close_write.give(5, 42);
  EXPECT_EQ(one(0x4C04, (void*)"FILEA   ", close_write.build()), kOk);
  EXPECT_EQ(d->open_state, kFileClosed);
  EXPECT_EQ(d->enable_state, kFileUnenabled);
  EXPECT_EQ(d->write_refused, 1);
  List state;
  state.want(143);
  state.want(77);
  state.want(5);
  EXPECT_EQ(one(0x4C02, (void*)"FILEA   ", state.build()), kOk);
  EXPECT_EQ(state.full(0), 19u);
  EXPECT_EQ(state.full(1), 33u);
  EXPECT_EQ(state.full(2), 42u);
  EXPECT_EQ(one(0x4C04, (void*)"FILEA   ", enable.build()), kOk);
  EXPECT_EQ(d->enable_state, kFileEnabled);
}

TEST_F(SyspTest, TerminalChangeKeepsTheTaskAndRefusesFieldsPastTheEntry) {
  terminal("T001", false);
  h().define_transaction("TRNA", "CMDA");
  List l;
  l.give(220, 5);
  EXPECT_EQ(one(0x5204, (void*)"T001", l.build()), A(16, 15, 0x10));
  List t;
  t.give_text(137, "TRNA");
  char kept[4] = {};
  EXPECT_EQ(run_body([&](vosk_program* p) {
              // Plants a known transaction in the task and copies it again before the task ends. A
              // command that left TRNA, the transaction in its option list, in the task's own
              // field would show here.
              std::memcpy(v().pc.transaction, "MINE", 4);
              vosk_system(p, 0x5204, (void*)"T001", t.build(), nullptr, 0);
              std::memcpy(kept, v().pc.transaction, 4);
            }),
            kTaskEnded);
  EXPECT_EQ(std::string(kept, 4), "MINE");
  List out;
  out.give(192, 74);
  EXPECT_EQ(one(0x5204, (void*)"T001", out.build()), kOk);
  List st;
  st.want(192);
  EXPECT_EQ(one(0x5202, (void*)"T001", st.build()), kOk);
  EXPECT_EQ(st.full(0), 74u);
}

// --- Shutdown -----------------------------------------------------------------------------

class ShutdownCommand : public SyspTest {
 protected:
  // The answer is filled after vosk_shutdown has come back to the body. Should it not come back,
  // `got` keeps its empty return code and differs from kOk.
  Answer shut(const char* suffix, bool immediate, bool dump) {
    Answer got;
    EXPECT_EQ(run_body([&](vosk_program* p) {
                vosk_shutdown(p, suffix, immediate, dump);
                got = answer_of(*p->eib);
              }),
              kTaskEnded);
    return got;
  }
  // Two bytes without a terminator, read from the region area, so it shows what a shutdown stored
  // there and not what was asked for.
  std::string suffix() const { return std::string(harness_->region().area()->plt_suffix, 2); }
};

TEST_F(ShutdownCommand, SuffixNoSkipsTheTableAndTheQuiesceProgramRuns) {
  // A precondition: a normal shutdown is refused with 16/1 in the starting and shutdown-requested
  // states.
  ASSERT_EQ(area()->region_state, kStateRunning);
  EXPECT_EQ(shut("NO", false, false), kOk);
  EXPECT_EQ(suffix(), "NO");
  // The task went on in qrvzcqit, which quiesced the region.
  EXPECT_EQ(area()->region_state, kStateQuiescing);
  EXPECT_EQ(dumps(), 0);
}

TEST_F(ShutdownCommand, RegionSuffixOfBlanksSkipsTheTable) {
  std::memcpy(area()->plt_suffix, "  ", 2);
  // A null suffix leaves the choice to the region's own suffix, here two blanks, which stay as
  // they are.
  EXPECT_EQ(shut(nullptr, false, false), kOk);
  EXPECT_EQ(area()->region_state, kStateQuiescing);
  EXPECT_EQ(suffix(), "  ");
}

TEST_F(ShutdownCommand, ATableThatIsNotInstalledRefuses) {
  std::memcpy(area()->plt_suffix, "XX", 2);
  EXPECT_EQ(shut("A9", false, false), A(16, 3, 0x10));
  EXPECT_EQ(area()->region_state, kStateRunning);
  // The region keeps XX although A9 was asked for, so a refused shutdown leaves neither a new
  // state nor a new suffix behind.
  EXPECT_EQ(suffix(), "XX");
  EXPECT_FALSE(verdio_loaded());
  // Installed as a table, but no definition file to read it from.
  h().define_program("QRVPLTB1", 3);
  EXPECT_EQ(shut("B1", false, false), A(16, 3, 0x10));
  EXPECT_EQ(area()->region_state, kStateRunning);
  EXPECT_FALSE(verdio_loaded());
}

TEST_F(ShutdownCommand, ImmediateEndsTheRegionAndDumpsOnce) {
  // Old contents are planted so that the check for eight zero bytes proves the field was cleared,
  // not just that nobody had used it.
  std::memcpy(v().anchor->dump_code, "OLDCODE ", 8);
  EXPECT_EQ(shut("NO", true, true), kOk);
  EXPECT_EQ(area()->region_state, kStateEnded);
  EXPECT_EQ(dumps(), 1);
  EXPECT_EQ(v().anchor->dump_kind, 8);
  EXPECT_EQ(std::string(v().anchor->dump_code, 8), std::string(8, '\0'));
  EXPECT_EQ(std::string(v().anchor->dump_caller, 8), std::string(8, '\0'));
}

TEST_F(ShutdownCommand, ASecondShutdownOrAStartingRegionIsRefused) {
  area()->region_state = kStateStarting;
  EXPECT_EQ(shut("NO", false, false), A(16, 1, 0x10));
  EXPECT_EQ(area()->region_state, kStateStarting);
  EXPECT_EQ(shut("NO", true, false), kOk);   // at once, also while starting
  EXPECT_EQ(area()->region_state, kStateEnded);
  // The region has ended by now; the state is simply set back in the area to try the other refused
  // case. The suffix P1 shows that the refusal stores nothing.
  area()->region_state = kStateShutdownRequested;
  std::memcpy(area()->plt_suffix, "P1", 2);
  EXPECT_EQ(shut("NO", false, false), A(16, 1, 0x10));
  EXPECT_EQ(suffix(), "P1");
  EXPECT_EQ(area()->region_state, kStateShutdownRequested);
}

// Two tasks of two task processes ask at the same moment: exactly one passes.
TEST_F(ShutdownCommand, TwoTasksAtOnceOnlyOnePasses) {
  // The pipe is a starting gate: the child blocks in read until the parent writes one byte, and
  // then both ask for the shutdown.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  Answer mine;
  int other_code = -1;
  EXPECT_EQ(run_body([&](vosk_program* p) {
              pid_t child = fork_child([&] {
                testing::Requester r;
                testing::begin_child(h().region().anchor());
                r.call(1);
                // The child puts its own request block in place of the one inherited from the
                // parent, so the two processes do not work with the same one.
                h().region().anchor()->blocks = &r.rb;
                char w = 0;
                if (::read(go[0], &w, 1) != 1) return 9;
                vosk_shutdown(p, "NO", 0, 0);
                const Answer a = answer_of(*p->eib);
                r.call(2);
                // The child has its own copy of the test's variables, so its outcome travels in
                // the exit code: 0 accepted, 1 refused with 16/1, 8 any other answer, 9 gate not
                // opened.
                return a == kOk ? 0 : a == A(16, 1, 0x10) ? 1 : 8;
              });
              const char w = 'g';
              if (::write(go[1], &w, 1) != 1) return;
              vosk_shutdown(p, "NO", 0, 0);
              mine = answer_of(*p->eib);
              other_code = wait_child(child, 30000);
            }),
            kTaskEnded);
  ::close(go[0]);
  ::close(go[1]);
  ASSERT_TRUE(other_code == 0 || other_code == 1) << other_code;
  // The two outcomes must be opposites: if the child passed, this task must have 16/1, and if the
  // child was refused, this one must have passed. Two acceptances or two refusals both fail here.
  EXPECT_EQ(mine, other_code == 0 ? A(16, 1, 0x10) : kOk);
  // The state reached can depend on which process won, so the check is just that the region has
  // left the running state.
  EXPECT_NE(area()->region_state, kStateRunning);
}

TEST_F(ShutdownCommand, WithoutTheQuiesceProgramNoshut) {
  fs::remove(dir_ + "/qrvzcqit.mod");
  EXPECT_EQ(shut("NO", false, false), A(70, 100, "NOSHUT"));
  // The refusal comes after the state was changed, and the change stays. From this state a further
  // normal shutdown is refused with 16/1, as the test of a second shutdown shows.
  EXPECT_EQ(area()->region_state, kStateShutdownRequested);
}

}  // namespace
}  // namespace qrv
