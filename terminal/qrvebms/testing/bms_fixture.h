// The BMS tests' fixture: the terminal fixture with a map directory (ZJMAPP) in a temporary
// directory, load modules written there by the test writer, BMS commands, and the screen
// engine's in-memory device to show what a request draws.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "terminal/engine/engine.h"
#include "terminal/engine/engine_fixture.h"
#include "terminal/qrvebms/testing/mst_writer.h"
#include "terminal/qrvebms/testing/terminal_side.h"

namespace qrv {
namespace {

using namespace qrv::bms::testing;
using namespace std::string_literals;

class BmsFixture : public TerminalFixture {
 protected:
  void SetUp() override {
    TerminalFixture::SetUp();
    char dir[] = "/tmp/qrvbmsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ::setenv("ZJMAPP", dir_.c_str(), 1);
    tb_.set_rows(24);
    tb_.set_columns(80);
  }
  void TearDown() override {
    TerminalFixture::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes `bytes` as the file `name` in the map directory, renamed over what was there.
  void put_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string tmp = dir_ + "/.tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
    ASSERT_EQ(std::rename(tmp.c_str(), (dir_ + "/" + name).c_str()), 0);
  }
  void put_mapset(const std::string& set, const std::vector<MapSpec>& maps, uint8_t reserve = 0) {
    put_file(set + ".MST", write_mapset(maps, reserve));
  }

  static std::string name7(const std::string& n) {
    std::string s = n;
    s.resize(7, ' ');
    return s;
  }

  uint32_t bms(uint16_t fn, std::vector<void*> args, std::vector<uint8_t> options = {}) {
    return command(fn, std::move(args), std::move(options), Slot::Bmsap);
  }

  // SEND MAP: options 3 to 7 as in command().
  uint32_t send_map(const std::string& map, const std::string& set, void* symbolic,
                    std::vector<uint8_t> options = {}, void** pointer = nullptr,
                    const uint8_t* cursor = nullptr, const char* reqid = nullptr) {
    map_ = name7(map);
    set_ = name7(set);
    return bms(0x1804, {map_.data(), set_.data(), pointer, symbolic, nullptr,
                        const_cast<uint8_t*>(cursor), const_cast<char*>(reqid)},
               std::move(options));
  }
  uint32_t receive_map(const std::string& map, const std::string& set, void* into,
                       const std::string* from = nullptr, uint8_t o4 = 0, uint8_t o6 = 0,
                       uint8_t* length = nullptr) {
    map_ = name7(map);
    set_ = name7(set);
    if (from != nullptr) {
      from_ = *from;
      vosk_set_be16(len16_, static_cast<uint16_t>(from_.size()));
      length = len16_;
    }
    return bms(0x1802, {map_.data(), set_.data(), into,
                        from != nullptr ? from_.data() : nullptr, length},
               {0, o4, 0, o6});
  }

  // QRVKJSET as a program reaches it: by name in the loaded module.
  static int32_t QRVKJSET(const void* id, void** out) {
    CallPin pin;
    if (!loader().enter("QRVKJSET", &pin).ok()) return -1;
    return reinterpret_cast<int32_t (*)(const void*, void**)>(pin.address())(id, out);
  }

  // The terminal's size for BMS, as task start takes it from the terminal block.
  void screen_size(int rows, int columns) {
    tb_.set_rows(static_cast<uint8_t>(rows));
    tb_.set_columns(static_cast<uint8_t>(columns));
    reinterpret_cast<NoArgEntry>(h_.vector().slots[static_cast<int>(Slot::Bmsti)])();
  }

  uint32_t resp() { return vosk_be32(h_.eib().eibresp); }
  uint8_t rcode(int i = 0) { return h_.eib().eibrcode[i]; }

  // What `request` (a terminal request) draws on a 24 x 80 screen.
  using Screen = enginetest::Rig<Engine<false>>;
  static std::unique_ptr<Screen> draw(const std::string& request) {
    auto rig = std::make_unique<Screen>();
    rig->run(request);
    return rig;
  }

  std::string dir_;
  std::string map_, set_, from_;
};

}  // namespace
}  // namespace qrv
