// Shared segments over POSIX shared-memory objects, mapped at the base their creator chose.
#include "platform/segment/segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/process/start_time.h"

namespace qrv {
namespace {

// The segment descriptor, machine byte order, at the object's end (past the area's pages).
struct SegmentDescriptor {
  uint32_t magic;
  uint32_t layout;        // of this descriptor
  uint32_t key;
  uint32_t base;
  uint32_t size;          // bytes of the area
  uint32_t version;       // the creator's layout version of the area
  uint32_t creator_pid;
  uint32_t reserved;
  uint64_t creator_start; // clock ticks since boot
};
// Eight 32-bit fields and one 64-bit field fill 40 bytes without padding. Other processes read
// these bytes by offset, so a change of shape needs a new kDescriptorLayout.
static_assert(sizeof(SegmentDescriptor) == 40);

constexpr uint32_t kDescriptorMagic = 0x51525653;  // "SVRQ" little-endian: "QRVS" backwards
constexpr uint32_t kDescriptorLayout = 1;
// Bases are held in 32 bits, so an area has to end at or below 4 GiB.
constexpr uint64_t kAddressLimit = uint64_t{1} << 32;

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Rounds up to whole pages: with 4096-byte pages, 5000 bytes give 8192 and 4096 stay 4096.
uint64_t pages_for(uint64_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

std::string hex_key(uint32_t key) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08" PRIx32, key);
  return buf;
}

uint16_t fail(std::string* error, uint16_t code, uint32_t key, const std::string& text) {
  // Handing the code back lets callers report and return in one statement; a null `error` just
  // drops the text.
  if (error != nullptr) *error = "segment " + hex_key(key) + ": " + text;
  return code;
}

std::string range_text(uint64_t base, uint64_t length) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx64 "-0x%08" PRIx64, base, base + length - 1);
  return buf;
}

bool valid_placement(uint64_t base, uint64_t size) {
  // The sum is made in 64 bits, so 32-bit inputs cannot wrap. With 4096-byte pages, base
  // 0xFFFFF000 and size 4096 end exactly at the limit and pass; size 4097 needs a second page and
  // is refused.
  return base != 0 && base % page_size() == 0 && size != 0 && base + pages_for(size) <= kAddressLimit;
}

// Maps `length` bytes of `fd` at exactly `base`; nothing is left mapped on failure.
uint16_t map_at(int fd, uint64_t base, uint64_t length, uint32_t key, void** out,
                std::string* error) {
  void* want = reinterpret_cast<void*>(base);
  // MAP_FIXED_NOREPLACE fails with EEXIST when something already occupies the range, where plain
  // MAP_FIXED would silently replace that mapping.
  void* got = mmap(want, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (got == MAP_FAILED) {
    if (errno == EEXIST)
      return fail(error, kSegAddressInUse, key,
                  "address range " + range_text(base, length) + " is already in use");
    return fail(error, kSegNoMemory, key,
                "cannot map " + range_text(base, length) + ": " + std::strerror(errno));
  }
  if (got != want) {
    // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint.
    munmap(got, length);
    return fail(error, kSegAddressInUse, key,
                "address range " + range_text(base, length) + " is not available");
  }
  *out = got;
  return kSegOk;
}

// Whether this process already maps the object behind `fd` at `base` (mapped by another
// deliverable of the process, whose own bookkeeping this copy cannot see).
bool mapped_here(int fd, uint64_t base) {
  // Looks in the process's own map list for a mapping that starts at `base`, at offset 0, with the
  // object's inode. If the list cannot be read the answer is false, and the caller's map_at then
  // reports an occupied range as in use.
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8];
    unsigned dev_major = 0, dev_minor = 0;
    if (std::sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &start, &end, perms, &offset,
                    &dev_major, &dev_minor, &inode) == 7)
      found = start == base && offset == 0 && inode == st.st_ino;
  }
  std::fclose(maps);
  return found;
}

bool read_descriptor(int fd, uint64_t object_size, SegmentDescriptor* d) {
  // Without this check the subtraction below would wrap for an object shorter than a descriptor.
  if (object_size < sizeof *d) return false;
  off_t at = static_cast<off_t>(object_size - sizeof *d);
  return pread(fd, d, sizeof *d, at) == static_cast<ssize_t>(sizeof *d);
}

// Checks the descriptor against the object; empty when it is sound, else what is wrong.
std::string descriptor_fault(const SegmentDescriptor& d, uint32_t key, uint64_t object_size) {
  if (d.magic != kDescriptorMagic) return "segment descriptor has a wrong magic number";
  if (d.layout != kDescriptorLayout) return "segment descriptor has an unknown version";
  // The object must be exactly the area's pages plus the descriptor: with 4096-byte pages, size
  // 5000 needs 8192 + 40 = 8232 bytes.
  if (d.key != key || d.size == 0 || pages_for(d.size) + sizeof d != object_size)
    return "segment descriptor does not match the object's size";
  if (!valid_placement(d.base, d.size)) return "segment descriptor holds an unusable base";
  return {};
}

struct Mapping {
  void* base;
  uint32_t size;
  uint32_t version;
  // Successful create and attach calls not yet matched by a detach.
  int uses;
  bool adopted;  // found mapped by another part of the process: never unmapped here
};

class LinuxSegments final : public SegmentService {
 public:
  uint16_t create(uint32_t key, uint32_t size, uint32_t base, uint32_t version, gid_t group,
                  Segment* out, std::string* error) override;
  uint16_t attach(uint32_t key, Segment* out, std::string* error) override;
  uint16_t detach(uint32_t key) override;
  uint16_t remove(uint32_t key, std::string* error) override;
  uint16_t remove_if_stale(uint32_t key, bool* removed, std::string* error) override;

 private:
  // Guards mappings_. remove and remove_if_stale work on the named object alone and take no lock,
  // so they leave this process's mappings and use counts as they are.
  std::mutex mutex_;
  std::map<uint32_t, Mapping> mappings_;
};

Segment to_segment(uint32_t key, const Mapping& m) {
  return Segment{key, m.base, m.size, m.version};
}

uint16_t LinuxSegments::create(uint32_t key, uint32_t size, uint32_t base, uint32_t version,
                               gid_t group, Segment* out, std::string* error) {
  if (key == 0) return fail(error, kSegInvalidParameter, key, "key 0 is not valid");
  if (!valid_placement(base, size))
    return fail(error, kSegInvalidParameter, key,
                "base 0x" + hex_key(base) + " with size " + std::to_string(size) +
                    " is not usable (base page-aligned and not 0, end within 4 GiB)");
  std::lock_guard<std::mutex> hold(mutex_);
  std::string name = segment_name(key);
  // O_EXCL makes the test for an existing key and the creation one step, so two creators cannot
  // both succeed.
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail(error, kSegExists, key, "an object of that key exists");
    if (errno == EACCES) return fail(error, kSegAccessDenied, key, "access refused");
    return fail(error, kSegNoMemory, key, std::string("cannot create: ") + std::strerror(errno));
  }
  uint64_t length = pages_for(size);
  SegmentDescriptor d{kDescriptorMagic, kDescriptorLayout, key, base, size, version,
                      current_pid(), 0, 0};
  // A process number can be used again after its owner ends; the start time lets remove_if_stale
  // tell the creator from a later process with the same number.
  read_start_time(d.creator_pid, &d.creator_start);
  uint16_t rc = kSegOk;
  void* mapped = nullptr;
  // The group is set before the mode opens to 0660, so the group the object was created with gains
  // no access in between. The mode is set explicitly because the umask may have reduced the one
  // given to shm_open.
  if (group != kSegNoGroup ? (fchown(fd, static_cast<uid_t>(-1), group) != 0 || fchmod(fd, 0660) != 0)
                           : fchmod(fd, 0600) != 0) {
    rc = fail(error, kSegAccessDenied, key,
              std::string("cannot set owner group and mode: ") + std::strerror(errno));
  } else if (ftruncate(fd, static_cast<off_t>(length + sizeof d)) != 0) {
    rc = fail(error, kSegNoMemory, key, std::string("cannot size: ") + std::strerror(errno));
  } else {
    rc = map_at(fd, base, length, key, &mapped, error);
  }
  // The descriptor last: until it is there an attach finds the object unusable.
  if (rc == kSegOk &&
      pwrite(fd, &d, sizeof d, static_cast<off_t>(length)) != static_cast<ssize_t>(sizeof d)) {
    rc = fail(error, kSegNoMemory, key,
              std::string("cannot write the segment descriptor: ") + std::strerror(errno));
    munmap(mapped, length);
  }
  // The mapping stays valid after the file descriptor is closed.
  close(fd);
  if (rc != kSegOk) {
    // A half-made object would keep the key occupied, so each failure after shm_open takes the
    // name away again.
    shm_unlink(name.c_str());
    return rc;
  }
  Mapping& m = mappings_[key] = Mapping{mapped, size, version, 1, false};
  if (out != nullptr) *out = to_segment(key, m);
  return kSegOk;
}

uint16_t LinuxSegments::attach(uint32_t key, Segment* out, std::string* error) {
  if (key == 0) return fail(error, kSegInvalidParameter, key, "key 0 is not valid");
  std::lock_guard<std::mutex> hold(mutex_);
  auto known = mappings_.find(key);
  // A key this process already holds is only counted once more; the object is neither reopened nor
  // checked again.
  if (known != mappings_.end()) {
    ++known->second.uses;
    if (out != nullptr) *out = to_segment(key, known->second);
    return kSegOk;
  }
  int fd = shm_open(segment_name(key).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return fail(error, kSegNotFound, key, "no such shared segment");
    if (errno == EACCES) return fail(error, kSegAccessDenied, key, "access refused");
    return fail(error, kSegNoMemory, key, std::string("cannot open: ") + std::strerror(errno));
  }
  struct stat st;
  SegmentDescriptor d{};
  uint16_t rc = kSegOk;
  std::string fault;
  void* mapped = nullptr;
  bool adopted = false;
  // The order matters: ownership is settled before the content is read, and the descriptor is
  // checked before its base and size are used for mapping.
  if (fstat(fd, &st) != 0) {
    rc = fail(error, kSegNoMemory, key, std::string("cannot examine: ") + std::strerror(errno));
  } else if (st.st_uid != geteuid()) {
    rc = fail(error, kSegAccessDenied, key, "the object belongs to another user");
  } else if (!read_descriptor(fd, static_cast<uint64_t>(st.st_size), &d)) {
    rc = fail(error, kSegBadDescriptor, key, "no segment descriptor");
  } else if (!(fault = descriptor_fault(d, key, static_cast<uint64_t>(st.st_size))).empty()) {
    rc = fail(error, kSegBadDescriptor, key, fault);
  } else if (mapped_here(fd, d.base)) {
    // Mapping again would fail because the range is occupied, so the existing mapping is shared
    // and marked as not ours to unmap.
    mapped = reinterpret_cast<void*>(uintptr_t{d.base});
    adopted = true;
  } else {
    rc = map_at(fd, d.base, pages_for(d.size), key, &mapped, error);
  }
  close(fd);
  if (rc != kSegOk) return rc;
  Mapping& m = mappings_[key] = Mapping{mapped, d.size, d.version, 1, adopted};
  if (out != nullptr) *out = to_segment(key, m);
  return kSegOk;
}

uint16_t LinuxSegments::detach(uint32_t key) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = mappings_.find(key);
  if (it == mappings_.end()) return kSegNotFound;
  // After a create and an attach the count is 2, so the first detach only lowers it and the second
  // unmaps. The named object itself stays until remove is called.
  if (--it->second.uses == 0) {
    if (!it->second.adopted) munmap(it->second.base, pages_for(it->second.size));
    mappings_.erase(it);
  }
  return kSegOk;
}

uint16_t LinuxSegments::remove(uint32_t key, std::string* error) {
  if (key == 0) return fail(error, kSegInvalidParameter, key, "key 0 is not valid");
  // Only the name goes: processes that have the area mapped keep using it, and the memory is freed
  // once the last mapping and open descriptor are gone.
  if (shm_unlink(segment_name(key).c_str()) == 0) return kSegOk;
  if (errno == ENOENT) return fail(error, kSegNotFound, key, "no such shared segment");
  if (errno == EACCES || errno == EPERM) return fail(error, kSegAccessDenied, key, "removal refused");
  return fail(error, kSegNoMemory, key, std::string("cannot remove: ") + std::strerror(errno));
}

uint16_t LinuxSegments::remove_if_stale(uint32_t key, bool* removed, std::string* error) {
  if (removed != nullptr) *removed = false;
  if (key == 0) return fail(error, kSegInvalidParameter, key, "key 0 is not valid");
  int fd = shm_open(segment_name(key).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return fail(error, kSegNotFound, key, "no such shared segment");
    return fail(error, kSegAccessDenied, key, std::string("cannot open: ") + std::strerror(errno));
  }
  struct stat st;
  SegmentDescriptor d{};
  bool readable = fstat(fd, &st) == 0 && read_descriptor(fd, static_cast<uint64_t>(st.st_size), &d);
  close(fd);
  // A create still under way has not written its descriptor yet, so an object without a valid one
  // is kept.
  if (!readable || d.magic != kDescriptorMagic || d.layout != kDescriptorLayout)
    return fail(error, kSegBadDescriptor, key, "no valid segment descriptor; object kept");
  if (st.st_uid != geteuid())
    return fail(error, kSegAccessDenied, key, "the object belongs to another user");
  uint64_t start = 0;
  // If process 4000 was recorded with start 100 and the present process 4000 started at 900, the
  // creator has ended and the object goes. Without a recorded start, a running process of that
  // number is enough to keep it. Both outcomes return kSegOk; *removed tells them apart.
  bool creator_alive = read_start_time(d.creator_pid, &start) &&
                       (start == d.creator_start || d.creator_start == 0);  // 0: not recorded
  if (creator_alive) return kSegOk;
  uint16_t rc = remove(key, error);
  if (rc == kSegOk && removed != nullptr) *removed = true;
  return rc == kSegNotFound ? kSegOk : rc;  // gone meanwhile: someone else removed it
}

LinuxSegments linux_segments;
std::atomic<SegmentService*> current_service{&linux_segments};

}  // namespace

// The key is padded to eight digits, so key 0x1A always gives "/qrv.0000001a".
std::string segment_name(uint32_t key) { return "/qrv." + hex_key(key); }

uint32_t draw_segment_key() {
  // From the kernel each time, so that a forked child does not draw its parent's keys.
  uint32_t key = 0;
  // 0 is not a valid key for create or attach, so it is drawn again; a failed or short read is
  // turned into 0 and repeats the loop too.
  while (key == 0)
    if (getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) key = 0;
  return key;
}

// The acquire pairs with the exchange in set_segment_service, so a thread that sees a new service
// also sees it fully built.
SegmentService& segment_service() { return *current_service.load(std::memory_order_acquire); }

SegmentService* set_segment_service(SegmentService* service) {
  // Null brings back the built-in service. The previous one is returned so that the caller can
  // restore it; the pointer is not owned here, so a replacement must outlive its use.
  return current_service.exchange(service ? service : &linux_segments, std::memory_order_acq_rel);
}

}  // namespace qrv
