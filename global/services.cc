/*
 * Implements the request services that work on the region this process is attached to.
 * attach_service has to succeed first: it binds the operating-system calls, maps the region
 * through qrvgreqi and records the area and anchor in process_state(), where the other services
 * find them. Apart from trace_service, these take the area lock, do their work with optional trace
 * entries around it, and unlock before returning. Storage handed out by scpget_service is kept on
 * a chain in the area, which scpfree_service searches to take it back.
 */
#include "global/services.h"

#include <cstring>

#include "global/chain.h"
#include "global/dump_call.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/storage.h"
#include "global/trace.h"
#include "platform/loader/loader.h"

namespace qrv {
namespace {

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

// The area pointer and the handles are left alone, so this can follow an attach without disturbing
// the mapping it stored.
void fill_anchor(GlobalRequestAnchor* anchor, const ServiceEntries& e) {
  anchor->type = kAnchorType;
  anchor->zero = 0;
  anchor->length.set(kAnchorLength);
  anchor->kj_greq = e.greq;
  anchor->kj_schd = e.schd;
  anchor->kj_tmp = e.tmp;
  anchor->kj_trace = e.trace;
  anchor->kj_scpget = e.scpget;
  anchor->kj_scpfree = e.scpfree;
  anchor->kj_dump = e.dump;
  anchor->kj_xport = e.xport;
}

int32_t attach_service(GlobalRequestAnchor* anchor, const ServiceEntries& entries) {
  ProcessState& st = process_state();
  if (st.attached()) {
    // A second anchor receives the mapping of the first one, while process_state() keeps pointing
    // to the first. With the same anchor there is nothing to copy.
    if (anchor != st.anchor) {
      anchor->area = st.anchor->area;
      anchor->handle1 = st.anchor->handle1;
      anchor->handle2 = st.anchor->handle2;
    }
    fill_anchor(anchor, entries);
    return 0;
  }
  OsCalls os;
  // Binding comes before the attach, so a failure here leaves no mapping behind.
  if (!bind_os_calls_by_name(&os).ok()) return kNoForwardingLibrary;
  int32_t rc = 0;
  LoadStatus status = call_by_name("QRVGREQI", &rc, anchor);
  loader().cancel("qrvgreqi");
  // A load failure is reported ahead of rc, which would still be 0 if the module did not run.
  if (!status.ok()) return static_cast<int32_t>(status.code);
  if (rc != 0) return rc;
  fill_anchor(anchor, entries);
  // The area comes from the anchor, where qrvgreqi has stored it, so this must follow the
  // successful call.
  begin_process_state(anchor->area, anchor, os);
  return 0;
}

int32_t trace_service(TraceEntry* request) {
  if (!process_state().attached()) return kNotAttached;
  return static_cast<int32_t>(trace_store(*request));
}

// A shortage of storage is reported in the request's result byte, with a null address; the return
// value then still tells how the unlock went. Callers have to look at both.
int32_t scpget_service(StorageRequest* request) {
  ProcessState& st = process_state();
  if (!st.attached()) {
    request->result = 1;
    return kNotAttached;
  }
  StorageRequest r;
  std::memcpy(&r, request, sizeof r);
  uint32_t rc = lock_area();
  if (rc != 0) {
    request->result = 1;
    return static_cast<int32_t>(rc);
  }
  RegionArea* area = st.area;
  if (area->storage_trace == 1) {
    trace(kTraceServices, kPointScpGetEntry, kKindEntry, r.length.get(), r.address.raw());
  }
  uint32_t rounded = 0;
  // A length too large to round is passed on as it is, and region_get refuses it. A length of 20
  // is returned to the caller as 32.
  if (round_region_length(r.length.get(), &rounded)) r.length.set(rounded);
  ElementHeader* block = region_get(area, r.length.get(), r.type);
  if (block != nullptr) {
    chain_push_front<4>(area->scpget_chain, block);
    r.address.set(block);
    r.result = 0;
  } else {
    r.address.clear();
    r.result = 1;
  }
  std::memcpy(request, &r, sizeof r);
  if (area->storage_trace == 1) {
    // Type in the top byte, result in the next: type 0x55 with result 1 gives 0x55010000.
    uint32_t b = (uint32_t{r.type} << 24) | (uint32_t{r.result} << 16);
    trace(kTraceServices, kPointScpGetExit, kKindExit, r.address.raw(), b);
  }
  return static_cast<int32_t>(unlock_area());
}

int32_t scpfree_service(StorageRequest* request) {
  ProcessState& st = process_state();
  if (!st.attached()) return kChainNotFound;
  StorageRequest r;
  std::memcpy(&r, request, sizeof r);
  uint32_t rc = lock_area();
  if (rc != 0) return static_cast<int32_t>(rc);
  RegionArea* area = st.area;
  const uint32_t address = r.address.raw();
  if (area->storage_trace == 1) {
    trace(kTraceServices, kPointScpFreeEntry, kKindEntry, r.length.get(), address);
  }
  // Only the chain's own links are compared: a foreign address is never read.
  int result = region_release_from_chain<4>(area, area->scpget_chain,
                                            from_area_address<ElementHeader>(address));
  if (area->storage_trace == 1) {
    trace(kTraceServices, kPointScpFreeExit, kKindExit, address, static_cast<uint32_t>(result));
  }
  unlock_area();
  return result;
}

int32_t dump_service() {
  ProcessState& st = process_state();
  if (!st.attached()) return kNotAttached;
  uint32_t rc = lock_area();
  if (rc != 0) return static_cast<int32_t>(rc);
  GlobalRequestAnchor* anchor = st.anchor;
  const bool traced = st.area->dump_trace == 1;
  if (traced) {
    // Traced before the defaults are filled in, so the entry shows what the caller left in the
    // anchor.
    trace_store(make_trace(kTraceServices, kPointDumpCode, kKindEntry, anchor->dump_code));
    if (!all_zero(anchor->dump_caller, 8)) {
      trace_store(make_trace(kTraceServices, kPointDumpCaller, kKindEntry, anchor->dump_caller));
    }
  }
  if (all_zero(anchor->dump_code, 8)) std::memcpy(anchor->dump_code, "NoCode  ", 8);
  if (all_zero(anchor->dump_caller, 8)) std::memcpy(anchor->dump_caller, "NoCaller", 8);
  bool ran = false;
  uint32_t dump_rc = call_dump_module(anchor, &ran);
  if (traced) trace(kTraceServices, kPointDumpExit, kKindExit, dump_rc, anchor->dump_written);
  rc = unlock_area();
  // A module that did not run must not look like success, so a code of 0 becomes 1 here.
  if (!ran) return static_cast<int32_t>(dump_rc != 0 ? dump_rc : 1);
  return static_cast<int32_t>(rc);
}

int32_t shut_service() {
  ProcessState& st = process_state();
  if (!st.attached()) return -1;
  if (lock_area() != 0) return -1;
  RegionArea* area = st.area;
  int32_t result = -1;
  if (area->region_state == kStateRunning) {
    change_region_state(area, kStateShutdownRequested);
    st.requester()->shut_requested = 1;
    result = 0;
  }
  if (area->request_trace == 1) {
    // The state is read after the change, so a granted request shows the new state; a refusal puts
    // 0xFF, the low byte of -1, in the seventh byte.
    uint8_t ab[8] = {'S', 'h', 'u', 't', 0, 0, static_cast<uint8_t>(result), area->region_state};
    trace_store(make_trace(kTraceServices, kPointShut, kKindData, ab));
  }
  unlock_area();
  return result;
}

}  // namespace qrv
