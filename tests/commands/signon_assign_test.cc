// Sign-on, sign-off and assign in the task harness, on a definition file loaded with qrvdefs:
// user NOPW without a password, ALICE with "Secret1" and keys 1 and 24.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "global/calls/msgblock.h"
#include "global/records/terminal_block.h"
#include "platform/codeset/codeset.h"
#include "platform/loader/loader.h"
#include "tests/commands/command_test.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

// Builds a definition file from this text, then drives sign-on, sign-off and assign as commands of
// a test program and checks the response pair and the terminal image. SetUp runs qrvdefs, hooks in
// tb_ as the terminal and records the messages sent. sign_on and sign_off wrap one command in one
// task and return its outcome, while the signed-on user stays in tb_ from task to task. The assign
// tests build on the same fixture, since their answers depend on the terminal and its user.
constexpr const char* kUsers = R"([USER NOPW]
SECURITYKEYS = 1
[USER ALICE]
PASSWORD = Secret1
OPERATORID = ALI
SECURITYKEYS = 1, 24
PRIORITY = 7
)";

// Asks the loader for the entry by name. Success means that a module exporting it is still held.
bool verdio_loaded() {
  void* address = nullptr;
  return loader().resolve("QRVERDIO", &address).ok();
}

struct Outcome {
  uint32_t resp, resp2;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Outcome& a) { return o << a.resp << "/" << a.resp2; }

class SignOnTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    fs::create_directories(dir_ + "/files/sys");
    fs::create_directories(dir_ + "/rd");
    setenv("ZJDIR", dir_.c_str(), 1);
    setenv("ZJRDTP", (dir_ + "/rd").c_str(), 1);
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before qrvdefs reads it.
    std::ofstream(dir_ + "/users.def") << kUsers;
    const std::string cmd = std::string(QRV_BUILD_DIR) + "/bin/qrvdefs /D" + dir_ +
                            "/users.def >" + dir_ + "/defs.out 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    tb_.clear_image();
    tb_.set_terminal_id("T001");
    tb_.set_state(1);
    h().block().terminal = &tb_;
    // Turns the message block into one line of text: letters and number joined, then the inserts
    // with a blank before each, then the destination from offset 6 of switches. A wrong password
    // for ALICE gives a line from SE0005 to CSCS.
    h().record_slot(Slot::Msgsr, [this](void* arg) {
      auto* m = static_cast<msg::MsgBlock*>(arg);
      std::string text(m->letters, 2);
      text += std::string(m->number, 4);
      for (int i = 0; i < load_be16(m->insert_count); ++i) text += std::string(" ") + m->inserts[i];
      text += " to " + std::string(m->switches + 6, 4);
      messages_.push_back(text);
      return 0;
    });
    // Without the command trace, the checks that no password shows up in the trace table would
    // prove nothing.
    area()->command_trace = 1;
  }
  void TearDown() override {
    h().block().terminal = nullptr;
    unsetenv("ZJRDTP");
    CommandTest::TearDown();
  }

  // Signs on (null password or new password: not given); the outcome.
  Outcome sign_on(const char* user, const char* password, const char* fresh = nullptr) {
    Outcome got{};
    auto pad = [](const char* s) {
      std::string t = s != nullptr ? s : "";
      t.resize(8, ' ');
      return t;
    };
    // The fields are padded to eight characters, ALICE to "ALICE" and three blanks. A missing
    // password also becomes blanks here, so the call below tests the original pointer and passes
    // null for it.
    const std::string u = pad(user), p = pad(password), n = pad(fresh);
    program("CMDA", [&](vosk_program* prog, int) {
      ignore(prog);
      vosk_sign_on(prog, u.data(), password != nullptr ? p.data() : nullptr,
                   fresh != nullptr ? n.data() : nullptr);
      got = {resp(*prog->eib), resp2(*prog->eib)};
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    // Holds after refused sign-ons too: whatever the outcome, the command must let go of the
    // module it loaded.
    EXPECT_FALSE(verdio_loaded());
    return got;
  }
  Outcome sign_off() {
    Outcome got{};
    program("CMDA", [&](vosk_program* prog, int) {
      ignore(prog);
      vosk_sign_off(prog);
      got = {resp(*prog->eib), resp2(*prog->eib)};
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    return got;
  }
  // Lets responses 16, 69 and 70 come back to the program, each one below the number listed.
  // Otherwise a refused command would abend the task and its outcome could not be read.
  static void ignore(vosk_program* p) {
    vosk_reg_entry list[4];
    vosk_reg(&list[0], 17, 0);
    vosk_reg(&list[1], 70, 0);
    vosk_reg(&list[2], 71, 0);
    vosk_list_end(&list[3]);
    vosk_ignore_condition(p, list);
  }
  std::string user() const { return std::string(reinterpret_cast<const char*>(tb_.image + 0x0c), 8); }
  // Whether the trace table holds `text` anywhere.
  bool traced(const std::string& text) {
    const TraceTable* t = area()->trace_table.get();
    const auto* b = reinterpret_cast<const char*>(t);
    // The length is given so that the nulls within the table do not end the search; the raw bytes
    // are searched across its entries.
    const std::string all(b, sizeof(TraceTable));
    return all.find(text) != std::string::npos;
  }

  TerminalBlock tb_;
  std::vector<std::string> messages_;
};

const Outcome kDone{0, 0};

TEST_F(SignOnTest, WithoutAPasswordAndItsTerminalFields) {
  EXPECT_EQ(sign_on("NOPW", nullptr), kDone);
  EXPECT_EQ(user(), "NOPW    ");
  // The keys are bits counted from the left, eight to a byte from offset 0x54. Key 1 is 0x80 in
  // the first byte; key 24 is bit 7 of byte (24 - 1) / 8 = 2, so 0x01 at 0x56.
  EXPECT_EQ(tb_.image[0x54], 0x80);   // key 1
  EXPECT_EQ(std::vector<uint8_t>(tb_.image + 0x14, tb_.image + 0x1c), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(sign_on("NOPW", nullptr), (Outcome{16, 9}));   // a second sign-on
  EXPECT_EQ(user(), "NOPW    ");
  EXPECT_EQ(sign_off(), kDone);
  EXPECT_EQ(user(), std::string(8, '\0'));
  EXPECT_EQ(tb_.image[0x54], 0);
  EXPECT_EQ(sign_off(), (Outcome{16, 1}));
}

TEST_F(SignOnTest, PasswordsAndTheSecurityMessage) {
  EXPECT_EQ(sign_on("ALICE", "secret1"), (Outcome{70, 2}));
  EXPECT_EQ(user(), std::string(8, '\0'));
  // Checked before the next attempt, so the one message belongs to the wrong password. The
  // assertion also guards the access to entry 0 that follows.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "SE0005 T001  CMDA ALICE to CSCS");
  EXPECT_EQ(sign_on("ALICE", nullptr), (Outcome{70, 1}));
  EXPECT_EQ(sign_on("ALICE", "Secret1"), kDone);
  EXPECT_EQ(user(), "ALICE   ");
  EXPECT_EQ(tb_.image[0x54], 0x80);
  EXPECT_EQ(tb_.image[0x56], 0x01);   // key 24
  EXPECT_EQ(tb_.image[0x2f], 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tb_.image + 0x30), 3), "ALI");
  EXPECT_FALSE(traced("Secret1"));
  EXPECT_FALSE(traced("secret1"));
}

TEST_F(SignOnTest, ATerminalShowingItsOwnNameHasNobodySignedOn) {
  // The user field then holds the terminal's name, which must count as empty: sign-off finds
  // nobody and sign-on is not refused as a second one.
  std::memcpy(tb_.image + 0x0c, "T001    ", 8);   // as the terminal side starts it
  EXPECT_EQ(sign_off(), (Outcome{16, 1}));
  EXPECT_EQ(sign_on("NOPW", nullptr), kDone);
  EXPECT_EQ(user(), "NOPW    ");
}

TEST_F(SignOnTest, UnknownUsersTerminalsAndDefinitionFiles) {
  EXPECT_EQ(sign_on("BOB", nullptr), (Outcome{69, 8}));
  setenv("ZJRDTP", (dir_ + "/files").c_str(), 1);   // no definition file there
  EXPECT_EQ(sign_on("ALICE", "Secret1"), (Outcome{69, 8}));
  // The definition file is still out of reach, yet the answer changes from 69/8 to 16/10, so the
  // terminal is checked before the user is looked up.
  tb_.set_state(0);
  EXPECT_EQ(sign_on("ALICE", "Secret1"), (Outcome{16, 10}));
  EXPECT_EQ(sign_off(), (Outcome{16, 2}));
}

TEST_F(SignOnTest, ANewPasswordReplacesTheOldOne) {
  EXPECT_EQ(sign_on("ALICE", "Secret1", "Other1"), kDone);
  EXPECT_EQ(sign_off(), kDone);
  EXPECT_EQ(sign_on("ALICE", "Secret1"), (Outcome{70, 2}));
  EXPECT_EQ(sign_on("ALICE", "Other1"), kDone);
  EXPECT_FALSE(traced("Other1"));
}

TEST_F(SignOnTest, AFailedRewriteLeavesTheUserSignedOnAndThePasswordAsItWas) {
  setenv("QRV_REAL_VERDIO", (std::string(QRV_BUILD_DIR) + "/lib/qrverdio.so").c_str(), 1);
  // Puts the faulty module in place of the real one for this sign-on. Reads go through to the
  // module named above, so Secret1 is accepted, and then the rewrite with function 41 fails. The
  // user is therefore signed on although the outcome is 70/4. The variable is unset at once, so
  // the later sign-ons use the real module.
  setenv("ZJMODP", (std::string(QRV_BUILD_DIR) + "/test/cmdmods/faulty").c_str(), 1);
  const Outcome changed = sign_on("ALICE", "Secret1", "Other1");
  unsetenv("ZJMODP");
  EXPECT_EQ(changed, (Outcome{70, 4}));
  EXPECT_EQ(user(), "ALICE   ");
  EXPECT_EQ(sign_off(), kDone);
  EXPECT_EQ(sign_on("ALICE", "Other1"), (Outcome{70, 2}));
  EXPECT_EQ(sign_on("ALICE", "Secret1"), kDone);
}

TEST_F(SignOnTest, WithoutTheMessageServiceTheRefusalStands) {
  h().clear_slot_calls();
  // The recording is dropped first; the empty slot then leaves sign-on with no service to call.
  v().slots[static_cast<int>(Slot::Msgsr)] = nullptr;
  EXPECT_EQ(sign_on("ALICE", "wrong"), (Outcome{70, 2}));
  EXPECT_TRUE(messages_.empty());
}

// --- Assign -------------------------------------------------------------------------------

class AssignTest : public SignOnTest {
 protected:
  struct Want {
    uint16_t code;
    std::size_t width;
  };
  // Assigns the codes into receivers filled with X'EE'; the receivers and the outcome.
  std::vector<std::string> assign(const std::vector<Want>& codes, Outcome* out,
                                  const std::string& name = "CMDA") {
    std::vector<std::string> fields;
    // All receivers are made before any address is taken, because a growing vector could move the
    // strings and leave the options pointing at freed places. The X'EE' filling shows which
    // receivers were not written.
    for (const Want& w : codes) fields.emplace_back(w.width, '\xEE');
    std::vector<vosk_option> list(codes.size() + 1);
    for (std::size_t i = 0; i < codes.size(); ++i) vosk_option_at(&list[i], codes[i].code, fields[i].data());
    vosk_option_end(&list[codes.size()]);
    program(name, [&](vosk_program* p, int) {
      ignore(p);
      vosk_assign(p, list.data());
      *out = {resp(*p->eib), resp2(*p->eib)};
    });
    EXPECT_EQ(run(name), kTaskEnded);
    return fields;
  }
};

TEST_F(AssignTest, TerminalMapAndPlainCodes) {
  tb_.set_rows(24);
  tb_.set_columns(80);
  struct Case {
    uint16_t code;
    std::size_t width;
    bool terminal, map;
    std::string want;
    Outcome outcome;
  };
  const std::string untouched2(2, '\xEE');
  // Numbers come back as big-endian halfwords: 24 rows are 00 18 and 80 columns 00 50. The strings
  // need an explicit length, as a leading null would otherwise end them.
  const std::vector<Case> cases = {
      {3, 8, true, false, "        ", kDone},
      {13, 1, false, false, " ", kDone},
      {16, 2, true, false, std::string("\0\x18", 2), kDone},
      {16, 2, false, false, untouched2, {16, 5}},
      {17, 2, true, false, std::string("\0\x50", 2), kDone},
      {19, 2, true, false, untouched2, {16, 2}},
      {19, 2, true, true, std::string(2, '\0'), kDone},
      {20, 2, true, false, untouched2, {16, 3}},
      {26, 4, true, false, "T001", kDone},
      {43, 1, false, false, "U", kDone},
      {58, 8, false, false, "CMDA    ", kDone},
      {73, 2, false, false, std::string("\xBE\0", 2), kDone},
  };
  for (const Case& k : cases) {
    // The block stays hooked in throughout; state 0 is what makes it count as no terminal.
    tb_.set_state(k.terminal ? 1 : 0);
    v().map_position = k.map ? 1 : 0;
    Outcome got{};
    const auto fields = assign({{k.code, k.width}}, &got);
    EXPECT_EQ(fields[0], k.want) << k.code;
    EXPECT_EQ(got, k.outcome) << k.code;
  }
  v().map_position = 0;
}

TEST_F(AssignTest, EbcdicBlanksTheSignedOnUserAndUnknownCodes) {
  ASSERT_EQ(sign_on("NOPW", nullptr), kDone);
  Outcome got{};
  auto fields = assign({{3, 8}, {13, 1}, {80, 8}, {43, 1}}, &got, "CMDE");
  EXPECT_EQ(got, kDone);
  EXPECT_EQ(fields[0], std::string(8, '\x40'));
  EXPECT_EQ(fields[1], "\x40");
  char user[8];
  latin1_to_ebcdic("NOPW    ", user, 8);
  EXPECT_EQ(fields[2], std::string(user, 8));
  EXPECT_EQ(fields[3], "\xE4");
  // An unknown code: INVREQ, its second response as it stood; the other codes served.
  fields = assign({{20, 2}, {84, 2}, {13, 1}}, &got);
  // Code 20 finds no map position and sets 16/3. Code 84 then sets response 16 but leaves the 3,
  // and code 13 is still served.
  EXPECT_EQ(got, (Outcome{16, 3}));
  EXPECT_EQ(fields[1], std::string(2, '\xEE'));
  EXPECT_EQ(fields[2], " ");
}

TEST_F(AssignTest, EmptyListsAndListsWithoutAnEnd) {
  Outcome got{};
  assign({}, &got);
  EXPECT_EQ(got, kDone);
  // None of the 85 entries is an end, so the list is refused as a whole. They share one receiver,
  // and its unchanged bytes show that the end is looked for before any code is served.
  std::vector<vosk_option> list(85);
  std::string field(4, '\xEE');
  for (auto& o : list) vosk_option_at(&o, 26, field.data());
  program("CMDA", [&](vosk_program* p, int) {
    ignore(p);
    vosk_assign(p, list.data());
    got = {resp(*p->eib), resp2(*p->eib)};
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(got, (Outcome{16, 1}));
  EXPECT_EQ(field, std::string(4, '\xEE'));
}

TEST_F(AssignTest, ATriggerStartedTaskGetsItsTerminalAndTheConditionCleared) {
  tb_.set_state(0);
  uint8_t element[52] = {};
  element[0x2c] = 2;
  std::memcpy(element + 0x1c, "TRG1", 4);
  Outcome got{};
  std::vector<std::string> fields;
  std::vector<vosk_option> list(3);
  std::string f4(2, '\xEE'), f26(4, '\xEE');
  // The order matters: code 4 leaves its receiver untouched, and code 26 after it finds the
  // terminal name in the element, so the task ends with 0/0.
  vosk_option_at(&list[0], 4, f4.data());
  vosk_option_at(&list[1], 26, f26.data());
  vosk_option_end(&list[2]);
  program("CMDA", [&](vosk_program* p, int) {
    ignore(p);
    // The element lives on the test's stack and is attached just for the command; it is taken off
    // again before the task ends.
    v().schedule_element = reinterpret_cast<ElementHeader*>(element);
    vosk_assign(p, list.data());
    got = {resp(*p->eib), resp2(*p->eib)};
    v().schedule_element = nullptr;
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(got, kDone);
  EXPECT_EQ(f4, std::string(2, '\xEE'));
  EXPECT_EQ(f26, "TRG1");
}

}  // namespace
}  // namespace qrv
