// The client side: the entries of rfh.so, resolved once per process through the loader.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"

namespace qrv::rfh {
namespace {

using RfhEntry = int32_t (*)(uint16_t, ControlBlock*);
using StatusEntry = int32_t (*)();
using CreateEntry = int32_t (*)(Attributes*);

// Result of the one attempt to bind: either all three addresses are set, or all are null and
// `code` says why.
struct Entries {
  uint32_t code = kLoadNoEntry;
  RfhEntry rfh = nullptr;
  StatusEntry status = nullptr;
  CreateEntry create = nullptr;
};

// rfh.so is never unloaded, so the addresses stay good for the life of the process.
const Entries& entries() {
  static Entries e;
  static std::once_flag once;
  // Runs once even when binding fails, so a failure is kept and later calls answer the same code
  // without trying again.
  std::call_once(once, [] {
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    LoadStatus s = loader().bind("RFH", &a);
    // Each bind runs only if the one before succeeded, so `s` keeps the first failure.
    if (s.ok()) s = loader().bind("RFH_STATUS", &b);
    if (s.ok()) s = loader().bind("RFH_CREATE", &c);
    e.code = s.code;
    if (s.ok()) {
      e.rfh = reinterpret_cast<RfhEntry>(a);
      e.status = reinterpret_cast<StatusEntry>(b);
      e.create = reinterpret_cast<CreateEntry>(c);
    }
  });
  return e;
}

}  // namespace

// When the library did not load, the block's two status bytes are set to the I/O error, so a
// caller that tests only the status still sees the failure. A null block is tolerated on this
// path.
int32_t call(uint16_t operation, ControlBlock* cb) {
  const Entries& e = entries();
  if (e.rfh == nullptr) {
    if (cb != nullptr) std::memcpy(cb->status, kIoError, 2);
    return static_cast<int32_t>(e.code);
  }
  return e.rfh(operation, cb);
}

int32_t status() {
  const Entries& e = entries();
  // There is no block to mark here, so the load code itself is the answer.
  if (e.status == nullptr) return static_cast<int32_t>(e.code);
  return e.status();
}

int32_t create(Attributes* attributes) {
  const Entries& e = entries();
  if (e.create == nullptr) {
    // Unlike in call(), the pointer is used without a null test, so callers must pass a real
    // block.
    std::memcpy(attributes->status, kIoError, 2);
    std::snprintf(attributes->message, sizeof attributes->message,
                  "the record file handler rfh.so cannot be loaded (code %u)", e.code);
    return static_cast<int32_t>(e.code);
  }
  return e.create(attributes);
}

}  // namespace qrv::rfh
