/*
 * Creates a region's shared segment, lays out its control pages, takes its tables from region
 * storage and connects the building process to it. The steps run in a fixed order: init_region,
 * then add_region_global, then publish_region, which writes the magic only when the rest is in
 * place. init_region returns with the global lock held, and the later steps change shared chains
 * and counters under it. The process state, which points at the area, has to be ended before the
 * segment is detached, both when a build is undone and in teardown_region.
 */
#include "outside/regionbuild/region_builder.h"

#include <cstring>

#include "global/chain.h"
#include "global/lock.h"
#include "global/storage.h"
#include "global/token.h"
#include "platform/clock/clock.h"
#include "platform/lock/global_lock.h"

namespace qrv {
namespace {

// The highest 32-bit address. The check adds one in 64-bit arithmetic, so an area may end exactly
// at 4 GiB: base 0xFFF00000 with 256 pages is accepted, with 257 it is not.
constexpr uint32_t kAddressLimit = 0xFFFFFFFFu;

// Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32.
uint32_t align16(uint32_t v) { return (v + 15) & ~uint32_t{15}; }

// Bytes from the area's start to the end of the storage control block, which follows the
// control fields and the common work area.
uint32_t scb_offset(uint16_t cwa_length) { return align16(kAreaCwaOffset + cwa_length); }
// Rounds up to whole pages, so a longer common work area pushes the storage control block back and
// can cost the region storage further pages.
uint32_t control_pages(uint16_t cwa_length) {
  return (scb_offset(cwa_length) + sizeof(StorageControl) + kPageSize - 1) / kPageSize;
}

// Pages the region storage needs at least: the trace table, then the seven descriptors and
// the region-global block.
constexpr uint32_t kStoragePages =
    (sizeof(TraceTable) + kPageSize - 1) / kPageSize +
    (7 * ((sizeof(TableDescriptor) + 15) & ~15u) + kPcbLength + kPageSize - 1) / kPageSize;

// The text must fit the field, as its whole length is copied; check() ensures this for the region
// name and system id before anything is laid out.
void blank_padded(char* field, std::size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), text.size());
}

// Returns the code it is given so that a caller can set the text and leave in one statement; a
// null error pointer just drops the text.
int32_t fail(std::string* error, int32_t rc, const std::string& text) {
  if (error != nullptr) *error = text;
  return rc;
}

// Runs before the segment exists, so a refused parameter needs no undoing.
int32_t check(const RegionParameters& p, std::string* error) {
  if (p.pages == 0 || p.pages > kMaxPages) {
    return fail(error, kBuildBadParameter,
                "pages must be 1 to 2048, not " + std::to_string(p.pages));
  }
  if (p.trace_slots == 0 || p.trace_slots > kTraceSlots) {
    return fail(error, kBuildBadParameter,
                "trace slots must be 1 to 1807, not " + std::to_string(p.trace_slots));
  }
  // The sum is formed in 64 bits because in 32 bits an area crossing 4 GiB would wrap to a small
  // address and pass.
  if (p.base == 0 || p.base % kPageSize != 0 ||
      uint64_t{p.base} + uint64_t{p.pages} * kPageSize > uint64_t{kAddressLimit} + 1) {
    return fail(error, kBuildBadParameter,
                "base " + std::to_string(p.base) + " is not page-aligned below 4 GiB for the area");
  }
  if (p.region_name.size() > 8) return fail(error, kBuildBadParameter, "region name longer than 8");
  if (p.system_id.size() > 4) return fail(error, kBuildBadParameter, "system id longer than 4");
  // This is a minimum: an area with exactly this many pages is accepted.
  const uint32_t need = control_pages(p.cwa_length) + kStoragePages;
  if (need > p.pages) {
    return fail(error, kBuildBadParameter,
                "the control fields, common work area and trace table need " +
                    std::to_string(need) + " pages, the area has " + std::to_string(p.pages));
  }
  return kBuildOk;
}

// With key 0, fresh keys are drawn until one is unused, and any result other than "exists" ends
// the loop. With a given key, an existing segment is removed only if it is stale, and creation is
// then tried once more; if the key is taken again in between, that result goes back to the caller.
int32_t create(const RegionParameters& p, Segment* seg, std::string* error) {
  // Cannot overflow, since check() limits the area to 2048 pages of 4096 bytes, 8 MiB.
  const uint32_t size = p.pages * kPageSize;
  if (p.key == 0) {
    for (;;) {
      uint16_t rc = segment_service().create(draw_segment_key(), size, p.base,
                                             kAreaLayoutVersion, p.group, seg, error);
      if (rc != kSegExists) return rc;
    }
  }
  uint16_t rc = segment_service().create(p.key, size, p.base, kAreaLayoutVersion, p.group, seg, error);
  if (rc != kSegExists) return rc;
  bool removed = false;
  rc = segment_service().remove_if_stale(p.key, &removed, error);
  if (rc != kSegOk) return rc;
  if (!removed) {
    return fail(error, kBuildRegionLives,
                "shared segment " + segment_name(p.key) + " belongs to a region whose creator lives");
  }
  return segment_service().create(p.key, size, p.base, kAreaLayoutVersion, p.group, seg, error);
}

void set_switches(RegionArea* a, const TraceSwitches& s) {
  a->storage_trace = s.storage;
  a->request_trace = s.request;
  a->participant_trace = s.participant;
  a->dump_trace = s.dump;
  a->queue_trace = s.queue;
  a->schedule_trace = s.schedule;
  a->table_trace = s.table;
  a->command_trace = s.command;
  a->terminal_trace = s.terminal;
  a->intercomm_trace = s.intercomm;
  a->dump_on_wrap = s.dump_on_wrap;
  a->message_trace = s.message;
  a->qkn_trace = s.qkn;
}

// Control fields, common work area and storage control block on the first pages.
void lay_out_control(RegionArea* area, const RegionParameters& p) {
  area->self.set(area);
  area->region_state = kStateNotStarted;
  // The first connect takes number 1 from here and leaves 2 for the next.
  area->task_counter.set(1);
  area->cwa_length.set(p.cwa_length);
  blank_padded(area->region_name, sizeof area->region_name, p.region_name);
  blank_padded(area->system_id, sizeof area->system_id, p.system_id);
  area->task_processes.set(p.task_processes);
  area->printer_support = p.printer ? 1 : 0;
  area->gateway_tcp = p.gateway_tcp ? 1 : 0;
  area->gateway_netbios = p.gateway_netbios ? 1 : 0;
  area->gateway_named_pipes = p.gateway_named_pipes ? 1 : 0;
  area->gateway_ipx = p.gateway_ipx ? 1 : 0;
  area->shutdown_security_mode = p.shutdown_security_mode;
  area->shutdown_security_key = p.shutdown_security_key;
  auto* scb = reinterpret_cast<StorageControl*>(reinterpret_cast<uint8_t*>(area) +
                                                scb_offset(p.cwa_length));
  // The cast loses nothing because check() has limited the count to 2048.
  scb->pages.set(static_cast<uint16_t>(p.pages));
  init_free_list(scb);
  // Marks the pages from the start of the area through the storage control block as taken, so that
  // region storage is not handed out on top of them.
  std::memset(scb->page_map, 1, control_pages(p.cwa_length));
  area->storage_control.set(scb);
}

// The trace table and the hashed table descriptors, from region storage.
bool take_tables(RegionArea* area, const RegionParameters& p) {
  // The full table is taken whatever trace_slots says; only the count stored in it limits the
  // slots in use. A failure here or further down leaves the blocks already taken, and init_region
  // then discards the whole segment.
  auto* table = reinterpret_cast<TraceTable*>(region_get(area, sizeof(TraceTable), kTypeRegionTable));
  if (table == nullptr) return false;
  std::memset(table->slots, 0, sizeof table->slots);
  table->next.set(1);
  table->count.set(p.trace_slots);
  area->trace_table.set(table);
  Ptr32<TableDescriptor>* descriptors[] = {
      &area->terminal_table,    &area->connection_alias_index, &area->connection_name_index,
      &area->transaction_table, &area->program_table,          &area->name_table,
      &area->enqueue_table};
  // Each descriptor is emptied before its address is stored in the area, so a table field does not
  // point at uncleared buckets.
  for (Ptr32<TableDescriptor>* field : descriptors) {
    auto* d = reinterpret_cast<TableDescriptor*>(
        region_get(area, sizeof(TableDescriptor), kTypeRegionTable));
    if (d == nullptr) return false;
    d->header.link.clear();
    std::memset(d->buckets, 0, sizeof d->buckets);
    field->set(d);
  }
  return true;
}

// The region-global process's control block, last on the task-process chain, and its
// request block as a connect fills it.
Pcb* connect_region_global(RegionArea* area, GlobalRequestAnchor* anchor, GlobalRequestBlock* block) {
  auto* pcb = reinterpret_cast<Pcb*>(region_get(area, kPcbLength, kTypeTaskPcb));
  if (pcb == nullptr) return nullptr;
  // The element header at the front is kept as region_get left it; only the bytes behind it are
  // cleared.
  std::memset(reinterpret_cast<uint8_t*>(pcb) + sizeof(ElementHeader), 0,
              kPcbLength - sizeof(ElementHeader));
  const ProcessState& st = process_state();
  const uint32_t pid = st.pid;
  pcb->state = 1;
  pcb->pid.set(pid);
  pcb->start_time.set(st.start_time);
  pcb->wait_sem.set(0);
  chain_append<4>(area->task_chain, pcb);
  area->region_global.set(pcb);

  *block = GlobalRequestBlock{};
  block->type = kBlockType;
  block->length.set(kBlockLength);
  block->pcb = pcb;
  block->pid = pid;
  block->task_number = area->task_counter.get();
  area->task_counter.set(block->task_number + 1);
  block->response = 0;
  block->state = kRequesterIdle;
  block->requester_class = kClassRegionProcess;
  // The block goes to the front of the anchor's list. The list keeps a pointer to the caller's own
  // object, so that object must outlive its use through the anchor.
  block->next = anchor->blocks;
  anchor->blocks = block;
  // The control block lies in shared storage while the request block belongs to this process, so a
  // token is stored instead of the address. teardown_region drops it again.
  pcb->request_block.set(token_for(block));
  return pcb;
}

}  // namespace

// Parameter and creation failures return directly, as there is no segment to undo yet; each later
// failure goes through undo.
int32_t init_region(const RegionParameters& params, const OsCalls& os,
                    GlobalRequestAnchor* anchor, BuiltRegion* out, std::string* error) {
  int32_t rc = check(params, error);
  if (rc != kBuildOk) return rc;
  Segment seg;
  rc = create(params, &seg, error);
  if (rc != kBuildOk) return rc;
  auto* area = static_cast<RegionArea*>(seg.base);
  // The process state is ended while the area is still mapped, and the error text is set last,
  // after the segment calls.
  auto undo = [&](int32_t code, const std::string& text) {
    end_process_state();
    segment_service().detach(seg.key);
    segment_service().remove(seg.key, nullptr);
    return fail(error, code, text);
  };

  lay_out_control(area, params);
  uint16_t lock_rc = global_lock_service().init(area->global_lock);
  if (lock_rc != 0) return undo(lock_rc, "the global lock cannot be set up: " + std::to_string(lock_rc));

  anchor->type = kAnchorType;
  anchor->zero = 0;
  anchor->length.set(kAnchorLength);
  anchor->area = area;
  // lock_area takes no argument and works on the area in the process state, so this must come
  // before it, and the lock itself must have been initialised above.
  begin_process_state(area, anchor, os);
  if (lock_area() != 0) return undo(kBuildBadParameter, "the global lock cannot be taken");

  if (!take_tables(area, params)) {
    return undo(kBuildNoStorage, "no region storage for the trace table and table descriptors");
  }
  // The switches are set only once the trace table is in place.
  set_switches(area, params.switches);
  out->key = seg.key;
  out->area = area;
  out->size = seg.size;
  return kBuildOk;
}

// Changes the task-process chain and the task counter, hence the need for the lock. On failure the
// region is left standing, and the caller has to tear it down.
int32_t add_region_global(BuiltRegion* region, GlobalRequestAnchor* anchor,
                          GlobalRequestBlock* block, std::string* error) {
  Pcb* pcb = connect_region_global(region->area, anchor, block);
  if (pcb == nullptr) return fail(error, kBuildNoStorage, "no region storage for the region-global block");
  process_state().current = block;
  region->region_global = pcb;
  return kBuildOk;
}

void publish_region(BuiltRegion* region) {
  region->area->layout_version.set(kAreaLayoutVersion);
  std::memcpy(region->area->magic, kAreaMagic, sizeof kAreaMagic);
}

// Works on a local copy, so *out is untouched unless all steps succeed. init_region cleans up
// after itself, which is why only a failure of the second step calls teardown_region. The global
// lock is not released here, so the caller receives it still held.
int32_t build_region(const RegionParameters& params, const OsCalls& os,
                     GlobalRequestAnchor* anchor, GlobalRequestBlock* block, BuiltRegion* out,
                     std::string* error) {
  BuiltRegion region;
  int32_t rc = init_region(params, os, anchor, &region, error);
  if (rc != kBuildOk) return rc;
  rc = add_region_global(&region, anchor, block, error);
  if (rc != kBuildOk) {
    teardown_region(&region);
    return rc;
  }
  publish_region(&region);
  *out = region;
  return kBuildOk;
}

// A region without an area is ignored, and the structure is reset at the end, so a second call
// does nothing.
void teardown_region(BuiltRegion* region) {
  if (region->area == nullptr) return;
  ProcessState& st = process_state();
  // The lock, token and process state are touched only if this process is currently working on
  // this very region.
  if (st.area == region->area) {
    // Releases as often as the lock is still held, and stops if a release fails rather than
    // looping for good.
    while (st.holds_lock() && release_global_lock() == 0) {
    }
    // The token is read from the control block inside the segment, so this has to happen before
    // the detach.
    if (region->region_global != nullptr) drop_token(region->region_global->request_block.get());
    end_process_state();
  }
  segment_service().detach(region->key);
  segment_service().remove(region->key, nullptr);
  *region = BuiltRegion{};
}

bool set_region_database(RegionArea* area, const std::string& name, uint8_t kind) {
  constexpr std::size_t kName = 32;
  // The block holds 8 bytes of element header, 32 of name and one closing zero, 41 in all.
  auto* block = reinterpret_cast<char*>(region_get(area, 8 + kName + 1, kTypeRegionTable));
  if (block == nullptr) return false;
  std::memset(block + 8, 0, kName + 1);
  // A longer name is cut: of 40 characters the first 32 are kept, and the zero at the end remains.
  std::memcpy(block + 8, name.data(), name.size() < kName ? name.size() : kName);
  area->database_name.set(block + 8);
  area->database_kind = kind;
  return true;
}

}  // namespace qrv
