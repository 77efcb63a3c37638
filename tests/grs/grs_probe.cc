// A region process for tests: loads the API forwarding library and qrvgreq by name,
// attaches to the region whose key is its first argument and does the one action its
// command line names, printing what it sees as "name=value" lines.
//
//   grs_probe [-nolib] [-takebase] KEY ACTION [ARGS]
//   actions: attach | trace N | get LENGTH TYPE | free ADDRESS | churn N SEED | shut |
//            dump [CODE CALLER] | hold MS | detach | twice
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "platform/segment/segment.h"
#include "global/calls/qrv0utl.h"

using namespace qrv;

namespace {

// Flushes after every line because stdout is a pipe here and would otherwise be buffered until
// exit. A test waiting for "held" needs the line while the probe sleeps, and a killed probe would
// lose it.
void out(const char* name, const std::string& value) {
  std::printf("%s=%s\n", name, value.c_str());
  std::fflush(stdout);
}
void out(const char* name, uint64_t value) { out(name, std::to_string(value)); }
std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// Sends request 3 and returns the block's response. It uses the anchor's pointer if there is one
// and otherwise looks KJ_GREQ up by name, so it also works after a failed attach. The result is -1
// if the name can't be resolved.
int32_t greq_response(GlobalRequestAnchor* anchor) {
  KjGreqFn greq = anchor->kj_greq;
  if (greq == nullptr) {
    void* p = nullptr;
    if (!loader().resolve("KJ_GREQ", &p).ok()) return -1;
    greq = reinterpret_cast<KjGreqFn>(p);
  }
  GlobalRequestBlock block{};
  block.request = 3;
  greq(&block);
  return block.response;
}

int usage() {
  std::fprintf(stderr, "usage: grs_probe [-nolib] [-takebase] KEY ACTION [ARGS]\n");
  return 8;
}

}  // namespace

// The exit code tells only whether the probe could do its work: 8 usage, 9 base page not obtained,
// 10 library not loaded, 11 QRVGREQ not callable, 12 a service name not resolved. A refused attach
// still exits with 0 and is reported in the "rc" line.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool load_utl = true;
  bool take_base = false;
  while (!args.empty() && args[0][0] == '-') {
    if (args[0] == "-nolib") load_utl = false;
    else if (args[0] == "-takebase") take_base = true;
    else return usage();
    args.erase(args.begin());
  }
  if (args.size() < 2) return usage();
  const uint32_t key = static_cast<uint32_t>(std::strtoul(args[0].c_str(), nullptr, 0));
  const std::string action = args[1];
  // Counts from the first argument after the action. A missing one gives an empty string, which
  // the number conversions below turn into 0.
  auto arg = [&](size_t i) { return i + 2 < args.size() ? args[i + 2] : std::string(); };

  // Occupies the first page at the region's fixed base so the attach can't map there. NOREPLACE
  // refuses to displace an existing mapping, and comparing the address also catches a kernel that
  // treats the base as a mere hint.
  if (take_base) {
    void* at = reinterpret_cast<void*>(uintptr_t{kSegDefaultBase});
    if (mmap(at, kPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) != at) {
      return 9;
    }
  }
  if (load_utl && !loader().load(utl::kUtlWithoutAppc).ok()) return 10;

  uint32_t rc_area = 0;
  GlobalRequestAnchor anchor{};
  anchor.key = key;
  anchor.rc_area = &rc_area;
  // Copied after the inputs are set, so the later comparison shows just what QRVGREQ wrote. The
  // "twice" action reuses it as a fresh, unattached anchor.
  const GlobalRequestAnchor before = anchor;
  int32_t rc = -1;
  // Two results are kept apart: st says whether the module could be called at all, rc is the
  // module's own answer.
  LoadStatus st = call_by_name("QRVGREQ", &rc, &anchor);
  if (!st.ok()) {
    std::fprintf(stderr, "grs_probe: %s\n", st.text.c_str());
    return 11;
  }
  out("rc", static_cast<uint64_t>(static_cast<uint32_t>(rc)));
  out("pid", current_pid());
  out("changed", std::memcmp(&before, &anchor, sizeof anchor) != 0 ? 1 : 0);
  if (rc != 0) {
    out("greq", static_cast<uint64_t>(greq_response(&anchor)));
    return 0;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(&anchor);
  // Joins the first four bytes by hand, most significant first, so the output doesn't depend on
  // the machine's byte order: d0 00 00 bc prints as d00000bc.
  out("anchor", hex(uint64_t{bytes[0]} << 24 | uint64_t{bytes[1]} << 16 | uint64_t{bytes[2]} << 8 | bytes[3]));
  out("area", hex(reinterpret_cast<uintptr_t>(anchor.area)));
  const void* pointers[] = {reinterpret_cast<void*>(anchor.kj_greq),    reinterpret_cast<void*>(anchor.kj_schd),
                            reinterpret_cast<void*>(anchor.kj_tmp),     reinterpret_cast<void*>(anchor.kj_trace),
                            reinterpret_cast<void*>(anchor.kj_scpget),  reinterpret_cast<void*>(anchor.kj_scpfree),
                            reinterpret_cast<void*>(anchor.kj_dump),    reinterpret_cast<void*>(anchor.kj_xport)};
  int set = 0;
  for (const void* p : pointers) set += p != nullptr;
  out("pointers", static_cast<uint64_t>(set));
  out("handles", hex(anchor.handle1) + "," + hex(anchor.handle2));

  if (action == "attach") {
    out("greq", static_cast<uint64_t>(greq_response(&anchor)));
  } else if (action == "trace") {
    const int n = std::atoi(arg(0).c_str());
    int failed = 0;
    for (int i = 1; i <= n; ++i) {
      TraceEntry e{};
      e.record = 2;
      e.type = 0x77;
      e.point = 1;
      e.kind = 1;
      // The pid and the loop counter together make a tag that is unique among probes running at
      // the same time.
      store_be32(e.a, current_pid());
      store_be32(e.b, static_cast<uint32_t>(i));
      failed += anchor.kj_trace(&e) != 0;
    }
    out("failed", static_cast<uint64_t>(failed));
  } else if (action == "get") {
    StorageRequest r{};
    r.length.set(static_cast<uint32_t>(std::strtoul(arg(0).c_str(), nullptr, 0)));
    r.type = static_cast<uint8_t>(std::strtoul(arg(1).c_str(), nullptr, 0));
    // The call's return value and the result field of the request are printed separately, because
    // a test checks both when the lock is unusable.
    out("code", static_cast<uint64_t>(static_cast<uint32_t>(anchor.kj_scpget(&r))));
    out("result", r.result);
    out("address", hex(r.address.raw()));
    out("length", r.length.get());
  } else if (action == "free") {
    StorageRequest r{};
    // Read as hex, since "get" prints addresses in hex without a prefix.
    r.address.set_raw(static_cast<uint32_t>(std::strtoul(arg(0).c_str(), nullptr, 16)));
    out("result", static_cast<uint64_t>(static_cast<uint32_t>(anchor.kj_scpfree(&r))));
  } else if (action == "churn") {
    std::mt19937 rng(static_cast<uint32_t>(std::strtoul(arg(1).c_str(), nullptr, 0)));
    std::vector<uint32_t> held;
    int errors = 0;
    for (int i = std::atoi(arg(0).c_str()); i > 0; --i) {
      // With nothing held the step must be a get; otherwise a coin toss decides. Lengths run from
      // 0 to 599, and a free takes the newest address.
      if (held.empty() || rng() % 2 == 0) {
        StorageRequest r{};
        r.length.set(rng() % 600);
        r.type = 0x60;
        errors += anchor.kj_scpget(&r) != 0;
        if (r.result == 0) held.push_back(r.address.raw());
      } else {
        StorageRequest r{};
        r.address.set_raw(held.back());
        held.pop_back();
        errors += anchor.kj_scpfree(&r) != 0;
      }
    }
    // Gives back what the random steps left over, so that the region's chain can be empty once all
    // probes are done.
    for (uint32_t a : held) {
      StorageRequest r{};
      r.address.set_raw(a);
      errors += anchor.kj_scpfree(&r) != 0;
    }
    out("errors", static_cast<uint64_t>(errors));
  } else if (action == "shut") {
    void* p = nullptr;
    if (!loader().resolve("KJ_SHUT", &p).ok()) return 12;
    out("shut", std::to_string(reinterpret_cast<KjShutFn>(p)()));
  } else if (action == "dump") {
    // Appending eight blanks guarantees eight bytes to copy: "AB" becomes "AB" and six blanks, and
    // a longer text is cut at eight. Without an argument the field stays as the attach left it.
    if (!arg(0).empty()) std::memcpy(anchor.dump_code, (arg(0) + "        ").data(), 8);
    if (!arg(1).empty()) std::memcpy(anchor.dump_caller, (arg(1) + "        ").data(), 8);
    out("dump", static_cast<uint64_t>(static_cast<uint32_t>(anchor.kj_dump())));
    out("code", std::string(anchor.dump_code, 8));
    out("caller", std::string(anchor.dump_caller, 8));
  } else if (action == "hold") {
    void* p = nullptr;
    if (!loader().resolve(utl::kDosFSRamSemRequest, &p).ok()) return 12;
    int32_t got = reinterpret_cast<utl::DosFSRamSemRequestFn>(p)(anchor.area->global_lock, -1);
    // Printed before the sleep, as the signal that the lock request has returned and the probe can
    // be killed.
    out("held", static_cast<uint64_t>(static_cast<uint32_t>(got)));
    default_clock().sleep_ms(static_cast<uint32_t>(std::atoi(arg(0).c_str())));
    if (loader().resolve(utl::kDosFSRamSemClear, &p).ok()) {
      reinterpret_cast<utl::DosFSRamSemClearFn>(p)(anchor.area->global_lock);
    }
  } else if (action == "detach") {
    int32_t trc = -1;
    call_by_name("QRVGREQT", &trc, &anchor);
    loader().cancel("qrvgreqt");
    out("detached", static_cast<uint64_t>(static_cast<uint32_t>(trc)));
    out("area_after", hex(reinterpret_cast<uintptr_t>(anchor.area)));
    TraceEntry e{};
    // The anchor's trace pointer is called on purpose after the detach; the test expects the
    // answer 8 from it.
    out("trace_after", static_cast<uint64_t>(static_cast<uint32_t>(anchor.kj_trace(&e))));
    out("greq_after", static_cast<uint64_t>(greq_response(&anchor)));
    // msync fails on an unmapped page, so this tests the mapping without reading from the address,
    // which could end the probe with a signal.
    const bool mapped = msync(reinterpret_cast<void*>(uintptr_t{kSegDefaultBase}), kPageSize, MS_ASYNC) == 0;
    out("mapped_after", mapped ? 1 : 0);
  } else if (action == "twice") {
    GlobalRequestAnchor second = before;
    int32_t rc2 = -1;
    call_by_name("QRVGREQ", &rc2, &second);
    out("rc2", static_cast<uint64_t>(static_cast<uint32_t>(rc2)));
    out("area2", hex(reinterpret_cast<uintptr_t>(second.area)));
  } else {
    return usage();
  }
  return 0;
}
