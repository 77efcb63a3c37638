#include "platform/names/names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qrv::names {
namespace {

namespace fs = std::filesystem;

// A temporary directory tree of the test's own; the environment variables it sets are
// restored afterwards.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/names_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    for (const auto& v : vars_) ::unsetenv(v.c_str());
    fs::remove_all(root_);
  }
  void touch(const std::string& rel) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  void mkdir(const std::string& rel) { fs::create_directories(fs::path(root_) / rel); }
  void setenv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    vars_.push_back(name);
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
  std::vector<std::string> vars_;
};

TEST(JoinTest, JoinsDirectoryNameAndExtension) {
  struct Case {
    const char* dir;
    const char* name;
    const char* ext;
    const char* want;
  } cases[] = {
      {"$ZJRDTP", "qrvdrdat", "", "$ZJRDTP/qrvdrdat"},
      {"D:\\RD\\   ", "qrvdrdat  ", "   ", "D:\\RD\\qrvdrdat"},
      {"", "FILEA", "", "FILEA"},
      {"   ", "FILEA", "", "FILEA"},
      {"/data/my files", "X", "mod", "/data/my files/X.mod"},
      {"dir/", "x", "", "dir/x"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(join(c.dir, c.name, c.ext, &out)) << c.name;
    EXPECT_EQ(out, c.want);
  }
  std::string out = "kept";
  EXPECT_FALSE(join("dir", "   ", "", &out));
  EXPECT_FALSE(join(std::string(250, 'd'), "name", "ext", &out));
  EXPECT_EQ(out, "kept");
}

TEST_F(NamesTest, LocatesThroughListsVariablesDrivesAndCase) {
  mkdir("A");
  touch("B/qrvdrdat");
  touch("my dir/Data.File");
  touch("srv/files/FILEA");
  touch("drive/sub/Rec");
  mkdir("B/subdir");
  touch("Mixed/one");
  touch("mixed/two");
  setenv("ZJRDTP_T", at("A") + ";" + at("B"));
  setenv("SRV1_T", at("srv"));
  setenv("ZJDRV_Q", at("drive"));

  struct Case {
    std::string name;
    int code;
    std::string path;  // expected path on kFound
  } cases[] = {
      // The list "A;B": the file only in B.
      {"$ZJRDTP_T\\qrvdrdat", kFound, at("B/qrvdrdat")},
      // A blank inside a directory, trailing blanks trimmed.
      {at("my dir/Data.File") + "     ", kFound, at("my dir/Data.File")},
      // "\" as separator and the wrong case.
      {at("MY DIR") + "\\data.file", kFound, at("my dir/Data.File")},
      // "$$S": the variable S holds the server's directory.
      {"$$SRV1_T\\files\\FILEA", kFound, at("srv/files/FILEA")},
      // A mapped drive; the case of the last component differs.
      {"Q:\\sub\\REC", kFound, at("drive/sub/Rec")},
      {"q:sub/Rec", kFound, at("drive/sub/Rec")},
      // A name list in the name itself.
      {at("A/none") + ";" + at("B/qrvdrdat"), kFound, at("B/qrvdrdat")},
      // Two entries matching without regard to case: the first in byte order.
      {at("MIXED/one"), kFound, at("Mixed/one")},
      {at("B/QRVDRDAT2"), kMissing, ""},
      {at("B/subdir"), kNotRegular, ""},
      {"P:\\x", kCannotForm, ""},
      {"   ", kCannotForm, ""},
      {std::string(300, 'x'), kCannotForm, ""},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(locate(c.name, &path), c.code) << c.name;
    if (c.code == kFound) {
      EXPECT_EQ(path, c.path) << c.name;
    }
  }
}

TEST_F(NamesTest, UnsetOrEmptyVariableIsTheCurrentDirectory) {
  touch("here/FILEB");
  std::string cwd = fs::current_path();
  fs::current_path(at("here"));
  setenv("EMPTY_T", "");
  std::string path;
  int unset = locate("$UNSET_VARIABLE_T\\FILEB", &path);
  int empty = locate("$EMPTY_T/FILEB", &path);
  fs::current_path(cwd);
  EXPECT_EQ(unset, kFound);
  EXPECT_EQ(empty, kFound);
  EXPECT_EQ(path, "./FILEB");
}

TEST_F(NamesTest, CreationTakesTheFirstListElementAsGiven) {
  mkdir("A");
  mkdir("B");
  setenv("LIST_T", at("A") + ";" + at("B"));
  std::string path;
  ASSERT_EQ(creation_path("$LIST_T\\NewFile", &path), kFound);
  EXPECT_EQ(path, at("A/NewFile"));
  ASSERT_EQ(creation_path(at("a") + "\\x;" + at("B") + "/y", &path), kFound);
  EXPECT_EQ(path, at("A/x"));  // directory matched without regard to case, name as given
  EXPECT_EQ(creation_path("Z:\\x", &path), kCannotForm);
}

}  // namespace
}  // namespace qrv::names
