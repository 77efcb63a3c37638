// The install step over a real definition file, entries caught by a recording table.
#include "outside/rdinstall/rdinstall.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "outside/rdinstall/rdtable.h"
#include "platform/loader/loader.h"
#include "resource/rdfile/test_dir.h"

namespace qrv::install {
namespace {

using namespace qrv::rd;

// Answers as an installed-resource table does: 6 for a name already there.
class Tables : public EntrySink {
 public:
  // The key is built as function number, colon and name, so "2:ABCD" is the name ABCD under
  // function 2 and equal names in different tables do not collide. A configured refusal is tested
  // before the duplicate check, and a refused or duplicate image changes neither container.
  uint8_t add(uint8_t function, const uint8_t* image, size_t length) override {
    // Three tables carry a four-byte name at offset 8 of the image; for the other functions the
    // key is the eight bytes at offset 12, trailing blanks included.
    size_t key_at = (function == kTmpTransactions || function == kTmpTdQueues || function == kTmpTerminals) ? 8 : 12;
    size_t key_len = key_at == 8 ? 4 : 8;
    std::string key = std::to_string(function) + ":" +
                      std::string(reinterpret_cast<const char*>(image + key_at), key_len);
    if (refuse_with && key.find(refuse_name) != std::string::npos) return refuse_with;
    if (entries.count(key)) return 6;
    entries[key] = std::string(reinterpret_cast<const char*>(image), length);
    order.push_back(key);
    return 0;
  }
  std::map<std::string, std::string> entries;
  // The map sorts its keys, so the sequence in which adds were accepted has to be kept separately.
  std::vector<std::string> order;
  uint8_t refuse_with = 0;
  std::string refuse_name;
};

void program(uint8_t* r) { set_text(as<TransactionRec>(r).program, "PROG1"); }

// Each test gets its own directory, with the definition file in a subdirectory of it, so a test
// can wipe that subdirectory and leave the rest in place.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    rd_ = dir_ + "/rd";
    std::filesystem::create_directory(rd_);
    setenv("ZJRDTP", rd_.c_str(), 1);
    setenv("ZJDIR", dir_.c_str(), 1);
  }

  // The rows are chosen for their conflicts: ABCD is defined in both G1 and G2, G3 has a
  // transaction but no group record, and G4 is complete but not listed in table TEST.
  std::vector<TableRecord> fixture() {
    auto sit = [](uint8_t* r) {
      SitRec& s = as<SitRec>(r);
      set_be16(s.group_count, 2);
      set_text(s.groups[0], "G1");
      set_text(s.groups[1], "G2");
    };
    // The SIT must stay the second row, because the failure test replaces the fill function of
    // element 1.
    return {
        {user_key("ALICE"), [](uint8_t* r) { std::memcpy(as<UserRec>(r).password, "\x11\x22\x33\x44\x55\x66\x77\x88", 8); }, {}, {}},
        {sit_key("TEST"), sit, {}, {}},
        {group_key("G1"), {}, {}, {}},
        {record_key("G1", kTransaction, "ABCD"), program, {}, {}},
        {record_key("G1", kFile, "OLDF"), [](uint8_t* r) { set_be16(as<FileRec>(r).record_length, 80); }, uint16_t{0}, {}},
        {record_key("G1", kProgram, "PROG1"), {}, {}, {}},
        {group_key("G2"), {}, {}, {}},
        {record_key("G2", kTransaction, "ABCD"), program, {}, {}},
        {record_key("G2", kTsQueue, "TEMP"), [](uint8_t* r) { as<TsQueueRec>(r).generic_length = 4; }, {}, {}},
        {record_key("G3", kTransaction, "NOGR"), program, {}, {}},  // G3 has no group record
        {group_key("G4"), {}, {}, {}},
        {record_key("G4", kTermType, "PRT1"), [](uint8_t* r) { as<TermTypeRec>(r).device_class = 5; }, {}, {}},
    };
  }

  static bool qrverdio_loaded() {
    void* address = nullptr;
    return loader().resolve("QRVERDIO", &address).ok();
  }

  // Members are initialised in declaration order, so tmp_ has to stand before dir_, which takes
  // its path.
  TestDir tmp_{"rdinstall_test"};
  std::string dir_ = tmp_.path(), rd_;
};

TEST_F(Install, NamedTableInstallsItsGroupsInOrder) {
  ASSERT_EQ(write_definition_file(fixture()), "");
  Tables t;
  InstallResult r = install_definitions({"TEST", "QRV1"}, t);
  ASSERT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages.back());
  EXPECT_EQ(r.groups, (std::vector<std::string>{"G1", "G2"}));
  // G1 and G2 hold five records between them; the second ABCD is answered with 6 and not counted,
  // which leaves four.
  EXPECT_EQ(r.installed, 4u);
  ASSERT_TRUE(r.sit.has_value());
  EXPECT_EQ(t.order, (std::vector<std::string>{"2:ABCD", "3:OLDF    ", "1:PROG1   ", "4:TEMP    "}));
  // G1 keeps ABCD; the definition in G2 is reported with both groups.
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("\"ABCD\" of group \"G2\""), std::string::npos) << r.messages[0];
  EXPECT_NE(r.messages[0].find("group \"G1\" installed it first"), std::string::npos);
  // A file record of version 0 installs.
  EXPECT_EQ(static_cast<uint8_t>(t.entries["3:OLDF    "][0x39]), 80);
  EXPECT_FALSE(qrverdio_loaded());
}

TEST_F(Install, BlankTableNameInstallsEveryGroupWithAGroupRecord) {
  ASSERT_EQ(write_definition_file(fixture()), "");
  Tables t;
  // A table name of blanks selects no SIT, so r.sit stays empty and G4 is installed too. G3 is
  // still left out, since only group records are followed.
  InstallResult r = install_definitions({"        ", "QRV1"}, t);
  ASSERT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages.back());
  EXPECT_EQ(r.groups, (std::vector<std::string>{"G1", "G2", "G4"}));
  EXPECT_EQ(t.entries.count("2:NOGR"), 0u);
  EXPECT_EQ(t.entries.count("13:PRT1    "), 1u);
  EXPECT_FALSE(r.sit.has_value());
}

TEST_F(Install, FailuresStopTheBuildWithAMessage) {
  // G3 does have a transaction in the file, so this case shows that records alone do not make a
  // group installable.
  auto bad_sit = fixture();
  bad_sit[1].fill = [](uint8_t* r) {
    set_be16(as<SitRec>(r).group_count, 1);
    set_text(as<SitRec>(r).groups[0], "G3");
  };
  // G4 is not listed in TEST, so the case for this file passes an empty table name to reach the
  // bad record.
  auto bad_record = fixture();
  bad_record.push_back({record_key("G4", kTsQueue, "BADQ"), {}, {}, {}});  // generic length 0
  // A refuse value of 0 switches the refusal off. The value 7 hits only keys containing PROG1, so
  // in the last case ABCD and OLDF are accepted before the program is refused.
  struct Case { std::vector<TableRecord> file; const char* table; uint8_t refuse; const char* part; } cases[] = {
      {fixture(), "NOSUCH", 0, "table \"NOSUCH\" is not defined"},
      {bad_sit, "TEST", 0, "group \"G3\", listed in table \"TEST\", has no group record"},
      {bad_record, "", 0, "group \"G4\", temporary-storage queue \"BADQ\": a generic length outside 1 to 8"},
      {fixture(), "TEST", 7, "no region storage"},
  };
  // The directory is emptied for each case so that write_definition_file creates its file without
  // one left by the case before.
  for (auto& c : cases) {
    std::filesystem::remove_all(rd_);
    std::filesystem::create_directory(rd_);
    ASSERT_EQ(write_definition_file(c.file), "");
    Tables t;
    t.refuse_with = c.refuse;
    t.refuse_name = "PROG1";
    InstallResult r = install_definitions({c.table, "QRV1"}, t);
    EXPECT_FALSE(r.ok) << c.part;
    ASSERT_FALSE(r.messages.empty());
    EXPECT_NE(r.messages.back().find(c.part), std::string::npos) << r.messages.back();
    EXPECT_FALSE(qrverdio_loaded());
  }
  // This time nothing is written after the wipe, so the install meets a directory without a
  // definition file.
  std::filesystem::remove_all(rd_);
  std::filesystem::create_directory(rd_);
  Tables t;
  InstallResult r = install_definitions({"TEST", "QRV1"}, t);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.messages.back().find("does not exist"), std::string::npos);
}

TEST_F(Install, StoredPasswordsReachNoEntry) {
  ASSERT_EQ(write_definition_file(fixture()), "");
  Tables t;
  // The empty table name brings in the largest set of groups, so the search below covers entries
  // from G1, G2 and G4.
  InstallResult r = install_definitions({"", "QRV1"}, t);
  ASSERT_TRUE(r.ok);
  // None of the eight bytes is zero, so building the string from a literal keeps them all.
  const std::string stored = "\x11\x22\x33\x44\x55\x66\x77\x88";
  for (const auto& [key, image] : t.entries) EXPECT_EQ(image.find(stored), std::string::npos) << key;
  for (const auto& m : r.messages) EXPECT_EQ(m.find(stored), std::string::npos);
}

}  // namespace
}  // namespace qrv::install
