// Open and close of data files: attribute reconciliation, the key the definition reads by,
// the naming rules and what a failed open leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "resource/filectl/testing/file_bench.h"
#include "resource/qrvefcop/file_name.h"

namespace qrv::fc {
namespace {

using testing::Bench;

class OpenClose : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return area_.path() + "/" + name; }
  testing::TempArea area_;
  Bench b_;
};

TEST_F(OpenClose, RecordLengthZeroTakesTheFilesLengthsAndFormat) {
  ASSERT_EQ(testing::write_definitions({{"FIXED", "", ""}}), "");
  ASSERT_EQ(testing::create_file(at("FIXED"), rfh::kIndexed, 80, 80, {0, 8}), "");
  // Format 1 goes in, so the 0 expected below can come only from the open: for length 0 it takes
  // both lengths from the file, and equal lengths of 80 give format 0.
  b_.define("FIXED", kFileKeySequenced, 0, 0, 1, 8, 1);
  EXPECT_EQ(b_.open(), 0);
  EXPECT_EQ(b_.resp(), 0u) << b_.rcode12();
  EXPECT_EQ(b_.def.record_length.get(), 80);
  EXPECT_EQ(b_.def.min_record_length.get(), 80);
  EXPECT_EQ(b_.def.record_format, 0);
  EXPECT_NE(b_.entry.fhcb.open_mode, rfh::kModeNotOpen);
  EXPECT_EQ(b_.entry.fhcb.file_name, nullptr);  // nothing points into the cancelled module
}

TEST_F(OpenClose, AttributesOrKeysThatDoNotMatchGive39) {
  ASSERT_EQ(testing::write_definitions({{"VARF", "", ""}}), "");
  ASSERT_EQ(testing::create_file(at("VARF"), rfh::kIndexed, 20, 100, {0, 8}, {{8, 6, true}}),
            "");
  struct Row {
    uint16_t length, min, position, key_length;
    uint8_t format;
    const char* code;
    int key_number;
  };
  // The file's keys sit at offsets 0 and 8, while positions count from 1: position 2 is offset 1,
  // where no key starts, and position 9 with length 6 is key number 1.
  for (const Row& r : {Row{100, 20, 1, 8, 0, "39", -1},    // fixed over a variable file
                       Row{90, 20, 1, 8, 1, "39", -1},     // another maximum
                       Row{100, 20, 2, 8, 1, "39", -1},    // no key there
                       Row{100, 20, 9, 6, 1, "\0\0", 1}}) {  // the file's second key
    b_.define("VARF", kFileKeySequenced, r.length, r.min, r.position, r.key_length, r.format);
    b_.open();
    if (r.key_number < 0) {
      EXPECT_EQ(b_.resp(), 21u);
      EXPECT_EQ(b_.resp2(), 110u);
      EXPECT_EQ(b_.rcode12(), r.code);
      // An open of a file already open only looks up the key again, so a mismatch has to leave
      // this one closed for the next row's lengths to be compared.
      EXPECT_EQ(b_.entry.fhcb.open_mode, rfh::kModeNotOpen);
    } else {
      EXPECT_EQ(b_.resp(), 0u) << b_.rcode12();
      EXPECT_EQ(b_.def.key_number, r.key_number);
      EXPECT_EQ(b_.open(kInternalClose), 0);
      EXPECT_EQ(b_.resp(), 0u);
    }
  }
}

TEST_F(OpenClose, MissingFileGives35AndCreatesNothing) {
  ASSERT_EQ(testing::write_definitions({{"NOFILE", "", ""}}), "");
  b_.define("NOFILE", kFileKeySequenced, 80, 80, 1, 8, 0);
  b_.open();
  EXPECT_EQ(b_.resp(), 21u);
  EXPECT_EQ(b_.rcode12(), "35");
  // The open is for input and output, so it must not make the file. Searching within each name
  // also catches a companion file with a suffix.
  for (const auto& f : std::filesystem::directory_iterator(area_.path())) {
    EXPECT_EQ(f.path().filename().string().find("NOFILE"), std::string::npos) << f.path();
  }
}

TEST_F(OpenClose, CloseOfAFileNotOpenGives41) {
  b_.define("NOFILE", kFileKeySequenced, 80, 80, 1, 8, 0);
  // The close tests the open mode first, so 41 comes without a definition record or a handler
  // call.
  b_.open(kInternalClose);
  EXPECT_EQ(b_.resp(), 21u);
  EXPECT_EQ(b_.rcode12(), "41");
}

TEST_F(OpenClose, MissingDefinitionRecordDoesNotSpoilTheNextOpen) {
  ASSERT_EQ(testing::write_definitions({{"THERE", "", ""}}), "");
  ASSERT_EQ(testing::create_file(at("THERE"), rfh::kIndexed, 80, 80, {0, 8}), "");
  // ABSENT has a data file, so the 35 below comes from its missing definition record alone.
  ASSERT_EQ(testing::create_file(at("ABSENT"), rfh::kIndexed, 80, 80, {0, 8}), "");
  b_.define("ABSENT", kFileKeySequenced, 80, 80, 1, 8, 0);
  b_.open();
  EXPECT_EQ(b_.rcode12(), "35");
  void* address = nullptr;
  // The failing way out of the open must also close the definition file and cancel this module, or
  // it would still resolve here.
  EXPECT_FALSE(loader().resolve("QRVERDIO", &address).ok());
  Bench other;
  other.define("THERE", kFileKeySequenced, 80, 80, 1, 8, 0);
  other.open();
  EXPECT_EQ(other.resp(), 0u) << other.rcode12();
}

// The naming rules, from the data-set name D, the second name S and ZJFILEP.
TEST_F(OpenClose, NamesAreFormedFromTheDefinitionRecord) {
  const std::string dir = area_.path();
  ASSERT_TRUE(testing::prepare_naming(dir));
  std::vector<testing::FileRecordSpec> specs;
  for (const testing::NamingRow& r : testing::naming_rows(dir)) {
    specs.push_back({r.name, r.dsname, r.second});
  }
  ASSERT_EQ(testing::write_definitions(specs), "");
  for (const testing::NamingRow& r : testing::naming_rows(dir)) {
    ASSERT_EQ(testing::prepare_row(dir, r), "") << r.name;
    // A fresh bench for each row starts with a closed file, so the open has to form and locate
    // that row's name.
    Bench one;
    one.define(r.name, kFileKeySequenced, 80, 80, 1, 8, 0);
    one.open();
    EXPECT_EQ(one.resp(), 0u) << r.name << " " << one.rcode12();
  }
}

TEST(DataFileName, UnsafeFileNamesAreNotFormed) {
  std::string out;
  // The last name is all blanks; it trims to nothing, and an empty name is refused.
  for (const char* n : {"A/B     ", "A\\B     ", "..      ", "AB\tC    ", "        "}) {
    EXPECT_FALSE(data_file_name("", "", n, true, &out)) << n;
  }
  // The length is given because a plain string would end at the NUL and pass as AB.
  EXPECT_FALSE(data_file_name("", "", std::string_view("AB\0CD   ", 8), false, &out));
  EXPECT_TRUE(data_file_name("", "", "GOOD    ", false, &out));
  EXPECT_EQ(out, "GOOD");
}

}  // namespace
}  // namespace qrv::fc
