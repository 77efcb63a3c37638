// The fixture of the interval-control tests: the queue tests' region and task (queue files,
// the queue-record server, the syncpoint) with the interval-control and date modules
// registered, a clock the test sets, and KJ_SCHD recorded (or passed on) by the test.
#pragma once

#include <vector>

#include "global/schd/schedule.h"
#include "region/area/test_clock.h"
#include "tests/queues/queue_fixture.h"

namespace qrv::queues {
namespace {

std::vector<ScheduleRequest> g_scheduled;
KjSchdFn g_real_schd = nullptr;
int32_t g_schd_answer = -1;  // -1: the region's schedule service
int32_t recording_schd(ScheduleRequest* r) {
  g_scheduled.push_back(*r);
  if (g_schd_answer >= 0) return g_schd_answer;
  return schedule_service(r);
}

class IntervalTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (HasFatalFailure()) return;
    for (auto [module, entry, pin] : {std::tuple{"qrvesche", "QRVESCHE", &sche_pin_},
                                      std::tuple{"qrvedate", "QRVEDATE", &date_pin_}}) {
      ASSERT_TRUE(loader().load(module).ok()) << module;
      ASSERT_TRUE(loader().enter(entry, pin).ok()) << entry;
      ASSERT_EQ(reinterpret_cast<int32_t (*)(ExecVector*)>(pin->address())(&h_->vector()), 0);
    }
    h_->define_transaction("TRNA", "QPROG");
    h_->define_transaction("TRNB", "QPROG");
    g_scheduled.clear();
    g_schd_answer = -1;
    g_real_schd = h_->vector().anchor->kj_schd;
    h_->vector().anchor->kj_schd = recording_schd;
    clock_.set_local(2026, 3, 10, 23, 0, 0);
  }
  void TearDown() override {
    if (h_ != nullptr) h_->vector().anchor->kj_schd = g_real_schd;
    QueueTest::TearDown();
  }

  static Result ic(vosk::Program& p, uint16_t fn, std::initializer_list<std::pair<int, void*>> a,
                   uint8_t o4 = 0, uint8_t o5 = 0, uint8_t o6 = 0) {
    p.issue(VOSK_SLOT_ICPAP, fn, a, {0x20, o4, o5, o6, 0});
    return result_of(p);
  }
  static uint32_t resp2(vosk::Program& p) { return vosk_be32(p.eib().eibresp2); }

  area::TestClock clock_;
  CallPin sche_pin_, date_pin_;
};

}  // namespace
}  // namespace qrv::queues
