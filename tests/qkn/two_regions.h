// Two linked regions for the gateway's tests and benchmark: the partner definitions, the
// QKNTCP files of an installation, routed records queued for a connection's gateway and
// taken from a session, and the gateway started as a process.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "global/chain.h"
#include "global/greq/requester.h"
#include "global/lock.h"
#include "global/storage.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "tests/region/installation.h"

namespace qrv::testing_region {

// Starts program `name` of the build (or the file `name` when it holds a "/") with `args`, its
// output to `out`; its process id.
inline pid_t spawn(const std::string& name, const std::vector<std::string>& args, const std::string& out) {
  std::filesystem::remove(out);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    std::string program =
        name.find('/') != std::string::npos ? name : std::string(QRV_REGION_TEST_BUILD) + "/bin/" + name;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

inline pid_t spawn_gateway(const std::vector<std::string>& args, const std::string& out) {
  return spawn("qrvtqkn", args, out);
}

// A routed record: length, kind, session number, a name field of `name` bytes, the data.
inline std::string routed(uint8_t number, const std::string& name, const std::string& data) {
  std::string m(4, '\0');
  m += static_cast<char>(name.size());
  m += name + data;
  m[0] = static_cast<char>(m.size() >> 8);
  m[1] = static_cast<char>(m.size() & 0xFF);
  m[3] = static_cast<char>(number);
  return m;
}

// Both regions' TCP map and keys in an installation: ZJ-RA and ZJ-RB on loopback.
inline void write_tcp_files(const std::string& zjdir, uint16_t port_a, uint16_t port_b) {
  std::ofstream(zjdir + "/files/sys/qkntcp.cfg")
      << "ZJ-RA = 127.0.0.1:" << port_a << "\nZJ-RB = 127.0.0.1:" << port_b << "\n";
  const std::string key = zjdir + "/files/sys/qkntcp.key";
  std::ofstream(key) << "ZJ-RA = " << std::string(64, 'a') << "\nZJ-RB = " << std::string(64, 'b') << "\n";
  chmod(key.c_str(), 0600);
}

// The partner of `region`, defined for QKNTCP with 4 sessions.
inline ConnectionEntry* define_partner(const char* id, const char* netname) {
  ConnectionEntry* c = qrv::testing::install_connection(id, netname, netname, 4, 0);
  if (c != nullptr) {
    c->status = 2;
    std::memcpy(c->protocol, "QKNTCP  ", 8);
  }
  return c;
}

// Takes the first message queued on a session; "" when none is there.
inline std::string take_message(RegionArea* a, SessionEntry* s) {
  lock_area();
  ElementHeader* e = chain_pop_front<4>(s->messages);
  std::string m;
  if (e != nullptr) {
    const auto* d = reinterpret_cast<const uint8_t*>(e) + 8;
    m.assign(reinterpret_cast<const char*>(d), load_be16(d));
    region_release(a, e);
  }
  unlock_area();
  return m;
}

// Queues a routed record for the connection's gateway, as the transport service does.
inline void queue_record(RegionArea* a, ConnectionEntry* c, const std::string& record) {
  lock_area();
  ElementHeader* e = region_get(a, static_cast<uint32_t>(8 + record.size()), 0xD8);
  if (e != nullptr) {
    e->link.clear();
    std::memcpy(reinterpret_cast<uint8_t*>(e) + 8, record.data(), record.size());
    chain_append<4>(c->base.elements, e);
  }
  unlock_area();
}

// Forks region RB (its installation, region and gateway over QKNTCP) whose child echoes every
// record reaching its sessions back to RA, until the file "stop" appears in `shared` (60 s at
// most). The child's exit code is 0 when its gateway ended cleanly.
inline pid_t start_echo_region(uint16_t port_a, uint16_t port_b, const std::string& shared) {
  const std::string stop = shared + "/stop";
  pid_t child = fork();
  if (child == 0) {
    // Region RB: its gateway, and an echo of every record that reaches its sessions.
    int rc = 1;
    {
      Installation inst("RB");
      RegionParameters p;
      p.region_name = "RB";
      if (inst.create_config()) {
        RegionFixture fixture(p);
        if (fixture.ok() && inst.put_key(fixture.key())) {
          RegionArea* a = fixture.area();
          a->region_state = kStateRunning;
          write_tcp_files(inst.zjdir(), port_a, port_b);
          ConnectionEntry* c = define_partner("RA01", "RA      ");
          pid_t gw = c != nullptr ? spawn_gateway({"/rRB"}, shared + "/rb.out") : -1;
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (gw > 0 && !std::filesystem::exists(stop) && std::chrono::steady_clock::now() < until) {
            bool any = false;
            for (int i = 0; i < 4; ++i) {
              std::string m = take_message(a, qrv::testing::session_at(c, i));
              if (!m.empty()) {
                queue_record(a, c, m);
                any = true;
              }
            }
            if (!any) usleep(1000);
          }
          if (gw > 0) {
            a->region_state = kStateQuiescing2;
            rc = wait_child(gw, 10000) == 0 ? 0 : 2;
          }
        }
      }
    }
    _exit(rc);
  }
  return child;
}

}  // namespace qrv::testing_region
