/*
 * Builds a region in the calling process, adds optional parts to it for tests and reads its trace
 * back. The constructor runs the builder with the fixture's own anchor and request block, which
 * therefore have to live as long as the region. Later changes to the area are made under the
 * global lock, which the constructor has normally given back by then.
 */
#include "outside/regionbuild/region_fixture.h"

#include <cstring>

#include "global/lock.h"
#include "global/storage.h"
#include "resource/queues/queue_files.h"

namespace qrv {

RegionFixture::RegionFixture(RegionParameters params, bool keep_lock) {
  anchor_.rc_area = &rc_area_;
  rc_ = build_region(params, platform_os_calls(), &anchor_, &block_, &region_, &error_);
  // A successful build returns holding the global lock, so there is something to release only when
  // rc_ is 0.
  if (rc_ == 0 && !keep_lock) unlock_area();
}

RegionFixture::~RegionFixture() { teardown(); }

std::string RegionFixture::use_queue_files(const std::string& directory) {
  const queues::QueueFileNames names = {"ZJTSNR", "ZJTSRC", "ZJTDNR", "ZJTDRC"};
  std::string error;
  if (!queues::ensure_queue_files(directory, names, &error)) return error;
  lock_area();
  auto* block = reinterpret_cast<uint8_t*>(
      region_get(area(), queues::kQueueBlockLength, kTypeRegionTable));
  bool ok = block != nullptr;
  if (ok) {
    // The first 8 bytes stay as region_get returned them; only the rest is cleared.
    std::memset(block + 8, 0, queues::kQueueBlockLength - 8);
    ok = queues::set_queue_file_specs(area(), block, directory, names);
    // The area gets its pointer only once the names are in place, so it does not lead to a
    // half-filled block.
    if (ok) area()->queue_file_block.set(block);
  }
  unlock_area();
  return ok ? "" : "no region storage for the queue-file block";
}

std::string RegionFixture::use_database(const std::string& name, uint8_t kind) {
  lock_area();
  const bool ok = set_region_database(area(), name, kind);
  unlock_area();
  return ok ? "" : "no region storage for the database name";
}

// Runs a second time from the destructor when a test has torn the region down early.
void RegionFixture::teardown() { teardown_region(&region_); }

std::vector<TraceEntry> trace_entries(const RegionArea* area, uint8_t type, uint8_t point) {
  std::vector<TraceEntry> found;
  const TraceTable* t = area->trace_table.get();
  // With a next slot of 4, slots 1 to 3 are searched, at indexes 0 to 2; the second bound keeps
  // the index inside the array.
  for (uint16_t n = 1; n < t->next.get() && n <= kTraceSlots; ++n) {
    if (t->slots[n - 1].type == type && t->slots[n - 1].point == point) found.push_back(t->slots[n - 1]);
  }
  return found;
}

}  // namespace qrv
