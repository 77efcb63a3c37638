/*
 * These tests build regions in shared memory and check what the builder leaves behind: the layout
 * of a fresh area, the refusal of bad parameters, what happens when a key is already in use, the
 * segment's file mode and the hold of the global lock. Where a build should succeed in this
 * process, RegionFixture does it and tears the region down when the test ends. Refusals call
 * build_region directly, so that the return code and the untouched output can be seen. Segments
 * are looked up by key under /dev/shm, which shows whether one exists without attaching to it.
 */
#include "outside/regionbuild/region_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "global/chain.h"
#include "global/storage.h"
#include "global/token.h"
#include "outside/regionbuild/region_fixture.h"
#include "platform/clock/clock.h"

namespace qrv {
namespace {

// The segment name is joined to the directory without a separator, so segment_name has to supply
// the leading slash. Any failure of stat counts as absent.
bool segment_exists(uint32_t key) {
  struct stat st;
  return stat(("/dev/shm" + segment_name(key)).c_str(), &st) == 0;
}

TEST(GrsRegionBuilder, FreshAreaIsLaidOut) {
  RegionParameters p;
  p.pages = 100;
  p.trace_slots = 500;
  p.cwa_length = 600;
  p.region_name = "REGA";
  p.system_id = "SYS1";
  p.task_processes = 3;
  p.printer = true;
  RegionFixture f(p);
  ASSERT_TRUE(f.ok()) << f.error();
  RegionArea* a = f.area();

  EXPECT_EQ(std::memcmp(a->magic, kAreaMagic, 4), 0);
  EXPECT_EQ(a->layout_version.get(), kAreaLayoutVersion);
  EXPECT_EQ(a->self.raw(), kSegDefaultBase);
  // The area must be mapped at the very address it records for itself, because the 32-bit pointers
  // inside it are resolved as addresses.
  EXPECT_EQ(area_address(a), kSegDefaultBase);
  EXPECT_EQ(a->region_state, kStateNotStarted);
  // Names are blank-padded to their field: REGA fills 4 of the 8 bytes and the other 4 must be
  // blanks, not zeros.
  EXPECT_EQ(std::memcmp(a->region_name, "REGA    ", 8), 0);
  EXPECT_EQ(std::memcmp(a->system_id, "SYS1", 4), 0);
  EXPECT_EQ(a->task_processes.get(), 3);
  EXPECT_EQ(a->printer_support, 1);
  EXPECT_EQ(a->cwa_length.get(), 600);
  for (std::size_t i = 0; i < kAreaPrinterCopyLength; ++i) {
    EXPECT_EQ(reinterpret_cast<uint8_t*>(a)[kAreaPrinterCopyOffset + i], 0);
  }

  TraceTable* t = a->trace_table.get();
  ASSERT_NE(t, nullptr);
  // Slots are numbered from 1, so a next slot of 1 means that nothing has been traced yet.
  EXPECT_EQ(t->next.get(), 1);
  // The count follows the 500 slots asked for, but the length is that of the whole TraceTable, so
  // a lower slot count does not make the table smaller.
  EXPECT_EQ(t->count.get(), 500);
  EXPECT_EQ(t->length.get(), sizeof(TraceTable));

  // The page map marks the control pages and the pages grown for the tables; free blocks and
  // the blocks taken account for every byte of the grown pages.
  StorageControl* scb = a->storage_control.get();
  EXPECT_EQ(scb->pages.get(), 100);
  EXPECT_EQ(scb->once, 0);
  const uint32_t scb_start = area_address(scb) - area_address(a);
  // The 600-byte work area lies before the storage control block, so the block may not start
  // earlier than its end.
  EXPECT_GE(scb_start, kAreaCwaOffset + 600);
  // Rounds the end of the storage control block up to whole pages. If it ended one byte into a
  // second page, control would be 2.
  const uint32_t control = (scb_start + sizeof(StorageControl) + kPageSize - 1) / kPageSize;
  uint32_t in_use = 0;
  // Pages are numbered from 1 while the map is indexed from 0, hence pg - 1 throughout.
  for (uint32_t pg = 1; pg <= 100; ++pg) {
    if (scb->page_map[pg - 1] == 1) {
      ++in_use;
    } else {
      EXPECT_EQ(scb->page_map[pg - 1], 0);
    }
    if (pg <= control) {
      EXPECT_EQ(scb->page_map[pg - 1], 1) << pg;
    }
  }
  // Storage taken by a fresh build: the trace table, seven table descriptors of 288 bytes and the
  // region-global PCB. A build that takes anything more from region storage has to be added here,
  // or the sum below fails.
  const uint32_t taken = sizeof(TraceTable) + 7 * 288 + kPcbLength;
  EXPECT_EQ(free_region_bytes(a) + taken, (in_use - control) * kPageSize);
  EXPECT_EQ(check_region_storage(a), "");

  Pcb* g = a->region_global.get();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->header.type, kTypeTaskPcb);
  EXPECT_EQ(g->header.length.get(), kPcbLength);
  EXPECT_EQ(g->state, 1);
  EXPECT_EQ(g->pid.get(), current_pid());
  EXPECT_NE(g->start_time.get(), 0u);
  EXPECT_EQ(g->wait_sem.get(), 0u);
  EXPECT_EQ(chain_last<4>(a->task_chain), g);
  // The PCB holds a token for its request block instead of a pointer; resolving it must lead back
  // to the block the fixture passed in.
  EXPECT_EQ(resolve_token(g->request_block.get()), f.block());

  Ptr32<TableDescriptor>* descriptors[] = {&a->terminal_table,    &a->connection_alias_index,
                                           &a->connection_name_index, &a->transaction_table,
                                           &a->program_table,     &a->name_table,
                                           &a->enqueue_table};
  for (Ptr32<TableDescriptor>* d : descriptors) {
    ASSERT_TRUE(*d);
    EXPECT_EQ(d->get()->header.link.raw(), 0u);
    for (const auto& bucket : d->get()->buckets) EXPECT_EQ(bucket.raw(), 0u);
  }
  EXPECT_EQ(a->bound_chain.raw(), 0u);
  EXPECT_EQ(a->scpget_chain.raw(), 0u);
  EXPECT_EQ(a->schedule_chain.raw(), 0u);

  // The region-global process's request block, as a connect fills it.
  GlobalRequestBlock* b = f.block();
  EXPECT_EQ(b->type, kBlockType);
  EXPECT_EQ(b->length.get(), kBlockLength);
  EXPECT_EQ(b->pcb, g);
  EXPECT_EQ(b->task_number, 1u);
  // The counter holds the next number to give out: the region-global process took 1, so 2 follows.
  EXPECT_EQ(a->task_counter.get(), 2u);
  EXPECT_EQ(b->pid, current_pid());
  EXPECT_EQ(b->requester_class, kClassRegionProcess);
  EXPECT_EQ(b->response, 0);
  EXPECT_EQ(f.anchor()->blocks, b);

  // The key is copied first because f.key() reads the same BuiltRegion that teardown works on.
  const uint32_t key = f.key();
  EXPECT_TRUE(segment_exists(key));
  f.teardown();
  EXPECT_FALSE(segment_exists(key));
  Segment seg;
  EXPECT_EQ(segment_service().attach(key, &seg, nullptr), kSegNotFound);
}

// Each case starts from the default parameters and spoils them in one respect. A refusal must give
// a message and leave neither a segment nor an area pointer.
TEST(GrsRegionBuilder, RefusesParametersThatDoNotFit) {
  struct Case {
    const char* what;
    void (*set)(RegionParameters&);
  } cases[] = {
      {"pages 0", [](RegionParameters& p) { p.pages = 0; }},
      {"pages 2049", [](RegionParameters& p) { p.pages = 2049; }},
      {"too few pages", [](RegionParameters& p) { p.pages = 12; }},
      {"work area too long", [](RegionParameters& p) { p.pages = 20; p.cwa_length = 40000; }},
      {"slots 0", [](RegionParameters& p) { p.trace_slots = 0; }},
      {"slots 1808", [](RegionParameters& p) { p.trace_slots = 1808; }},
      {"base 0", [](RegionParameters& p) { p.base = 0; }},
      {"base unaligned", [](RegionParameters& p) { p.base = 0x30000100; }},
      {"base near 4 GiB", [](RegionParameters& p) { p.base = 0xFFFF0000u; }},
      {"region name", [](RegionParameters& p) { p.region_name = "NINECHARS"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegionParameters p;
    p.key = draw_segment_key();
    c.set(p);
    GlobalRequestAnchor anchor{};
    GlobalRequestBlock block{};
    BuiltRegion out;
    std::string error;
    EXPECT_EQ(build_region(p, platform_os_calls(), &anchor, &block, &out, &error), kBuildBadParameter);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(segment_exists(p.key));
    EXPECT_EQ(out.area, nullptr);
  }
}

// This is the lower limit from the accepted side; the refusal test above uses 12 pages, one fewer,
// for its case of too few.
TEST(GrsRegionBuilder, SmallestAreaThatFits) {
  RegionParameters p;
  p.pages = 13;  // one control page, eleven for the trace table, one for the rest
  RegionFixture f(p);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(check_region_storage(f.area()), "");
}

TEST(GrsRegionBuilder, SameKeyRefusedWhileItsCreatorLives) {
  RegionFixture first;
  ASSERT_TRUE(first.ok()) << first.error();
  RegionParameters p;
  p.key = first.key();
  // With a base of its own, the second build should be turned down because of the key and not
  // because of the address.
  p.base = 0x40000000;
  GlobalRequestAnchor anchor{};
  GlobalRequestBlock block{};
  BuiltRegion out;
  std::string error;
  EXPECT_EQ(build_region(p, platform_os_calls(), &anchor, &block, &out, &error), kBuildRegionLives);
  EXPECT_NE(error.find("lives"), std::string::npos);
  // The refused build must not have touched the living region.
  EXPECT_EQ(std::memcmp(first.area()->magic, kAreaMagic, 4), 0);
}

TEST(GrsRegionBuilder, SameKeyReplacedWhenItsCreatorDied) {
  const uint32_t key = draw_segment_key();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RegionParameters p;
    p.key = key;
    GlobalRequestAnchor anchor{};
    GlobalRequestBlock block{};
    BuiltRegion out;
    std::string error;
    // _exit skips destructors and no teardown is called, so the segment outlives the child. The
    // exit status tells the parent whether the build worked.
    _exit(build_region(p, platform_os_calls(), &anchor, &block, &out, &error) == 0 ? 0 : 1);
  }
  int status = 0;
  // Reaping the child matters as well as its status: until then its pid still exists as a zombie,
  // and the creator would not be fully gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(segment_exists(key));  // left behind by a creator that is gone
  RegionParameters p;
  p.key = key;
  RegionFixture f(p);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.key(), key);
  EXPECT_EQ(f.area()->region_global->pid.get(), current_pid());
}

TEST(GrsRegionBuilder, ModeFollowsTheRegionGroup) {
  struct Case {
    gid_t group;
    mode_t mode;
  } cases[] = {{kSegNoGroup, 0600}, {getgid(), 0660}};
  for (const Case& c : cases) {
    RegionParameters p;
    p.group = c.group;
    RegionFixture f(p);
    ASSERT_TRUE(f.ok()) << f.error();
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm" + segment_name(f.key())).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. Without a group only the owner
    // has access (0600); with one, the group may read and write too (0660).
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

TEST(GrsRegionBuilder, ReturnsHoldingTheLock) {
  RegionFixture f(RegionParameters{}, /*keep_lock=*/true);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_TRUE(process_state().holds_lock());
  // The hold is checked twice, in this process's own state and in the lock word in shared memory,
  // since the two must agree.
  EXPECT_EQ(fs_ram_sem_state(f.area()->global_lock).owner, static_cast<pid_t>(current_pid()));
}

}  // namespace
}  // namespace qrv
