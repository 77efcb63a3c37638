/*
 * Loads the forwarding library, then looks up five entries by name and stores each address as a
 * typed pointer. The outcome, failure included, is fixed by the first call and shared by later
 * ones, so callers check ok() before using a pointer.
 */
#include "bench/sync/entries.h"

#include "platform/loader/loader.h"
#include "global/calls/qrv0utl.h"

namespace qrv::bench {
namespace {

// Binds one entry of the forwarding library by name, as the region's programs do.
template <typename Fn>
void bind(Entries& e, const char* name, Fn* out) {
  void* address = nullptr;
  LoadStatus status = loader().bind(name, &address);
  if (!status.ok()) {
    // Keeps the first failure's text; a later one only leaves its own pointer null.
    if (e.error.empty()) e.error = std::string(name) + ": " + status.text;
    return;
  }
  *out = reinterpret_cast<Fn>(address);
}

}  // namespace

const Entries& entries() {
  static const Entries bound = [] {
    Entries e;
    LoadStatus status = loader().load(utl::kUtlWithoutAppc);
    if (!status.ok()) {
      e.error = std::string(utl::kUtlWithoutAppc) + ": " + status.text;
      return e;
    }
    bind(e, utl::kDosFSRamSemRequest, &e.fs_request);
    bind(e, utl::kDosFSRamSemClear, &e.fs_clear);
    bind(e, utl::kDosSemSet, &e.sem_set);
    bind(e, utl::kDosSemClear, &e.sem_clear);
    bind(e, utl::kDosSemWait, &e.sem_wait);
    return e;
  }();
  return bound;
}

}  // namespace qrv::bench
