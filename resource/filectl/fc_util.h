// Helpers every file-control deliverable shares: responses into the EIB, the record file
// handler call with its trace, big-endian argument access and the trace request.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "api/vosk.h"
#include "global/records/anchor.h"
#include "global/records/region_area.h"
#include "platform/rfh/rfh.h"
#include "resource/filectl/fc_records.h"

namespace qrv::fc {

// Definition lock (KJ_TMP function 9, key class 4, the entry's 32-bit address): a change of
// an installed entry and the open on first use exclude each other through it. While it
// waits, `serve` is called whenever participant work arrives for this process: the holder
// may be closing the file and waiting for this process's answer.
bool lock_definition(GlobalRequestAnchor* anchor, const void* entry,
                     const std::function<void()>& serve);
void unlock_definition(GlobalRequestAnchor* anchor, const void* entry);

// The task view of a file-control module: the vector it was registered with, and what is
// reached from it.
struct View {
  vosk_eib* eib = nullptr;
  GlobalRequestAnchor* anchor = nullptr;
  RegionArea* area = nullptr;

  uint8_t file_switch() const { return area != nullptr ? area->participant_trace : 0; }
  uint8_t command_switch() const { return area != nullptr ? area->command_trace : 0; }
  // A trace entry when `on` is 1; a failing KJ_TRACE is ignored.
  void trace(uint8_t on, uint8_t type, uint8_t point, uint8_t kind, const void* ab8) const;
  void trace(uint8_t on, uint8_t type, uint8_t point, uint8_t kind, uint32_t a,
             uint32_t b) const;

  uint32_t resp() const { return vosk_be32(eib->eibresp); }
  void respond(const Response& r) const;
  void invreq(uint32_t resp2) const;
  void lengerr(uint32_t resp2) const;
  // ILLOGIC with a five-character reason ("NOSTG"), or none when null.
  void illogic_reason(const char* reason) const;
  // ILLOGIC of open and close: a two-character code in bytes 1 and 2.
  void illogic_code(const char code[2]) const;
  void clear() const;
};

// One record file handler operation on `cb`, traced (type X'C8') while the file-control
// switch is on. Returns the status as two characters.
void fh(const View& view, uint16_t op, rfh::ControlBlock* cb);

inline bool status_ok(const rfh::ControlBlock& cb) { return rfh::status_is(cb, rfh::kOk); }
using rfh::status_is;
inline bool status_first(const rfh::ControlBlock& cb, char c) { return cb.status[0] == c; }

inline uint16_t be16(const void* p) { return vosk_be16(static_cast<const unsigned char*>(p)); }
inline void set_be16(void* p, uint16_t v) { vosk_set_be16(static_cast<unsigned char*>(p), v); }
inline uint32_t be32(const void* p) { return vosk_be32(static_cast<const unsigned char*>(p)); }
inline void set_be32(void* p, uint32_t v) { vosk_set_be32(static_cast<unsigned char*>(p), v); }

inline bool all_ff(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return n > 0;
}

}  // namespace qrv::fc
