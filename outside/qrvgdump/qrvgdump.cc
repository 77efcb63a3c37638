// QRVGDUMP(anchor): writes a dump of the region as the dataset "qrvdumpa.rec" in the region's
// files directory, the one before it kept as "qrvdumpb.rec".
//
// A system dump (kind 8) or a dump of a wrapped trace table (reason 8) holds the dump
// request, the area header with the common work area, the trace table and every chain of
// the region; a transaction dump (kind 0 to 3) the first three, the dumping process's task
// storage and the transaction's area and segments. The whole dump runs under the global
// lock (taken here when this process does not hold it), so it is one moment's snapshot; it
// writes no trace entries. A damaged area ends the chain it is on, never the dump.
// Anchor +0x7c gets the dump number. Returns 0, or the system's error number with the
// earlier datasets as they were.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "global/records/anchor.h"
#include "global/storage.h"
#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrvgdump/dump_records.h"
#include "platform/clock/clock.h"
#include "platform/common/export.h"
#include "platform/lock/global_lock.h"
#include "region/skeleton/region_files.h"

using namespace qrv;
using namespace qrv::dump;

namespace {

constexpr uint8_t kKindSystem = 8;
constexpr uint8_t kKindTransactionLast = 3;
constexpr uint8_t kKindWithArea = 1;
constexpr uint8_t kKindWithSegments = 2;
constexpr uint32_t kMaxSegments = 128;
constexpr uint32_t kMaxTaskBlocks = 1u << 20;
constexpr uint32_t kMaxNamedLength = 0xFFFFFF;  // an application's area or segment

uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Walks the chains of a region shared area that may be damaged: every element read lies
// inside the area, every chain ends at its first bad link.
class RegionWalker {
 public:
  RegionWalker(const RegionArea* area, DatasetBuilder* out)
      : area_(area), base_(area_address(area)), size_(area_size(area)), out_(out) {}

  bool inside(uint32_t address, uint32_t length) const {
    return address >= base_ && address - base_ < size_ && length <= size_ - (address - base_);
  }

  // The element at `address` when its header is sound: dumped with its own type (`table` in
  // place of the region-table type) and its link returned. False when it is not.
  bool element(uint32_t address, uint8_t table, uint32_t* link) {
    if (!inside(address, sizeof(ElementHeader))) return false;
    const auto* h = from_area_address<const ElementHeader>(address);
    const uint32_t length = h->length.get();
    if (length < sizeof(ElementHeader) || !inside(address, length)) return false;
    const uint8_t type = h->type == kTypeRegionTable ? table : h->type;
    out_->area(type, address, h, length);
    *link = h->link.raw();
    return true;
  }

  // The chain from `head` through the links at +4.
  void chain(uint32_t head, uint8_t table = kTypeHashTable) {
    std::unordered_set<uint32_t> seen;
    const uint32_t limit = size_ / sizeof(ElementHeader);
    for (uint32_t at = head, n = 0; at != 0 && n < limit; ++n) {
      if (!seen.insert(at).second) return;
      uint32_t link = 0;
      if (!element(at, table, &link)) return;
      at = link;
    }
  }

  // A hashed table: its descriptor, its own chain and every bucket's entries.
  void table(uint32_t address) {
    uint32_t link = 0;
    if (!element(address, kTypeHashTable, &link)) return;
    const auto* d = from_area_address<const TableDescriptor>(address);
    const uint32_t length = d->header.length.get();
    chain(link);
    for (int b = 0; b < kTableBuckets; ++b) {
      if (offsetof(TableDescriptor, buckets) + 4u * (b + 1) > length) break;
      chain(d->buckets[b].raw());
    }
  }

  // The free list, from the sentinel's forward link round to the sentinel.
  void free_list() {
    const uint32_t sentinel = low32(&area_->storage_control->sentinel);
    std::unordered_set<uint32_t> seen;
    const uint32_t limit = size_ / sizeof(ElementHeader);
    uint32_t at = area_->storage_control->sentinel.next.raw();
    for (uint32_t n = 0; at != sentinel && at != 0 && n < limit; ++n) {
      if (!seen.insert(at).second || !inside(at, sizeof(FreeBlock))) return;
      const auto* f = from_area_address<const FreeBlock>(at);
      uint32_t link = 0;
      if (!element(at, kTypeFree, &link)) return;
      at = f->next.raw();
    }
  }

  // The element one header before `data` (a block handed out by its data address).
  void block_before(uint32_t data, uint8_t table) {
    uint32_t link = 0;
    if (data >= sizeof(ElementHeader)) element(data - sizeof(ElementHeader), table, &link);
  }

  const RegionArea* area() const { return area_; }
  uint32_t size() const { return size_; }

 private:
  const RegionArea* area_;
  uint32_t base_;
  uint32_t size_;
  DatasetBuilder* out_;
};

void dump_request(const GlobalRequestAnchor* a, uint32_t number, DatasetBuilder* out) {
  DumpRequestRecord r{};
  std::memcpy(r.code, a->dump_code, 8);
  std::memcpy(r.caller, a->dump_caller, 8);
  r.reason = a->dump_reason;
  r.kind = a->dump_kind;
  r.force = a->dump_force;
  std::memcpy(r.options, a->dump_options, sizeof r.options);
  r.number.set(number);
  r.pid.set(current_pid());
  out->area(kTypeDumpRequest, low32(a), &r, sizeof r);
}

void header_and_trace(RegionWalker& w, DatasetBuilder* out) {
  const RegionArea* area = w.area();
  const uint32_t base = area_address(area);
  uint32_t header = static_cast<uint32_t>(kAreaCwaOffset) + area->cwa_length.get();
  if (header > w.size()) header = w.size();
  out->area(kTypeRegionHeader, base, area, header);
  const uint32_t trace = area->trace_table.raw();
  if (w.inside(trace, offsetof(TraceTable, slots))) {
    const auto* t = from_area_address<const TraceTable>(trace);
    uint32_t length = offsetof(TraceTable, slots) + 24u * t->count.get();
    if (!w.inside(trace, length)) length = w.size() - (trace - base);
    out->area(kTypeTrace, trace, t, length);
  }
}

void region_chains(const GlobalRequestAnchor* anchor, RegionWalker& w, DatasetBuilder* out) {
  const RegionArea* a = w.area();
  out->title(kSectionDca);
  w.chain(a->task_chain.raw());
  w.chain(a->bound_chain.raw());
  w.chain(a->dead_chain.raw());
  out->title(kSectionTcts);
  w.table(a->terminal_table.raw());
  out->title(kSectionAid);
  w.chain(a->general_queue.raw());
  w.chain(a->bound_queue.raw());
  for (const Ptr32<Pcb>* head : {&a->task_chain, &a->bound_chain}) {
    std::unordered_set<uint32_t> seen;
    for (uint32_t at = head->raw(), n = 0; at != 0 && n < w.size() / 8; ++n) {
      if (!seen.insert(at).second || !w.inside(at, sizeof(Pcb))) break;
      const auto* p = from_area_address<const Pcb>(at);
      w.chain(p->elements.raw());
      at = p->header.link.raw();
    }
  }
  out->title(kSectionIce);
  w.chain(a->schedule_chain.raw());
  out->title(kSectionPct);
  w.table(a->transaction_table.raw());
  out->title(kSectionFct);
  w.chain(a->file_list.raw());
  out->title(kSectionDct);
  w.chain(a->td_queue_list.raw());
  out->title(kSectionPpt);
  w.table(a->program_table.raw());
  out->title(kSectionTst);
  w.chain(a->queue_name_list.raw());
  w.block_before(a->queue_file_block.raw(), kTypeQueueFileBlock);
  out->title(kSectionNetname);
  w.table(a->connection_name_index.raw());
  w.chain(a->connection_list.raw());
  out->title(kSectionPartnerLu);
  w.table(a->connection_alias_index.raw());
  out->title(kSectionEnqueue);
  w.table(a->enqueue_table.raw());
  out->title(kSectionTtype);
  w.table(a->name_table.raw());
  out->title(kSectionMain);
  w.chain(a->scpget_chain.raw());
  if (anchor->dump_force == 0xFF) {
    out->title(kSectionFaqe);
    w.free_list();
  }
}

// The dumping process's task storage: every request block's chain, newest first.
void local_storage(const GlobalRequestAnchor* anchor, DatasetBuilder* out) {
  out->title(kSectionLocalStorage);
  uint32_t n = 0;
  for (const GlobalRequestBlock* b = anchor->blocks; b != nullptr && n < kMaxTaskBlocks; b = b->next) {
    for (const TaskStorage* s = b->task_storage; s != nullptr && n < kMaxTaskBlocks; s = s->next, ++n) {
      const uint32_t length = s->header.length.get();
      if (length < sizeof(ElementHeader)) continue;
      out->area(s->header.type, low32(&s->header), &s->header, length);
    }
  }
}

// Copies `n` bytes of this process's memory at `from`, which the application named and which
// may not be readable: false (nothing copied) when it is not.
bool copy_named(void* to, const void* from, size_t n) {
  if (n == 0) return true;
  struct iovec local{to, n};
  struct iovec remote{const_cast<void*>(from), n};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

// An area the application named, when it can be read whole.
void named_area(const void* p, uint32_t length, DatasetBuilder* out) {
  if (p == nullptr || length > kMaxNamedLength) return;
  std::vector<uint8_t> bytes(length);
  if (copy_named(bytes.data(), p, length)) out->area(kTypeUserStorage, low32(p), bytes.data(), length);
}

// The transaction's own area and segments (the segment list holds as many entries as the
// program said, which need not be so: an entry that cannot be read ends the list).
void transaction_areas(const GlobalRequestAnchor* a, DatasetBuilder* out) {
  if ((a->dump_kind & kKindWithArea) != 0) named_area(a->dump_area, a->dump_area_length, out);
  if ((a->dump_kind & kKindWithSegments) == 0 || a->dump_segments == nullptr ||
      a->dump_segment_lengths == nullptr)
    return;
  const uint32_t count = std::min(a->dump_segment_count, kMaxSegments);
  for (uint32_t i = 0; i < count; ++i) {
    const void* segment = nullptr;
    uint8_t length[4];
    if (!copy_named(&segment, a->dump_segments + i, sizeof segment) ||
        !copy_named(length, a->dump_segment_lengths + 4 * i, 4))
      return;
    named_area(segment, load_be32(length), out);
  }
}

// The files directory of the anchor's region: ZJDIR's files, or the current directory when
// ZJDIR is unset.
std::string files_directory(const RegionArea* area) {
  const std::string zj = cfg::zjdir();
  if (zj.empty()) return ".";
  std::string base;
  cfg::CfgFile global;
  if (cfg::read_config(cfg::global_config_path(zj), cfg::kGlobalTags, &global).ok()) {
    auto it = global.values.find("REGIONBASE");
    if (it != global.values.end()) base = it->second;
  }
  char name[8];
  if (area != nullptr) {
    std::memcpy(name, area->region_name, 8);
  } else {
    std::memset(name, ' ', 8);
  }
  return skel::region_files_directory(zj, base, name);
}

// The dump number of the dataset at `path`: bytes 4 to 7 of its start marker, 0 when none.
uint32_t dump_number_of(const std::string& path) {
  FileDataset file(path);
  if (!file.ok()) return 0;
  uint8_t record[kMaxRecord];
  size_t n = 0;
  if (file.reader().next(record, &n) != DatasetReader::kRecord || !is_marker(record, n)) return 0;
  const auto* m = reinterpret_cast<const Marker*>(record);
  return m->section == kSectionStart ? m->length.get() : 0;
}

int32_t write_dump(GlobalRequestAnchor* anchor) {
  const RegionArea* area = anchor->area;
  const std::string dir = files_directory(area);
  const std::string path = dir + "/" + kDumpDataset;
  const uint32_t number = dump_number_of(path) + 1;

  DatasetBuilder out;
  const LocalTime t = local_now();
  const uint32_t date = static_cast<uint32_t>((t.year % 100) * 10000 + t.month * 100 + t.day);
  out.start(number, time_of_day_hhmmsshh(t), date);
  dump_request(anchor, number, &out);
  const bool transaction = anchor->dump_kind <= kKindTransactionLast &&
                           anchor->dump_reason != kDumpReasonWrap;
  if (area != nullptr && area->storage_control) {
    RegionWalker walker(area, &out);
    header_and_trace(walker, &out);
    if (!transaction) region_chains(anchor, walker, &out);
  }
  if (transaction) {
    local_storage(anchor, &out);
    transaction_areas(anchor, &out);
  }
  int err = replace_dataset(path, dir + "/" + kPreviousDumpDataset, out.bytes());
  if (err == 0) anchor->dump_written = number;
  return err;
}

}  // namespace

QRV_EXPORT int32_t QRVGDUMP(GlobalRequestAnchor* anchor) {
  void* lock = anchor->area != nullptr ? anchor->area->global_lock : nullptr;
  bool taken = false;
  if (lock != nullptr && global_lock_service().state(lock).owner != static_cast<pid_t>(current_pid())) {
    if (global_lock_service().request(lock, -1) != 0) return EAGAIN;
    taken = true;
  }
  const int32_t rc = write_dump(anchor);
  if (taken) global_lock_service().clear(lock);
  return rc;
}
