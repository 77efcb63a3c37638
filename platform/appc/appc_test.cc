// The APPC verbs against a partner on a loopback port that runs the accepting end of the
// layer (handshake, ATTACH, frames) in a thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform/appc/appc.h"

namespace qrv::appc {
namespace {

// Two different keys of 32 bytes each; the partner knows only the first, so writing the second to
// the key file makes the handshake fail.
const char kKeyA[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char kKeyB[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// A control block filled and read by plain byte offsets, as a caller of verb() would do it, so the
// tests also hold the layout in place.
struct Vcb {
  alignas(8) uint8_t b[kVcbSize]{};
  // Clears the whole block, so ids, lengths and the data pointer must be set again after each
  // call. The opcode goes low byte first, unlike the return codes.
  void op(uint16_t code) {
    std::memset(b, 0, sizeof b);
    b[0] = static_cast<uint8_t>(code);
    b[1] = static_cast<uint8_t>(code >> 8);
  }
  uint16_t primary() const { return static_cast<uint16_t>(b[4] << 8 | b[5]); }
  uint32_t secondary() const {
    return uint32_t{b[6]} << 24 | uint32_t{b[7]} << 16 | uint32_t{b[8]} << 8 | b[9];
  }
  void set_pointer(void* p) { std::memcpy(b + kVcbPointer, &p, sizeof p); }
};

// Gives each test its own installation directory and loopback port. The verbs run on the test's
// thread, while partner() runs the accepting end on a second one; a test that captures locals by
// reference must join that thread before they go out of scope.
class AppcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("appc_test." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "files/sys");
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one; getsockname() reads it back for
    // the PARTNER line of the configuration.
    ASSERT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listen_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    write("appc.cfg", "LOCALLU = RA01LU\nPARTNER.RB01LU = 127.0.0.1:" + std::to_string(port_) +
                          "\n");
    write_key(std::string("RA01LU = ") + kKeyA + "\n");
    // Must come before the first ALLOCATE, which looks for its files under this directory.
    setenv("ZJDIR", dir_.c_str(), 1);
    server_keys_["RA01LU"] = bin(kKeyA);
  }
  void TearDown() override {
    // Joined first because the thread uses listen_ and server_keys_, and because destroying a
    // std::thread that is still joinable ends the process.
    if (partner_.joinable()) partner_.join();
    ::close(listen_);
    std::filesystem::remove_all(dir_);
  }
  // The accepting end is given its keys as bytes, the key file holds them as hex digits.
  static std::string bin(const char* hex) {
    std::string k;
    tls::hex_key(hex, &k);
    return k;
  }
  void write(const char* name, const std::string& text) {
    std::ofstream(dir_ / "files/sys" / name) << text;
  }
  void write_key(const std::string& text) {
    write("appc.key", text);
    // The key file must be 0600, or ALLOCATE fails before it connects.
    chmod((dir_ / "files/sys/appc.key").c_str(), 0600);
  }
  // Runs `serve` on the next accepted link (nullptr when the handshake failed).
  void partner(std::function<void(Link*)> serve) {
    partner_ = std::thread([this, serve] {
      int fd = ::accept(listen_, nullptr, nullptr);
      std::string why;
      // The link belongs to the thread and is destroyed once `serve` returns, which is how a test
      // makes the connection go away.
      std::unique_ptr<Link> link(Link::accept(fd, server_keys_, &why));
      serve(link.get());
    });
  }
  // A partner that takes `frames` frames (the ATTACH first), then sends `reply` (if any).
  void partner_answers(int frames, const std::string& reply) {
    // Captured by value, since the thread goes on after this function has returned. One frame is
    // the ATTACH alone; two are the ATTACH and the record that the caller's receive pushes out.
    partner([frames, reply](Link* l) {
      ASSERT_NE(l, nullptr);
      Frame f;
      std::string why;
      for (int i = 0; i < frames; ++i) ASSERT_EQ(l->receive(&f, 5000, &why), 0) << why;
      if (!reply.empty()) l->send(reply);
    });
  }
  // ALLOCATE, SEND_DATA "PING", RECEIVE_AND_WAIT: the receive's return code, its answer in
  // `v`; the ids in tp_ and conversation_.
  uint16_t ping(Vcb* v, std::string* got) {
    // SEND_DATA only stores "PING"; it reaches the partner as part of the RECEIVE_AND_WAIT,
    // together with the turn.
    EXPECT_EQ(allocate(v, tp_, &conversation_), kOk);
    EXPECT_EQ(send(v, tp_, conversation_, "PING", 0), kOk);
    return receive(v, tp_, conversation_, got);
  }
  // TP_STARTED and ALLOCATE of "MIRR" at RB01LU with user "ALICE"; the program id into tp.
  uint16_t allocate(Vcb* v, uint8_t tp[8], uint32_t* conversation) {
    v->op(kTpStarted);
    std::memcpy(v->b + 10, "RA01LU  ", 8);
    EXPECT_EQ(verb(v->b), kOk);
    // TP_STARTED returns the program id at +18, and the verbs that follow expect it at +10. It is
    // saved here because op() wipes the block.
    std::memcpy(tp, v->b + 18, 8);
    v->op(kAllocate);
    std::memcpy(v->b + 10, tp, 8);
    v->b[23] = 1;
    std::memcpy(v->b + 36, "RB01LU  ", 8);
    // The program name is EBCDIC, padded with its blank X'40', while the LU names above are ASCII.
    std::memset(v->b + 52, 0x40, 64);
    std::memcpy(v->b + 52, "\xd4\xc9\xd9\xd9", 4);
    std::memcpy(v->b + 138, "\xc1\xd3\xc9\xc3\xc5\x40\x40\x40\x40\x40", 10);
    uint16_t rc = static_cast<uint16_t>(verb(v->b));
    // After a failed ALLOCATE this is zero, because op() cleared the field and the verb leaves it
    // alone.
    std::memcpy(conversation, v->b + 18, 4);
    return rc;
  }
  void ids(Vcb* v, uint16_t code, const uint8_t tp[8], uint32_t conversation) {
    v->op(code);
    std::memcpy(v->b + 10, tp, 8);
    std::memcpy(v->b + 18, &conversation, 4);
  }
  uint16_t send(Vcb* v, const uint8_t tp[8], uint32_t c, const std::string& data, uint8_t type) {
    ids(v, kSendData, tp, c);
    // Low byte first, as get16le() reads it.
    v->b[24] = static_cast<uint8_t>(data.size());
    v->b[25] = static_cast<uint8_t>(data.size() >> 8);
    // Type 5 sends and deallocates in one verb; 0 leaves the record held back.
    v->b[30] = type;
    v->set_pointer(const_cast<char*>(data.data()));
    return static_cast<uint16_t>(verb(v->b));
  }
  uint16_t receive(Vcb* v, const uint8_t tp[8], uint32_t c, std::string* into) {
    // The buffer is as long as the maximum passed at +28. The length at +30 then cuts it to what
    // came; a verb that fails before data arrives leaves zero there, so `into` ends up empty.
    into->assign(200, '\0');
    ids(v, kReceiveAndWait, tp, c);
    v->b[28] = 200;
    v->set_pointer(into->data());
    uint16_t rc = static_cast<uint16_t>(verb(v->b));
    into->resize(v->b[30] | v->b[31] << 8);
    return rc;
  }

  std::filesystem::path dir_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::map<std::string, std::string> server_keys_;
  std::thread partner_;
  uint8_t tp_[8]{};
  uint32_t conversation_ = 0;
};

// Follows one conversation through both changes of turn. The partner should see three frames: the
// ATTACH, "PING" with the turn, and "BYE" with the deallocation, because each record waits for the
// status that follows it.
TEST_F(AppcTest, AllocateSendReceiveDataAndTurnInOneAnswerThenDeallocate) {
  Frame attach, request, end;
  partner([&](Link* l) {
    ASSERT_NE(l, nullptr);
    std::string why;
    ASSERT_EQ(l->receive(&attach, 5000, &why), 0) << why;
    ASSERT_EQ(l->receive(&request, 5000, &why), 0) << why;
    l->send(encode_data(Indicator::kTurn, "PONG", 4));
    ASSERT_EQ(l->receive(&end, 5000, &why), 0) << why;
    EXPECT_EQ(l->identity(), "RA01LU");
  });
  Vcb v;
  uint8_t tp[8];
  uint32_t c;
  ASSERT_EQ(allocate(&v, tp, &c), kOk);
  ASSERT_EQ(send(&v, tp, c, "PING", 0), kOk);
  std::string got;
  ASSERT_EQ(receive(&v, tp, c, &got), kOk);
  EXPECT_EQ(got, "PONG");
  EXPECT_EQ(v.b[23], 2);  // data complete
  EXPECT_EQ(v.b[22], 1);  // and the turn
  ASSERT_EQ(send(&v, tp, c, "BYE", 0), kOk);
  ids(&v, kDeallocate, tp, c);
  EXPECT_EQ(verb(v.b), kOk);
  // The thread writes `attach`, `request` and `end`, so they may be read only after the join.
  partner_.join();
  EXPECT_EQ(attach.type, FrameType::kAttach);
  EXPECT_EQ(std::string(attach.attach.partner_lu, 8), "RB01LU  ");
  EXPECT_EQ(std::string(attach.attach.sender_lu, 8), "RA01LU  ");
  EXPECT_EQ(std::memcmp(attach.attach.tp_name, "\xd4\xc9\xd9\xd9\x40", 5), 0);
  EXPECT_EQ(std::memcmp(attach.attach.user_id, "\xc1\xd3\xc9\xc3\xc5", 5), 0);
  EXPECT_EQ(request.indicator, Indicator::kTurn);
  EXPECT_EQ(request.data, "PING");
  EXPECT_EQ(end.indicator, Indicator::kDeallocate);
  EXPECT_EQ(end.data, "BYE");
  // The program id outlives its conversation: DEALLOCATE removed the one, TP_ENDED still finds the
  // other.
  ids(&v, kTpEnded, tp, 0);
  EXPECT_EQ(verb(v.b), kOk);
}

// ALLOCATE does not wait for the partner's opinion of the ATTACH, so it succeeds here and the
// sense data arrives with the receive.
TEST_F(AppcTest, RejectedAttachShowsOnTheFirstReceive) {
  for (uint32_t sense : {kSenseTpUnknown, kSenseSecurity, kSenseTpNotAvailable}) {
    partner_answers(1, encode_reject(sense));
    Vcb v;
    std::string got;
    EXPECT_EQ(ping(&v, &got), kAllocationError);
    EXPECT_EQ(v.secondary(), sense);
    partner_.join();
    // The rejected conversation was dropped, so its id no longer matches and the verb reports a
    // parameter check instead of a state check.
    ids(&v, kSendData, tp_, conversation_);
    EXPECT_EQ(verb(v.b), kParameterCheck) << "the conversation is gone";
  }
}

// The return code ends the conversation, yet the record that came in the same frame must still be
// delivered and marked complete.
TEST_F(AppcTest, PartnerDeallocatingWithTheLastRecordGivesNineAndTheData) {
  partner_answers(2, encode_data(Indicator::kDeallocate, "LAST", 4));
  Vcb v;
  std::string got;
  EXPECT_EQ(ping(&v, &got), kDeallocatedNormal);
  EXPECT_EQ(got, "LAST");
  EXPECT_EQ(v.b[23], 2);
}

TEST_F(AppcTest, PartnerAbendingGivesSixAndALostConnectionAConversationFailure) {
  for (bool abend : {true, false}) {
    // With an empty reply the partner reads its two frames and closes without a word, so the
    // receive fails on the link itself rather than on a frame.
    partner_answers(2, abend ? encode_abend() : "");
    Vcb v;
    std::string got;
    EXPECT_EQ(ping(&v, &got), abend ? kDeallocAbendProgram : kConversationFailure);
    partner_.join();
  }
}

TEST_F(AppcTest, WrongKeyDeliversNothing) {
  write_key(std::string("RA01LU = ") + kKeyB + "\n");
  // Starts as true, so the final check passes only if the partner's thread ran and got no link.
  bool linked = true;
  partner([&](Link* l) { linked = l != nullptr; });
  Vcb v;
  uint8_t tp[8];
  uint32_t c;
  EXPECT_EQ(allocate(&v, tp, &c), kAllocationError);
  EXPECT_EQ(v.secondary(), kAllocationFailure);
  partner_.join();
  EXPECT_FALSE(linked);
}

// ALLOCATE reads both files each time, so rewriting them between two calls is enough to change its
// outcome. No partner thread is started, as neither call should get as far as a handshake.
TEST_F(AppcTest, UnknownPartnerOrKeyFileOpenToOthersFailsTheAllocate) {
  Vcb v;
  uint8_t tp[8];
  uint32_t c;
  write("appc.cfg", "LOCALLU = RA01LU\n");
  EXPECT_EQ(allocate(&v, tp, &c), kAllocationError);
  // The partner is entered again so that the mode of the key file is the only thing left to fail
  // on.
  write("appc.cfg", "LOCALLU = RA01LU\nPARTNER.RB01LU = 127.0.0.1:" + std::to_string(port_) + "\n");
  chmod((dir_ / "files/sys/appc.key").c_str(), 0644);
  EXPECT_EQ(allocate(&v, tp, &c), kAllocationError);
}

TEST(AppcConfig, ParsesTheInstallationFileAndRefusesBadLines) {
  Config cfg;
  std::string why;
  ASSERT_TRUE(parse_config("# pair\nLOCALLU = RA01LU\nLISTEN = 127.0.0.1:7100\n"
                           "PARTNER.RB01LU = 127.0.0.1:7200\nTP.CVMI = RA01\nUNCLAIMED = 2\n",
                           &cfg, &why))
      << why;
  EXPECT_EQ(cfg.local_lu, "RA01LU");
  EXPECT_EQ(cfg.listen.port, 7100);
  EXPECT_EQ(cfg.partners["RB01LU"].port, 7200);
  EXPECT_EQ(cfg.tps["CVMI"], "RA01");
  EXPECT_EQ(cfg.unclaimed_seconds, 2);
  // Not set in the text above, so the default stays.
  EXPECT_EQ(cfg.allocwait_seconds, 30);
  // In order: a lower-case alias, an address without a port, port zero, a wait of zero seconds, an
  // unknown keyword, a program name given twice, and a line without a value.
  for (const char* bad : {"LOCALLU = ra01lu\n", "LISTEN = 127.0.0.1\n", "PARTNER.X = h:0\n",
                          "UNCLAIMED = 0\n", "WHAT = 1\n", "TP.CVMI = RA01\nTP.CVMI = RB01\n",
                          "LOCALLU\n"}) {
    // A fresh Config for each text, so that nothing accepted earlier can cause the refusal.
    Config c;
    EXPECT_FALSE(parse_config(bad, &c, &why)) << bad;
    EXPECT_NE(why.find("bad line"), std::string::npos);
  }
  std::map<std::string, std::string> keys;
  EXPECT_TRUE(parse_keys(std::string("RA01LU = ") + kKeyA + "\n", &keys, &why));
  // 64 hex digits make 32 bytes; the four digits below are too few.
  EXPECT_EQ(keys["RA01LU"].size(), 32u);
  EXPECT_FALSE(parse_keys("RA01LU = 0011\n", &keys, &why));
}

TEST(AppcFrames, EachFrameDecodesAsEncodedAndBadOnesAreRefused) {
  Attach a{};
  std::memcpy(a.partner_lu, "RB01LU  ", 8);
  a.security = 2;
  Frame f;
  std::string why;
  std::string m = encode_attach(a);
  ASSERT_TRUE(decode_frame(m.data(), m.size(), &f, &why));
  EXPECT_EQ(f.type, FrameType::kAttach);
  EXPECT_EQ(f.attach.security, 2);
  m = encode_reject(kSenseSecurity);
  ASSERT_TRUE(decode_frame(m.data(), m.size(), &f, &why));
  EXPECT_EQ(f.sense, kSenseSecurity);
  m = encode_data(Indicator::kTurn, "AB", 2);
  ASSERT_TRUE(decode_frame(m.data(), m.size(), &f, &why));
  EXPECT_EQ(f.data, "AB");
  // In order: an ATTACH without its body, a reject cut short, an unknown indicator, an abend with
  // a byte too many, and an unknown type. The lengths are passed explicitly because some of the
  // strings contain a zero byte.
  for (std::string bad : {std::string("\x01", 1), std::string("\x02\x00", 2),
                          std::string("\x03\x07", 2), std::string("\x04\x00", 2),
                          std::string("\x09", 1)}) {
    EXPECT_FALSE(decode_frame(bad.data(), bad.size(), &f, &why)) << int(bad[0]);
  }
}

}  // namespace
}  // namespace qrv::appc
