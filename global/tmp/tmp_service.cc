/*
 * Checks a request, routes it to the code for its table and writes trace entries around the work.
 * tmp_service is the outer layer: it needs an attached process, takes the area lock, calls
 * tmp_dispatch and unlocks. tmp_dispatch can also be called directly under a lock already held.
 * The outcome of the table operation is in request->result, while the return code of tmp_service
 * speaks only of attachment and locking, so a caller has to look at both.
 */
#include "global/tmp/tmp_service.h"

#include <cstring>

#include "global/lock.h"
#include "global/process_state.h"
#include "global/services.h"
#include "global/storage.h"
#include "global/tmp/enqueue.h"
#include "global/tmp/participants.h"
#include "global/tmp/sessions.h"
#include "global/tmp/tables.h"
#include "global/tmp/terminals.h"
#include "global/trace.h"

namespace qrv {
namespace {

using namespace tmp;

// The X'85' entry and exit points of the tables that write their own entries.
struct TablePoints {
  uint8_t entry;
  uint8_t exit;
};
// The return value also tells the caller whether to trace at all; on false the points are left
// untouched.
bool table_points(uint8_t function, TablePoints* p) {
  switch (function) {
    case kTmpTransactions: *p = {0x03, 0x04}; return true;
    case kTmpFiles: *p = {0x05, 0x07}; return true;
    case kTmpTdQueues: *p = {0x08, 0x09}; return true;
    case kTmpPrograms: *p = {0x0A, 0x0B}; return true;
    case kTmpQueueNames: *p = {0x0C, 0x0D}; return true;
    case kTmpNames: *p = {0x0E, 0x0F}; return true;
    case kTmpTerminals: *p = {0x01, 0x02}; return true;
    default: return false;
  }
}

// Exit entries: the result pointer, then operation, key class, result and function.
void trace_exit(uint8_t type, uint8_t point, const TmpRequest* request) {
  uint8_t ab[8];
  // Only the low 32 bits of the pointer are kept, stored big-endian in the first four bytes.
  store_be32(ab, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(request->entry)));
  ab[4] = request->operation;
  ab[5] = request->key_class;
  ab[6] = request->result;
  ab[7] = request->function;
  trace_store(make_trace(type, point, kKindExit, ab));
}

// The gate for each function and operation pair. dispatch_table relies on it: for sessions it
// tests one operation and takes the other for granted.
bool allowed(uint8_t function, uint8_t op) {
  switch (function) {
    case kTmpPrograms:
    case kTmpTransactions:
    case kTmpFiles:
    case kTmpQueueNames:
    case kTmpTdQueues: return op == kOpAdd || op == kOpDelete || op == kOpFind || op == kOpBrowse || op == kOpExtension;
    case kTmpTerminals: return op == kOpAdd || op == kOpDelete || op == kOpFind || op == kOpBrowse || op == kOpRechain;
    case kTmpTimed: return op == kOpDelete || op == kOpFind || op == kOpBrowse;
    case kTmpConnections: return op == kOpBrowse;
    case kTmpEnqueue: return op >= kOpEnqUowWait && op <= kOpEnqUowServe;
    case kTmpConnectionNames: return op == kOpFind || op == kOpBrowse;
    case kTmpConnectionAliases: return op == kOpFind || op == kOpBrowse || op == kOpSpecial;
    case kTmpSessions: return op == kOpSpecial || op == kOpGiveBack;
    case kTmpNames: return op == kOpAdd || op == kOpDelete || op == kOpFind || op == kOpBrowse;
    case kTmpParticipants: return op >= kOpPartSend && op <= kOpPartCollect;
    default: return false;
  }
}

void dispatch_table(RegionArea* area, TmpRequest* request) {
  const uint8_t f = request->function;
  const uint8_t op = request->operation;
  // These functions work without a FunctionTable, so they leave before one is looked up.
  if (f == kTmpEnqueue) return enqueue_service(area, request);
  if (f == kTmpParticipants) return participant_service(area, request);
  if (f == kTmpSessions) {
    return op == kOpSpecial ? allocate_session(area, request) : give_back_session(area, request);
  }
  if (f == kTmpConnectionAliases && op == kOpSpecial) return accept_session(area, request);
  FunctionTable ft = function_table(area, f);
  if (!ft.valid) {
    request->result = kTmpNotFound;
    return;
  }
  const bool indirect = f == kTmpTdQueues && request->key_class == kKeyClassIndirect;
  // The caller's key class is replaced by the table's own, so callers need not set it. It survives
  // for connections, and for queues with the indirect class, which td_find needs to see.
  if (f != kTmpConnections && !indirect) request->key_class = ft.key_class;
  // These operations work on the caller's block, so a null entry is refused before a handler can
  // read through it.
  if ((op == kOpAdd || op == kOpExtension || op == kOpRechain) && request->entry == nullptr) {
    request->result = kTmpInvalidOperation;
    return;
  }
  if (f == kTmpTerminals) {
    switch (op) {
      case kOpAdd: return terminal_add(area, request);
      case kOpDelete: return terminal_delete(area, request);
      case kOpRechain: return terminal_rechain(area, request);
      // Find and browse of terminals go on to the general code below.
      default: break;
    }
  }
  if (f == kTmpTimed && op == kOpDelete) {
    ElementHeader* e = find(ft.table, reinterpret_cast<const uint8_t*>(request->key), ft.key_class);
    if (e == nullptr) {
      request->result = kTmpNotFound;
      return;
    }
    // The element comes off its chain before its storage is released, so the chain never leads
    // into freed storage.
    remove(ft.table, e, ft.key_class);
    region_release(area, e);
    request->entry = nullptr;
    request->result = kTmpDone;
    return;
  }
  switch (op) {
    case kOpAdd: return simple_add(area, ft, request);
    case kOpDelete: return simple_delete(area, ft, request);
    case kOpFind:
      if (f == kTmpFiles) return file_find(ft, request, false);
      if (f == kTmpQueueNames) return queue_best_match(ft, request);
      if (f == kTmpTdQueues) return td_find(ft, request);
      return simple_find(ft, request);
    case kOpBrowse:
      if (f == kTmpFiles) return file_find(ft, request, true);
      return simple_browse(ft, request);
    case kOpExtension: return attach_extension(area, ft, request);
    default: request->result = kTmpInvalidOperation; return;
  }
}

}  // namespace

void tmp_dispatch(RegionArea* area, TmpRequest* request) {
  const uint8_t f = request->function;
  if (f == 0 || f > kTmpParticipants || !allowed(f, request->operation)) {
    request->result = kTmpInvalidOperation;
    return;
  }
  TablePoints points{};
  // Decided once, so that an entry record is always followed by its exit record. The points are
  // filled in only when table tracing is on.
  const bool own_entries = area->table_trace == 1 && table_points(f, &points);
  if (own_entries) trace_store(make_trace(kTraceTables, points.entry, kKindEntry, request->key));
  // Done is the starting answer; a handler that refuses overwrites it.
  request->result = kTmpDone;
  dispatch_table(area, request);
  if (own_entries) {
    if (f == kTmpFiles && request->extension != nullptr) {
      trace(kTraceTables, 0x06, kKindEvent, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(request->extension)), 0);
    }
    trace_exit(kTraceTables, points.exit, request);
  }
}

int32_t tmp_service(TmpRequest* request) {
  ProcessState& st = process_state();
  // Attachment is tested before the lock and before st.area is used. Both early returns also set a
  // result, so a caller that reads only the result still sees a failure.
  if (!st.attached()) {
    request->result = kTmpInvalidOperation;
    return static_cast<int32_t>(kNotAttached);
  }
  uint32_t rc = lock_area();
  if (rc != 0) {
    request->result = kTmpInvalidOperation;
    return static_cast<int32_t>(rc);
  }
  RegionArea* area = st.area;
  if (area->table_trace == 1) trace_store(make_trace(kTraceServices, 0x1D, kKindEntry, request->key));
  tmp_dispatch(area, request);
  if (area->dump_trace == 1) {
    trace_exit(kTraceServices, 0x1E, request);
  }
  // The request is complete by now, so a failing unlock shows in the return code and leaves the
  // result as it is.
  return static_cast<int32_t>(unlock_area());
}

}  // namespace qrv
