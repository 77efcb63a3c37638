// The function-shipping exits of qrvexfpf in a harness task, against a scripted command module
// at conversation block +0x3c: the request bytes of each command, each reply mapped into the
// EIB and the caller's areas, hostile replies, and the syncpoint flows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "global/calls/resolve_question.h"
#include "intercomm/qrvexfpf/qrvexfpf.h"
#include "tests/filectl/fc_fixture.h"
#include "tests/intercomm/conversation_fake.h"

namespace qrv::fc {
namespace {

using namespace shiptest;
using Bytes = std::vector<uint8_t>;

// Thirteen bytes, which is the X'0D' it begins with: nine fixed bytes and the four of the EBCDIC
// transaction name. The request test expects it in front of the header only when a conversation
// begins.
const Bytes kAttach = attach_header();

// A file reply: header, response code (none on success), elements.
Bytes file_reply(uint16_t fn, const Bytes& code, const Bytes& elements = {}) {
  // Seven header bytes come before the code, and the last of them is the code's length. With a
  // three-byte code and no elements the body is 10 bytes, so record_of writes the length 14. The
  // byte before the code length is the extra header length that one hostile reply sets to 200.
  Bytes b = bytes({0x06, 0x43, fn >> 8, fn & 0xFF, 0, 0, static_cast<int>(code.size())});
  return record_of(b + code + elements);
}

// Puts the scripted command module and session table in place of the region's own for one test.
// The exits find them through the anchor and the conversation block, so the tests call the real
// slots and then read the recorded steps, the EIB and the caller's areas.
class Exits : public FileCommands {
 protected:
  // The order matters: the module fills its slots first, then the region's table service is saved
  // and replaced, and only then does the task start.
  void SetUp() override {
    FileCommands::SetUp();
    // A fatal assertion in the base class returns from its own SetUp only, so without this check
    // the lines below would go on with a harness that may not exist.
    if (HasFatalFailure()) return;
    int32_t rc = -1;
    // Running the module's entry has to leave the Filex slot filled. The call helpers below go
    // through the slots without checking them for null.
    ASSERT_TRUE(call_by_name("qrvexfpf.dll", &rc, &h_->vector()).ok());
    ASSERT_NE(h_->vector().slots[static_cast<int>(Slot::Filex)], nullptr);
    s().reset();
    // Saved before the pointer is replaced, because Scripted::tmp passes tables other than the
    // sessions to real_tmp. Saving afterwards would make it call itself without end.
    s().real_tmp = h_->vector().anchor->kj_tmp;
    h_->vector().anchor->kj_tmp = &Scripted::tmp;
    // The script's buffer is lent only to a region that has none of its own. TearDown compares
    // addresses to know whether to take it back, so no separate flag is kept.
    if (h_->vector().anchor->intersystem_buffer == nullptr)
      h_->vector().anchor->intersystem_buffer = s().buffer.data();
    h_->start_task();
    std::memcpy(h_->eib().eibtrnid, "TRN1", 4);
  }
  // Undoes the replacements while the anchor can still be reached, before the base class takes the
  // harness down. h_ is null when the base SetUp did not get as far as making it.
  void TearDown() override {
    if (h_ != nullptr) {
      h_->vector().anchor->kj_tmp = s().real_tmp;
      if (h_->vector().anchor->intersystem_buffer == s().buffer.data())
        h_->vector().anchor->intersystem_buffer = nullptr;
    }
    FileCommands::TearDown();
  }
  // One static object serves the whole test program, so what one test leaves in it is there for
  // the next. Hence the reset before each exchange; it leaves real_tmp, bound, accept_user and
  // state_after_reply as they are.
  static Scripted& s() { return Scripted::current(); }

  // An argument list: argument zero (function, option bytes 2 to 8) and the given arguments,
  // whose presence flags are set.
  struct Args {
    // Bytes 0 and 1 hold the function code, high byte first, and bytes 2 to 8 the options, so a
    // list of options may have seven values at most.
    uint8_t a0[9] = {};
    // Entry 0 is argument zero, and entries 1 to 16 match the 16 presence flags of the vector,
    // argument n having flag n - 1.
    void* list[17] = {};
  };
  // The presence flags live in the vector and not in the returned value, so they describe the list
  // built last. Options fill argument zero from byte 2: {0, 0, 0, 0x03} puts X'03' in byte 5.
  Args args(uint16_t fn, std::initializer_list<std::pair<int, void*>> given,
            std::initializer_list<uint8_t> options = {}) {
    Args a;
    a.a0[0] = static_cast<uint8_t>(fn >> 8);
    a.a0[1] = static_cast<uint8_t>(fn);
    int i = 2;
    for (uint8_t o : options) a.a0[i++] = o;
    a.list[0] = a.a0;
    std::memset(h_->vector().present, 0, 16);
    for (const auto& [n, p] : given) {
      a.list[n] = p;
      h_->vector().present[n - 1] = 1;
    }
    return a;
  }
  uint32_t resp() const { return vosk::resp(h_->eib()); }
  // A successful reply leaves the response code in the EIB untouched, so without this a test would
  // read the condition of an earlier command.
  void clear_eib() {
    std::memset(h_->eib().eibresp, 0, 4);
    std::memset(h_->eib().eibrcode, 0, 6);
  }
  // The tests ignore what these three calls return and judge a command by the EIB, the areas and
  // the recorded steps.
  int32_t filex(Args& a) { return slot<Slot::Filex>(h_->vector())(a.list); }
  int32_t tstdx(Args& a) { return slot<Slot::Tstdx>(h_->vector())(a.list); }
  int32_t schdx(Args& a) { return slot<Slot::Schdx>(h_->vector())(a.list); }

  // Fixed-length fields padded with blanks and without a terminating null. The request carries the
  // name without its padding: FARFILE is 7 bytes, which makes an element of length 10.
  char name_[8] = {'F', 'A', 'R', 'F', 'I', 'L', 'E', ' '};
  char sysid_[4] = {'F', 'A', 'R', '1'};
};

// The request of each file function: the attach header only on the first of a conversation,
// the 13-byte header with the option bytes, the name, and the function's elements.
TEST_F(Exits, FileRequestsCarryTheHeaderAndTheElementsOfTheirFunction) {
  char rec[10] = {'R', 'E', 'C', 'O', 'R', 'D', 'D', 'A', 'T', 'A'};
  char key[6] = {'K', 'E', 'Y', '0', '0', '1'};
  // Lengths and numbers pass as two bytes, high byte first. The three values differ so that an
  // element built from the wrong argument shows up.
  uint8_t len[2] = {0, 10}, kl[2] = {0, 6}, bid[2] = {0, 7};
  // The file name is converted to EBCDIC, while the key and the record travel as the caller's own
  // bytes.
  const Bytes name_el = element(2, ebcdic("FARFILE"));
  const Bytes key_el = element(8, text("KEY001"));
  struct Case {
    const char* what;
    uint16_t fn;
    std::vector<std::pair<int, void*>> given;
    Bytes elements;
  };
  // Argument 3 is the record length for reads and writes but bid for start and end browse, so
  // element 6 carries 10 in the one case and 7 in the other. Where bid is not given, zeros go in
  // its place, as in element X'0C' of read previous and element 6 of reset browse.
  std::vector<Case> cases = {
      {"read", 0x0602, {{1, name_}, {2, rec}, {3, len}, {4, key}, {5, kl}, {7, sysid_}},
       element(6, bytes({0, 10})) + key_el},
      {"write", 0x0604, {{1, name_}, {2, rec}, {3, len}, {4, key}, {5, kl}, {7, sysid_}},
       element(4, text("RECORDDATA")) + key_el},
      {"rewrite", 0x0606, {{1, name_}, {2, rec}, {3, len}, {7, sysid_}},
       element(4, text("RECORDDATA"))},
      {"delete", 0x0608, {{1, name_}, {4, key}, {5, kl}, {7, sysid_}}, key_el},
      {"unlock", 0x060A, {{1, name_}, {7, sysid_}}, {}},
      {"start browse", 0x060C, {{1, name_}, {3, bid}, {4, key}, {5, kl}, {7, sysid_}},
       element(6, bytes({0, 7})) + key_el},
      {"read next", 0x060E, {{1, name_}, {2, rec}, {3, len}, {4, key}, {5, kl}, {6, bid}, {7, sysid_}},
       element(6, bytes({0, 10})) + key_el + element(0x0C, bytes({0, 7}))},
      {"read previous", 0x0610, {{1, name_}, {2, rec}, {3, len}, {4, key}, {5, kl}, {7, sysid_}},
       element(6, bytes({0, 10})) + key_el + element(0x0C, bytes({0, 0}))},
      {"end browse", 0x0612, {{1, name_}, {3, bid}, {7, sysid_}}, element(6, bytes({0, 7}))},
      {"reset browse", 0x0614, {{1, name_}, {4, key}, {5, kl}, {7, sysid_}},
       element(6, bytes({0, 0})) + key_el},
  };
  // State 0 makes the exit open the conversation, state 2 finds it open with the turn to send.
  // Both runs expect a session request for the key, and they differ in the attach header.
  for (bool first : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (first ? " (first)" : ""));
      s().reset(first ? 0 : 2);
      s().replies.push_back(file_reply(c.fn, {}));
      Args a;
      a.a0[0] = static_cast<uint8_t>(c.fn >> 8);
      a.a0[1] = static_cast<uint8_t>(c.fn);
      // Option byte n of argument zero lands at header offset n + 5, so X'AA' from byte 2 is
      // expected at 7 and X'20' from byte 5 at 10.
      a.a0[2] = 0xAA;
      a.a0[5] = 0x20;  // an option byte travels as it is
      a.list[0] = a.a0;
      std::memset(h_->vector().present, 0, 16);
      for (const auto& [n, p] : c.given) {
        a.list[n] = p;
        h_->vector().present[n - 1] = 1;
      }
      // A reply can change the caller's length, so each case starts again from 10.
      len[1] = 10;
      clear_eib();
      filex(a);
      // A fatal check, because the lines below index the first step.
      ASSERT_EQ(s().steps.size(), 1u);
      EXPECT_EQ(s().steps[0].function, kConvSendReceive);
      const Bytes head = bytes({0x0D, 0x43, c.fn >> 8, c.fn & 0xFF, 0, 0, 6, 0xAA, 0, 0, 0x20, 0, 0});
      // The record includes its own length and X'12F2'. For the first unlock that is 4 + 13 of
      // attach header + 13 of file header + 10 of name, 40 in all, so it begins 00 28 12 F2.
      EXPECT_EQ(s().steps[0].record, record_of((first ? kAttach : Bytes{}) + head + name_el + c.elements));
      EXPECT_EQ(resp(), 0u);
      EXPECT_EQ(s().session_keys.at(0), "FAR1CPMI");
      // reset cleared the block, so a name found here was stored by this request when it opened
      // the conversation.
      if (first) {
        EXPECT_EQ(std::memcmp(s().block.partner_transaction, ebcdic("CPMI").data(), 4), 0);
      }
    }
  }
}

// A program working in EBCDIC ships to CVMI: the session is asked for it and the attach
// header names it in EBCDIC.
TEST_F(Exits, AnEbcdicProgramShipsToCvmi) {
  char rec[10];
  uint8_t len[2] = {0, 10};
  s().reset(0);
  s().replies.push_back(file_reply(0x0602, {}));
  Args a = args(0x0602, {{1, name_}, {2, rec}, {3, len}, {7, sysid_}});
  // The flag is read from the vector during the call. It is put back at once so that the rest of
  // the test and the teardown run as an ASCII program.
  h_->vector().ebcdic = 1;
  filex(a);
  h_->vector().ebcdic = 0;
  EXPECT_EQ(s().session_keys.at(0), "FAR1CVMI");
  const Bytes& sent = s().steps.at(0).record;
  // The name starts at 13: four bytes of record length and X'12F2', then nine of the attach
  // header. It ends at 17, so a shorter record would make the slice below read past its end.
  ASSERT_GE(sent.size(), 17u);
  EXPECT_EQ(Bytes(sent.begin() + 13, sent.begin() + 17), ebcdic("CVMI"));
  EXPECT_EQ(std::memcmp(s().block.partner_transaction, ebcdic("CVMI").data(), 4), 0);
}

// Each first byte of the response-code element gives its condition; the whole element goes
// to the EIB's response code.
TEST_F(Exits, ResponseCodesGiveTheirConditions) {
  struct Case {
    uint8_t code;
    uint32_t file, link;
  };
  // One byte can mean different conditions for the two kinds of command: X'01' is 12 for a file
  // and 27 for a LINK. A code known only to files, such as X'0C', gives 54 on a LINK, and X'55',
  // known to neither, gives 54 on both.
  const Case cases[] = {{0x01, 12, 27}, {0x02, 21, 82}, {0x08, 16, 54}, {0x0C, 19, 54},
                        {0x0D, 84, 54}, {0x0F, 20, 54}, {0x80, 17, 54}, {0x81, 13, 54},
                        {0x82, 14, 54}, {0x83, 18, 54}, {0x84, 15, 54}, {0xD0, 53, 53},
                        {0xD6, 70, 70}, {0xE1, 22, 22}, {0xF1, 54, 81}, {0x55, 54, 54}};
  char rec[10];
  uint8_t len[2] = {0, 10};
  char program[8] = {'R', 'P', 'R', 'O', 'G', ' ', ' ', ' '};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    s().reset(2);
    // Three bytes, so the checks can see that the bytes after the first reach the EIB too,
    // although the first alone decides the condition.
    s().replies.push_back(file_reply(0x0602, bytes({c.code, 0x11, 0x22})));
    Args a = args(0x0602, {{1, name_}, {2, rec}, {3, len}, {7, sysid_}});
    clear_eib();
    filex(a);
    EXPECT_EQ(resp(), c.file);
    EXPECT_EQ(h_->eib().eibrcode[0], c.code);
    EXPECT_EQ(h_->eib().eibrcode[1], 0x11);
    EXPECT_EQ(h_->eib().eibrcode[2], 0x22);

    s().reset(2);
    s().replies.push_back(file_reply(0x0E02, bytes({c.code})));
    Args l = args(0x0E02, {{1, program}, {7, sysid_}});
    clear_eib();
    filex(l);
    EXPECT_EQ(resp(), c.link);
  }
  // An empty response code: success, the EIB left as it was.
  s().reset(2);
  s().replies.push_back(file_reply(0x0602, {}, element(4, text("0123456789"))));
  Args a = args(0x0602, {{1, name_}, {2, rec}, {3, len}, {7, sysid_}});
  clear_eib();
  // A marker planted after the clearing: it survives only if the exit does not write the response
  // code on success.
  h_->eib().eibrcode[0] = 0x77;
  filex(a);
  EXPECT_EQ(resp(), 0u);
  EXPECT_EQ(h_->eib().eibrcode[0], 0x77);
  EXPECT_EQ(std::string(rec, 10), "0123456789");
}

// With SET, argument 2 is the address of a pointer and not an area. The exit copies the record
// into storage it gets for the task, then gives back the address through the pointer and the
// length through argument 3.
TEST_F(Exits, ReadWithSetPutsTheRecordInTaskStorage) {
  void* pointer = nullptr;
  uint8_t len[2] = {0, 0};
  char key[4] = {0, 0, 0, 9};
  s().reset(2);
  s().replies.push_back(file_reply(0x0602, {}, element(4, text("A RECORD OF 20 BYTES"))));
  // Byte 5 X'01' SET, X'02' the identification is a number: 4 bytes whatever argument 5 says.
  uint8_t kl[2] = {0, 16};
  Args a = args(0x0602, {{1, name_}, {2, &pointer}, {3, len}, {4, key}, {5, kl}, {7, sysid_}},
                {0, 0, 0, 0x03});
  clear_eib();
  filex(a);
  EXPECT_EQ(resp(), 0u);
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(pointer), 20), "A RECORD OF 20 BYTES");
  EXPECT_EQ(vosk_be16(len), 20);
  EXPECT_EQ(task_header(pointer)->type, 0xC0);
  // Being on the task's storage chain shows that the block belongs to the task, and is not just
  // memory with the right type byte.
  bool on_chain = false;
  task_for_each(&h_->block(), [&](TaskStorage* b) { on_chain = on_chain || b->data() == pointer; });
  EXPECT_TRUE(on_chain);
  // Compared from the end, so the header and name need not be built again: the tail is 5 bytes of
  // length element and 7 of identification, 12 in all.
  const Bytes sent = s().steps.at(0).record;
  // Length element X'7FFF', identification of 4 bytes.
  const Bytes tail = element(6, bytes({0x7F, 0xFF})) + element(8, bytes({0, 0, 0, 9}));
  ASSERT_GE(sent.size(), tail.size());
  EXPECT_EQ(Bytes(sent.end() - static_cast<long>(tail.size()), sent.end()), tail);

  // No storage: EIBRESP 1.
  s().reset(2);
  s().replies.push_back(file_reply(0x0602, {}, element(4, text("A RECORD"))));
  // Cleared because the first read left an address here, which would hide whether the failed read
  // stored one.
  pointer = nullptr;
  // The same argument list is used again with storage refused, and the refusal is switched off
  // straight after the call so that later requests in the task succeed.
  h_->fail_storage_after(0);
  clear_eib();
  filex(a);
  h_->fail_storage_after(-1);
  EXPECT_EQ(resp(), 1u);
  EXPECT_EQ(pointer, nullptr);
}

// LINK: an area of 1,000 bytes whose last 960 are zeros goes as 40; the 40 coming back are
// padded to 1,000 with zeros; a partner abend sets the task's abend code and status 3.
TEST_F(Exits, LinkShipsTheUsedAreaAndPadsItBack) {
  char program[8] = {'R', 'P', 'R', 'O', 'G', ' ', ' ', ' '};
  // The length sent in argument 2 is X'03E8', 1,000. Only the first 40 bytes are not zero, which
  // is what the exit has to find by looking back from the end.
  std::vector<uint8_t> area(1000, 0);
  for (int i = 0; i < 40; ++i) area[i] = static_cast<uint8_t>('a' + i % 26);
  uint8_t length[2] = {0x03, 0xE8};
  s().reset(2);
  s().replies.push_back(file_reply(0x0E02, {}, element(6, Bytes(40, 'Z'))));
  Args a = args(0x0E02, {{1, program}, {2, length}, {3, area.data()}, {7, sysid_}});
  // Copied before the call, because the reply overwrites the same area with Z.
  const Bytes used(area.begin(), area.begin() + 40);
  clear_eib();
  filex(a);
  EXPECT_EQ(resp(), 0u);
  // Element 4 carries the full length so the partner can rebuild the area, and element 6 only the
  // used bytes. The body is 13 + 8 + 5 + 43 + 7 = 76 bytes, so the record's length field is 80.
  const Bytes expected = bytes({0x0D, 0x43, 0x0E, 0x02, 0, 0, 6, 0, 0, 0, 0, 0, 0}) +
                         element(2, ebcdic("RPROG")) + element(4, bytes({0x03, 0xE8})) +
                         element(6, used) +
                         element(8, ebcdic("TRN1"));
  EXPECT_EQ(s().steps.at(0).record, record_of(expected));
  EXPECT_EQ(Bytes(area.begin(), area.begin() + 40), Bytes(40, 'Z'));
  EXPECT_EQ(Bytes(area.begin() + 40, area.end()), Bytes(960, 0));

  // Every id has an EBCDIC form in this code set (a one-to-one table), so even one beyond
  // ASCII goes as type 8 and converts back unchanged.
  std::memcpy(h_->eib().eibtrnid, "T\x80\x81X", 4);
  s().reset(2);
  s().replies.push_back(file_reply(0x0E02, {}));
  Args b = args(0x0E02, {{1, program}, {7, sysid_}});
  filex(b);
  const Bytes& sent = s().steps.at(0).record;
  Bytes id(4);
  latin1_to_ebcdic("T\x80\x81X", id.data(), 4);
  // The transaction id is the last element, 3 + 4 = 7 bytes, also when the LINK passes no area.
  EXPECT_EQ(Bytes(sent.end() - 7, sent.end()), element(8, id));
  std::memcpy(h_->eib().eibtrnid, "TRN1", 4);

  // The partner's abend.
  s().reset(2);
  // The abend code arrives in EBCDIC in element X'0C' and is expected in the vector in ASCII.
  s().replies.push_back(file_reply(0x0E02, {}, element(0x0C, ebcdic("ABCD"))));
  clear_eib();
  filex(b);
  EXPECT_EQ(std::string(h_->vector().abend_code, 4), "ABCD");
  EXPECT_EQ(h_->vector().abend_status, kAbendSystem);
  // The harness task goes on after the call, so the abend status is put back by hand.
  h_->vector().abend_status = kAbendNone;
}

// Replies that do not hold together give ISCINVREQ; a record longer than the area fills the
// area only and gives LENGERR with the true length (AddressSanitizer watches the areas).
TEST_F(Exits, HostileRepliesNeverWritePastAnArea) {
  struct Case {
    const char* what;
    Bytes reply;
    uint32_t resp;
  };
  // An element is at least 3 bytes, its length field and type, so lengths 0 and 2 cannot be valid;
  // a walk that trusted 0 would not move on. Length 90 claims more than the 6 bytes there, and the
  // response code says 9 with one byte left. In the last case 4,095 stands before the record, yet
  // the length reported must be the record's own 200.
  const Case cases[] = {
      {"element length 0", file_reply(0x0602, {}, bytes({0, 0, 4, 1, 2, 3})), 54},
      {"element length 2", file_reply(0x0602, {}, bytes({0, 2, 4, 1, 2, 3})), 54},
      {"element past the end", file_reply(0x0602, {}, bytes({0, 90, 4, 1, 2, 3})), 54},
      {"response code past the end", record_of(bytes({0x06, 0x43, 6, 2, 0, 0, 9, 0x81})), 54},
      {"extra header past the end", record_of(bytes({0x06, 0x43, 6, 2, 0, 200, 0})), 54},
      {"short header", record_of(bytes({0x06, 0x43})), 54},
      {"record for a larger area", file_reply(0x0602, {}, element(4, Bytes(200, 'r'))), 22},
      {"a length before the record", file_reply(0x0602, {}, element(6, bytes({0x0F, 0xFF})) +
                                                             element(4, Bytes(200, 'r'))), 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly as large as the length argument says and allocated anew for each case, so writing an
    // 81st byte leaves the allocation and the sanitizer reports it.
    auto* rec = new char[80];
    uint8_t len[2] = {0, 80};
    s().reset(2);
    s().replies.push_back(c.reply);
    Args a = args(0x0602, {{1, name_}, {2, rec}, {3, len}, {7, sysid_}});
    clear_eib();
    filex(a);
    EXPECT_EQ(resp(), c.resp);
    // The two oversized records give all three results together: the true length, X'E1' in the
    // response code and an area filled to its last byte.
    if (c.resp == 22) {
      EXPECT_EQ(vosk_be16(len), 200);
      EXPECT_EQ(h_->eib().eibrcode[0], 0xE1);
      EXPECT_EQ(std::string(rec, 80), std::string(80, 'r'));
    }
    delete[] rec;
  }
}

// A refused session request gives SYSIDERR before the command module is called, so no step is
// recorded.
TEST_F(Exits, NoConversationShipsNothing) {
  char rec[10];
  uint8_t len[2] = {0, 10};
  s().reset(0);
  s().session_result = kTmpNotFound;
  Args a = args(0x0602, {{1, name_}, {2, rec}, {3, len}, {7, sysid_}});
  clear_eib();
  filex(a);
  EXPECT_EQ(resp(), 53u);
  EXPECT_TRUE(s().steps.empty());
  // The command module failing: SYSIDERR too.
  s().reset(2);
  // The fake fails one step with this response and then clears it. The reset before it has also
  // made session requests succeed again.
  s().fail_response = 3;
  clear_eib();
  filex(a);
  EXPECT_EQ(resp(), 53u);
}

// Queue requests: function code, option byte and kind, the elements, a write's record after
// the header.
TEST_F(Exits, QueueRequestsFollowTheTable) {
  char ts[8] = {'R', 'Q', 'U', 'E', 'U', 'E', ' ', ' '};
  char td[4] = {'T', 'D', 'Q', ' '};
  char data[5] = {'H', 'E', 'L', 'L', 'O'};
  uint8_t len[2] = {0, 5}, item[2] = {0, 3};
  void* pointer = nullptr;
  // The count before a queue name leaves itself out, 6 for RQUEUE, unlike the length of a file
  // element, which includes its own three bytes.
  const Bytes tsname = bytes({6}) + ebcdic("RQUEUE"), tdname = bytes({3}) + ebcdic("TDQ");
  struct Case {
    const char* what;
    uint16_t fn;
    std::vector<std::pair<int, void*>> given;
    std::vector<uint8_t> options;
    Bytes header_and_elements;  // from +1 (the length byte is checked apart)
    Bytes after;
  };
  // TD requests use the same X'0A' codes as TS and differ in the last header byte, 1 against 2.
  // Options choose the code: X'04' in byte 7 turns a TS write into the rewrite X'0A0C', and a read
  // is X'0A10' for the next record but X'0A04' when an item is asked for. A read sends the area's
  // length, or X'7FFF' with SET.
  const std::vector<Case> cases = {
      {"TS write", 0x0A02, {{1, ts}, {2, data}, {3, len}, {7, sysid_}}, {},
       bytes({6, 0x0A, 0x02, 0, 1, 2}) + tsname, text("HELLO")},
      {"TS rewrite", 0x0A02, {{1, ts}, {2, data}, {3, len}, {5, item}, {7, sysid_}}, {0, 0, 0, 0, 0, 0x04},
       bytes({6, 0x0A, 0x0C, 0, 1, 2}) + tsname + bytes({2, 0, 3}), text("HELLO")},
      {"TS write main", 0x0A02, {{1, ts}, {2, data}, {3, len}, {7, sysid_}}, {0, 0, 0, 0, 0, 0x10},
       bytes({6, 0x0A, 0x02, 2, 1, 2}) + tsname, text("HELLO")},
      {"TS read next", 0x0A04, {{1, ts}, {2, data}, {3, len}, {7, sysid_}}, {},
       bytes({6, 0x0A, 0x10, 0, 1, 2}) + tsname + bytes({2, 0, 5}), {}},
      {"TS read item set", 0x0A04, {{1, ts}, {2, &pointer}, {3, len}, {5, item}, {7, sysid_}},
       {0, 0, 0, 0x01, 0, 0x08},
       bytes({6, 0x0A, 0x04, 0, 1, 2}) + tsname + bytes({2, 0, 3}) + bytes({2, 0x7F, 0xFF}), {}},
      {"TS delete", 0x0A06, {{1, ts}, {7, sysid_}}, {}, bytes({6, 0x0A, 0x06, 0, 1, 2}) + tsname, {}},
      {"TD write", 0x0802, {{1, td}, {2, data}, {3, len}, {7, sysid_}}, {},
       bytes({6, 0x0A, 0x02, 0, 1, 1}) + tdname, text("HELLO")},
      {"TD read", 0x0804, {{1, td}, {2, data}, {3, len}, {7, sysid_}}, {0, 0, 0, 0, 0, 0x10},
       bytes({6, 0x0A, 0x10, 2, 1, 1}) + tdname + bytes({2, 0, 5}), {}},
      {"TD delete", 0x0806, {{1, td}, {7, sysid_}}, {}, bytes({6, 0x0A, 0x06, 0, 1, 1}) + tdname, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s().reset(2);
    s().replies.push_back(record_of(bytes({9, 6, 0x0A, 0x02, 0, 1, 0, 0, 0})));
    // Called with no arguments to clear the presence flags; the loops below then fill in what the
    // case holds in vectors, which an initializer list cannot take.
    Args a = args(c.fn, {});
    for (size_t i = 0; i < c.options.size(); ++i) a.a0[2 + i] = c.options[i];
    for (const auto& [n, p] : c.given) {
      a.list[n] = p;
      h_->vector().present[n - 1] = 1;
    }
    len[1] = 5;
    clear_eib();
    tstdx(a);
    ASSERT_EQ(s().steps.size(), 1u);
    // The length byte counts itself and the elements but not the record behind them. For the TS
    // write it is 1 + 6 + 7 = 14, and the five bytes of HELLO follow outside it.
    const Bytes head = bytes({static_cast<int>(c.header_and_elements.size() + 1)}) + c.header_and_elements;
    EXPECT_EQ(s().steps[0].record, record_of(head + c.after));
    EXPECT_EQ(resp(), 0u);
  }
}

// The status bytes of a queue reply, and a read's record, item and third element.
TEST_F(Exits, QueueRepliesGiveTheirConditions) {
  char ts[8] = {'R', 'Q', 'U', 'E', 'U', 'E', ' ', ' '};
  char td[4] = {'T', 'D', 'Q', ' '};
  struct Case {
    uint8_t b7, b8;
    uint32_t resp;
    uint8_t code_ts, code_td;
  };
  // A single bit names a condition, while X'03' has two set and gives 54. The response code
  // differs between TS and TD only for X'08', and with no bit set the X'77' planted below must
  // stay.
  const Case cases[] = {{0, 0, 0, 0x77, 0x77},       {0x80, 0, 22, 0xE1, 0xE1}, {0x40, 0, 44, 0x02, 0x02},
                        {0x20, 0, 25, 0xC0, 0xC0},   {0x10, 0, 19, 0x08, 0x08}, {0x08, 0, 18, 0x08, 0x10},
                        {0x04, 0, 26, 0x01, 0x01},   {0x02, 0, 17, 0x01, 0x01}, {0x01, 0, 23, 0x01, 0x01},
                        {0, 0x40, 70, 0xD6, 0xD6},   {0, 0x20, 53, 0xD0, 0xD0}, {0, 0x10, 84, 0xD7, 0xD7},
                        {0, 0x08, 16, 0xE0, 0xE0},   {0x03, 0, 54, 0xD1, 0xD1}};
  for (const Case& c : cases) {
    for (bool is_ts : {true, false}) {
      SCOPED_TRACE(std::to_string(c.b7) + "/" + std::to_string(c.b8) + (is_ts ? " TS" : " TD"));
      s().reset(2);
      s().replies.push_back(record_of(bytes({9, 6, 0x0A, 0x06, 0, 1, 0, c.b7, c.b8})));
      Args a = args(is_ts ? 0x0A06 : 0x0806, {{1, is_ts ? static_cast<void*>(ts) : td}, {7, sysid_}});
      clear_eib();
      h_->eib().eibrcode[0] = 0x77;
      tstdx(a);
      EXPECT_EQ(resp(), c.resp);
      EXPECT_EQ(h_->eib().eibrcode[0], is_ts ? c.code_ts : c.code_td);
    }
  }
  // A read: record after the header, the item number from the second element; a third
  // element gives LENGERR with its length.
  char area[8];
  uint8_t len[2] = {0, 8}, item[2] = {0, 0};
  s().reset(2);
  // The header length is 9 + 3 + 3 = 15, so the record starts at offset 15. The first element
  // holds the record's length, 6, and the second the item number, 4.
  s().replies.push_back(record_of(bytes({15, 6, 0x0A, 0x08, 0, 1, 0, 0, 0, 2, 0, 6, 2, 0, 4}) + text("ITEM-6")));
  Args a = args(0x0A04, {{1, ts}, {2, area}, {3, len}, {5, item}, {7, sysid_}});
  clear_eib();
  tstdx(a);
  EXPECT_EQ(resp(), 0u);
  EXPECT_EQ(std::string(area, 6), "ITEM-6");
  EXPECT_EQ(vosk_be16(len), 6);
  EXPECT_EQ(vosk_be16(item), 4);
  s().reset(2);
  s().replies.push_back(
      record_of(bytes({18, 6, 0x0A, 0x08, 0, 1, 0, 0, 0, 2, 0, 8, 2, 0, 4, 2, 0x01, 0x2C}) + text("EIGHTBYT")));
  len[0] = 0;
  len[1] = 8;
  clear_eib();
  tstdx(a);
  EXPECT_EQ(resp(), 22u);
  EXPECT_EQ(h_->eib().eibrcode[0], 0xE1);
  EXPECT_EQ(vosk_be16(len), 300);
  // A record longer than the area: the area only.
  s().reset(2);
  // Without elements the record is simply what follows the 9 header bytes, 40 bytes against an
  // area of 8.
  s().replies.push_back(record_of(bytes({9, 6, 0x0A, 0x08, 0, 1, 0, 0, 0}) + Bytes(40, 'q')));
  len[0] = 0;
  len[1] = 8;
  clear_eib();
  tstdx(a);
  EXPECT_EQ(resp(), 22u);
  EXPECT_EQ(std::string(area, 8), std::string(8, 'q'));
  // A header length past the record.
  s().reset(2);
  // The header claims 60 bytes where the record has 9 after its first four, so nothing behind it
  // can be located.
  s().replies.push_back(record_of(bytes({60, 6, 0x0A, 0x08, 0, 1, 0, 0, 0})));
  clear_eib();
  tstdx(a);
  EXPECT_EQ(resp(), 54u);
}

// The START reply brings the request id, which goes to the EIB in ASCII. After that, each status
// bit is tried on both a START and a CANCEL.
TEST_F(Exits, StartAndCancelRequestsAndReplies) {
  char tran[4] = {'R', 'T', 'R', 'N'}, term[4] = {'T', '0', '0', '1'};
  char data[3] = {'D', 'A', 'T'};
  uint8_t len[2] = {0, 3};
  s().reset(2);
  s().replies.push_back(record_of(bytes({18, 6, 0x08, 0x04, 0, 1, 0, 0, 0, 8}) + ebcdic("REQ00042")));
  Args a = args(0x1008, {{3, tran}, {4, data}, {5, len}, {6, term}, {7, sysid_}});
  clear_eib();
  schdx(a);
  EXPECT_EQ(resp(), 0u);
  EXPECT_EQ(std::string(h_->eib().eibreqid, 8), "REQ00042");
  // Three counted or fixed parts of 5, 5 and 8 bytes: with the 7 header bytes the length byte is
  // 25, and the data DAT follows outside that count.
  const Bytes els = bytes({4}) + ebcdic("RTRN") + bytes({4}) + ebcdic("T001") + bytes({0, 0, 0, 4, 0, 0, 0, 0x0C});
  EXPECT_EQ(s().steps.at(0).record,
            record_of(bytes({static_cast<int>(7 + els.size()), 6, 0x08, 0x02, 0x40, 1, 0}) + els + text("DAT")));

  struct Case {
    uint8_t status;
    uint32_t start, cancel;
  };
  // The status byte has its own meaning for each request: X'01' is 16 on a START and 13 on a
  // CANCEL, while X'10' gives 54 on both. It stands at offset 6 of the reply, where a queue reply
  // has its status at 7 and 8.
  const Case cases[] = {{0x40, 53, 54}, {0x20, 70, 54}, {0x08, 28, 54}, {0x04, 11, 53},
                        {0x02, 17, 70}, {0x01, 16, 13}, {0x10, 54, 54}};
  char reqid[8] = {'R', 'E', 'Q', '1', ' ', ' ', ' ', ' '};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    s().reset(2);
    s().replies.push_back(record_of(bytes({9, 6, 0x08, 0x04, 0, 1, c.status, 0, 0})));
    clear_eib();
    schdx(a);
    EXPECT_EQ(resp(), c.start);
    s().reset(2);
    s().replies.push_back(record_of(bytes({9, 6, 0x08, 0x06, 0, 1, c.status, 0, 0})));
    Args k = args(0x100C, {{1, reqid}, {3, tran}, {7, sysid_}});
    clear_eib();
    schdx(k);
    EXPECT_EQ(resp(), c.cancel);
    // Trailing blanks of the request id are dropped, so REQ1 goes with count 4. The length is 6 +
    // 5 + 5 = 16.
    EXPECT_EQ(s().steps.at(0).record,
              record_of(bytes({16, 6, 0x08, 0x06, 0, 0, 4}) + ebcdic("REQ1") + bytes({4}) + ebcdic("RTRN")));
  }
}

// The syncpoint flows of a mirror conversation, and the ends of the others.
TEST_F(Exits, SyncpointFlowsAndConversationEnds) {
  // The slot is untyped, so the cast supplies the signature: this exit takes the conversation
  // block itself and not an argument list.
  auto syncx = reinterpret_cast<int32_t (*)(void*)>(h_->vector().slots[static_cast<int>(Slot::Syncx)]);
  ASSERT_NE(syncx, nullptr);
  const Bytes cpmi = ebcdic("CPMI");
  struct Case {
    const char* what;
    uint8_t state, type, task_end, rollback;
    bool mirror;
    Bytes answer;
    std::vector<uint8_t> functions;
    const char* word;  // the flow sent, or null
    uint8_t failure;
    int given_back;
    uint32_t resp;
  };
  // Function 2 carries the word and its answer, and 8 or 7 ends the conversation. A word ends in
  // EB at task end and in CD mid-task. At task end the session is given back even when the
  // conversation was never used, but not for an inbound one. A rollback with no word to send ends
  // with 7 and sets EIBRESP 1.
  const std::vector<Case> cases = {
      {"commit at task end", 2, 0, 1, 0, true, ebcdic("COMMITTED "), {2, 8}, "SYNC-EB   ", 0, 1, 0},
      {"commit refused", 2, 0, 1, 0, true, ebcdic("ROLLEDBACK"), {2, 8}, "SYNC-EB   ", 1, 1, 0},
      {"mid-task commit", 2, 0, 0, 0, true, ebcdic("COMMITTED "), {2}, "SYNC-CD   ", 0, 0, 0},
      {"mid-task rollback", 2, 0, 0, 1, true, ebcdic("ROLLEDBACK"), {2}, "ROLL-CD   ", 0, 0, 0},
      {"rollback at task end", 2, 0, 1, 1, true, ebcdic("ROLLEDBACK"), {2, 8}, "ROLL-EB   ", 0, 1, 0},
      {"rollback, partner sending", 3, 0, 1, 1, true, {}, {7}, nullptr, 0, 1, 1},
      {"inbound conversation", 2, 2, 1, 0, true, {}, {}, nullptr, 0, 0, 0},
      {"other partner, commit at end", 2, 0, 1, 0, false, {}, {8}, nullptr, 0, 1, 0},
      {"other partner, rollback at end", 2, 0, 1, 1, false, {}, {7}, nullptr, 0, 1, 1},
      {"other partner mid-task", 2, 0, 0, 0, false, {}, {}, nullptr, 0, 0, 0},
      {"never used", 0, 0, 1, 0, true, {}, {}, nullptr, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s().reset(c.state);
    s().block.conversation_type = c.type;
    // The partner's transaction name decides whether words are sent at all: with any name but the
    // mirror's, as PROG here, the conversation is only ended or left alone.
    std::memcpy(s().block.partner_transaction, c.mirror ? cpmi.data() : ebcdic("PROG").data(), 4);
    if (!c.answer.empty()) s().replies.push_back(record_of(c.answer));
    h_->vector().task_end_sync = c.task_end;
    h_->vector().rollback = c.rollback;
    h_->vector().sync_failure = 0;
    clear_eib();
    syncx(&s().block);
    std::vector<uint8_t> functions;
    for (const auto& st : s().steps) functions.push_back(st.function);
    EXPECT_EQ(functions, c.functions);
    if (c.word != nullptr) {
      EXPECT_EQ(s().steps.at(0).record, record_of(ebcdic(c.word)));
    }
    EXPECT_EQ(h_->vector().sync_failure, c.failure);
    EXPECT_EQ(s().given_back, c.given_back);
    EXPECT_EQ(resp(), c.resp);
  }
  // A failing flow marks the participant failure.
  s().reset(2);
  std::memcpy(s().block.partner_transaction, cpmi.data(), 4);
  // No answer comes back from the failing step, so even a rollback, which the partner need only
  // confirm, counts as a failure.
  s().fail_response = 3;
  h_->vector().task_end_sync = 0;
  h_->vector().rollback = 1;
  h_->vector().sync_failure = 0;
  syncx(&s().block);
  EXPECT_EQ(h_->vector().sync_failure, 1);
  h_->vector().task_end_sync = 0;
  h_->vector().rollback = 0;
  h_->vector().sync_failure = 0;
}

// The flows of a unit shared with the partner: the word and the unit id, the answer as the
// syncpoint reads it; the conversation is left to the syncpoint.
TEST_F(Exits, SyncpointFlowsWithAUnitId) {
  auto syncx = reinterpret_cast<int32_t (*)(void*)>(h_->vector().slots[static_cast<int>(Slot::Syncx)]);
  ASSERT_NE(syncx, nullptr);
  ExecVector& v = h_->vector();
  // Sixteen bytes: the system name padded to 8, then an 8-byte number, high byte first, here 300.
  Bytes id = text("RA      ") + bytes({0, 0, 0, 0, 0, 0, 1, 0x2C});
  struct Case {
    uint8_t flow, task_end;
    Bytes answer;  // empty: the flow fails
    const char* word;
    uint8_t expect;
  };
  // The same word is read differently by flow. ROLLEDBACK is the expected answer to a rollback but
  // a refusal of a prepare or commit, and COMMITTED in reply to a prepare counts as no answer.
  const std::vector<Case> cases = {
      {kFlowPrepare, 0, ebcdic("PREPARED  "), "PREP-CD   ", kFlowAnswered},
      {kFlowPrepare, 1, ebcdic("ROLLEDBACK"), "PREP-EB   ", kFlowRolledBack},
      {kFlowPrepare, 0, ebcdic("COMMITTED "), "PREP-CD   ", kFlowNoAnswer},
      {kFlowCommit, 1, ebcdic("COMMITTED "), "SYNC-EB   ", kFlowAnswered},
      {kFlowCommit, 0, ebcdic("ROLLEDBACK"), "SYNC-CD   ", kFlowRolledBack},
      {kFlowCommit, 0, ebcdic("PENDING   "), "SYNC-CD   ", kFlowNoAnswer},
      {kFlowCommit, 0, {}, "SYNC-CD   ", kFlowNoAnswer},
      {kFlowRollback, 1, ebcdic("ROLLEDBACK"), "ROLL-EB   ", kFlowAnswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    s().reset(2);
    std::memcpy(s().block.partner_transaction, ebcdic("CPMI").data(), 4);
    if (c.answer.empty()) {
      s().fail_response = 3;
    } else {
      s().replies.push_back(record_of(c.answer));
    }
    v.task_end_sync = c.task_end;
    v.rollback = c.flow == kFlowRollback ? 1 : 0;
    v.sync_failure = 0;
    v.sync_flow.flow = c.flow;
    // Set to a value that no case expects, so a pass shows that the exit stored an answer.
    v.sync_flow.answer = kFlowNotRead;
    std::memcpy(v.sync_flow.unit_id, id.data(), 16);
    syncx(&s().block);
    // One exchange; the conversation is left to the syncpoint, unless the flow failed.
    ASSERT_EQ(s().steps.size(), c.answer.empty() ? 2u : 1u);
    EXPECT_EQ(s().steps[0].function, 2);
    if (c.answer.empty()) {
      EXPECT_EQ(s().steps[1].function, kConvEndError) << "a failed conversation is over";
    }
    // The word takes 10 bytes and the unit id 16, so with the 4 in front the record is 30 bytes
    // long.
    EXPECT_EQ(s().steps[0].record, record_of(ebcdic(c.word) + id));
    EXPECT_EQ(v.sync_flow.answer, c.expect);
    EXPECT_EQ(v.sync_failure, 0) << "the outcome is the syncpoint's";
    EXPECT_EQ(s().given_back, 0);
  }
  // The flow went: at a task end the conversation only ends, mid-task nothing happens.
  for (uint8_t end : {0, 1}) {
    s().reset(2);
    std::memcpy(s().block.partner_transaction, ebcdic("CPMI").data(), 4);
    v.task_end_sync = end;
    v.rollback = 0;
    v.sync_flow.flow = kFlowSent;
    syncx(&s().block);
    EXPECT_EQ(s().steps.size(), end == 1 ? 1u : 0u);
    if (end == 1) {
      EXPECT_EQ(s().steps[0].function, kConvEndNormal);
    }
    EXPECT_EQ(s().given_back, end);
  }
  // Left at kFlowSent, a later syncpoint in this task would send no word, as the loop above shows.
  v.sync_flow.flow = kFlowByRequest;
  v.task_end_sync = 0;
  v.rollback = 0;
  v.sync_failure = 0;
}

// The in-doubt resolver's question: "RSLV" and the id on a new conversation, the answer word.
TEST_F(Exits, ResolveQuestionAsksThePartnersMirror) {
  void* p = nullptr;
  // The resolver's entry is looked up by name in the loader and not called through a slot of the
  // vector, and it takes just the question.
  ASSERT_TRUE(loader().resolve("KJXRSLVX", &p).ok());
  auto rslvx = reinterpret_cast<int32_t (*)(ResolveQuestion*)>(p);
  Bytes id = text("RA      ") + bytes({0, 0, 0, 0, 0, 0, 0, 7});
  struct Case {
    Bytes answer;
    uint8_t expect;
  };
  // The answer field gets 1, 2 or 3 for the three known words. An unknown word and a failed
  // conversation both leave 0, and then the call returns 1 instead of 0.
  const std::vector<Case> cases = {{ebcdic("COMMITTED "), 1}, {ebcdic("PENDING   "), 2},
                                   {ebcdic("ROLLEDBACK"), 3}, {ebcdic("SOMETHING "), 0}, {{}, 0}};
  for (const Case& c : cases) {
    s().reset(0);
    if (c.answer.empty()) {
      s().fail_response = 3;
    } else {
      s().replies.push_back(record_of(c.answer));
    }
    ResolveQuestion q{};
    std::memcpy(q.system, sysid_, 4);
    std::memcpy(q.unit_id, id.data(), 16);
    EXPECT_EQ(rslvx(&q), c.expect != 0 ? 0 : 1);
    EXPECT_EQ(q.answer, c.expect);
    ASSERT_GE(s().steps.size(), 1u);
    const Bytes sent = s().steps[0].record;
    // The conversation is new, so an attach header comes first; comparing the last 10 + 16 = 26
    // bytes leaves that out.
    const Bytes tail = ebcdic("RSLV      ") + id;
    ASSERT_GE(sent.size(), tail.size());
    EXPECT_EQ(Bytes(sent.end() - static_cast<long>(tail.size()), sent.end()), tail);
    EXPECT_EQ(s().given_back, 1) << "the conversation ends";
    // A "COMMITTED" nobody has acted on yet ends abnormally: the partner keeps its record.
    EXPECT_EQ(s().steps.back().function, c.expect == 1 ? kConvEndError : kConvEndNormal);
  }
}

// A resolver acting on "COMMITTED" keeps the conversation (step 1) and ends it once the
// commit is durable (step 2, normally) or failed (step 3, abnormally); other answers end it.
TEST_F(Exits, ResolveQuestionKeptUntilTheResolutionEndsIt) {
  void* p = nullptr;
  ASSERT_TRUE(loader().resolve("KJXRSLVX", &p).ok());
  auto rslvx = reinterpret_cast<int32_t (*)(ResolveQuestion*)>(p);
  struct Case {
    const char* answer;
    uint8_t then;     // the step after the question (0: none)
    uint8_t ending;   // the last function
  };
  // A conversation is kept only after COMMITTED. For the other two words, asking with
  // kResolveAskAndKeep still ends it normally within the first call.
  const Case cases[] = {{"COMMITTED ", kResolveEndNormally, kConvEndNormal},
                        {"COMMITTED ", kResolveEndAbnormally, kConvEndError},
                        {"PENDING   ", 0, kConvEndNormal},
                        {"ROLLEDBACK", 0, kConvEndNormal}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " then " + std::to_string(c.then));
    s().reset(0);
    s().replies.push_back(record_of(ebcdic(c.answer)));
    ResolveQuestion q{};
    std::memcpy(q.system, sysid_, 4);
    q.step = kResolveAskAndKeep;
    EXPECT_EQ(rslvx(&q), 0);
    if (c.then != 0) {
      EXPECT_EQ(s().given_back, 0) << "kept while the unit is resolved";
      // Only the step is filled in, no system or unit id: the resolver itself remembers the kept
      // conversation between the calls.
      ResolveQuestion end{};
      end.step = c.then;
      EXPECT_EQ(rslvx(&end), 0);
    }
    EXPECT_EQ(s().given_back, 1);
    EXPECT_EQ(s().steps.back().function, c.ending);
    // Nothing kept is left to end.
    ResolveQuestion again{};
    // Ending with nothing kept returns 1, which shows that the earlier call let go of the
    // conversation and that it cannot be ended or given back twice.
    again.step = kResolveEndNormally;
    EXPECT_EQ(rslvx(&again), 1);
  }
}

}  // namespace
}  // namespace qrv::fc
