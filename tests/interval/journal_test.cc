// The journal module: both journal commands of a task abend "FUNC"; its termination call
// changes no slot; a journal participant element whose sender waits is answered.
#include "api/vosk_commands.h"
#include "task/records/dispatcher.h"
#include "tests/interval/interval_fixture.h"

namespace qrv::queues {
namespace {

// SetUp starts the module once against the harness's exec vector. The pin keeps the entry address,
// so a test can call the same entry again with another function code.
class Journal : public IntervalTest {
 protected:
  void SetUp() override {
    IntervalTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(loader().load("qrvejrnl").ok());
    ASSERT_TRUE(loader().enter("QRVEJRNL", &pin_).ok());
    ASSERT_EQ(main_entry()(&h_->vector()), 0);
  }
  int32_t (*main_entry())(ExecVector*) { return reinterpret_cast<int32_t (*)(ExecVector*)>(pin_.address()); }
  CallPin pin_;
};

TEST_F(Journal, BothCommandsAbendFunc) {
  for (uint16_t fn : {0x1402, 0x1404}) {
    // Each function code runs with command trace off and on, four tasks in all, as the abend must
    // not depend on the trace setting.
    for (uint8_t trace : {0, 1}) {
      h_->region().area()->command_trace = trace;
      int answer = 0;
      const int state = task([&](vosk::Program& p) {
        vosk_arglist l{};
        answer = vosk_command(p.raw(), VOSK_SLOT_BSEAP, fn, 0, 0, 0, 0, 0, l);
      });
      EXPECT_EQ(state, kTaskAbended) << fn;
      EXPECT_EQ(answer, VOSK_RETURN);
      EXPECT_EQ(std::string(h_->vector().abend_code, 4), "FUNC") << fn;
    }
  }
  h_->region().area()->command_trace = 0;
}

TEST_F(Journal, TerminationCallChangesNoSlot) {
  ExecVector& v = h_->vector();
  vosk_proc before[3] = {v.slots[static_cast<int>(Slot::Jrnwr)], v.slots[static_cast<int>(Slot::Jrnwt)],
                         v.slots[static_cast<int>(Slot::Jrnin)]};
  // With the slots cleared, any store by the termination call shows up. 0xFE in the function field
  // selects that call; the field goes back to 0 afterwards.
  for (Slot s : {Slot::Jrnwr, Slot::Jrnwt, Slot::Jrnin}) v.slots[static_cast<int>(s)] = nullptr;
  v.pc.function = 0xFE;
  EXPECT_EQ(main_entry()(&v), 0);
  v.pc.function = 0;
  for (Slot s : {Slot::Jrnwr, Slot::Jrnwt, Slot::Jrnin}) EXPECT_EQ(v.slots[static_cast<int>(s)], nullptr);
  // The values saved before the clearing show that the start had filled the first and third slots.
  EXPECT_NE(before[0], nullptr);
  EXPECT_NE(before[2], nullptr);
}

std::vector<TmpRequest> g_tmp;
KjTmpFn g_tmp_real = nullptr;
// Keeps a copy of each participant answer and reports it done without passing it on; every other
// request goes to the real service.
int32_t recording_tmp(TmpRequest* r) {
  if (r->function == kTmpParticipants && r->operation == kOpPartAnswer) {
    g_tmp.push_back(*r);
    r->result = kTmpDone;
    return 0;
  }
  return g_tmp_real(r);
}

TEST_F(Journal, ComponentThreeElementIsAnsweredWhenItsSenderWaits) {
  GlobalRequestAnchor* a = h_->vector().anchor;
  g_tmp_real = a->kj_tmp;
  a->kj_tmp = recording_tmp;
  uint8_t element[32] = {};
  element[kParticipantComponent] = kComponentJournal;
  // The flag doubles as the expected count: 0 gives no answer request, 1 gives one, whose entry
  // must point at this very element.
  for (uint8_t waits : {0, 1}) {
    g_tmp.clear();
    element[kParticipantWantsAnswers] = waits;
    dispatch_participant(&h_->vector(), element);
    ASSERT_EQ(g_tmp.size(), waits) << int(waits);
    if (waits) {
      EXPECT_EQ(g_tmp[0].entry, element);
    }
  }
  a->kj_tmp = g_tmp_real;
}

}  // namespace
}  // namespace qrv::queues
