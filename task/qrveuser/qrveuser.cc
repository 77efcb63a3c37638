// KJXUSERX, KJQRV_GET_ADDRESS and what the module's entries share.
#include <cstring>

#include "global/process_state.h"
#include "global/trace.h"
#include "platform/common/export.h"
#include "task/qrveuser/user.h"

namespace qrv {

// Keeps the module's one UserState, built on the first call, with the helpers that trace and that
// copy to and from virtual files. KJXUSERX stores the vector in that state, fills three slots and
// opens the data and directory files. KJQRV_GET_ADDRESS hands out whatever vector is stored there.
UserState& user_state() {
  static UserState state;
  return state;
}

void trace_task(const ExecVector& v, uint8_t point, uint8_t kind, const void* a,
                const void* b, int32_t* rc) {
  GlobalRequestAnchor* anchor = v.anchor;
  RegionArea* area = vector_area(v);
  // With tracing off *rc is left as it was, so a caller that reads it must set it first.
  if (area == nullptr || area->request_trace != 1 || anchor->kj_trace == nullptr) return;
  uint8_t ab[8];
  std::memcpy(ab, a, 4);
  std::memcpy(ab + 4, b, 4);
  TraceEntry e = make_trace(0x42, point, kind, ab);
  const int32_t code = anchor->kj_trace(&e);
  if (rc != nullptr) *rc = code;
}

void trace_task(const ExecVector& v, uint8_t point, uint8_t kind, uint32_t a, uint32_t b) {
  uint8_t ab[8];
  // Big-endian order makes the trace bytes read like the number: 0x1234 is stored as 00 00 12 34.
  store_be32(ab, a);
  store_be32(ab + 4, b);
  trace_task(v, point, kind, ab, ab + 4);
}

bool write_storage(VirtualFiles& files, uint16_t handle, uint64_t offset, const void* data,
                   uint32_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length != 0) {
    // A length of kCopyPiece + 1 takes two writes, the second of one byte. If a later piece fails,
    // the earlier ones stay written.
    const uint32_t piece = length < kCopyPiece ? length : kCopyPiece;
    if (files.write(handle, offset, p, piece) != kVfOk) return false;
    offset += piece, p += piece, length -= piece;
  }
  return true;
}

bool read_storage(VirtualFiles& files, uint16_t handle, uint64_t offset, void* data,
                  uint32_t length) {
  auto* p = static_cast<uint8_t*>(data);
  while (length != 0) {
    const uint32_t piece = length < kCopyPiece ? length : kCopyPiece;
    // On false the buffer may already be partly overwritten.
    if (files.read(handle, offset, p, piece) != kVfOk) return false;
    offset += piece, p += piece, length -= piece;
  }
  return true;
}

}  // namespace qrv

using namespace qrv;

int32_t KJXLINKX_entry();
int32_t KJXCALLX_entry();
int32_t KJXVECTC_entry();

// Registers the module's entries in the vector and opens the files of kept working
// storages. Called once per process by the initialiser.
QRV_EXPORT int32_t KJXUSERX(ExecVector* v) {
  UserState& s = user_state();
  s.vector = v;
  set_slot<Slot::Linkx>(*v, KJXLINKX_entry);
  set_slot<Slot::Callx>(*v, KJXCALLX_entry);
  set_slot<Slot::Vectc>(*v, KJXVECTC_entry);
  if (!s.services) s.services = make_user_services();
  v->services = s.services.get();
  VirtualFiles& files = v->services->files();
  v->data_status = files.open(&v->data_handle);
  v->directory_status = files.open(&v->directory_handle);
  // With offset 0 and no entries, a directory lookup ends in the block held in memory and reads no
  // file.
  v->data_next = 0;
  v->directory_offset = 0;
  v->directory_entries = 0;
  // This module's copy of the storage routines traces on the process's area.
  RegionArea* area = v->anchor != nullptr ? v->anchor->area : nullptr;
  // A repeated call with the same area changes nothing; for another area the old state is ended
  // before the new one begins.
  if (process_state().area != area) {
    end_process_state();
    if (area != nullptr) begin_process_state(area, v->anchor, platform_os_calls());
  }
  return 0;
}

QRV_EXPORT int32_t KJQRV_GET_ADDRESS(void** out) {
  if (out == nullptr) return 1;
  *out = user_state().vector;
  return 0;
}
