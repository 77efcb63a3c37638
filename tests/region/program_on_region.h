// A real region program on a fixture region: the fixture in the running state, a private
// installation named DEMO whose configuration holds the fixture's key, the build's message
// file, the programs started (killed at the end if still running), forked task processes,
// and a look at the terminal-side connection chain.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "global/greq/requester.h"
#include "global/lock.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "tests/region/installation.h"

namespace qrv::testing_region {

class ProgramOnRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    fx_.area()->region_state = kStateRunning;
    std::filesystem::create_directories(inst_.zjdir() + "/lib");
    ASSERT_TRUE(inst_.create_config());
    ASSERT_TRUE(inst_.put_key(fx_.key()));
    ::setenv("ZJMSGF", (std::string(QRV_BUILD_DIR) + "/share/qrvmsg.txt").c_str(), 1);
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      wait_child(p, 5000);
    }
  }

  // Waits for a program this test started; its exit code (-1 on time-out).
  int finish(pid_t pid, int timeout_ms = 20000) {
    int code = wait_child(pid, timeout_ms);
    std::erase(pids_, pid);
    return code;
  }
  // Whether a connection block of process `pid` is still on the terminal-side chain.
  bool connection_of(pid_t pid) {
    lock_area();
    bool found = false;
    for (ElementHeader* e = fx_.area()->terminal_table->header.link.get(); e != nullptr; e = e->link.get()) {
      found = found || reinterpret_cast<Pcb*>(e)->pid.get() == static_cast<uint32_t>(pid);
    }
    unlock_area();
    return found;
  }
  // A task process: connects, takes the next work and runs `conversation` on it; 10 and 11
  // when the connect or the pick-up fails.
  pid_t task(const std::function<int(testing::Requester&)>& conversation) {
    GlobalRequestAnchor* anchor = fx_.anchor();
    pid_t pid = fork_child([=] {
      testing::begin_child(anchor);
      testing::Requester t;
      if (t.call(1) != 0) return 10;
      if (t.call(3) != 0) return 11;
      return conversation(t);
    });
    pids_.push_back(pid);
    return pid;
  }

  RegionFixture fx_;
  Installation inst_{"DEMO"};
  std::vector<pid_t> pids_;
};

}  // namespace qrv::testing_region
