// The install step into a real region: a fixture region's installed-resource tables filled
// from a definition file, found again with KJ_TMP in this process and in another one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "global/tmp/tmp_service.h"
#include "global/records/tmp_records.h"
#include "outside/rdinstall/entry_images.h"
#include "outside/rdinstall/rdinstall.h"
#include "outside/rdinstall/rdtable.h"
#include "outside/rdinstall/tmp_sink.h"
#include "outside/regionbuild/region_fixture.h"
#include "platform/bytes/bytes.h"
#include "resource/rdfile/rd_upgrade.h"
#include "resource/rdfile/test_dir.h"

namespace qrv::install {
namespace {

using namespace qrv::rd;

const uint8_t kStored[8] = {0x5c, 0x13, 0xa7, 0x42, 0xe9, 0x01, 0x7d, 0x3b};

std::vector<TableRecord> definitions() {
  auto tx = [](const char* program) {
    return [program](uint8_t* r) {
      set_text(as<TransactionRec>(r).program, program);
      as<TransactionRec>(r).priority = 3;
    };
  };
  return {
      {user_key("ALICE"), [](uint8_t* r) { std::memcpy(as<UserRec>(r).password, kStored, 8); }, {}, {}},
      {sit_key("TEST"),
       [](uint8_t* r) {
         set_be16(as<SitRec>(r).group_count, 2);
         set_text(as<SitRec>(r).groups[0], "G1");
         set_text(as<SitRec>(r).groups[1], "G2");
       }, {}, {}},
      {group_key("G1"), {}, {}, {}},
      {record_key("G1", kTransaction, "ABCD"), tx("PROG1"), {}, {}},
      {record_key("G1", kFile, "CUST"),
       [](uint8_t* r) {
         set_be16(as<FileRec>(r).record_length, 100);
         set_be16(as<FileRec>(r).key_length, 8);
         set_be16(as<FileRec>(r).key_position, 1);
       }, uint16_t{0}, {}},
      {record_key("G1", kProgram, "PROG1"), [](uint8_t* r) { as<ProgramRec>(r).reentrant = 1; }, {}, {}},
      {record_key("G1", kTdQueue, "CSMT"), [](uint8_t* r) { as<TdQueueRec>(r).kind = 1; }, {}, {}},
      {record_key("G1", kTsQueue, "TEMP"), [](uint8_t* r) { as<TsQueueRec>(r).generic_length = 4; }, {}, {}},
      {record_key("G1", kTerminal, "T001"),
       [](uint8_t* r) {
         set_text(as<TerminalRec>(r).netname, "NET001");
         set_text(as<TerminalRec>(r).term_type, "T3278");
       }, {}, {}},
      {record_key("G1", kConnection, "SYS2"),
       [](uint8_t* r) {
         set_text(as<ConnectionRec>(r).netname, "NETSYS2");
         set_text(as<ConnectionRec>(r).conn_name, "CONN2");
         as<ConnectionRec>(r).link_kind = 1;
         as<ConnectionRec>(r).sessions = 2;
       }, {}, {}},
      {record_key("G1", kTermType, "T3278"), [](uint8_t* r) { as<TermTypeRec>(r).device_class = 2; }, {}, {}},
      {group_key("G2"), {}, {}, {}},
      {record_key("G2", kTransaction, "ABCD"), tx("OTHER"), {}, {}},
      {record_key("G2", kTransaction, "WXYZ"), tx("PROG2"), {}, {}},
  };
}

// What each definition must look like in its table: function, key, and the image the
// record maps to (so every byte of the entry behind the header is compared).
struct Expect {
  uint8_t function;
  std::string key;
  RdKey record;
};

std::vector<Expect> expected() {
  return {
      {kTmpTransactions, "ABCD", record_key("G1", kTransaction, "ABCD")},
      {kTmpTransactions, "WXYZ", record_key("G2", kTransaction, "WXYZ")},
      {kTmpFiles, "CUST    ", record_key("G1", kFile, "CUST")},
      {kTmpPrograms, "PROG1   ", record_key("G1", kProgram, "PROG1")},
      {kTmpTdQueues, "CSMT", record_key("G1", kTdQueue, "CSMT")},
      {kTmpQueueNames, "TEMPXYZW", record_key("G1", kTsQueue, "TEMP")},  // generic: first 4
      {kTmpTerminals, "T001", record_key("G1", kTerminal, "T001")},
      {kTmpNames, "T3278   ", record_key("G1", kTermType, "T3278")},
  };
}

class RegionInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZJRDTP", dir_.c_str(), 1);
    setenv("ZJDIR", dir_.c_str(), 1);
    ASSERT_EQ(write_definition_file(definitions()), "");
  }

  // Finds `key` in table `function`; the entry's bytes, or "" when not found. Files are
  // browsed (a find would give this process a file entry of its own).
  static std::string find(uint8_t function, const std::string& key) {
    TmpRequest r;
    std::memset(&r, 0, sizeof r);
    if (function != kTmpFiles) std::memcpy(r.key, key.data(), key.size() < 8 ? key.size() : 8);
    r.operation = function == kTmpFiles ? kOpBrowse : kOpFind;
    r.function = function;
    for (;;) {
      tmp_service(&r);
      if (r.result != kTmpDone || r.entry == nullptr) return "";
      const auto* e = static_cast<const uint8_t*>(r.entry);
      if (function != kTmpFiles || std::memcmp(e + 0x0c, key.data(), 8) == 0)
        return std::string(reinterpret_cast<const char*>(e), load_be24(e + 1));
      std::memcpy(r.key, e + 0x0c, 8);  // browse on from this entry
    }
  }

  // The image the definition maps to, from the file as written.
  static std::string image_of(const RdKey& key) {
    std::vector<TableRecord> all = definitions();
    for (const TableRecord& t : all) {
      if (std::memcmp(t.key.bytes, key.bytes, kRdKeyLen) != 0) continue;
      uint8_t rec[kRdArea] = {};
      std::memcpy(rec, t.key.bytes, kRdKeyLen);
      if (t.fill) t.fill(rec);
      store_be16(rec + 77, t.version.value_or(rd_version(rec[8])));
      rd::apply_upgrade_defaults(rec);
      EntryImage img;
      std::string why;
      map_record(rec, "QRV1", img, why);
      return std::string(reinterpret_cast<const char*>(img.bytes), img.length);
    }
    return "";
  }

  // Mismatches between the tables and the definitions, one line each.
  static std::vector<std::string> check_tables() {
    std::vector<std::string> bad;
    for (const Expect& x : expected()) {
      std::string entry = find(x.function, x.key);
      std::string want = image_of(x.record);
      // Region storage rounds a block up to a multiple of 16 bytes.
      if (want.empty() || entry.size() < want.size() || entry.size() > want.size() + 15) {
        bad.push_back(x.key + ": length " + std::to_string(entry.size()));
        continue;
      }
      if (entry.compare(8, want.size() - 8, want, 8, want.size() - 8) != 0) bad.push_back(x.key + ": bytes differ");
    }
    return bad;
  }

  TestDir tmp_{"rdinstall_region"};
  std::string dir_ = tmp_.path();
};

TEST_F(RegionInstall, TablesHoldEveryDefinition) {
  RegionParameters params;
  params.system_id = "QRV1";
  params.region_name = "RDTEST";
  TraceSwitches& s = params.switches;
  s.storage = s.request = s.participant = s.dump = s.queue = s.schedule = s.table = s.command =
      s.terminal = s.intercomm = s.message = s.qkn = 1;
  RegionFixture region(params);
  ASSERT_TRUE(region.ok()) << region.error();

  TmpSink sink(tmp_service);
  InstallResult r = install_definitions({"TEST", "QRV1"}, sink);
  ASSERT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages.back());
  EXPECT_EQ(r.groups, (std::vector<std::string>{"G1", "G2"}));

  for (const std::string& line : check_tables()) ADD_FAILURE() << line;
  // G1's ABCD stays; G2's is reported with both groups.
  EXPECT_EQ(find(kTmpTransactions, "ABCD").substr(0x0c, 8), "PROG1   ");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("group \"G1\" installed it first"), std::string::npos) << r.messages[0];
  // The connection, with its sessions.
  std::string conn = find(kTmpTerminals, "SYS2");
  ASSERT_GE(conn.size(), kConnectionEntryLength);
  EXPECT_EQ(conn.substr(0x24, 8), "CONN2   ");
  EXPECT_EQ(static_cast<uint8_t>(conn[0x2f]), kTermStateConnection);

  // Another process sees the same entries.
  pid_t pid = fork();
  if (pid == 0) _exit(check_tables().empty() && !find(kTmpTerminals, "SYS2").empty() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The stored password of the user record is nowhere in the region, traces included.
  const auto* area = reinterpret_cast<const uint8_t*>(region.area());
  std::string bytes(reinterpret_cast<const char*>(area), region.size());
  EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(kStored), 8)), std::string::npos);
}

TEST_F(RegionInstall, AddRefusedByTheTableFailsTheBuild) {
  RegionParameters params;
  params.system_id = "QRV1";
  params.pages = 16;
  RegionFixture region(params);
  ASSERT_TRUE(region.ok()) << "the fixture region cannot be built: " << region.error();
  // Fill the region storage first so that the next add finds none.
  TmpSink sink(tmp_service);
  uint8_t image[kProgramEntryLength] = {};
  for (int i = 0; i < 100000; ++i) {
    char name[9];
    std::snprintf(name, sizeof name, "F%07d", i);
    std::memcpy(image + 0x0c, name, 8);
    if (sink.add(kTmpPrograms, image, sizeof image) != kTmpDone) break;
  }
  InstallResult r = install_definitions({"TEST", "QRV1"}, sink);
  EXPECT_FALSE(r.ok);
  ASSERT_FALSE(r.messages.empty());
  EXPECT_NE(r.messages.back().find("no region storage"), std::string::npos) << r.messages.back();
}

}  // namespace
}  // namespace qrv::install
