/*
 * Exercises the detached screen with a test module loaded from the directory in DSCDIR. The main
 * test plays the outside side from a second thread: the engine exports its screen while it waits
 * for an AID, the thread edits the shared buffer, and the engine takes the edit as operator input.
 * The owner and done bytes order this exchange.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/codeset/codeset.h"
#include "terminal/engine/detached.h"
#include "terminal/engine/engine_fixture.h"

namespace qrv::enginetest {
namespace {

using namespace std::string_literals;

const std::string kDir = std::string(QRV_BUILD_DIR) + "/test/dsipc";

uint8_t* shared_buffer() {
  // RTLD_NOLOAD finds a module only if it is already in the process, so an engine must have
  // attached first.
  void* h = dlopen((kDir + "/qrvdsipc.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  auto fn = reinterpret_cast<uint8_t* (*)()>(dlsym(h, "DSIPC_BUFFER"));
  dlclose(h);
  return fn != nullptr ? fn() : nullptr;
}

TEST(Detached, LoadedOnlyFromAnAbsoluteDscdir) {
  setenv("DSCDIR", "test/dsipc", 1);
  {
    Rig<Engine<false>> rig;
    EXPECT_FALSE(rig.engine->detached_attached());
  }
  setenv("DSCDIR", "/nonexistent", 1);
  {
    Rig<Engine<false>> rig;
    EXPECT_FALSE(rig.engine->detached_attached());
  }
  unsetenv("DSCDIR");
}

TEST(Detached, TheModuleDrivesTheTerminal) {
  setenv("DSCDIR", kDir.c_str(), 1);
  Rig<Engine<false>> rig;
  unsetenv("DSCDIR");
  ASSERT_TRUE(rig.engine->detached_attached());
  uint8_t* buf = shared_buffer();
  ASSERT_NE(buf, nullptr);
  rig.run("5B\0"s + "\x1D-ab\x11" + A(10) + "\x1D zz");
  rig.grb.state = kRequesterIdle;

  std::atomic_ref<uint8_t> owner(buf[kDetachedOwner]), done(buf[kDetachedDone]);
  std::atomic<bool> exported{false};
  // The thread takes the change from nonzero to 0 as the sign that the export is there; it polls
  // up to 1000 times, 5 ms apart.
  done.store(1);
  owner.store(0xFF);
  std::thread other([&] {
    for (int i = 0; i < 1000 && done.load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exported = done.load() == 0;
    // the operator's input: new data in the unprotected field, ENTER
    buf[11] = 'Q';
    buf[kDetachedAid] = '\'';
    store_le16(buf + kDetachedFields + 4, 5000);  // a position off the screen is ignored
    // Stored last, so that the edits are in place before the engine can see the input as complete.
    done.store(0xFF);
  });
  rig.host.work_pending = true;  // should the exchange fail, the wait still ends
  bool aid = rig.engine->wait_for_aid();
  other.join();
  ASSERT_TRUE(exported);
  EXPECT_TRUE(aid);
  EXPECT_EQ(rig.engine->aid(), '\'');
  // the export: attribute characters in their EBCDIC code-table form, the field list
  EXPECT_EQ(buf[0], 0x60);
  EXPECT_EQ(buf[1], 'a');
  EXPECT_EQ(load_le16(buf + kDetachedFields), 1);
  EXPECT_EQ(load_le16(buf + kDetachedFields + 2), 11);
  // Image bytes count from 0 and positions from 1, so the 'Q' put in byte 11 arrives at position
  // 12.
  EXPECT_EQ(rig.engine->received(12), 'Q');
  EXPECT_EQ(rig.engine->field_attribute(11), 0x80);
  owner.store(0);
}

}  // namespace
}  // namespace qrv::enginetest
