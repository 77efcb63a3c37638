/*
 * Exercises the shared-segment service against the system's own view of it: object files under
 * /dev/shm, mappings listed in /proc/self/maps, and real forked processes. Tests draw keys through
 * the fixture, create or attach a segment, check the result code, then look in those places for
 * what exists or was left behind. Where an object must exist without this process having mapped
 * it, a forked child creates it and exits. The tests share a few fixed base addresses, so each
 * relies on the teardown before it having freed the range.
 */
#include "platform/segment/segment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qrv {
namespace {

// Three full pages and 100 bytes, 12388 in all: the area ends inside its fourth page and the
// descriptor fits behind it there, so a segment takes 4 * 4096 bytes of address space.
constexpr uint32_t kSize = 3 * 4096 + 100;

// Whether this process has anything mapped at `base`.
bool mapped_at(void* base) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uintptr_t want = reinterpret_cast<uintptr_t>(base);
  // A maps line begins with the start address in hex and stoull stops at the dash:
  // "30000000-30004000 rw-s" reads as 0x30000000. Only a mapping that starts exactly at base
  // counts, not one that merely covers it.
  while (std::getline(maps, line))
    if (std::stoull(line, nullptr, 16) == want) return true;
  return false;
}

// Creates the segment in a forked child that then ends, so that this process has not
// mapped it. `inherited` (when given) is a page of ours the child drops first.
bool created_by_child(uint32_t key, uint32_t base, void* inherited = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    // Fork copies the parent's mappings, so a page still held in the range would make the child's
    // create fail with kSegAddressInUse.
    if (inherited != nullptr) munmap(inherited, 4096);
    // The result code travels as the exit status, of which only the low 8 bits arrive; no failure
    // code turns into 0 by that (487 arrives as 231). _exit skips the exit handlers and stdio
    // buffers inherited from the test process.
    _exit(segment_service().create(key, kSize, base, 1, kSegNoGroup, nullptr, nullptr));
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Fixture that remembers the keys it hands out, so that teardown can release their mappings and
// objects whatever the test did with them.
class SegmentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (uint32_t key : keys_) {
      // Every create and attach counts as one use, so detach repeats until nothing is left; a
      // mapping that stayed would make the next test at the same base fail.
      while (seg().detach(key) == kSegOk) {
      }
      // The result is ignored, since some tests leave no object to remove.
      seg().remove(key, nullptr);
    }
  }
  SegmentService& seg() { return segment_service(); }
  uint32_t fresh_key() {
    // Recorded before anything is created, so cleanup reaches the key even when the test stops at
    // a failed assertion.
    keys_.push_back(draw_segment_key());
    return keys_.back();
  }
  uint32_t created(uint32_t base = kSegDefaultBase) {
    uint32_t key = fresh_key();
    Segment s;
    std::string error;
    // EXPECT, because a fatal assertion needs a function returning void; the key is returned even
    // when create failed.
    EXPECT_EQ(seg().create(key, kSize, base, 7, kSegNoGroup, &s, &error), kSegOk) << error;
    return key;
  }
  static std::string object_path(uint32_t key) { return "/dev/shm" + segment_name(key); }
  std::vector<uint32_t> keys_;
};

TEST_F(SegmentTest, NameIsPrefixAndEightHexDigits) {
  EXPECT_EQ(segment_name(0xabcd), "/qrv.0000abcd");
  EXPECT_EQ(segment_name(0x12345678), "/qrv.12345678");
  EXPECT_NE(draw_segment_key(), 0u);
}

TEST_F(SegmentTest, CreateMapsAZeroedAreaAtTheBase) {
  uint32_t key = fresh_key();
  Segment s;
  ASSERT_EQ(seg().create(key, kSize, kSegDefaultBase, 7, kSegNoGroup, &s, nullptr), kSegOk);
  EXPECT_EQ(s.base, reinterpret_cast<void*>(uintptr_t{kSegDefaultBase}));
  EXPECT_EQ(s.size, kSize);
  EXPECT_EQ(s.version, 7u);
  auto* bytes = static_cast<unsigned char*>(s.base);
  for (uint32_t i = 0; i < kSize; i += 511) EXPECT_EQ(bytes[i], 0);
  // Offset 12387 lies in the fourth page; the write crashes the test if that page is not backed by
  // the object or not writable.
  bytes[kSize - 1] = 1;
}

struct BadPlacement {
  const char* name;
  uint32_t key;  // 0 means "a fresh key"
  uint32_t size;
  uint32_t base;
};
// GoogleTest shows the case name on failure instead of the raw bytes of the struct.
void PrintTo(const BadPlacement& c, std::ostream* os) { *os << c.name; }

class SegmentCreateRefusalTest : public SegmentTest,
                                 public ::testing::WithParamInterface<BadPlacement> {};

TEST_P(SegmentCreateRefusalTest, RefusedAndNothingLeftBehind) {
  const BadPlacement& c = GetParam();
  // The case name decides: KeyZero passes 0, the other cases draw a fresh key.
  uint32_t key = std::string(c.name) == "KeyZero" ? 0 : fresh_key();
  std::string error;
  EXPECT_EQ(seg().create(key, c.size, c.base, 1, kSegNoGroup, nullptr, &error),
            kSegInvalidParameter);
  // Dropping the five characters "/qrv." leaves the eight hex digits that messages use for the
  // key.
  EXPECT_NE(error.find("segment " + segment_name(key).substr(5)), std::string::npos) << error;
  EXPECT_EQ(access(object_path(key).c_str(), F_OK), -1);
}

// Each case breaks one rule. For EndPast4GiB, 0xfffff000 + 0x2000 is 0x100001000, which 32-bit
// arithmetic would wrap to a harmless-looking 0x1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentCreateRefusalTest,
    ::testing::Values(BadPlacement{"KeyZero", 0, 4096, kSegDefaultBase},
                      BadPlacement{"BaseZero", 1, 4096, 0},
                      BadPlacement{"BaseNotPageAligned", 1, 4096, kSegDefaultBase + 8},
                      BadPlacement{"SizeZero", 1, 0, kSegDefaultBase},
                      BadPlacement{"EndPast4GiB", 1, 0x2000, 0xfffff000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SegmentTest, CreateOfAnExistingKeyIsRefused) {
  uint32_t key = created();
  std::string error;
  // Another base than the first object's, so that an occupied range cannot be the reason for the
  // refusal and a stray mapping would show.
  EXPECT_EQ(seg().create(key, kSize, 0x40000000, 1, kSegNoGroup, nullptr, &error), kSegExists);
  EXPECT_FALSE(mapped_at(reinterpret_cast<void*>(0x40000000)));
  // The first object is untouched.
  Segment s;
  ASSERT_EQ(seg().attach(key, &s, nullptr), kSegOk);
  EXPECT_EQ(s.base, reinterpret_cast<void*>(uintptr_t{kSegDefaultBase}));
}

struct ModeCase {
  const char* name;
  bool with_group;
  mode_t mode;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class SegmentModeTest : public SegmentTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SegmentModeTest, ModeDoesNotDependOnTheUmask) {
  // With no umask bits to strip permissions, a creation mode that is too wide would show in the
  // result.
  mode_t old = umask(0);
  uint32_t key = fresh_key();
  // The process's own group, because without privileges a file can only be given to a group the
  // caller belongs to.
  gid_t group = GetParam().with_group ? getegid() : kSegNoGroup;
  std::string error;
  uint16_t rc = seg().create(key, kSize, kSegDefaultBase, 1, group, nullptr, &error);
  // Restored before the first assertion, which could otherwise leave the whole test process with
  // umask 0.
  umask(old);
  ASSERT_EQ(rc, kSegOk) << error;
  struct stat st;
  ASSERT_EQ(stat(object_path(key).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam().mode);
  if (GetParam().with_group) {
    EXPECT_EQ(st.st_gid, getegid());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SegmentModeTest,
                         ::testing::Values(ModeCase{"Private", false, 0600},
                                           ModeCase{"RegionGroup", true, 0660}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SegmentTest, AttachOfAMappedKeyReturnsThatMapping) {
  uint32_t key = created();
  Segment a, b;
  ASSERT_EQ(seg().attach(key, &a, nullptr), kSegOk);
  ASSERT_EQ(seg().attach(key, &b, nullptr), kSegOk);
  EXPECT_EQ(a.base, b.base);
  EXPECT_EQ(b.size, kSize);
  EXPECT_EQ(b.version, 7u);
  // create + two attaches: the third detach unmaps.
  ASSERT_EQ(seg().detach(key), kSegOk);
  ASSERT_EQ(seg().detach(key), kSegOk);
  EXPECT_TRUE(mapped_at(a.base));
  ASSERT_EQ(seg().detach(key), kSegOk);
  EXPECT_FALSE(mapped_at(a.base));
  EXPECT_EQ(seg().detach(key), kSegNotFound);
}

TEST_F(SegmentTest, ForkedChildGetsTheInheritedMapping) {
  uint32_t key = created();
  static_cast<uint32_t*>(reinterpret_cast<void*>(uintptr_t{kSegDefaultBase}))[0] = 5;
  pid_t pid = fork();
  if (pid == 0) {
    // GoogleTest failures recorded in the child would not reach the parent, so each check has its
    // own exit code.
    Segment s;
    if (segment_service().attach(key, &s, nullptr) != kSegOk) _exit(1);
    if (s.base != reinterpret_cast<void*>(uintptr_t{kSegDefaultBase})) _exit(2);
    auto* w = static_cast<uint32_t*>(s.base);
    if (w[0] != 5) _exit(3);
    w[1] = 6;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's 6 is visible here only because the mapping is shared; a private copy would still
  // hold 0.
  EXPECT_EQ(static_cast<uint32_t*>(reinterpret_cast<void*>(uintptr_t{kSegDefaultBase}))[1], 6u);
}

// Another part of the process (another deliverable's copy of this code) mapped it already.
TEST_F(SegmentTest, AttachAdoptsAMappingMadeElsewhereInTheProcess) {
  uint32_t key = fresh_key();
  // Created in a child, so the service in this process has no record of the key when attach meets
  // the mapping made by hand below.
  ASSERT_TRUE(created_by_child(key, kSegDefaultBase));
  int fd = shm_open(segment_name(key).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  void* own = mmap(reinterpret_cast<void*>(uintptr_t{kSegDefaultBase}), 4 * 4096,
                   PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  close(fd);
  ASSERT_EQ(own, reinterpret_cast<void*>(uintptr_t{kSegDefaultBase}));
  Segment s;
  std::string error;
  ASSERT_EQ(seg().attach(key, &s, &error), kSegOk) << error;
  EXPECT_EQ(s.base, own);
  ASSERT_EQ(seg().detach(key), kSegOk);
  EXPECT_TRUE(mapped_at(own));  // not ours to unmap
  // The test made this mapping and has to end it; teardown only detaches what the service counts.
  munmap(own, 4 * 4096);
}

TEST_F(SegmentTest, BaseInUseFailsCleanly) {
  void* base = reinterpret_cast<void*>(uintptr_t{0x50000000});
  void* taken = mmap(base, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(taken, base);
  // Create: refused, no object left.
  uint32_t key = fresh_key();
  std::string error;
  // Only the first page is taken, yet the whole range is refused: four pages from 0x50000000 end
  // at 0x50003fff.
  EXPECT_EQ(seg().create(key, kSize, 0x50000000, 1, kSegNoGroup, nullptr, &error), kSegAddressInUse);
  EXPECT_EQ(error, "segment " + segment_name(key).substr(5) +
                       ": address range 0x50000000-0x50003fff is already in use");
  EXPECT_EQ(access(object_path(key).c_str(), F_OK), -1);
  // Attach of an object made elsewhere for that base: refused, nothing mapped.
  ASSERT_TRUE(created_by_child(key, 0x4fffe000, taken));
  error.clear();
  EXPECT_EQ(seg().attach(key, nullptr, &error), kSegAddressInUse);
  EXPECT_NE(error.find("0x4fffe000-0x50001fff"), std::string::npos) << error;
  EXPECT_FALSE(mapped_at(reinterpret_cast<void*>(0x4fffe000)));
  EXPECT_EQ(seg().detach(key), kSegNotFound);
  munmap(taken, 4096);
}

TEST_F(SegmentTest, AttachRefusesKeyZeroAndMissingObjects) {
  std::string error;
  EXPECT_EQ(seg().attach(0, nullptr, &error), kSegInvalidParameter);
  uint32_t key = fresh_key();
  EXPECT_EQ(seg().attach(key, nullptr, &error), kSegNotFound);
  EXPECT_EQ(error, "segment " + segment_name(key).substr(5) + ": no such shared segment");
}

TEST_F(SegmentTest, AfterRemoveAttachFails) {
  uint32_t key = created();
  ASSERT_EQ(seg().remove(key, nullptr), kSegOk);
  // The creator keeps its mapping.
  EXPECT_TRUE(mapped_at(reinterpret_cast<void*>(uintptr_t{kSegDefaultBase})));
  // Detached first, since attach of a key still mapped here would return that mapping and not
  // notice the missing object.
  ASSERT_EQ(seg().detach(key), kSegOk);
  EXPECT_EQ(seg().attach(key, nullptr, nullptr), kSegNotFound);
  EXPECT_EQ(seg().remove(key, nullptr), kSegNotFound);
}

// The object's last bytes are the descriptor; each case spoils one thing.
struct Spoil {
  const char* name;
  off_t from_end;  // where to write, counted back from the object's end (0: grow the object)
  uint32_t value;
};
void PrintTo(const Spoil& c, std::ostream* os) { *os << c.name; }

class SegmentDescriptorTest : public SegmentTest, public ::testing::WithParamInterface<Spoil> {};

TEST_P(SegmentDescriptorTest, SpoiltDescriptorIsRefused) {
  uint32_t key = fresh_key();
  // Made by a child, because attach of a key this process had mapped would return the mapping
  // instead of reading the spoilt descriptor.
  ASSERT_TRUE(created_by_child(key, kSegDefaultBase));
  int fd = shm_open(segment_name(key).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  if (GetParam().from_end == 0) {
    // The added page is zero-filled, so the descriptor no longer forms the object's last bytes.
    ASSERT_EQ(ftruncate(fd, st.st_size + 4096), 0);
  } else {
    uint32_t v = GetParam().value;
    // For the Size case this replaces the four bytes at st_size - 24 with 1048576, far more than
    // the 12388 bytes created.
    ASSERT_EQ(pwrite(fd, &v, 4, st.st_size - GetParam().from_end), 4);
  }
  close(fd);
  std::string error;
  EXPECT_EQ(seg().attach(key, nullptr, &error), kSegBadDescriptor);
  EXPECT_NE(error.find("segment descriptor"), std::string::npos) << error;
  EXPECT_FALSE(mapped_at(reinterpret_cast<void*>(uintptr_t{kSegDefaultBase})));
}

INSTANTIATE_TEST_SUITE_P(Cases, SegmentDescriptorTest,
                         ::testing::Values(Spoil{"Magic", 40, 0xdeadbeef},
                                           Spoil{"Version", 36, 99},
                                           Spoil{"Size", 24, 1 << 20},
                                           Spoil{"ObjectGrown", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SegmentTest, AnotherUsersObjectIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give an object to another user";
  uint32_t key = created();
  ASSERT_EQ(seg().detach(key), kSegOk);
  ASSERT_EQ(chown(object_path(key).c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_EQ(seg().attach(key, nullptr, &error), kSegAccessDenied);
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
  // Starts as true, so the check below proves that the call wrote false even though it was
  // refused.
  bool removed = true;
  EXPECT_EQ(seg().remove_if_stale(key, &removed, nullptr), kSegAccessDenied);
  EXPECT_FALSE(removed);
}

TEST_F(SegmentTest, RemoveIfStaleRemovesOnlyWhenTheCreatorIsGone) {
  uint32_t mine = created();
  bool removed = true;
  EXPECT_EQ(seg().remove_if_stale(mine, &removed, nullptr), kSegOk);
  EXPECT_FALSE(removed);
  EXPECT_EQ(access(object_path(mine).c_str(), F_OK), 0);

  uint32_t orphan = fresh_key();
  // The child has been waited for, so its pid is released and the creator counts as ended. It
  // needs a second base because it inherits the mapping of the first segment over fork.
  ASSERT_TRUE(created_by_child(orphan, 0x40000000));
  ASSERT_EQ(access(object_path(orphan).c_str(), F_OK), 0);
  EXPECT_EQ(seg().remove_if_stale(orphan, &removed, nullptr), kSegOk);
  EXPECT_TRUE(removed);
  EXPECT_EQ(access(object_path(orphan).c_str(), F_OK), -1);
  EXPECT_EQ(seg().remove_if_stale(orphan, &removed, nullptr), kSegNotFound);
}

}  // namespace
}  // namespace qrv
