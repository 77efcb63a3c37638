// FSREAD: the program of the shipped-read benchmark. Transaction FSRQ reads file BENCHQ
// (defined remote over the QKN link), FSRA file BENCHA (remote over APPC), FSRL file BENCHKS
// (local); each makes 10 reads unmeasured, then 2,000 keyed reads of random records of the
// 100,000, timing each one. It writes one line per read, its time in nanoseconds, to
// ZJDIR/fsread_<transaction>.out, then "done" (or "failed RESP" at the first failing read).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/vosk.hpp"

namespace {
unsigned char ws[1024];
vosk::Program prog(ws, sizeof ws);
constexpr uint16_t kRead = 0x0602;
constexpr int kRecords = 100000, kWarm = 10, kTimed = 2000;
constexpr uint16_t kLength = 100;
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t FSREAD(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  const std::string tran(prog.eib().eibtrnid, 4);
  char name[9] = "BENCHKS ";
  if (tran == "FSRQ") std::memcpy(name, "BENCHQ  ", 8);
  if (tran == "FSRA") std::memcpy(name, "BENCHA  ", 8);
  const char* dir = std::getenv("ZJDIR");
  const std::string path = std::string(dir != nullptr ? dir : ".") + "/fsread_" + tran + ".out";
  std::vector<long long> ns;
  std::mt19937 rng(7);
  std::string failure;
  for (int i = 0; i < kWarm + kTimed && failure.empty(); ++i) {
    char key[32], area[kLength];
    std::snprintf(key, sizeof key, "KEY%013d", static_cast<int>(rng() % kRecords));
    unsigned char len[2];
    vosk::set_be16(len, kLength);
    const auto t0 = std::chrono::steady_clock::now();
    prog.issue(VOSK_SLOT_FCPAP, kRead, {{1, name}, {2, area}, {3, len}, {4, key}}, {0x20});
    const auto t1 = std::chrono::steady_clock::now();
    if (vosk::resp(prog.eib()) != 0 || std::memcmp(area, key, 16) != 0) {
      failure = "failed " + std::to_string(vosk::resp(prog.eib()));
    } else if (i >= kWarm) {
      ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
  }
  if (FILE* f = std::fopen((path + ".tmp").c_str(), "w")) {
    for (long long t : ns) std::fprintf(f, "%lld\n", t);
    std::fprintf(f, "%s\n", failure.empty() ? "done" : failure.c_str());
    std::fclose(f);
    std::rename((path + ".tmp").c_str(), path.c_str());
  }
  return 0;
}
