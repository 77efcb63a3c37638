// BENCHRU: reads one record of the file BENCHKS for update at a random key (16-byte keys
// "KEY" and 13 digits, 100,000 records of 100 bytes), rewrites it with a changed byte and
// returns, so that the task-end syncpoint commits it; then adds 1 to the benchmark counter
// (a failed command adds 1 to the second word instead).
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "api/vosk.hpp"
#include "bench/taskproc/bench_counter.h"
#include "resource/filectl/fc_records.h"

namespace {

constexpr int kRecords = 100000;
constexpr uint16_t kLength = 100;

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t BENCHRU(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  // The module's static data is fresh at every start: a seed of the moment, not of the process
  // alone (which would give each process one key for good).
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::mt19937 rng(static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(::getpid()) << 16));
  char name[9] = "BENCHKS ";
  char key[32];
  std::snprintf(key, sizeof key, "KEY%013d", static_cast<int>(rng() % kRecords));
  unsigned char area[kLength];
  unsigned char len[2];
  vosk_set_be16(len, kLength);
  prog.issue(VOSK_SLOT_FCPAP, qrv::fc::kRead, {{1, name}, {2, area}, {3, len}, {4, key}},
             {0x20, 0, 0, 0x04});
  bool ok = vosk::resp(prog.eib()) == 0;
  if (ok) {
    area[kLength - 1] = static_cast<char>('a' + (area[kLength - 1] - 'a' + 1) % 26);
    vosk_set_be16(len, kLength);
    prog.issue(VOSK_SLOT_FCPAP, qrv::fc::kRewrite, {{1, name}, {2, area}, {3, len}}, {0x20});
    ok = vosk::resp(prog.eib()) == 0;
  }
  if (auto* counter = qrv::bench::bench_counter()) counter[ok ? 0 : 1].fetch_add(1);
  return 0;
}
