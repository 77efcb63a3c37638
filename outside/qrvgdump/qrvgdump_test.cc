// The dump writer on a region fixture: the sections and areas in order with the region's own
// bytes, the trace table, the datasets A and B with the dump number, damaged chains, the lock
// and a files directory that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "global/lock.h"
#include "global/records/anchor.h"
#include "global/storage.h"
#include "global/services.h"
#include "global/trace.h"
#include "outside/qrvgdump/dump_records.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "platform/lock/global_lock.h"

namespace qrv {
namespace {

using dump::Area;

// Loads and calls the writer by name as a production caller would, then cancels the module so that
// each dump starts with a fresh load. The -1 start keeps an rc nobody set from looking like the 0
// of a good dump.
int32_t dump(GlobalRequestAnchor* anchor) {
  int32_t rc = -1;
  EXPECT_TRUE(call_by_name("QRVGDUMP", &rc, anchor).ok());
  loader().cancel("qrvgdump");
  return rc;
}

// Reads a dataset back as its titles and areas, in file order. The default path is relative and
// matches the writer only while ZJDIR is unset, when it writes to the current directory.
std::vector<Area> dumped(const std::string& path = dump::kDumpDataset) {
  std::vector<dump::Record> records;
  EXPECT_TRUE(dump::read_dataset(path, &records)) << path;
  return dump::areas_of(records);
}

// Titles and areas in the form "Tn" (section n) and "tt@address".
std::vector<std::string> outline(const std::vector<Area>& areas) {
  std::vector<std::string> out;
  char buf[32];
  for (const Area& a : areas) {
    // A nonzero section marks a title; an area has section 0 and is told by its type and address.
    // Type 0xFD at 0x1000 becomes "FD@00001000".
    if (a.marker.section != 0) {
      std::snprintf(buf, sizeof buf, "T%u", a.marker.section);
    } else {
      std::snprintf(buf, sizeof buf, "%02X@%08x", a.marker.type, a.marker.address.get());
    }
    out.push_back(buf);
  }
  return out;
}

// Builds the expected text for an area. The format must stay the same as in outline(), and the
// address is cut to its low 32 bits as the writer does.
std::string at(uint8_t type, const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X@%08x", type, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// Fixture with a real region whose chains the tests fill by hand through block(), push() and
// table(). Elements go straight onto the area's heads, so the tests decide the chain order and can
// damage links and lengths afterwards. dir_ is declared before f_, so the directory exists before
// the region is built and outlives it.
class DumpWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.ok()) << f_.error();
    a_ = f_.area();
    a_->storage_control->once = kOnceDone;
    // The name field is eight bytes, blank-padded and without a terminator; the files directory of
    // the last test is derived from it.
    std::memcpy(a_->region_name, "DUMPREG ", 8);
  }
  // `length` includes the 8-byte header, which the fill leaves alone. The 0x5A pattern gives the
  // body known nonzero bytes for the comparison with the dump.
  ElementHeader* block(uint32_t length, uint8_t type) {
    ElementHeader* e = region_get(a_, length, type);
    EXPECT_NE(e, nullptr);
    std::memset(reinterpret_cast<uint8_t*>(e) + 8, 0x5A, length - 8);
    return e;
  }
  // Puts the element at the front, so a chain reads newest first. The old head must go into the
  // new link before the head is moved, or the rest of the chain is lost.
  template <typename T>
  ElementHeader* push(Ptr32<T>& head, uint32_t length, uint8_t type) {
    ElementHeader* e = block(length, type);
    e->link.set_raw(head.raw());
    head.set_raw(area_address(e));
    return e;
  }
  // A hashed table of the region with one entry in bucket 5.
  TableDescriptor* table(Ptr32<TableDescriptor>& head, uint8_t entry_type, ElementHeader** entry) {
    // The block comes filled with 0x5A, so the buckets must be cleared, or the walker would take
    // 0x5A5A5A5A for an entry's address. The element is allocated as kTypeRegionTable, which the
    // dump shows as a hash table, 0xB3.
    auto* d = reinterpret_cast<TableDescriptor*>(block(sizeof(TableDescriptor), kTypeRegionTable));
    std::memset(d->buckets, 0, sizeof d->buckets);
    d->header.link.clear();
    *entry = push(d->buckets[4], 48, entry_type);
    head.set(d);
    return d;
  }
  // Kind 8 asks for the chains of the whole region; `force` adds the free list only when it is
  // 0xFF.
  void system_dump_fields(uint8_t force) {
    GlobalRequestAnchor* an = f_.anchor();
    std::memcpy(an->dump_code, "DUMP    ", 8);
    std::memcpy(an->dump_caller, "qrvgtrtd", 8);
    an->dump_kind = 8;
    an->dump_force = force;
  }

  ScopedTempDir dir_;
  RegionFixture f_;
  RegionArea* a_ = nullptr;
};

// Fills most kinds of chain, then compares the outline of the dump with the expected order and
// each area's bytes with live storage. Nothing may change the region between the dump and the
// comparison.
TEST_F(DumpWriterTest, SystemDumpHoldsEveryChainInOrderWithTheRegionsBytes) {
  // Two task blocks, a terminal entry, schedule elements, tables, files, a KJ_SCPGET block.
  ElementHeader* task1 = push(a_->task_chain, kPcbLength, kTypeTaskPcb);
  ElementHeader* task2 = push(a_->task_chain, kPcbLength, kTypeTaskPcb);
  ElementHeader* terminal = nullptr;
  TableDescriptor* tct = table(a_->terminal_table, kTypeTerminalPcb, &terminal);
  ElementHeader* ready = push(a_->general_queue, 52, kTypeScheduleReady);
  ElementHeader* timed = push(a_->schedule_chain, 52, kTypeScheduleTimed);
  ElementHeader* tran = nullptr;
  ElementHeader* prog = nullptr;
  TableDescriptor* pct = table(a_->transaction_table, 0xF8, &tran);
  TableDescriptor* ppt = table(a_->program_table, 0xFB, &prog);
  ElementHeader* file = push(a_->file_list, 64, 0xF9);
  ElementHeader* main_block = push(a_->scpget_chain, 32, 0xE1);
  for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(trace(0x30, 1, kKindEvent, i, 0), 0u);

  system_dump_fields(0);
  ASSERT_EQ(dump(f_.anchor()), 0);
  const std::vector<Area> areas = dumped();
  const TraceTable* t = a_->trace_table.get();
  // push() puts the newest first, so task2 stands before task1. A section with nothing on its
  // chains still has its title, such as T8 and T10, and T11 comes last although its number is
  // lower than T17 to T20.
  const std::vector<std::string> want = {
      "T1", at(0xA3, f_.anchor()), at(0xFD, a_), at(0xFE, t),
      "T2", at(0xF2, task2), at(0xF2, task1), at(0xF2, f_.region_global()),
      "T3", at(0xB3, tct), at(0xF3, terminal),
      "T4", at(0xF6, ready),
      "T5", at(0xF5, timed),
      "T6", at(0xB3, pct), at(0xF8, tran),
      "T7", at(0xF9, file), "T8", "T9", at(0xB3, ppt), at(0xFB, prog), "T10",
      "T17", "T18", "T19", "T20",
      "T11", at(0xE1, main_block)};
  std::vector<std::string> got = outline(areas);
  // The builder's own tables (enqueue, name) sit in their sections; compare without them.
  std::vector<std::string> mine;
  // The filter drops only areas that `want` does not name; a named area that is lost, repeated or
  // out of order still fails the comparison.
  for (const std::string& s : got)
    if (s[0] == 'T' || std::find(want.begin(), want.end(), s) != want.end()) mine.push_back(s);
  EXPECT_EQ(mine, want);

  // Each area's length and bytes are the region's own.
  for (const Area& ar : areas) {
    // Titles carry no region bytes, and the dump request (0xA3) is a record the writer puts
    // together itself, so neither can be compared with the area.
    if (ar.marker.section != 0 || ar.marker.type == 0xA3) continue;
    const uint32_t address = ar.marker.address.get();
    ASSERT_TRUE(inside_area(a_, address, static_cast<uint32_t>(ar.bytes.size())));
    EXPECT_EQ(ar.marker.length.get(), ar.bytes.size());
    // The area header's lock showed this process holding it; the rest is as it stands.
    const size_t from = ar.marker.type == 0xFD ? offsetof(RegionArea, storage_control) : 0;
    EXPECT_EQ(std::memcmp(ar.bytes.data() + from, from_area_address(address) + from, ar.bytes.size() - from), 0)
        << std::hex << address;
  }
  EXPECT_EQ(areas[2].bytes.size(), kAreaCwaOffset + a_->cwa_length.get());
  // The trace table is dumped whole, used slots or not: 8 bytes of head and 24 for each slot, so a
  // count of 100 would give 2408.
  EXPECT_EQ(areas[3].bytes.size(), 8 + 24u * t->count.get());
  const auto* request = reinterpret_cast<const dump::DumpRequestRecord*>(areas[1].bytes.data());
  ASSERT_EQ(areas[1].bytes.size(), 40u);
  EXPECT_EQ(std::string(request->code, 8), "DUMP    ");
  EXPECT_EQ(std::string(request->caller, 8), "qrvgtrtd");
  EXPECT_EQ(request->kind, 8);
  // No earlier dataset is there, so its number counts as 0 and this dump gets 1.
  EXPECT_EQ(request->number.get(), 1u);
  EXPECT_EQ(request->pid.get(), current_pid());
  EXPECT_EQ(areas[0].marker.length.get(), 1u);  // the dump number
  EXPECT_EQ(f_.anchor()->dump_written, 1u);
  struct stat st;
  ASSERT_EQ(stat(dump::kDumpDataset, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  for (const std::string& s : got) EXPECT_NE(s, "T12");  // no FAQE chain without /f
}

// The second dump takes its number from the start marker of the first, 1 + 1 = 2, and the first
// must survive byte for byte under the previous name.
TEST_F(DumpWriterTest, FreeChainOnlyWhenAskedAndTheSecondDumpKeepsTheFirst) {
  system_dump_fields(0);
  ASSERT_EQ(dump(f_.anchor()), 0);
  const std::string first = read_file(dump::kDumpDataset);
  system_dump_fields(0xFF);
  ASSERT_EQ(dump(f_.anchor()), 0);
  EXPECT_EQ(read_file(dump::kPreviousDumpDataset), first);
  EXPECT_EQ(f_.anchor()->dump_written, 2u);
  const std::vector<Area> areas = dumped();
  EXPECT_EQ(areas[0].marker.length.get(), 2u);
  size_t faqe = 0;
  for (; faqe < areas.size() && areas[faqe].marker.section != dump::kSectionFaqe; ++faqe) {}
  ASSERT_LT(faqe + 1, areas.size());
  // The walk begins at the sentinel's forward link, so the first area after the title is that
  // block and not the sentinel. Reading the live list here relies on nothing having taken region
  // storage since the dump.
  const FreeBlock* first_free = a_->storage_control->sentinel.next.get();
  EXPECT_EQ(areas[faqe + 1].marker.type, kTypeFree);
  EXPECT_EQ(areas[faqe + 1].marker.address.get(), area_address(first_free));
  EXPECT_EQ(areas[faqe + 1].bytes.size(), first_free->length.get());
  // Nothing in the files directory but the two datasets.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(".")) files += e.path().filename() != "" ? 1 : 0;
  EXPECT_EQ(files, 2u);
}

// Three kinds of damage on three chains: a link out of the area, a loop and an impossible length.
// Each ends its own chain, and the sections behind it must still appear.
TEST_F(DumpWriterTest, DamagedChainsEndAtTheirBadLink) {
  ElementHeader* good = push(a_->file_list, 64, 0xF9);
  good->link.set_raw(0x10);  // outside the area
  ElementHeader* loop = push(a_->td_queue_list, 64, 0xFA);
  loop->link.set(loop);      // on itself
  ElementHeader* bad_length = push(a_->queue_name_list, 64, 0xFC);
  // 0xFFFFF0 reaches past the end of the area. The length is checked before anything is written,
  // so this element is left out altogether, whereas the two with bad links are dumped once before
  // the link is followed.
  bad_length->length.set(0xFFFFF0);
  system_dump_fields(0);
  ASSERT_EQ(dump(f_.anchor()), 0);
  const std::vector<std::string> got = outline(dumped());
  auto count = [&](const std::string& s) { return std::count(got.begin(), got.end(), s); };
  EXPECT_EQ(count(at(0xF9, good)), 1);
  EXPECT_EQ(count(at(0xFA, loop)), 1);
  EXPECT_EQ(count(at(0xFC, bad_length)), 0);
  // Without the free list T11 is the last title, and its chain is empty here, so the title itself
  // ends the outline.
  EXPECT_EQ(got.back(), "T11");  // the dump went on to its end
}

// Kind 3 is 1 + 2, the area and the segments together.
TEST_F(DumpWriterTest, TransactionDumpHoldsTaskStorageAndTheTransactionsAreas) {
  GlobalRequestAnchor* an = f_.anchor();
  an->blocks = f_.block();
  void* own = task_get(f_.block(), 40, 0xD1);
  ASSERT_NE(own, nullptr);
  std::memset(own, 'T', 40);
  char area[100];
  std::memset(area, 'A', sizeof area);
  char seg1[10], seg2[5000];
  std::memset(seg1, '1', sizeof seg1);
  std::memset(seg2, '2', sizeof seg2);
  void* segs[2] = {seg1, seg2};
  uint8_t lengths[8];
  // The lengths are a packed list of 4-byte big-endian numbers, entry i at offset 4 * i, in step
  // with the pointers in `segs`.
  store_be32(lengths, sizeof seg1);
  store_be32(lengths + 4, sizeof seg2);
  an->dump_kind = 3;
  an->dump_area = area;
  an->dump_area_length = sizeof area;
  an->dump_segments = segs;
  an->dump_segment_lengths = lengths;
  an->dump_segment_count = 2;
  ASSERT_EQ(dump(an), 0);
  const std::vector<Area> areas = dumped();
  // Start title, request, area header, trace table, local storage title, one task block, the named
  // area and two segments make nine, at the indexes used below.
  ASSERT_EQ(areas.size(), 9u);
  EXPECT_EQ(areas[4].marker.section, dump::kSectionLocalStorage);
  EXPECT_EQ(areas[5].marker.type, 0xD1);
  // 40 bytes asked for plus the 8-byte header, so the data starts at +8.
  EXPECT_EQ(areas[5].bytes.size(), 48u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(areas[5].bytes.data()) + 8, 40), std::string(40, 'T'));
  EXPECT_EQ(areas[6].marker.type, dump::kTypeUserStorage);
  EXPECT_EQ(std::string(areas[6].bytes.begin(), areas[6].bytes.end()), std::string(100, 'A'));
  EXPECT_EQ(areas[7].bytes.size(), 10u);
  EXPECT_EQ(areas[8].bytes.size(), 5000u);
  // The 5000-byte segment lies in the next area, in two data records.
  std::vector<dump::Record> records;
  ASSERT_TRUE(dump::read_dataset(dump::kDumpDataset, &records));
  // A data record takes up to 4096 bytes, which leaves 904 for the last one.
  EXPECT_EQ(records.back().bytes.size(), 5000u - 4096u);
  task_free_all(f_.block());
}

TEST_F(DumpWriterTest, TakesTheLockWhenNotHeldAndGivesOnlyThatBack) {
  system_dump_fields(0);
  ASSERT_EQ(dump(f_.anchor()), 0);
  EXPECT_EQ(fs_ram_sem_state(a_->global_lock).owner, 0);
  const std::vector<Area> areas = dumped();
  // The dumped area header shows this process holding the lock while it was copied.
  const FsSemState held = fs_ram_sem_state(areas[2].bytes.data() + kAreaGlobalLockOffset);
  EXPECT_EQ(held.owner, static_cast<pid_t>(current_pid()));
  // Now the lock is held before the call. The writer sees its own process as owner and neither
  // requests nor clears it, so the count must still be 1 afterwards.
  ASSERT_EQ(lock_area(), 0u);
  ASSERT_EQ(dump(f_.anchor()), 0);
  EXPECT_EQ(fs_ram_sem_state(a_->global_lock).owner, static_cast<pid_t>(current_pid()));
  EXPECT_EQ(fs_ram_sem_state(a_->global_lock).count, 1);
  ASSERT_EQ(unlock_area(), 0u);
}

TEST_F(DumpWriterTest, AnotherProcessTakingStorageMeanwhileNeverShowsHalfDone) {
  // A second process takes and gives back KJ_SCPGET blocks while this one dumps with the free
  // list: each dump shows the free list and the taken blocks of one moment, never overlapping.
  uint8_t* flags = reinterpret_cast<uint8_t*>(block(16, 0x42)) + 8;
  // The flags lie in the region because both processes must see them after the fork; a local
  // variable would be copied. The block is on no chain, so it never shows up in the ranges, and
  // its 0x5A fill must be cleared first.
  flags[0] = flags[1] = 0;
  const pid_t child = fork_child([&] {
    std::atomic_ref<uint8_t>(flags[0]).store(1);
    // The round limit ends the child even if the parent never sets the stop flag. Lengths run from
    // 40 to 152 in steps of 16, so blocks of different sizes are split off and given back.
    for (int n = 0; std::atomic_ref<uint8_t>(flags[1]).load() == 0 && n < 1000000; ++n) {
      StorageRequest r{};
      r.length.set(40 + 16 * (n % 8));
      if (scpget_service(&r) != 0 || r.result != 0) return 1;
      StorageRequest f{};
      f.address.set_raw(r.address.raw());
      if (scpfree_service(&f) != 0) return 2;
    }
    return 0;
  });
  // Dumping starts only once the child is running, or the dumps could all be over before it takes
  // any storage.
  ASSERT_TRUE(wait_until([&] { return std::atomic_ref<uint8_t>(flags[0]).load() == 1; }, 10000));
  system_dump_fields(0xFF);
  for (int d = 0; d < 20; ++d) {
    SCOPED_TRACE(d);
    ASSERT_EQ(dump(f_.anchor()), 0);
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // taken and free blocks
    uint8_t section = 0;
    for (const Area& a : dumped()) {
      // Areas do not name their section, so the last title seen tells where each belongs.
      if (a.marker.section != 0) section = a.marker.section;
      if (a.marker.section == 0 && (section == dump::kSectionMain || section == dump::kSectionFaqe))
        ranges.emplace_back(a.marker.address.get(), a.marker.address.get() + static_cast<uint32_t>(a.bytes.size()));
    }
    std::sort(ranges.begin(), ranges.end());
    // After sorting by start, comparing neighbours is enough. Ranges may touch: 0x100 to 0x140
    // followed by 0x140 passes, followed by 0x138 fails.
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first) << std::hex << ranges[i].first;
  }
  std::atomic_ref<uint8_t>(flags[1]).store(1);
  EXPECT_EQ(wait_child(child, 30000), 0);
}

TEST_F(DumpWriterTest, AFilesDirectoryThatCannotBeWrittenLeavesTheDatasetsAsTheyWere) {
  system_dump_fields(0);
  ASSERT_EQ(dump(f_.anchor()), 0);
  // Two dumps, so that both datasets exist and a change to either would be noticed.
  ASSERT_EQ(dump(f_.anchor()), 0);
  const std::string a = read_file(dump::kDumpDataset);
  const std::string b = read_file(dump::kPreviousDumpDataset);
  ASSERT_EQ(mkdir("zj", 0700), 0);
  const std::string zj = dir_.path() + "/zj";
  setenv("ZJDIR", zj.c_str(), 1);  // no files/sys below it
  // An EXPECT and not an ASSERT, so that a failure still reaches unsetenv; the variable holds for
  // the whole process and would redirect later tests.
  EXPECT_EQ(dump(f_.anchor()), ENOENT);
  unsetenv("ZJDIR");
  EXPECT_EQ(read_file(dump::kDumpDataset), a);
  EXPECT_EQ(read_file(dump::kPreviousDumpDataset), b);
  // The number is stored only after the datasets were replaced, so the failed dump leaves 2 here.
  EXPECT_EQ(f_.anchor()->dump_written, 2u);
  EXPECT_EQ(fs_ram_sem_state(a_->global_lock).owner, 0);
}

TEST_F(DumpWriterTest, ANamedRegionDumpsIntoItsFilesDirectory) {
  const std::string zj = dir_.path() + "/zj";
  std::filesystem::create_directories(zj + "/files/sys");
  std::filesystem::create_directories(dir_.path() + "/base/DUMPREG/files/reg");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the writer reads REGIONBASE from it.
  std::ofstream(zj + "/files/sys/global.cfg") << "REGIONBASE = " << dir_.path() << "/base\n";
  setenv("ZJDIR", zj.c_str(), 1);
  system_dump_fields(0);
  EXPECT_EQ(dump(f_.anchor()), 0);
  unsetenv("ZJDIR");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/base/DUMPREG/files/reg/qrvdumpa.rec"));
  EXPECT_FALSE(std::filesystem::exists(dump::kDumpDataset));
}

}  // namespace
}  // namespace qrv
