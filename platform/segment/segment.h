// Shared segments by key: POSIX shared-memory objects that every process of a region maps at
// the same address, so that 4-byte addresses stored inside mean the same everywhere.
//
// The object for key K is "/qrv." followed by K as 8 lower-case hex digits. The creator
// records base, size, layout version, its pid and its start time in a segment descriptor
// that lies past the area's last byte, so an attaching process needs only the key.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace qrv {

// Result codes (the operating system's own numbers).
inline constexpr uint16_t kSegOk = 0;
inline constexpr uint16_t kSegNotFound = 2;          // no object for the key
inline constexpr uint16_t kSegAccessDenied = 5;      // another user's object, or access refused
inline constexpr uint16_t kSegNoMemory = 8;          // the system refused object or mapping
inline constexpr uint16_t kSegBadDescriptor = 13;    // descriptor magic, version or size wrong
inline constexpr uint16_t kSegInvalidParameter = 87; // key 0, bad base or size
inline constexpr uint16_t kSegExists = 183;          // create: an object with the key exists
inline constexpr uint16_t kSegAddressInUse = 487;    // something is mapped in the address range

inline constexpr uint32_t kSegDefaultBase = 0x30000000;
inline constexpr gid_t kSegNoGroup = static_cast<gid_t>(-1);

// One mapped segment in this process.
struct Segment {
  uint32_t key = 0;
  void* base = nullptr;
  uint32_t size = 0;      // bytes of the area, as created
  uint32_t version = 0;   // layout version the creator recorded
};

// The object name for a key ("/qrv.0000abcd").
std::string segment_name(uint32_t key);

// A random non-zero key, for a creator that wants a fresh one (retry create on kSegExists).
uint32_t draw_segment_key();

class SegmentService {
 public:
  virtual ~SegmentService() = default;

  // Creates the object for `key` (never opens an existing one), sizes it to hold `size`
  // bytes plus the descriptor, and maps it at `base` in this process, zero-filled.
  // Mode 0600, or 0660 owned by `group` when it is not kSegNoGroup (set after creation, so
  // the umask has no say). base must be page-aligned and not 0, size not 0, and
  // base + size must lie within 4 GiB. On failure nothing is left behind (no object, no
  // mapping) and *error, when given, holds one line naming the key and the reason.
  virtual uint16_t create(uint32_t key, uint32_t size, uint32_t base, uint32_t version,
                          gid_t group, Segment* out, std::string* error) = 0;

  // Maps the existing object for `key` at the base its descriptor records. A key this
  // process has mapped already (also one inherited over fork) returns that mapping.
  // Refuses key 0, a missing object, another user's object, a descriptor with wrong magic,
  // version or size, and a base already in use (nothing is mapped then).
  virtual uint16_t attach(uint32_t key, Segment* out, std::string* error) = 0;

  // Ends one attach or create of `key` in this process; the last one unmaps the area.
  // kSegNotFound when this process has not mapped the key.
  virtual uint16_t detach(uint32_t key) = 0;

  // Removes the object for `key`; processes that have it mapped keep their mapping, later
  // attaches fail. kSegNotFound when there is none.
  virtual uint16_t remove(uint32_t key, std::string* error) = 0;

  // Removes the object only when the process that created it has ended (its pid is gone or
  // now names a process with another start time). *removed says whether it did; a missing
  // object answers kSegNotFound, an unreadable descriptor kSegBadDescriptor (kept).
  virtual uint16_t remove_if_stale(uint32_t key, bool* removed, std::string* error) = 0;
};

// The service in use: the Linux implementation unless a substitute was installed.
SegmentService& segment_service();

// Installs a substitute (nullptr restores the Linux implementation); returns the previous one.
// Not thread-safe: install before the threads that use the service start.
SegmentService* set_segment_service(SegmentService* service);

}  // namespace qrv
