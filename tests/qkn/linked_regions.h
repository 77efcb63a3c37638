// Two installations on one machine, each with its own daemon and region (RA and RB) started
// by qrvzjs and qrvrem, linked as the README's "Linking regions" says: the SIT's QKN = TCP
// makes the daemon start each region's gateway, the CONNECTION of the partner is the README's,
// the keys come from its openssl command. Task processes are qkn_peer programs. For the
// linked-region tests and the benchmark.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "outside/regionbuild/test_support.h"
#include "tests/qkn/two_regions.h"
#include "tests/region/daemon_region.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {

// The indented block after the line starting with `after` in the README's "Linking regions".
inline std::vector<std::string> readme_block(const std::string& after) {
  std::istringstream in(file_text(std::string(QRV_SOURCE_DIR) + "/README.md"));
  std::string line;
  bool section = false, found = false;
  std::vector<std::string> block;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) section = line == "## Linking regions";
    if (!section) continue;
    if (!found) {
      found = line.find(after) != std::string::npos;
      continue;
    }
    if (line.rfind("       ", 0) == 0) {
      block.push_back(line.substr(line.find_first_not_of(' ')));
    } else if (!block.empty()) {
      break;
    }
  }
  return block;
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

// "name=value" lines of a qkn_peer's output.
inline std::map<std::string, std::string> values(const std::string& output) {
  std::map<std::string, std::string> v;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return v;
}

struct Region {
  std::string name, partner;
  Installation* inst = nullptr;
  std::string host = "127.0.0.1";  // the address its gateway serves on
  std::string netns;               // the network namespace its daemon runs in ("": this one)
  std::string console() const { return file_text(inst->zjdir() + "/console.log"); }
  std::string log() const { return file_text(inst->zjdir() + "/qrvmsg.log"); }
  std::string key() const { return inst->region_value("SHMKEY"); }
  // Runs a program of the build in the region's network namespace.
  RunResult run(const std::string& program, const std::vector<std::string>& args) const {
    if (netns.empty()) return run_program(program, args);
    std::vector<std::string> all = {"netns", "exec", netns, std::string(QRV_BUILD_DIR) + "/bin/" + program};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/sbin/ip", all);
  }
  // Points this process's environment at the region's installation.
  void use() const {
    ::setenv("ZJDIR", inst->zjdir().c_str(), 1);
    ::setenv("ZJREGN", name.c_str(), 1);
  }
  // Process ids of the installation's program `program` that run.
  std::vector<pid_t> running(const std::string& program) const { return inst->running(program); }
};

// Both installations, their daemons and regions, and the qkn_peer processes started in them.
class LinkedPair {
 public:
  LinkedPair() {
    ra.name = "RA";
    ra.partner = "RB";
    rb.name = "RB";
    rb.partner = "RA";
    ra.inst = &inst_a;
    rb.inst = &inst_b;
  }
  ~LinkedPair() { stop(); }

  // Sets both up and starts them at once; "" or what failed.
  std::string start() {
    namespace fs = std::filesystem;
    port_a = distinct_port({});
    port_b = distinct_port({port_a});
    const std::vector<std::string> connection = readme_block("2. In each region's definitions");
    if (connection.empty()) return "no CONNECTION block in the README";
    const std::vector<std::string> map = readme_block("3. In each installation");
    if (map.size() != 2) return "no qkntcp.cfg lines in the README";
    // One key per server, made as the README says.
    std::map<std::string, std::string> keys;
    for (const char* server : {"ZJ-RA", "ZJ-RB"}) {
      RunResult r = run_shell("openssl rand -hex 32");
      if (r.exit_code != 0 || r.output.size() < 64) return "openssl: " + r.output;
      keys[server] = r.output.substr(0, 64);
    }
    for (Region* r : {&ra, &rb}) {
      r->use();
      const std::string build = QRV_BUILD_DIR;
      for (const char* p : {"qrvmd", "qrvgglbl", "qrvgdied", "qrvgrtrm", "qrvtqkn"})
        fs::copy_file(build + "/bin/" + p, r->inst->zjdir() + "/bin/" + p);
      if (!r->inst->create_config()) return "configuration of " + r->name;
      // The README's CONNECTION block (written for RA), for the partner of this region.
      std::string defs = "[GROUP G]\n";
      for (std::string line : connection) {
        if (r->name == "RB") line = replaced(line, "RB", "RA");
        defs += line + "\n";
      }
      std::string tranp, groups = "G";
      if (tasks > 0) {
        tranp = use_test_programs(*r->inst, programs.c_str());
        ::setenv("ZJMAPP", (std::string(QRV_BUILD_DIR) + "/maps").c_str(), 1);  // the build's mapsets
        defs += file_text(std::string(QRV_SOURCE_DIR) + "/samples/system/definitions.txt");
        groups += ",QRVSYS";
      }
      if (appc) defs += appc_connection(*r);
      defs += definitions[r->name];
      defs += "[SIT S1]\nGROUPS = " + groups + "\nTASKS = " + std::to_string(tasks) + "\nQKN = TCP\nSYSID = " +
              r->name + "01\n" + sit_extra;
      std::string out;
      if (!r->inst->load_definitions(defs, &out)) return out;
      r->inst->set_region_value("SIT", "S1");
      if (!tranp.empty()) r->inst->set_region_value("TRANPATH", tranp);
      if (appc) {
        std::string why = appc_files(*r);
        if (!why.empty()) return why;
      }
      std::string cfg;
      for (const std::string& line : map) {
        std::string l = replaced(line, "127.0.0.1", line.find("ZJ-RA") != std::string::npos ? ra.host : rb.host);
        l = replaced(l, "7401", std::to_string(port_a));
        cfg += replaced(l, "7402", std::to_string(port_b)) + "\n";
      }
      std::ofstream(r->inst->zjdir() + "/files/sys/qkntcp.cfg") << cfg;
      const std::string key = r->inst->zjdir() + "/files/sys/qkntcp.key";
      std::ofstream(key) << "ZJ-RA = " << keys["ZJ-RA"] << "\nZJ-RB = " << keys["ZJ-RB"] << "\n";
      if (run_shell("chmod 600 '" + key + "'").exit_code != 0) return "chmod";
      RunResult z = r->run("qrvzjs", {});
      if (z.exit_code != 0) return z.output;
    }
    // Both regions at once.
    for (Region* r : {&ra, &rb}) {
      r->use();
      RunResult q = r->run("qrvrem", {"/r" + r->name});
      if (q.exit_code != 0) return q.output;
    }
    // Built: the daemon started the region's gateway, the last step of the start.
    for (Region* r : {&ra, &rb}) {
      if (!eventually([&] { return r->log().find("CS1104") != std::string::npos && !r->key().empty() && r->key() != "0"; }))
        return r->console() + r->log();
    }
    return "";
  }
  // A free loopback port that is none of `taken` (which nothing listens on yet).
  static uint16_t distinct_port(std::initializer_list<uint16_t> taken) {
    for (;;) {
      const uint16_t p = free_loopback_port();
      if (std::find(taken.begin(), taken.end(), p) == taken.end()) return p;
    }
  }
  // The APPC CONNECTION of region `r` to the other one.
  static std::string appc_connection(const Region& r) {
    return "[CONNECTION " + r.partner + "AP G]\nNETNAME = " + r.partner + "01LU\nCONNECTION = " + r.partner +
           "01LU\nLINK = APPC\nALIAS = " + r.name + "01LU\nSESSIONS = 4\n";
  }
  // appc.cfg and appc.key of region `r`'s installation, the attach manager's programs; "" or
  // what failed.
  std::string appc_files(const Region& r) {
    namespace fs = std::filesystem;
    if (appc_port_a == 0) {
      appc_port_a = distinct_port({port_a, port_b});
      appc_port_b = distinct_port({port_a, port_b, appc_port_a});
      for (const char* lu : {"RA01LU", "RB01LU"}) {
        RunResult k = run_shell("openssl rand -hex 32");
        if (k.exit_code != 0 || k.output.size() < 64) return "openssl: " + k.output;
        appc_keys_ += std::string(lu) + " = " + k.output.substr(0, 64) + "\n";
      }
    }
    const bool a = r.name == "RA";
    const std::string sys = r.inst->zjdir() + "/files/sys/";
    std::ofstream(sys + "appc.cfg") << "LOCALLU = " << r.name << "01LU\nLISTEN = 127.0.0.1:"
                                    << (a ? appc_port_a : appc_port_b) << "\nPARTNER." << r.partner
                                    << "01LU = 127.0.0.1:" << (a ? appc_port_b : appc_port_a) << "\nTP.CPMI = "
                                    << r.name << "\nTP.CVMI = " << r.name << "\n" << appc_lines[r.name];
    std::ofstream(sys + "appc.key") << appc_keys_;
    if (run_shell("chmod 600 '" + sys + "appc.key'").exit_code != 0) return "chmod";
    for (const char* p : {"qrvappcd", "qrvgatch"})
      fs::copy_file(std::string(QRV_BUILD_DIR) + "/bin/" + p, r.inst->zjdir() + "/bin/" + p);
    return "";
  }

  // Ends the peers, then whatever runs of both installations.
  void stop() {
    for (pid_t p : peers) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    peers.clear();
    for (Region* r : {&ra, &rb}) {
      r->use();
      r->inst->end_processes();
    }
  }
  // Whether RA's link to RB came up (`times` times in all) and RB accepted it.
  bool link_up(std::chrono::milliseconds limit = std::chrono::seconds(20), size_t times = 1) {
    return eventually([&] { return count_of(ra.log(), "CS1109I Link to RB RB01 is up") >= times; }, limit) &&
           eventually([&] { return count_of(rb.log(), "CS1110I Client RA RA01 accepted") >= times; },
                      std::chrono::seconds(5));
  }
  std::string logs() const {
    return ra.console() + ra.log() + "\n--- RB\n" + rb.console() + rb.log();
  }
  // Starts qkn_peer in region `r` with `args` after its key; its output file.
  std::string peer(const Region& r, const std::vector<std::string>& args, pid_t* pid = nullptr) {
    r.use();
    std::vector<std::string> all = {r.key()};
    all.insert(all.end(), args.begin(), args.end());
    const std::string out = r.inst->zjdir() + "/peer" + std::to_string(count_++) + ".out";
    pid_t p = spawn("qkn_peer", all, out);
    peers.push_back(p);
    if (pid != nullptr) *pid = p;
    return out;
  }
  // Waits for peer `pid` to end; its exit code.
  int ended(pid_t pid, int ms = 30000) {
    int rc = wait_child(pid, ms);
    std::erase(peers, pid);
    return rc;
  }

  std::string sit_extra;  // further lines of both regions' SIT
  // Real task processes in each region, running the programs of the build's test/`programs`
  // and the system group QRVSYS (0: the qkn_peer programs are the task processes).
  size_t tasks = 0;
  std::string programs;
  // Further definitions of group G, by region name.
  std::map<std::string, std::string> definitions;
  // Each installation also takes and starts APPC conversations as the README's "APPC
  // conversations" says: LU aliases RA01LU and RB01LU, the region's connection to the other
  // named RBAP (in RA) and RAAP (in RB), its attach manager started by the daemon.
  bool appc = false;
  std::map<std::string, std::string> appc_lines;  // further lines of appc.cfg, by region name
  uint16_t appc_port_a = 0, appc_port_b = 0;
  uint16_t port_a = 0, port_b = 0;
  Installation inst_a{"RA"};
  Installation inst_b{"RB"};
  Region ra, rb;
  std::vector<pid_t> peers;

 private:
  int count_ = 0;
  std::string appc_keys_;
};

}  // namespace qrv::testing_region
