// Hostile sources: seeded mutations of the test mapset (flipped bytes, cut lines, long
// operands, lost quotes and parentheses) through the reader, the parsers and both generators
// in one process. The sanitizers of the test build watch every run; each run must end in
// generated output, a trail or a refusal with its reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>

#include "resource/rdfile/test_dir.h"
#include "tools/qrvpbms/testing/test_mapset.h"
#include "tools/qrvpbms/testing/whole_import.h"

namespace qrv::bms_import {
namespace {

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const int count = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < count && !s.empty(); ++i) {
    switch (pick(6)) {
      case 0:  // a flipped byte
        s[pick(s.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 1: {  // a cut line
        size_t at = pick(s.size());
        size_t nl = s.find('\n', at);
        s.erase(at, nl == std::string::npos ? std::string::npos : nl - at);
        break;
      }
      case 2:  // a long operand
        s.insert(pick(s.size()), std::string(pick(6000), "A,(='X"[pick(6)]));
        break;
      case 3: {  // a lost quote or parenthesis
        size_t at = s.find_first_of("'()", pick(s.size()));
        if (at != std::string::npos) s.erase(at, 1);
        break;
      }
      case 4:  // a random byte
        s.insert(pick(s.size()), 1, static_cast<char>(pick(256)));
        break;
      default: {  // a continuation mark where there was none
        size_t at = s.find('\n', pick(s.size()));
        if (at != std::string::npos) s.insert(at, std::string(80, ' ').replace(71, 1, "X"));
        break;
      }
    }
  }
  return s;
}

const int kRuns = std::getenv("QRV_HOSTILE_RUNS") ? std::atoi(std::getenv("QRV_HOSTILE_RUNS")) : 100000;

TEST(Hostile, SeededMutationsEndInOutputATrailOrARefusal) {
  // The trails go to memory where there is a tmpfs: 100,000 files replaced on a disk cost.
  const bool shm = ::access("/dev/shm", W_OK) == 0;
  rd::TestDir dir(shm ? "../dev/shm/bmshostile" : "bmshostile");
  const std::string source = testing::test_source();
  std::mt19937 rng(20261227);
  int generated = 0, refused = 0, trails = 0;
  for (int i = 0; i < kRuns; ++i) {
    std::string text = mutate(source, rng);
    Settings s;
    s.ebcdic = (i & 1) != 0;
    s.comment_mode = "1234"[i % 4];
    auto w = testing::import_whole(reinterpret_cast<const uint8_t*>(text.data()), text.size(), s,
                                   dir.path() + "/M.bms");
    const bool refusal = w.listed && !(w.module && w.header);
    if (refusal) {
      ASSERT_FALSE(w.reason.empty()) << "run " << i;
    }
    ASSERT_TRUE(w.module || w.trail || refusal || !w.listed) << "run " << i;
    generated += w.module ? 1 : 0;
    refused += refusal ? 1 : 0;
    trails += w.trail ? 1 : 0;
  }
  // The mutations reach every end.
  EXPECT_GT(generated, 1000);
  EXPECT_GT(refused, 1000);
  EXPECT_GT(trails, 1000);
}

}  // namespace
}  // namespace qrv::bms_import
