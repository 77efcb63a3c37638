// The participant dispatcher of a task process on a real region: a sender in another process
// waits for every answer of a component no process knows, and is released once the task
// process dispatches its copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "global/greq/requester.h"
#include "global/tmp/tmp_service.h"
#include "outside/regionbuild/test_support.h"
#include "task/records/dispatcher.h"
#include "task/testing/harness.h"

namespace qrv {
namespace {

TEST(ParticipantDispatcherOnARegion, UnknownComponentIsAnsweredAndTheSenderReleased) {
  setenv("ZJTRANP", "", 1);
  TaskHarness h;
  ASSERT_TRUE(h.ok()) << h.error();
  h.region().area()->trace_table->next.set(1);
  pid_t sender = fork_child([&] {
    uint8_t element[24] = {};
    element[0] = 0x55;
    store_be24(element + 1, sizeof element);
    std::memcpy(element + 8, "\x01\x02\x03", 3);
    element[kParticipantComponent] = 5;
    element[kParticipantWantsAnswers] = 1;
    std::memcpy(element + 16, "TAILDATA", 8);
    return testing::send_participant_from_child(h.region().anchor(), element);
  });

  // Take the copy as the task process does and dispatch it.
  TmpRequest take{};
  bool taken = wait_until([&] {
    take = TmpRequest{};
    take.function = kTmpParticipants;
    take.operation = kOpPartTake;
    h.vector().anchor->kj_tmp(&take);
    return take.result == 0;
  }, 10000);
  ASSERT_TRUE(taken);
  auto* copy = static_cast<uint8_t*>(take.entry);
  EXPECT_EQ(copy[kParticipantComponent], 5);
  dispatch_participant(&h.vector(), copy);
  EXPECT_EQ(wait_child(sender, 10000), 0);

  // The two X'E8' entries, written whatever the switches say.
  const TraceTable* t = h.region().area()->trace_table.get();
  int found = 0;
  for (int i = 0; i < kTraceSlots; ++i) {
    const TraceEntry& e = t->slots[i];
    if (e.type != 0xE8) continue;
    ++found;
    EXPECT_EQ(e.kind & 0x7F, 15);
    if (e.point == 0xEF) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.a), 8), "TAILDATA");
    }
  }
  EXPECT_EQ(found, 2);
}

}  // namespace
}  // namespace qrv
