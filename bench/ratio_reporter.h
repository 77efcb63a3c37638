// Console output of a benchmark program followed by ratios of pairs of its benchmarks
// (real time of the first over the second), one line each.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qrv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints "`what`: RATIO`note`" once both benchmarks ran.
  void add(std::string first, std::string second, std::string what, std::string note = "") {
    ratios_.push_back({std::move(first), std::move(second), std::move(what), std::move(note)});
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& r : ratios_) {
      auto a = ns_.find(r.first), b = ns_.find(r.second);
      if (a != ns_.end() && b != ns_.end() && b->second > 0) {
        std::printf("%s: %.2f%s\n", r.what.c_str(), a->second / b->second, r.note.c_str());
      }
    }
  }

 private:
  struct Ratio {
    std::string first, second, what, note;
  };
  std::vector<Ratio> ratios_;
  std::map<std::string, double> ns_;
};

// Runs the benchmarks the command line selects through `reporter`.
inline void run_benchmarks(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace qrv::bench
