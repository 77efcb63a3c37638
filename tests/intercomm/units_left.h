// What a registry of units of work holds, for the tests of units across regions.
#pragma once

#include <unistd.h>

#include <string>

#include "outside/regionbuild/test_support.h"
#include "platform/rfh/units.h"

namespace qrv::shiptest {

// Units prepared, in doubt, and commit records kept in the registry of installation
// `zjdir`, as "p/d/k" (asked by a child, whose own handler opens that registry).
inline std::string units_left(const std::string& zjdir) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork_child([&] {
    ::close(fds[0]);
    ::setenv("ZJDIR", zjdir.c_str(), 1);
    rfh::UnitRequest r;
    rfh::unit(rfh::kUnitList, &r);
    const std::string out = std::string(r.status, 2) == "00"
                                ? std::to_string(r.prepared) + "/" + std::to_string(r.count) + "/" +
                                      std::to_string(r.decisions)
                                : "status " + std::string(r.status, 2);
    (void)!::write(fds[1], out.data(), out.size());
    return 0;
  });
  ::close(fds[1]);
  std::string out;
  char buf[64];
  for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(k));
  ::close(fds[0]);
  wait_child(pid, 20000);
  return out;
}

}  // namespace qrv::shiptest
