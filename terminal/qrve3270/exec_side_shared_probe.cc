// A region process beside the exec-side module: loads the API forwarding library, attaches
// through qrvgreq by name to the region whose key it is given, says "ready=1", waits for a
// byte on standard input and then runs the shared load through qrvgreq's entries.
//
//   exec_side_shared_probe KEY ITERATIONS SEED
// Prints rc, errors, first_error, left (request ids, comma-separated) and immediate.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "global/records/anchor.h"
#include "platform/loader/loader.h"
#include "global/calls/qrv0utl.h"
#include "terminal/qrve3270/exec_side_shared_load.h"

using namespace qrv;

namespace {

void out(const char* name, const std::string& value) {
  std::printf("%s=%s\n", name, value.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: exec_side_shared_probe KEY ITERATIONS SEED\n");
    return 8;
  }
  if (!loader().load(utl::kUtlWithoutAppc).ok()) return 10;
  uint32_t rc_area = 0;
  GlobalRequestAnchor anchor{};
  anchor.key = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
  anchor.rc_area = &rc_area;
  int32_t rc = -1;
  if (!call_by_name("QRVGREQ", &rc, &anchor).ok()) return 11;
  out("rc", std::to_string(rc));
  if (rc != 0) return 0;
  out("ready", "1");
  char go = 0;
  if (read(0, &go, 1) != 1) return 12;
  SharedLoadResult r = run_shared_load(anchor, 'G', static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)),
                                       std::atoi(argv[2]));
  std::string left;
  for (const std::string& id : r.left) left += (left.empty() ? "" : ",") + id;
  out("errors", std::to_string(r.errors));
  out("first_error", r.first_error);
  out("left", left);
  out("immediate", std::to_string(r.immediate));
  return 0;
}
