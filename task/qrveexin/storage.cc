// Get storage, free storage and address.
#include "global/lock.h"
#include "global/storage.h"
#include "task/qrveexin/exin.h"
#include "task/records/task_services.h"
#include "global/records/terminal_block.h"

namespace qrv {
namespace {

// Gets and frees storage for a program and hands out the addresses of areas it can use. Task
// storage comes from the vector's services and shared storage from entry points in the anchor; in
// both cases the program sees only the data behind an element header. A free searches the task
// chain first and the shared chain second, so an unknown address is refused without being read.
// Failures reach the program as conditions, and a failed get leaves its pointer field as it was.
constexpr uint8_t kClassApplication = 0xCE;
constexpr uint8_t kTypeShared = 0xE1;
// The sum 0xFFFFF7 + 8 is 0xFFFFFF, the largest value 24 bits can hold.
constexpr int32_t kTaskLengthMax = 0xFFFFF7;   // the 24-bit header holds length + 8

uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Copying bytes lets the field sit at any alignment. A whole host pointer is written, so the field
// must have room for one.
void set_pointer(void* field, const void* value) { std::memcpy(field, &value, sizeof value); }
void* get_pointer(const void* field) {
  void* p;
  std::memcpy(&p, field, sizeof p);
  return p;
}

// Long areas are filled by doubling: for length 20, 4 bytes are set, then 4, 8 and 4 are copied,
// making 8, 16 and 20.
void fill(uint8_t* data, uint32_t length, uint8_t byte) {
  if (length < 8) {
    std::memset(data, byte, length);
    return;
  }
  std::memset(data, byte, 4);
  for (uint32_t done = 4; done < length;) {
    // The piece is never longer than the part already filled, so source and target of the memcpy
    // cannot overlap.
    const uint32_t n = done < length - done ? done : length - done;
    std::memcpy(data + done, data, n);
    done += n;
  }
}

// The task-storage block of this requester whose data is `data`, or null.
TaskStorage* on_task_chain(const Command& c, const void* data) {
  if (c.block == nullptr) return nullptr;
  for (TaskStorage* b = c.block->task_storage; b != nullptr; b = b->next) {
    if (b->data() == data) return b;
  }
  return nullptr;
}

// The type of the KJ_SCPGET element whose data is `data`, or -1 when none is. Only the
// chain's own links are followed; `data` is compared, never read.
int on_shared_chain(const Command& c, const void* data) {
  // A lock that is not obtained also gives -1, so the caller answers as for an unknown address.
  // Nothing is unlocked on this path.
  if (c.area == nullptr || lock_area() != 0) return -1;
  int type = -1;
  for (ElementHeader* e = c.area->scpget_chain.get(); e != nullptr; e = e->link.get()) {
    if (reinterpret_cast<uint8_t*>(e) + sizeof(ElementHeader) == data) {
      type = e->type;
      break;
    }
  }
  // The type was copied under the lock; the element itself is not touched after this point.
  unlock_area();
  return type;
}

}  // namespace

void get_storage(Command& c) {
  if (c.missing(1) || c.missing(2)) return;
  ExecVector& v = *c.v;
  // A halfword length is sign-extended, so X'FFFF' becomes -1 and is refused below rather than
  // read as 65535.
  const int32_t length = signed_length(c.arg(2), c.opt(4) & 0x01);
  const bool shared = c.opt(6) & 0x80;
  const uint8_t on = c.sw(&RegionArea::storage_trace);
  // Zero and negative lengths are refused for both kinds. Task storage is bounded by the header's
  // length field, shared storage by the region's own limit, so a shared request without a region
  // has no limit to test and fails here.
  if (length <= 0 || (!shared && length > kTaskLengthMax) ||
      (shared && (c.area == nullptr || static_cast<uint32_t>(length) > c.area->get_limit.get()))) {
    c.condition(kRespLengerr, kRcodeLengerr, 1);
    return;
  }
  uint8_t* data = nullptr;
  if (!shared) {
    data = static_cast<uint8_t*>(v.services->storage_get(static_cast<uint32_t>(length),
                                                         kClassApplication));
    if (data == nullptr) {
      const uint8_t a[4] = {'G', 'M', 1, ' '};
      uint8_t b[4];
      store_be32(b, static_cast<uint32_t>(length));
      c.trace(on, 0x48, 0x31, 9, a, b);
      c.condition(kRespNostg, kRcodeNostg, 2);
      return;
    }
    c.trace(on, 0x48, 0x30, 1, low32(data), static_cast<uint32_t>(length));
  } else {
    StorageRequest r{};
    // The shared request must count the 8 header bytes itself, while the task service above gets
    // the plain length.
    r.length.set(static_cast<uint32_t>(length) + 8);
    r.type = kTypeShared;
    if (c.anchor->kj_scpget != nullptr) c.anchor->kj_scpget(&r);
    else r.result = 1;
    // A zero address counts as failure even when the result byte is 0.
    if (r.result != 0 || r.address.raw() == 0) {
      const uint8_t a[4] = {'G', 'M', r.result, ' '};
      uint8_t b[4];
      store_be32(b, static_cast<uint32_t>(length));
      c.trace(on, 0x48, 0x39, 9, a, b);
      c.condition(kRespNostg, kRcodeNostg, 2);
      return;
    }
    c.trace(on, 0x48, 0x38, 1, r.address.raw(), static_cast<uint32_t>(length));
    data = reinterpret_cast<uint8_t*>(r.address.get()) + sizeof(ElementHeader);
  }
  // Without argument 3 the storage keeps whatever contents it came with.
  if (const uint8_t* initial = c.arg(3)) fill(data, static_cast<uint32_t>(length), *initial);
  set_pointer(c.arg(1), data);
}

void free_storage(Command& c) {
  if (c.missing(1)) return;
  ExecVector& v = *c.v;
  // The option bit tells whether argument 1 is a field holding the address or is itself the data
  // to free.
  void* data = (c.opt(6) & 0x01) ? get_pointer(c.arg(1)) : static_cast<void*>(c.arg(1));
  const uint8_t on = c.sw(&RegionArea::storage_trace);
  // The element is looked up first; only the class of one found is read.
  if (TaskStorage* b = on_task_chain(c, data)) {
    // Blocks of another class on the task's chain are not the program's to free, so they are
    // refused before the service is called.
    if (b->header.type != kClassApplication) {
      c.condition(kRespInvreq, kRcodeInvreq, 1);
      return;
    }
    if (v.services->storage_free(data) != 0) {
      const uint8_t a[4] = {'F', 'M', 1, ' '};
      uint8_t bb[4];
      store_be32(bb, low32(data));
      c.trace(on, 0x48, 0x41, 9, a, bb);
      c.condition(kRespInvreq, kRcodeInvreq, 255);
      return;
    }
    c.trace(on, 0x48, 0x40, 1, low32(data), 0);
    return;
  }
  const int type = on_shared_chain(c, data);
  if (type == -1) {
    const uint8_t a[4] = {'F', 'M', 1, ' '};
    uint8_t bb[4];
    store_be32(bb, low32(data));
    c.trace(on, 0x48, 0x41, 9, a, bb);
    c.condition(kRespInvreq, kRcodeInvreq, 255);
    return;
  }
  if (type != kTypeShared) {
    c.condition(kRespInvreq, kRcodeInvreq, 1);
    return;
  }
  StorageRequest r{};
  // The free request names the element header, which lies directly before the data address the
  // program was given.
  r.address.set_raw(low32(data) - sizeof(ElementHeader));
  r.type = kTypeShared;
  const int32_t result = c.anchor->kj_scpfree != nullptr ? c.anchor->kj_scpfree(&r) : 1;
  if (result != 0) {
    const uint8_t a[4] = {'F', 'M', static_cast<uint8_t>(result), ' '};
    uint8_t bb[4];
    store_be32(bb, low32(data));
    c.trace(on, 0x48, 0x49, 9, a, bb);
    c.condition(kRespInvreq, kRcodeInvreq, 255);
    return;
  }
  c.trace(on, 0x48, 0x48, 1, low32(data), 0);
}

// Each argument is independent: a null one is skipped, and one without an area behind it gets a
// null pointer.
void address(Command& c) {
  ExecVector& v = *c.v;
  const uint8_t on = c.sw(&RegionArea::storage_trace);
  for (int n = 1; n <= 7; ++n) {
    uint8_t* field = c.arg(n);
    if (field == nullptr) continue;
    void* value = nullptr;
    uint32_t length = 0;
    switch (n) {
      case 1:
        if (c.area != nullptr && c.area->cwa_length.get() != 0) {
          value = c.area->cwa();
          length = c.area->cwa_length.get();
        }
        break;
      case 2:
        if (TerminalBlock* t = c.block != nullptr ? c.block->terminal : nullptr) {
          if (t->extra_length != 0) value = t->extra_data;
          length = t->extra_length;
        }
        break;
      case 3:
        if (v.twa_length != 0) value = v.twa;
        length = v.twa_length;
        break;
      case 4:
        value = v.eib;
        length = sizeof(vosk_eib);
        break;
      case 5:
        value = v.top->control->received;
        length = static_cast<uint32_t>(static_cast<int32_t>(
            static_cast<int16_t>(vosk_be16(v.top->control->commarea_length))));
        break;
      case 7:
        // Argument 7 is answered with a null pointer; the region's address and length go to the
        // trace only.
        c.trace(on, 0x48, 0x1C, 1, low32(c.area),
                kAreaCwaOffset + (c.area != nullptr ? c.area->cwa_length.get() : 0));
        set_pointer(field, nullptr);
        continue;
      default:
        break;
    }
    // The trace point follows the argument number: argument 3 gives 0x10 + 2 * 2 = 0x14.
    c.trace(on, 0x48, static_cast<uint8_t>(0x10 + 2 * (n - 1)), 1, low32(value), length);
    set_pointer(field, value);
  }
}

}  // namespace qrv
