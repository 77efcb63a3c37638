// Function shipping to a running region over APPC: region R1 runs under its console daemon
// with real task processes; the daemon starts the attach manager qrvappcd because R1's
// installation has an appc.cfg. The test's own task (a harness region, installation A) ships
// file commands and the task-end syncpoint for system RB01 through KJXFILEX, KJXSYNCX and
// QRVEAPPC; qrvappcd starts the relay, which queues CPMI in R1; a task process of R1 takes it,
// accepts the conversation with KJX62SRV and runs the mirror on R1's data file.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "global/records/conversation_block.h"
#include "global/records/tmp_request.h"
#include "platform/loader/loader.h"
#include "task/records/exec_vector.h"
#include "task/testing/harness.h"
#include "tests/appc/free_port.h"
#include "tests/intercomm/appc_files.h"
#include "tests/region/daemon_region.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;

using shiptest::kKeyA;
using shiptest::write_private;

// The initiator's session: one conversation block on a connection to RB01LU, by QRVEAPPC.
ConversationModuleFn g_appc = nullptr;
ConnectionEntry g_to_b{};
ConversationBlock g_block{};
std::vector<uint8_t> g_buffer(8 + 65540, 0);
KjTmpFn g_real_tmp = nullptr;
int32_t session_tmp(TmpRequest* r) {
  if (r->function != kTmpSessions) return g_real_tmp(r);
  r->result = kTmpDone;
  if (r->operation != kOpGiveBack) r->extension = &g_block;
  return 0;
}

class ServedRegion : public DaemonRegion {
 protected:
  void SetUp() override {
    zjdir_b_ = inst_.zjdir();  // the daemon is stopped from here whatever fails below
    port_ = free_port();
    // R1's installation takes APPC conversations for CPMI from RA01LU.
    std::ofstream(inst_.zjdir() + "/files/sys/appc.cfg")
        << "LOCALLU = RB01LU\nLISTEN = 127.0.0.1:" << port_ << "\nTP.CPMI = R1\n";
    write_private(inst_.zjdir() + "/files/sys/appc.key", std::string("RA01LU = ") + kKeyA + "\n");
    for (const char* p : {"qrvappcd", "qrvgatch"})
      fs::copy_file(std::string(QRV_BUILD_DIR) + "/bin/" + p, inst_.zjdir() + "/bin/" + p);
    data_ = inst_.zjdir() + "/shipfile.dat";
    // The mirror's transactions come from the system's group QRVSYS, as scripts/run loads it.
    const std::string defs = std::string("[GROUP G1]\n") +
                             "[CONNECTION RA01 G1]\nNETNAME = RA\nLINK = APPC\nCONNECTION = RA01LU\nALIAS = RA01LU\nSESSIONS = 2\n" +
                             "[FILE SHIPFILE G1]\nDSNAME = " + data_ +
                             "\nORGANISATION = KSDS\nRECORDSIZE = 40\nMINSIZE = 40\nKEYLENGTH = 8\nKEYPOSITION = 1\n";
    RunResult made = run_program("rfhcreate", {data_, "-oKEYED", "-x40", "-k0,8"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ASSERT_NO_FATAL_FAILURE(start_region(defs, "fcmods", 2, true));
    ASSERT_TRUE(eventually([&] { return fs::exists(inst_.zjdir() + "/run/appc.sock"); })) << console();
    // Installation A: this process's appc configuration.
    a_dir_ = inst_.zjdir() + ".A";
    fs::create_directories(a_dir_ + "/files/sys");
    std::ofstream(a_dir_ + "/files/sys/appc.cfg")
        << "LOCALLU = RA01LU\nPARTNER.RB01LU = 127.0.0.1:" << port_ << "\n";
    write_private(a_dir_ + "/files/sys/appc.key", std::string("RA01LU = ") + kKeyA + "\n");
    ::setenv("ZJDIR", a_dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("ZJDIR", zjdir_b_.c_str(), 1);
    h_.reset();
    DaemonRegion::TearDown();
    std::error_code ec;
    fs::remove_all(a_dir_, ec);
  }

  uint16_t port_ = 0;
  std::string data_, a_dir_, zjdir_b_;
  std::unique_ptr<TaskHarness> h_;
};

TEST_F(ServedRegion, ShippedFileCommandsRunInTheOtherRegion) {
  ::setenv("ZJTRANP", "", 1);
  h_ = std::make_unique<TaskHarness>();
  ASSERT_TRUE(h_->ok()) << h_->error();
  ExecVector& v = h_->vector();
  int32_t rc = -1;
  ASSERT_TRUE(call_by_name("qrvexfpf.dll", &rc, &v).ok());
  ASSERT_TRUE(loader().load("qrv0utl1").ok());
  void* p = nullptr;
  ASSERT_TRUE(loader().load("qrveappc").ok());
  ASSERT_TRUE(loader().resolve("QRVEAPPC", &p).ok());
  g_appc = reinterpret_cast<ConversationModuleFn>(p);
  std::memcpy(g_to_b.base.alias, "RB01LU  ", 8);
  std::memcpy(g_to_b.lu_alias, "RA01LU  ", 8);
  std::memset(g_to_b.protocol, ' ', 8);
  g_block = ConversationBlock{};
  g_block.module = g_appc;
  g_block.connection = &g_to_b;
  g_buffer[1] = 0x01, g_buffer[2] = 0x00, g_buffer[3] = 0x0C;
  g_real_tmp = v.anchor->kj_tmp;
  v.anchor->kj_tmp = &session_tmp;
  v.anchor->intersystem_buffer = g_buffer.data();
  h_->start_task();

  // The file commands as file control passes them for a definition remote to RB01.
  auto filex = [&](uint16_t fn, std::vector<std::pair<int, void*>> given, uint8_t o5 = 0) {
    uint8_t a0[9] = {static_cast<uint8_t>(fn >> 8), static_cast<uint8_t>(fn), 0, 0, 0, o5};
    void* list[17] = {a0};
    std::memset(v.present, 0, sizeof v.present);
    for (auto [n, arg] : given) {
      list[n] = arg;
      v.present[n - 1] = 1;
    }
    std::memset(v.eib->eibresp, 0, 4);
    slot<Slot::Filex>(v)(list);
    return vosk_be32(v.eib->eibresp);
  };
  char name[8] = {'S', 'H', 'I', 'P', 'F', 'I', 'L', 'E'}, sysid[4] = {'R', 'B', '0', '1'};
  char rec[41] = "KEY00001 shipped to the other region....";
  char key[9] = "KEY00001", other[9] = "KEY00002";
  uint8_t len[2] = {0, 40}, kl[2] = {0, 8};
  EXPECT_EQ(filex(0x0604, {{1, name}, {2, rec}, {3, len}, {4, key}, {5, kl}, {7, sysid}}), 0u) << console();
  char got[40] = {};
  uint8_t glen[2] = {0, 40};
  EXPECT_EQ(filex(0x0602, {{1, name}, {2, got}, {3, glen}, {4, key}, {5, kl}, {7, sysid}}), 0u);
  EXPECT_EQ(std::string(got, 40), std::string(rec, 40));
  EXPECT_EQ(filex(0x0602, {{1, name}, {2, got}, {3, glen}, {4, other}, {5, kl}, {7, sysid}}), 13u);
  // READ SET of the fixed-length file: the record in this task's storage, with its length.
  void* located = nullptr;
  uint8_t slen[2] = {0, 0};
  EXPECT_EQ(filex(0x0602, {{1, name}, {2, &located}, {3, slen}, {4, key}, {5, kl}, {7, sysid}}, 0x01), 0u);
  ASSERT_NE(located, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(located), 40), std::string(rec, 40));
  EXPECT_EQ(vosk_be16(slen), 40);
  // The task's end: the syncpoint flow, then the conversation ends.
  v.task_end_sync = 1;
  v.rollback = 0;
  v.sync_failure = 0;
  reinterpret_cast<int32_t (*)(void*)>(v.slots[static_cast<int>(Slot::Syncx)])(&g_block);
  EXPECT_EQ(v.sync_failure, 0);
  EXPECT_EQ(g_block.state, 0);
  v.task_end_sync = 0;
  v.anchor->kj_tmp = g_real_tmp;
  v.anchor->intersystem_buffer = nullptr;
}

}  // namespace
}  // namespace qrv::testing_region
