// The dump writer on a fixture region with a full trace table (1807 slots) and 2,000
// installed entries, into a temporary files directory:
//   dump/lock_held     QRVGDUMP from a process that does not hold the global lock: the time
//                      it holds the lock (the whole call);
//   dump/handler       the same records, prepared in memory, written through the handler's
//                      record-sequential output and renamed over the dataset.
// The ratio lock_held / handler is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "global/storage.h"
#include "outside/qrvgdump/dump_records.h"
#include "outside/regionbuild/region_fixture.h"
#include "outside/regionbuild/test_support.h"
#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"

namespace {

using namespace qrv;

std::map<std::string, double> g_ms;

struct Region {
  ScopedTempDir dir;
  RegionFixture fixture{[] {
    RegionParameters p;
    p.pages = 512;
    return p;
  }()};
  Region() {
    RegionArea* a = fixture.area();
    a->storage_control->once = kOnceDone;
    TraceTable* t = a->trace_table.get();
    t->count.set(kTraceSlots);
    t->next.set(1);
    for (uint32_t i = 0; i < kTraceSlots; ++i) {
      t->slots[i].record = 2;
      t->slots[i].type = 0x30;
      t->slots[i].task.set(i);
    }
    // 2,000 program entries over the program table's buckets.
    auto* d = reinterpret_cast<TableDescriptor*>(region_get(a, sizeof(TableDescriptor), kTypeRegionTable));
    std::memset(d->buckets, 0, sizeof d->buckets);
    d->header.link.clear();
    for (int i = 0; i < 2000; ++i) {
      ElementHeader* e = region_get(a, 64, 0xFB);
      e->link.set_raw(d->buckets[i % kTableBuckets].raw());
      d->buckets[i % kTableBuckets].set_raw(area_address(e));
    }
    a->program_table.set(d);
    GlobalRequestAnchor* an = fixture.anchor();
    std::memcpy(an->dump_code, "DUMP    ", 8);
    std::memcpy(an->dump_caller, "bench   ", 8);
    an->dump_kind = 8;
  }
};

Region& region() {
  static Region r;
  return r;
}

int32_t dump_once() {
  int32_t rc = -1;
  call_by_name("QRVGDUMP", &rc, region().fixture.anchor());
  return rc;
}

void BM_LockHeld(benchmark::State& state) {
  region();
  for (auto _ : state) {
    if (dump_once() != 0) state.SkipWithError("the dump failed");
  }
}
BENCHMARK(BM_LockHeld)->Name("dump/lock_held")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Handler(benchmark::State& state) {
  region();
  if (dump_once() != 0) state.SkipWithError("the dump failed");
  std::vector<dump::Record> records;
  dump::read_dataset(dump::kDumpDataset, &records);
  const std::string temp = std::string(dump::kDumpDataset) + ".bench";
  for (auto _ : state) {
    rfh::ControlBlock cb;
    cb.organisation = rfh::kRecordSequential;
    rfh::set_name(&cb, temp.c_str(), temp.size());
    rfh::set_max_length(&cb, dump::kMaxRecord);
    rfh::set_min_length(&cb, 1);
    cb.recording_mode = 1;
    uint8_t area[dump::kMaxRecord];
    cb.record_area = area;
    rfh::call(rfh::kOpenOutput, &cb);
    for (const dump::Record& r : records) {
      std::memcpy(area, r.bytes.data(), r.bytes.size());
      rfh::set_current_length(&cb, static_cast<uint16_t>(r.bytes.size()));
      rfh::call(rfh::kWrite, &cb);
    }
    rfh::call(rfh::kClose, &cb);
    if (!rfh::status_is(cb, "00")) state.SkipWithError("the handler failed");
    std::rename(temp.c_str(), dump::kDumpDataset);
  }
  state.counters["records"] = static_cast<double>(records.size());
}
BENCHMARK(BM_Handler)->Name("dump/handler")->Unit(benchmark::kMillisecond)->UseRealTime();

class Ratio : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) g_ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratio reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double a = g_ms["dump/lock_held/real_time"], b = g_ms["dump/handler/real_time"];
  if (a > 0 && b > 0) std::printf("lock_held / handler = %.2f\n", a / b);
  benchmark::Shutdown();
  return 0;
}
