// The region builder modules on a real installation: an area built from a system
// initialisation table, the region-global block, the installed group, removal, a stale
// object replaced and a live one refused, a missing group leaving nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "global/records/anchor.h"
#include "global/records/tmp_request.h"
#include "global/tmp/tmp_service.h"
#include "global/process_state.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"
#include "platform/segment/segment.h"
#include "tests/region/installation.h"

namespace qrv {
namespace {

using testing_region::Installation;

// SIT1 gives each checked field a value of its own and leaves some out on purpose: TRACE omits the
// storage switch and QKN omits NETBIOS, so both must come out 0. NOGROUP names a group that is not
// defined here, which QRVGINIT does not notice and the install in QRVGINI2 does. ESCAPE gives a
// queue-file name with slashes and "..", which safe_file_name refuses.
const char* kDefinitions = R"([GROUP G1]
[TRANSACTION CQIT G1]
PROGRAM = QRVZCQIT
[SIT SIT1]
GROUPS = G1
TASKS = 3
PRINTER = YES
QKN = TCP,IPX
SYSID = ABCD
PAGES = 300
TRACESLOTS = 500
TRACE = REQUEST,SCHEDULE,WRAPDUMP,QKN
GETMAINLIMIT = 5000
CWA = 100
DATEFORM = DMY
DATESEP = -
TIMESEP = .
PAGING = PG1,PG2,PG3,PG4
SHUTSECURITY = SIGNON
SHUTKEY = 9
DATABASE = TESTDB
DBKIND = 6
[SIT NOGROUP]
GROUPS = G9
[SIT ESCAPE]
GROUPS = G1
ZJTSNR = ../../tsnr
)";

// Looks for the file under which Linux shows a shared memory object, so the answer does not depend
// on whether this process maps it.
bool shm_exists(uint32_t key) {
  return std::filesystem::exists("/dev/shm" + segment_name(key));
}

// The anchor carries the region from call to call: QRVGINIT fills in the area, key and size,
// QRVGINI2 builds its region view from them, and QRVGTERM takes the key from there. The order
// init, ini2, term therefore matters, though term also works when ini2 was skipped or failed.
class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_TRUE(inst_.load_definitions(kDefinitions, &out)) << out;
    ASSERT_TRUE(inst_.create_config());
    // QRVGINIT looks for an earlier region only under a non-zero key, so 0 stands for a first
    // start.
    record()->shm_key = 0;
  }
  void TearDown() override {
    // Removes the region of a test that an ASSERT cut short. A test that called term itself has a
    // null area here and is not torn down twice.
    if (anchor_.area != nullptr) term();
  }
  // Returns the record itself and not a copy, so use_sit and the tests write straight into it.
  cfg::CfgRecord* record() {
    void* a = nullptr;
    EXPECT_TRUE(loader().bind(cfg::kQrv0Cfgp, &a).ok());
    return reinterpret_cast<cfg::CfgRecordFn>(a)();
  }
  void use_sit(const char* name) {
    // The field is eight bytes, blank padded, without a terminator. Blanking comes first because a
    // shorter name would keep the end of the last one: ESCAPE written over NOGROUP would read
    // "ESCAPEP".
    std::memset(record()->sit_name, ' ', 8);
    std::memcpy(record()->sit_name, name, std::strlen(name));
  }
  int32_t init() {
    // Starts at -1 so that a call that never reaches the entry cannot pass for success.
    int32_t rc = -1;
    EXPECT_TRUE(call_by_name("QRVGINIT", &rc, &anchor_, &rc_area_, machine_).ok());
    (void)loader().cancel("qrvginit");
    return rc;
  }
  int32_t ini2() {
    int32_t rc = -1;
    EXPECT_TRUE(call_by_name("QRVGINI2", &rc, &anchor_, &block_).ok());
    (void)loader().cancel("qrvgini2");
    return rc;
  }
  void term() {
    int32_t rc = -1;
    EXPECT_TRUE(call_by_name("QRVGTERM", &rc, &anchor_).ok());
    EXPECT_EQ(rc, 0);
    anchor_.area = nullptr;
  }

  Installation inst_;
  GlobalRequestAnchor anchor_{};
  GlobalRequestBlock block_{};
  uint32_t rc_area_ = 0;
  // QRVGINIT fills all 30 bytes, padded with blanks and not terminated, so readers must give the
  // length.
  char machine_[30];
};

TEST_F(BuilderTest, AreaFieldsFollowTheTable) {
  use_sit("SIT1");
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(ini2(), 0);
  ASSERT_EQ(block_.response, 0);
  RegionArea* a = anchor_.area;
  ASSERT_NE(a, nullptr);
  // The area stores its pointers as 32-bit addresses, which hold only while it is mapped at this
  // one base.
  EXPECT_EQ(area_address(a), 0x30000000u);
  EXPECT_EQ(anchor_.handle1, record()->shm_key);
  // The key must agree in three places: the anchor, the record in memory and the region
  // configuration as written.
  EXPECT_EQ(inst_.region_value("SHMKEY"), std::to_string(anchor_.handle1));
  // A table of name, value and wanted value lets one loop check every field and name each one that
  // differs, without stopping at the first.
  struct Field {
    const char* name;
    uint32_t got, want;
  } fields[] = {
      {"request switch", a->request_trace, 1},   {"schedule switch", a->schedule_trace, 1},
      {"wrap dump", a->dump_on_wrap, 1},         {"qkn switch", a->qkn_trace, 1},
      {"storage switch", a->storage_trace, 0},   {"get limit", a->get_limit.get(), 5000},
      {"date form", a->date_form, 3},            {"date sep", a->date_separator, '-'},
      {"time sep", a->time_separator, '.'},      {"state", a->region_state, 0},
      {"tasks", a->task_processes.get(), 3},     {"printer", a->printer_support, 1},
      {"tcp", a->gateway_tcp, 1},                {"netbios", a->gateway_netbios, 0},
      {"ipx", a->gateway_ipx, 1},                {"shut mode", a->shutdown_security_mode, 1},
      {"shut key", a->shutdown_security_key, 9}, {"cwa", a->cwa_length.get(), 100},
      {"slots", a->trace_table->count.get(), 500},
      {"pages", a->storage_control->pages.get(), 300},
      {"printer copy", a->cwa()[kAreaPrinterCopyOffset - kAreaCwaOffset], 0},
      {"database kind", a->database_kind, 6},
  };
  for (const Field& f : fields) EXPECT_EQ(f.got, f.want) << f.name;
  // The system identifier is four bytes without a terminator, hence the explicit length; the
  // database name below is an ordinary C string.
  EXPECT_EQ(std::string(a->system_id, 4), "ABCD");
  ASSERT_NE(a->database_name.get(), nullptr);
  EXPECT_STREQ(a->database_name.get(), "TESTDB");
  EXPECT_EQ(std::string(a->region_name, 8), "R1      ");
  EXPECT_EQ(std::string(machine_, 30).find_first_not_of(' '), 0u);
  // The queue-file block.
  uint8_t* q = a->queue_file_block.get();
  ASSERT_NE(q, nullptr);
  // The paging commands lie seven bytes apart from +8, blank padded: the fourth starts at 8 + 3 *
  // 7 = 29.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q) + 8, 7), "PG1    ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q) + 29, 7), "PG4    ");
  const char* names[] = {"ZJTSNR", "ZJTSRC", "ZJTDNR", "ZJTDRC"};
  for (int i = 0; i < 4; ++i) {
    // Four 32-bit area addresses follow one another from +0x20c, so the last is at +0x218. Each
    // leads to a specification with a big-endian length at +8 and the path text from +10.
    auto* spec = from_area_address<uint8_t>(load_le32(q + 0x20c + 4 * i));
    ASSERT_NE(spec, nullptr);
    std::string path(reinterpret_cast<char*>(spec) + 10, load_be16(spec + 8));
    EXPECT_EQ(path, inst_.region_files() + "/" + names[i]);
  }
  // The region-global block: the main chain's only one, class 1, this process.
  Pcb* g = a->region_global.get();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(a->task_chain.get(), g);
  EXPECT_FALSE(g->header.link);
  EXPECT_EQ(g->state, 1);
  EXPECT_EQ(g->pid.get(), static_cast<uint32_t>(getpid()));
  // A process number can be used again after its owner ends; the start time beside it tells the
  // two processes apart.
  EXPECT_EQ(g->start_time.get(), start_time_low32(getpid()));
  EXPECT_EQ(block_.pcb, g);
  // The lock is held by this thread.
  EXPECT_EQ(fs_ram_sem_state(a->global_lock).owner, getpid());
  // The group's transaction, found through the table routines.
  begin_process_state(a, &anchor_, platform_os_calls());
  TmpRequest req;
  // The key is eight bytes, padded with blanks. The lookup runs in the test's own process state,
  // which is begun just before and ended after it.
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.key, "CQIT    ", 8);
  req.function = 2;
  req.operation = 3;
  tmp_dispatch(a, &req);
  EXPECT_EQ(req.result, 0);
  end_process_state();

  const uint32_t key = anchor_.handle1;
  // Called here and not left to TearDown, so that the removal itself can be checked: the object is
  // gone and the configured key is 0.
  term();
  EXPECT_FALSE(shm_exists(key));
  EXPECT_EQ(inst_.region_value("SHMKEY"), "0");
}

TEST_F(BuilderTest, LiveRegionRefusedStaleOneReplaced) {
  // A region whose creator has died.
  pid_t child = fork();
  // The child builds a region and ends without removing it; the shared memory object outlives the
  // process. _exit skips the destructors, which would otherwise act on the installation the parent
  // still uses.
  if (child == 0) {
    GlobalRequestAnchor anchor{};
    uint32_t rc_area = 0;
    char machine[30];
    int32_t rc = -1;
    if (!call_by_name("QRVGINIT", &rc, &anchor, &rc_area, machine).ok() || rc != 0) _exit(1);
    _exit(0);
  }
  int status = 0;
  // Waiting also reaps the child, so its process entry is gone before the staleness check looks
  // for the creator.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const uint32_t stale = std::stoul(inst_.region_value("SHMKEY"));
  ASSERT_TRUE(shm_exists(stale));
  // The child wrote the key to the configuration, but its change to the record in memory stayed in
  // its own copy after the fork.
  record()->shm_key = stale;
  ASSERT_EQ(init(), 0);
  EXPECT_FALSE(shm_exists(stale));
  const uint32_t live = anchor_.handle1;
  EXPECT_TRUE(shm_exists(live));
  // While this one's creator lives, another build refuses.
  GlobalRequestAnchor other{};
  int32_t rc = -1;
  ASSERT_TRUE(call_by_name("QRVGINIT", &rc, &other, &rc_area_, machine_).ok());
  EXPECT_NE(rc, 0);
  // The refusal comes before QRVGINIT touches the anchor, so this one is still all zero.
  EXPECT_EQ(other.area, nullptr);
  EXPECT_TRUE(shm_exists(live));
}

TEST_F(BuilderTest, MissingGroupOrTableLeavesNothing) {
  use_sit("NOGROUP");
  // Building the area does not look at the groups, so this succeeds and the failure is left to
  // QRVGINI2.
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(anchor_.area->database_kind, 0);   // no database named
  EXPECT_EQ(anchor_.area->database_name.get(), nullptr);
  const uint32_t key = anchor_.handle1;
  ini2();
  EXPECT_NE(block_.response, 0);
  term();  // as qrvgglbl does after a failed qrvgini2
  EXPECT_FALSE(shm_exists(key));
  use_sit("ESCAPE");
  record()->shm_key = 0;
  // The name is refused before any queue file is made or any area built, so the key stays 0.
  EXPECT_NE(init(), 0);  // a queue file outside the region's files directory
  EXPECT_EQ(record()->shm_key, 0u);
  use_sit("ABSENT");
  record()->shm_key = 0;
  EXPECT_NE(init(), 0);
  EXPECT_EQ(anchor_.area, nullptr);
  EXPECT_EQ(record()->shm_key, 0u);
}

// The queue files are made at region start, recoverable as their names say.
TEST_F(BuilderTest, QueueFilesAreMadeAtRegionStart) {
  use_sit("SIT1");
  ASSERT_EQ(init(), 0);
  // The region goes first, which shows that the queue files outlive it.
  term();
  for (const char* name : {"ZJTSNR", "ZJTSRC", "ZJTDNR", "ZJTDRC"}) {
    rfh::ControlBlock cb{};
    const std::string path = inst_.region_files() + "/" + name;
    rfh::set_name(&cb, path.data(), path.size());
    rfh::call(rfh::kFileInformation, &cb);
    ASSERT_TRUE(rfh::status_is(cb, rfh::kOk)) << name;
    EXPECT_EQ(rfh::max_length(cb), 32767) << name;
    // The fifth letter decides: ZJTSRC and ZJTDRC have an R there and are recoverable, ZJTSNR and
    // ZJTDNR have an N and are not.
    EXPECT_EQ(cb.recoverable, name[4] == 'R' ? 1 : 0) << name;
  }
}

// A queue file that is there with other attributes refuses the start and stays as it was.
TEST_F(BuilderTest, QueueFileWithOtherAttributesRefusesTheStart) {
  use_sit("SIT1");
  std::filesystem::create_directories(inst_.region_files());
  const std::string tdrc = inst_.region_files() + "/ZJTDRC";
  rfh::Attributes a{};
  a.name = tdrc.c_str();
  a.min_length = 11;
  // Differs from the 32767 that a region start gives the file, so the length read at the end shows
  // whether it was replaced.
  a.max_length = 100;
  a.prime = {0, 11};
  a.recoverable = false;  // ZJTDRC must be recoverable
  ASSERT_EQ(rfh::create(&a), 0) << a.message;
  // Kept to prove that the refused start did not write to the file.
  const auto before = std::filesystem::last_write_time(tdrc);
  EXPECT_NE(init(), 0);
  // The queue files are checked before the area is built and the key recorded, so neither exists
  // after the refusal.
  EXPECT_EQ(anchor_.area, nullptr);
  EXPECT_EQ(record()->shm_key, 0u);
  EXPECT_EQ(std::filesystem::last_write_time(tdrc), before);
  rfh::ControlBlock cb{};
  rfh::set_name(&cb, tdrc.data(), tdrc.size());
  rfh::call(rfh::kFileInformation, &cb);
  EXPECT_EQ(rfh::max_length(cb), 100);
}

}  // namespace
}  // namespace qrv
