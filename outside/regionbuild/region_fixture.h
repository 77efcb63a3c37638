// A region for tests: built through the region builder in this process (which becomes its
// region-global process), with a fresh key, torn down at the end. Other processes attach to
// it by key().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "global/process_state.h"
#include "outside/regionbuild/region_builder.h"

namespace qrv {

class RegionFixture {
 public:
  // Builds the region with the platform's own semaphore services; the builder's hold of the
  // global lock is given back unless keep_lock.
  explicit RegionFixture(RegionParameters params = {}, bool keep_lock = false);
  ~RegionFixture();
  RegionFixture(const RegionFixture&) = delete;
  RegionFixture& operator=(const RegionFixture&) = delete;

  bool ok() const { return rc_ == 0; }
  int32_t rc() const { return rc_; }
  const std::string& error() const { return error_; }

  uint32_t key() const { return region_.key; }
  RegionArea* area() const { return region_.area; }
  uint32_t size() const { return region_.size; }
  Pcb* region_global() const { return region_.region_global; }
  GlobalRequestAnchor* anchor() { return &anchor_; }
  GlobalRequestBlock* block() { return &block_; }
  uint32_t rc_area() const { return rc_area_; }

  // Creates the four queue files in `directory` (as the region start does) and names them
  // in a queue-file block of the region. "" or what went wrong.
  std::string use_queue_files(const std::string& directory);

  // Names the database the region's task processes attach (`kind` 4 to 8, as a SIT's
  // DATABASE and DBKIND do). "" or what went wrong.
  std::string use_database(const std::string& name, uint8_t kind = 5);

  // Tears the region down now (also done by the destructor).
  void teardown();

 private:
  int32_t rc_ = 0;
  std::string error_;
  BuiltRegion region_;
  GlobalRequestAnchor anchor_{};
  GlobalRequestBlock block_{};
  uint32_t rc_area_ = 0;
};

// The entries of (type, point) in the region's trace table, in slot order up to its next slot.
std::vector<TraceEntry> trace_entries(const RegionArea* area, uint8_t type, uint8_t point);

}  // namespace qrv
