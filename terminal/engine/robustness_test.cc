// Streams and keys of random bytes: every request is served within the buffers, freed, and
// leaves the engine's invariants in place (run under the sanitizers).
#include <gtest/gtest.h>

#include <random>

#include "terminal/engine/engine_fixture.h"

namespace qrv::enginetest {
namespace {

template <typename T>
class Robustness : public testing::Test {};
using Builds = testing::Types<Engine<false>, Engine<true>>;
TYPED_TEST_SUITE(Robustness, Builds);

TYPED_TEST(Robustness, RandomStreamsAndKeys) {
  std::mt19937 rng(12345);
  // Bytes weighted towards orders and code-table characters.
  const uint8_t interesting[] = {0x1D, 0x10, 0x11, 0x08, 0x06, 0x13, 0x09, 0x14, 0x12, 0x0A,
                                 0x0D, 0xC0, 0x41, 0x42, 0x43, 0xC2, 0xFE, 0x01, 0x38, 0xF2,
                                 0x0E, 0x0F, 0x82, 0xA0, ' ',  '-',  '0',  '@',  '"',  0xFF};
  const uint8_t commands[] = {'1', '5', '=', '?', 0xF3, '2', '6', '>', '0', 'x'};
  for (int geometry = 0; geometry < 3; ++geometry) {
    const int rows[] = {24, 12, 60}, columns[] = {80, 40, 80}, phys[] = {25, 12, 61};
    Rig<TypeParam> rig(rows[geometry], columns[geometry], phys[geometry], columns[geometry]);
    const int size = rig.engine->size();
    for (int round = 0; round < 300; ++round) {
      std::string req;
      req.push_back(static_cast<char>(commands[rng() % sizeof commands]));
      req.push_back(static_cast<char>(rng() % 2 ? 'B' : rng() % 256));
      req.push_back(static_cast<char>(rng() % 4 == 0 ? (rng() % 2 ? 0xB6 : '6') : 0));
      int n = static_cast<int>(rng() % 200);
      for (int i = 0; i < n; ++i) {
        req.push_back(static_cast<char>(rng() % 2 ? interesting[rng() % sizeof interesting]
                                                  : rng() % 256));
      }
      // keys for any wait the request starts, ending with an attention key
      for (int k = static_cast<int>(rng() % 8); k > 0; --k) {
        uint8_t type = "1112345"[rng() % 7];
        rig.keys({KeyRecord{type, static_cast<uint8_t>(rng() % 130),
                            static_cast<uint8_t>(rng() % 256)}});
      }
      rig.keys({rng() % 5 == 0 ? kClear : kEnterKey});
      rig.run(req, rng() % 3 == 0 ? kRequesterIdle : kRequesterBusy);
      rig.screen.script.clear();
      Bytes reply = rig.take_reply();
      ASSERT_TRUE(rig.host.live.empty()) << "round " << round;
      ASSERT_LT(rig.engine->cursor_address(), size);
      if (!reply.empty()) {
        ASSERT_GE(reply.size(), 3u);
      }
      if (rig.engine->disconnect_flag() != kConnected) rig.engine->set_disconnect_flag(kConnected);
    }
  }
}

}  // namespace
}  // namespace qrv::enginetest
