// The exec-side terminal module in process on a fixture region, on an in-memory screen.
#include "terminal/qrve3270/exec_side.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "global/chain.h"
#include "global/greq/greq.h"
#include "global/greq/handover.h"
#include "global/records/terminal_block.h"
#include "global/lock.h"
#include "global/schd/schedule.h"
#include "global/services.h"
#include "global/storage.h"
#include "global/tmp/tmp_service.h"
#include "global/records/tmp_records.h"
#include "outside/regionbuild/region_fixture.h"
#include "global/schd/region_time.h"
#include "region/area/test_clock.h"
#include "terminal/datastream/datastream.h"

namespace qrv {
namespace {

// These tests drive the exec-side terminal module through the request block, with an in-memory
// screen standing in for the terminal. SetUp registers the module, signs on an in-process terminal
// side with request 0 and then the task with request 1, both sharing one terminal block. Each test
// then issues numbered requests through call(), passing streams in with put() and out with take().
// Keyboard input comes from the screen's script, which must be filled before the request that
// reads it.
MemoryScreen* g_screen = nullptr;

// The module receives ownership of the screen, and g_screen is only a borrowed pointer through
// which tests script keys and read rows. The double-byte flag is ignored.
std::unique_ptr<ScreenDevice> memory_device(bool) {
  auto s = std::make_unique<MemoryScreen>(25, 80);
  g_screen = s.get();
  return s;
}

std::string A(uint32_t address) {
  uint8_t c[2];
  ds::encode_address(address, c);
  return std::string(reinterpret_cast<char*>(c), 2);
}

const KeyRecord kEnter{'3', 10, 0};
const KeyRecord kHangUp{'9', 2, 0};

class ExecSide : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    fx_.area()->region_state = kStateRunning;
    ServiceEntries e{exec::greq,     schedule_service, tmp_service,  trace_service,
                     scpget_service, scpfree_service,  dump_service, nullptr};
    GlobalRequestAnchor* anchor = fx_.anchor();
    ASSERT_EQ(exec::register_module(anchor, e, false, memory_device), 0);
    // Must be in place before the first request 3, which turns this pending name into its
    // synthetic answer and clears the field.
    std::memcpy(tb_.image + TerminalBlock::kPendingTransaction, "TRN1", 4);
    // The in-process terminal side, then the task.
    GlobalRequestBlock side{};
    side.terminal = &tb_;
    side.request = 0;
    anchor->kj_greq(&side);
    ASSERT_EQ(side.response, 0);
    ASSERT_EQ(side.state, kRequesterIdle);
    // Kept after the local block goes out of scope, because a later test appends an element
    // directly to this terminal's chain.
    side_pcb_ = side.pcb;
    rb_.terminal = &tb_;
    rb_.request = 1;
    anchor->kj_greq(&rb_);
    ASSERT_EQ(rb_.response, 0);
  }
  void TearDown() override {
    // Task storage is freed while the task is still signed on. Request 2 follows only if the state
    // is not 0, so a SetUp that stopped early sends nothing, and the module is reset last.
    task_free_all(&rb_);
    if (rb_.state != 0) call(2);
    exec::reset_for_test();
    g_screen = nullptr;
  }
  uint8_t call(uint8_t code) {
    rb_.request = code;
    fx_.anchor()->kj_greq(&rb_);
    return rb_.response;
  }
  void put(const std::string& stream) {
    // The stream is copied into task storage belonging to rb_, so take() can release whatever
    // tb_.request holds with task_free on the same block.
    tb_.request = static_cast<uint8_t*>(task_get(&rb_, static_cast<uint32_t>(stream.size()), kTypeDataStream));
    std::memcpy(tb_.request, stream.data(), stream.size());
    tb_.request_length = static_cast<uint32_t>(stream.size());
  }
  std::string take() {
    // The bytes are copied out before the storage is freed. Clearing pointer and length afterwards
    // leaves no request behind for the next call.
    std::string s(reinterpret_cast<char*>(tb_.request), tb_.request_length);
    if (tb_.request != nullptr) task_free(&rb_, tb_.request);
    tb_.request = nullptr;
    tb_.request_length = 0;
    return s;
  }

  RegionFixture fx_;
  GlobalRequestBlock rb_{};
  TerminalBlock tb_{};
  Pcb* side_pcb_ = nullptr;
};

TEST_F(ExecSide, FirstGetWorkAnswersTheSyntheticStream) {
  EXPECT_EQ(call(3), 0);
  EXPECT_EQ(rb_.state, kRequesterBusy);
  EXPECT_EQ(tb_.state(), 3);
  // Three header bytes, the four of the transaction name and eight zeros make 15 bytes. The
  // explicit length 7 is needed because the literal contains zero bytes.
  EXPECT_EQ(take(), std::string("\xFE\0\0TRN1", 7) + std::string(8, '\0'));
  EXPECT_EQ(load_be32(tb_.image + TerminalBlock::kPendingTransaction), 0u);
  // The screen was created with 25 rows, yet the terminal block reports 24.
  EXPECT_EQ(tb_.rows(), 24);
  EXPECT_EQ(tb_.second_rows(), 24);
  EXPECT_EQ(tb_.columns(), 80);
}

TEST_F(ExecSide, ConversationOnTheScreenThenOperatorInput) {
  ASSERT_EQ(call(3), 0);
  take();
  // A form with an input field, then read modified: the operator types and presses Enter.
  put(std::string("5B6") + "\x11" + A(0) + "\x1d" + "-" + "NAME" + "\x1d" + " " + "\x13");
  // The script is set after the form is stored but before request 5, which writes the form and
  // then waits for these keys.
  g_screen->script = {{'3', 'A', 0}, {'3', 'B', 0}, kEnter};
  EXPECT_EQ(call(5), 0);
  EXPECT_EQ(rb_.state, kRequesterBusy);
  std::string in = take();
  ASSERT_GE(in.size(), 3u);
  // The answer begins with the attention byte, here the one for Enter, so at least three header
  // bytes are expected before the typed data.
  EXPECT_EQ(in[0], '\'');
  EXPECT_NE(in.find("AB"), std::string::npos);
  EXPECT_NE(g_screen->row_text(0).find("NAME"), std::string::npos);
  // The last send without waiting: state 1.
  put(std::string("1B\0", 3) + "\x11" + A(100) + "BYE");
  EXPECT_EQ(call(6), 0);
  EXPECT_EQ(rb_.state, kRequesterIdle);
  // Address 100 on an 80-column screen is row 1, column 20, since 100 = 80 + 20 and both count
  // from zero.
  EXPECT_NE(g_screen->row_text(1).find("BYE"), std::string::npos);
  // Operator input starts the next task.
  g_screen->script = {{'3', 'X', 0}, kEnter};
  EXPECT_EQ(call(3), 0);
  EXPECT_EQ(rb_.state, kRequesterBusy);
  EXPECT_EQ(take().substr(0, 1), "'");
  call(6);
}

TEST_F(ExecSide, QueuedWorkComesBeforeTheOperatorAndTheTerminalChainIsServed) {
  ASSERT_EQ(call(3), 0);
  take();
  put(std::string("1B\0", 3));
  call(6);
  // A general-queue element first.
  lock_area();
  ElementHeader* e = region_get(fx_.area(), 52, kTypeScheduleReady);
  // Clears the 44 bytes from offset 8 to the end of the 52-byte element and spares the first 8,
  // which region_get has already set up.
  std::memset(reinterpret_cast<uint8_t*>(e) + 8, 0, 44);
  e->link.clear();
  std::memcpy(reinterpret_cast<uint8_t*>(e) + 8, "QUE1", 4);
  chain_append<4>(fx_.area()->general_queue, e);
  unlock_area();
  // Response 10 means that an element was handed over instead of terminal input; it is found
  // through tb_.pending_element.
  EXPECT_EQ(call(3), 10);
  ASSERT_NE(tb_.pending_element, nullptr);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(tb_.pending_element) + 8, "QUE1", 4), 0);
  greq::free_terminal_chain(&rb_);
  // An element paired onto the in-process terminal's chain.
  lock_area();
  e = region_get(fx_.area(), 52, kTypeScheduleReady);
  std::memset(reinterpret_cast<uint8_t*>(e) + 8, 0, 44);
  e->link.clear();
  std::memcpy(reinterpret_cast<uint8_t*>(e) + 8, "TRM1", 4);
  chain_append<4>(side_pcb_->elements, e);
  unlock_area();
  // Set by hand, as no request 6 ended the work just handed over, so the next request 3 starts
  // from the idle state.
  rb_.state = kRequesterIdle;
  EXPECT_EQ(call(3), 10);
  ASSERT_NE(tb_.pending_element, nullptr);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(tb_.pending_element) + 8, "TRM1", 4), 0);
  greq::free_terminal_chain(&rb_);
  // A hang-up at the keyboard ends the work.
  g_screen->script = {kHangUp};
  EXPECT_NE(call(3), 0);
}

// A timed element on the region-global chain with the due time given.
ElementHeader* timed(RegionArea* area, const char* terminal, uint32_t day, uint32_t seconds) {
  ElementHeader* e = region_get(area, 52, 0xF5);
  std::memset(reinterpret_cast<uint8_t*>(e) + 8, 0, 44);
  e->link.clear();
  std::memcpy(reinterpret_cast<uint8_t*>(e) + 8, "TIMD", 4);
  // Without a terminal name the four bytes at 0x18 stay zero, and the element is bound to no
  // terminal.
  if (terminal != nullptr) std::memcpy(reinterpret_cast<uint8_t*>(e) + 0x18, terminal, 4);
  area::RegionTime t;
  t.day = day;
  t.seconds = seconds;
  area::set_due_time(e, t);
  chain_append<4>(area->schedule_chain, e);
  return e;
}

TEST_F(ExecSide, DelayCheckPlacesAndHandsOverTimedElements) {
  area::TestClock clock;
  clock.set_local(2026, 3, 10, 12, 0, 0);
  RegionArea* area = fx_.area();
  // Read only after the clock is set to noon, so the expected days below rest on the test's time.
  const area::RegionTime now = area::region_now();
  lock_area();
  // Day 0 marks a time not yet placed on a day; delay_check works out the day. The three are
  // appended out of due order on purpose.
  ElementHeader* five = timed(area, nullptr, 0, 5 * 3600);
  ElementHeader* later = timed(area, nullptr, 0, 90000);
  ElementHeader* eleven = timed(area, nullptr, 0, 11 * 3600);
  exec::delay_check(area, fx_.anchor());
  // 11:00 went at once (to the general queue: no task waits); the others wait, in order.
  EXPECT_EQ(area->schedule_chain.get(), later);
  // 90000 seconds is one day of 86400 plus 3600, hence 01:00 tomorrow. 05:00 is seven hours past
  // at noon and also moves to tomorrow, whereas 11:00, one hour past, counts as due.
  EXPECT_EQ(area::due_time(later).day, now.day + 1);
  EXPECT_EQ(area::due_time(later).seconds, 3600u);
  EXPECT_EQ(area::due_time(five).day, now.day + 1);
  EXPECT_EQ(area::due_time(five).seconds, 5u * 3600);
  EXPECT_EQ(area->general_queue.get(), eleven);
  // An element for a terminal not installed is freed.
  chain_unlink<4>(area->general_queue, eleven);
  region_release(area, eleven);
  const uint32_t free_before = free_region_bytes(area);
  // Carries a real day and a time ten seconds past, so it is due at once. The free byte count was
  // taken before this allocation, so equality afterwards shows that exactly its storage came back.
  timed(area, "NONE", now.day, now.seconds - 10);
  // Make the unknown terminal's element the head.
  ElementHeader* last = nullptr;
  for (ElementHeader* x = area->schedule_chain.get(); x != nullptr; x = x->link.get()) last = x;
  chain_unlink<4>(area->schedule_chain, last);
  chain_push_front<4>(area->schedule_chain, last);
  exec::delay_check(area, fx_.anchor());
  EXPECT_EQ(free_region_bytes(area), free_before);
  while (ElementHeader* x = chain_pop_front<4>(area->schedule_chain)) region_release(area, x);
  unlock_area();
  EXPECT_TRUE(check_region_storage(area).empty());
}

}  // namespace
}  // namespace qrv
