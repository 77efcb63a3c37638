// The mapset reader through the BMS commands: opens counted on the map directory, names,
// replaced files, damaged files and seeded mutations of a good one.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "terminal/qrvebms/testing/bms_fixture.h"

namespace qrv {
namespace {

// Drives the reader through whole send map and receive map commands and judges it by their
// response codes and by the file events the kernel reports. Tests put mapset files into dir_
// between begin and end, and those that count opens call watch only after the files are written,
// so that setup is not counted. Each call of events drains the queue, so a count covers just the
// commands since the previous call. The damage tests start from one good file and change chosen or
// random bytes of it.
class Mapsets : public BmsFixture {
 protected:
  void watch() {
    in_ = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(in_, 0);
    ASSERT_GE(inotify_add_watch(in_, dir_.c_str(), IN_OPEN | IN_ACCESS), 0);
  }
  void TearDown() override {
    if (in_ >= 0) close(in_);
    BmsFixture::TearDown();
  }
  // Opens (and, with `access`, reads) of files in the map directory since the last call.
  int events(uint32_t mask = IN_OPEN) {
    // The descriptor is non-blocking, so read fails once the queue is empty and that ends the
    // loop. Events outside the mask are consumed too: after events() with the default mask, the
    // reads queued so far can no longer be counted.
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t r = read(in_, buf, sizeof buf);
      if (r <= 0) break;
      // Records vary in size: each is the fixed header plus len bytes of padded name, so the step
      // must add both. A record with len 0 concerns the directory itself and is not counted.
      for (ssize_t i = 0; i < r;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + i);
        if ((e->mask & mask) && e->len > 0 && std::string(e->name) != ".tmp") ++n;
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }
  // The response is what the tests compare: 32 is RETPAGE, which a page stored for the application
  // ends with, and 36 is MAPFAIL.
  uint32_t map(const std::string& name, const std::string& set) {
    void* p = nullptr;
    return send_map(name, set, nullptr, {0, 0, 0, 0x20}, &p);
  }
  int in_ = -1;
};

MapSpec small(const std::string& name) {
  MapSpec m;
  m.name = name;
  m.height = 2;
  m.constants = {{0, 1, name}};
  m.fields = {{1, 0, 8}};
  return m;
}

TEST_F(Mapsets, OneOpenPerMapsetUntilAnotherIsNamed) {
  begin("");
  put_mapset("ONE", {small("A"), small("B")});
  put_mapset("TWO", {small("C")});
  watch();
  EXPECT_EQ(map("A", "ONE"), 32u);
  EXPECT_EQ(map("B", "ONE"), 32u);
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(map("NONE", "ONE"), 36u);
  EXPECT_EQ(rcode(), 4);
  EXPECT_EQ(map("A", "ONE"), 32u);
  EXPECT_EQ(events(), 0);  // the unknown map kept it open
  // The reader holds one mapset at a time, so going to TWO and back to ONE costs an open each way.
  EXPECT_EQ(map("C", "TWO"), 32u);
  EXPECT_EQ(map("A", "ONE"), 32u);
  EXPECT_EQ(events(), 2);
  end();
}

// A directory under the mapset's name must answer like a missing file. Neither failure may be
// remembered, or the real file put there last would not be found.
TEST_F(Mapsets, MissingFileOrDirectoryThenARealFile) {
  begin("");
  EXPECT_EQ(map("A", "ONE"), 36u);
  ASSERT_EQ(mkdir((dir_ + "/ONE.MST").c_str(), 0755), 0);
  EXPECT_EQ(map("A", "ONE"), 36u);
  rmdir((dir_ + "/ONE.MST").c_str());
  put_mapset("ONE", {small("A")});
  EXPECT_EQ(map("A", "ONE"), 32u);
  end();
}

TEST_F(Mapsets, UnsafeNamesAreRefusedWithoutFileAccess) {
  begin("");
  put_mapset("ONE", {small("A")});
  watch();
  for (const char* set : {"A/B", "..", "ON\\E", "\x01ONE", ""}) {
    EXPECT_EQ(map("A", set), 36u) << set;
  }
  EXPECT_EQ(events(IN_OPEN | IN_ACCESS), 0);
  end();
}

TEST_F(Mapsets, ALowerCaseFileIsFoundAndAReplacedOneIsUsed) {
  begin("");
  put_file("demoset.mst", write_mapset({small("A")}));
  EXPECT_EQ(map("A", "DEMOSET"), 32u);
  EXPECT_EQ(map("B", "DEMOSET"), 36u);
  // The reader still has the first file open here. It must notice that the path now names another
  // file, or map B would go on answering 36.
  put_file("demoset.mst", write_mapset({small("A"), small("B")}));
  EXPECT_EQ(map("B", "DEMOSET"), 32u);
  end();
}

TEST_F(Mapsets, DamagedFilesAreUnusable) {
  MapSpec many = small("M");
  many.fields.clear();
  for (int i = 0; i < 501; ++i) {
    many.fields.push_back({static_cast<uint8_t>(i / 20 % 24), static_cast<uint8_t>(i % 20 * 4), 1});
  }
  many.height = 24;
  MapSpec two = small("M");
  two.fields = {{1, 0, 8}, {1, 20, 4}};
  const std::vector<uint8_t> good = write_mapset({two});
  const uint32_t at = map_offset(good, 0);
  const uint32_t table = at + mst::kMapHeaderSize;
  // With two fields the stream block starts 34 + 2 x 18 = 70 bytes after the map's offset. The
  // rows below use these positions to damage one number each.
  const uint32_t block = table + 2 * mst::kFieldEntrySize;
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto damaged = [&](auto change) {
    std::vector<uint8_t> b = good;
    change(b);
    return b;
  };
  // Several rows sit just past a limit: 9999 is one more than kMaxStream, and 200 directory
  // entries would need 6 + 200 x 20 = 4006 bytes. In the unsorted row the second field's column
  // goes from 20 to 0, so its key falls from 276 to 256, equal to the first field's, and the table
  // no longer ascends.
  const Row rows[] = {
      {"no maps", damaged([](auto& b) { b[mst::kMapCount] = 0; })},
      {"directory past the end", damaged([](auto& b) { b[mst::kMapCount] = 200; })},
      {"501 fields", write_mapset({many})},
      {"a stream of 9999 bytes", damaged([&](auto& b) { store_be16(b.data() + block, 9999); })},
      {"a map offset past the end",
       damaged([](auto& b) { store_be32(b.data() + mst::kDirectoryOffset + 8, 1u << 30); })},
      {"unsorted fields", damaged([&](auto& b) { b[table + mst::kFieldEntrySize + 1] = 0; })},
      {"a group past the symbolic length",
       damaged([&](auto& b) { store_be16(b.data() + table + 4, 500); })},
      {"a data offset past the stream",
       damaged([&](auto& b) { store_be16(b.data() + table + 6, 9000); })},
      {"a cut file", std::vector<uint8_t>(good.begin(), good.end() - 3)},
      {"an empty file", {}},
  };
  begin("");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    put_file("BAD.MST", r.bytes);
    EXPECT_EQ(map("M", "BAD"), 36u);
    EXPECT_EQ(rcode(), 4);
  }
  // The good bytes under the same name show that the refusals came from the damage and left
  // nothing behind that blocks the name.
  put_file("BAD.MST", good);
  EXPECT_EQ(map("M", "BAD"), 32u);
  end();
}

// Seeded mutations of a three-map file: every task's send map and receive map answer with
// a response of the commands, and the sanitizers see nothing.
TEST_F(Mapsets, MutatedFilesGiveOnlyTheCommandsResponses) {
  MapSpec a = small("A"), b = small("B"), c = small("C");
  // An extended map with colour makes the mutations reach the SFE orders and the wider symbolic
  // groups, which the basic maps A and B do not use.
  c.mode = 'X';
  c.colour = 'Y';
  c.fields.push_back({1, 40, 10, kUnprotected, "x", 2, 0xF2});
  const std::vector<uint8_t> good = write_mapset({a, b, c});
  std::mt19937 rng(21);
  const std::string area = "\x11" + A(81) + "DATA" + "\x11" + A(121) + "more";
  begin("");
  // 20,000 rounds in the suite; QRV_BMS_MUTATIONS asks for more.
  const char* rounds = std::getenv("QRV_BMS_MUTATIONS");
  const int kRounds = rounds != nullptr ? std::atoi(rounds) : 20000;
  for (int i = 0; i < kRounds; ++i) {
    std::vector<uint8_t> f = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const uint32_t kind = rng() % 8;
      const size_t at = rng() % f.size();
      // Cutting to at + 1 bytes leaves at least one byte, so the remainder by f.size() stays
      // defined for the edits that follow.
      if (kind == 0 && f.size() > 1) {
        f.resize(at + 1);
      } else if (kind == 1) {
        f[at] = static_cast<uint8_t>(rng() % 2 ? 0xFF : 0);
      } else {
        f[at] = static_cast<uint8_t>(rng());
      }
    }
    put_file("FUZZ.MST", f);
    const char* name = i % 3 == 0 ? "A" : i % 3 == 1 ? "B" : "C";
    void* p = nullptr;
    const uint32_t r1 = send_map(name, "FUZZ", nullptr, {0, 0, 0, 0x20}, &p);
    ASSERT_TRUE(r1 == 32 || r1 == 36 || r1 == 22 || r1 == 0 || r1 == 16) << i << " " << r1;
    // A symbolic length is a 16-bit number, at most 65535, so this area is larger than any length
    // a mutated header can state.
    static uint8_t into[65536];
    const uint32_t r2 = receive_map(name, "FUZZ", into, &area);
    ASSERT_TRUE(r2 == 0 || r2 == 36) << i << " " << r2;
    if (i % 100 == 99) h_.start_task();  // the task's storage back, fresh tables
    reinterpret_cast<NoArgEntry>(h_.vector().slots[static_cast<int>(Slot::Bmsti)])();
  }
  end();
}

}  // namespace
}  // namespace qrv
