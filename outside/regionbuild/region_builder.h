// The region builder core: creates a region shared area and lays it out, and tears it down.
// The heart of the region-global process's builders (qrvginit, qrvgini2, qrvgterm); its
// parameters are plain values here.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "global/records/anchor.h"
#include "global/process_state.h"
#include "platform/segment/segment.h"

namespace qrv {

struct TraceSwitches {
  uint8_t storage = 0;        // +0x74
  uint8_t request = 0;        // +0x75
  uint8_t participant = 0;    // +0x76
  uint8_t dump = 0;           // +0x77
  uint8_t queue = 0;          // +0x78
  uint8_t schedule = 0;       // +0x79
  uint8_t table = 0;          // +0x7b
  uint8_t command = 0;        // +0x7c
  uint8_t terminal = 0;       // +0x7d
  uint8_t intercomm = 0;      // +0x7e
  uint8_t dump_on_wrap = 0;   // +0x7f
  uint8_t message = 0;        // +0x80
  uint8_t qkn = 0;            // +0x81
};

struct RegionParameters {
  uint32_t key = 0;                    // 0: a fresh key
  uint32_t base = kSegDefaultBase;     // page-aligned, the area below 4 GiB
  uint32_t pages = 256;                // pages of 4096 bytes, at most 2048
  uint16_t trace_slots = kTraceSlots;  // slots in use, 1 to 1807
  TraceSwitches switches;
  uint16_t cwa_length = 0;             // common work area
  std::string region_name;             // up to 8 characters
  std::string system_id;               // up to 4 characters
  uint16_t task_processes = 0;
  bool printer = false;
  bool gateway_tcp = false;
  bool gateway_netbios = false;
  bool gateway_named_pipes = false;
  bool gateway_ipx = false;
  uint8_t shutdown_security_mode = 0;  // +0x19a
  uint8_t shutdown_security_key = 0;   // +0x19b
  gid_t group = kSegNoGroup;           // a region group: mode 0660 owned by it
};

// The database the region's task processes attach: `name` (at most 32 characters) kept in
// region storage at +0x124, `kind` at +0x12c. The caller holds the lock. False when storage
// is short (nothing set then).
bool set_region_database(RegionArea* area, const std::string& name, uint8_t kind);

// A region this process built.
struct BuiltRegion {
  uint32_t key = 0;
  RegionArea* area = nullptr;
  uint32_t size = 0;
  Pcb* region_global = nullptr;
};

// Result codes beyond the segment service's own.
inline constexpr int32_t kBuildOk = 0;
inline constexpr int32_t kBuildBadParameter = 87;
inline constexpr int32_t kBuildRegionLives = 183;  // the key names a region whose creator lives
inline constexpr int32_t kBuildNoStorage = 8;

// The builder's steps, as the region-global process runs them.
//
// init_region (qrvginit): creates the segment (an object of the same key is replaced when
// its creator is dead, refused while it lives), lays out the control pages, the common work
// area and the storage control block, initialises the global lock, takes the trace table
// and the table descriptors from region storage and sets the trace switches. The process's
// service state (process_state()) is set to the new area with `anchor` (filled as a program
// without the global request service fills it: header, +0x18; its +0x0c is kept) and `os`.
// Returns kBuildOk holding the global lock; on failure nothing is left behind and *error
// says why.
int32_t init_region(const RegionParameters& params, const OsCalls& os,
                    GlobalRequestAnchor* anchor, BuiltRegion* out, std::string* error);

// add_region_global (qrvgini2; the caller holds the lock): the region-global process's
// control block for this process, last on the task-process chain and at +0xa8, and `block`
// filled as its connect would; `block` becomes the current request block.
int32_t add_region_global(BuiltRegion* region, GlobalRequestAnchor* anchor,
                          GlobalRequestBlock* block, std::string* error);

// Writes the area's magic and layout version: from then on an attach accepts the region.
void publish_region(BuiltRegion* region);

// All three in a row; on failure nothing is left behind.
int32_t build_region(const RegionParameters& params, const OsCalls& os,
                     GlobalRequestAnchor* anchor, GlobalRequestBlock* block, BuiltRegion* out,
                     std::string* error);

// qrvgterm: unmaps and removes the region's object; the process's service state forgets it.
void teardown_region(BuiltRegion* region);

}  // namespace qrv
