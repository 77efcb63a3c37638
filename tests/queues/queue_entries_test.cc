// The vector entries of the queue-record server: page queues, start data and
// interval-control elements, with their input and output in the exec entry vector.
#include <fstream>

#include "global/tmp/tmp_service.h"
#include "platform/bytes/bytes.h"
#include "task/records/dispatcher.h"
#include "terminal/qrvebms/testing/mst_writer.h"
#include "tests/queues/queue_fixture.h"

namespace qrv::queues {
namespace {

// The entries take no arguments. A test first fills the vector's fields, with data() for the text
// and request() for the id, then call() runs the entry in the slot and returns the response it
// left in the EIB, stored high byte first.
class Entries : public QueueTest {
 protected:
  uint32_t call(Slot s) {
    reinterpret_cast<NoArgEntry>(h_->vector().slots[static_cast<int>(s)])();
    return vosk_be32(h_->vector().eib->eibresp);
  }
  void data(const std::string& d) {
    // The vector gets only a pointer, so the text has to live on in the fixture; the next data()
    // call replaces it.
    held_ = d;
    h_->vector().start_data = held_.data();
    h_->vector().start_data_length = static_cast<uint16_t>(held_.size());
  }
  // Copies exactly 8 bytes and no terminator, so an id must have at least 8 characters.
  void request(const char* id8) { std::memcpy(h_->vector().request_id, id8, 8); }
  std::string held_;
};

// The queue is named by the terminal id, which each task therefore sets before its calls. The
// results start at 9 so that a call not made cannot pass for a 0. The second delete finds no queue
// and gives 44.
TEST_F(Entries, PageQueueOfTheTerminalIsWrittenAndDeleted) {
  uint32_t w1 = 9, w2 = 9, d1 = 9, d2 = 9;
  task([&](vosk::Program&) {
    std::memcpy(h_->vector().eib->eibtrmid, "T001", 4);
    data("PAGE ONE");
    w1 = call(Slot::Pgqwr);
    data("PAGE TWO");
    w2 = call(Slot::Pgqwr);
  });
  // The length is given because the name holds zero bytes: without it the string would end after
  // "T001".
  const std::string name("T001\0\0\0\0", 8);
  EXPECT_EQ(w1, 0u);
  EXPECT_EQ(w2, 0u);
  EXPECT_EQ(header("ZJTSNR", kTypeTsFirst, name), (Header{2, 0}));
  EXPECT_EQ(item_at("ZJTSNR", kTypeTsFirst, name, 2), "PAGE TWO");
  task([&](vosk::Program&) {
    std::memcpy(h_->vector().eib->eibtrmid, "T001", 4);
    d1 = call(Slot::Pgqdl);
    d2 = call(Slot::Pgqdl);
  });
  EXPECT_EQ(d1, 0u);
  EXPECT_EQ(d2, 44u);
  EXPECT_FALSE(header("ZJTSNR", kTypeTsFirst, name));
}

// BMS output for the page queue reaches it through KJXPGQWR: one stored page per send map.
TEST_F(Entries, BmsPagesGoToTheTerminalsPageQueue) {
  bms::testing::MapSpec m;
  m.name = "P";
  m.height = 2;
  m.constants = {{0, 1, "PAGED"}};
  const std::vector<uint8_t> mst = bms::testing::write_mapset({m});
  {
    std::ofstream f(dir_ + "/PQ.MST", std::ios::binary);
    f.write(reinterpret_cast<const char*>(mst.data()), static_cast<std::streamsize>(mst.size()));
  }
  ::setenv("ZJMAPP", dir_.c_str(), 1);
  ASSERT_TRUE(loader().load("qrvebms").ok());
  CallPin pin;
  ASSERT_TRUE(loader().enter("QRVEBMS", &pin).ok());
  // The module has to be entered once with the vector and return 0 before a program can send a
  // map.
  ASSERT_EQ(reinterpret_cast<int32_t (*)(ExecVector*)>(pin.address())(&h_->vector()), 0);
  uint32_t r1 = 9, r2 = 9;
  task([&](vosk::Program& p) {
    std::memcpy(h_->vector().eib->eibtrmid, "T001", 4);
    p.send_map("P      ", "PQ     ", nullptr, 0, VOSK_BMS_PAGING);
    r1 = vosk::resp(p.eib());
    p.send_map("P      ", "PQ     ", nullptr, 0, VOSK_BMS_PAGING);
    r2 = vosk::resp(p.eib());
  });
  EXPECT_EQ(r1, 0u);
  EXPECT_EQ(r2, 0u);
  const std::string name("T001\0\0\0\0", 8);
  EXPECT_EQ(header("ZJTSNR", kTypeTsFirst, name), (Header{2, 0}));
  // Checked for a value before it is dereferenced; item 2 exists only if the second send stored a
  // page of its own.
  const std::optional<std::string> page = item_at("ZJTSNR", kTypeTsFirst, name, 2);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("PAGED"), std::string::npos);
  EXPECT_EQ(static_cast<uint8_t>((*page)[page->size() - 4]), 0xFE);
}

// An id holds one piece of start data: a second write under it gets 17 and leaves the first
// intact. Retrieving hands over the 120 bytes and deletes them, so the next retrieve gets 29 with
// length 0 and a null address.
TEST_F(Entries, StartDataIsWrittenOnceAndRetrievedOnce) {
  uint32_t w1 = 9, w2 = 9, r1 = 9, r2 = 9;
  std::string got;
  // len2 and second start out nonzero, so the 0 and the null pointer at the end must come from the
  // second retrieve.
  uint16_t len1 = 0, len2 = 1;
  void* second = reinterpret_cast<void*>(1);
  const std::string payload(120, 'S');
  task([&](vosk::Program&) {
    ExecVector& v = h_->vector();
    v.protected_start = 0;
    request("QR000001");
    data(payload);
    w1 = call(Slot::Icwri);
    data("OTHER");
    w2 = call(Slot::Icwri);
    r1 = call(Slot::Icret);
    len1 = v.retrieved_length;
    if (v.retrieved != nullptr) got.assign(static_cast<char*>(v.retrieved), len1);
    r2 = call(Slot::Icret);
    len2 = v.retrieved_length;
    second = v.retrieved;
  });
  EXPECT_EQ(w1, 0u);
  EXPECT_EQ(w2, 17u);
  EXPECT_EQ(r1, 0u);
  EXPECT_EQ(len1, 120);
  EXPECT_EQ(got, payload);
  EXPECT_EQ(r2, 29u);
  EXPECT_EQ(len2, 0);
  EXPECT_EQ(second, nullptr);
  EXPECT_FALSE(header("ZJTSNR", kTypeStartData, "QR000001"));
}

// The two file checks stand between write and retrieve, inside the task, because the retrieve
// removes the data. protected_start stays 1 until the retrieve is done.
TEST_F(Entries, ProtectedStartDataUnderAnExplicitIdIsInTheRecoverableFile) {
  uint32_t w = 9, r = 9;
  std::string got;
  task([&](vosk::Program&) {
    ExecVector& v = h_->vector();
    request("MYID0001");
    data("protected data");
    v.protected_start = 1;
    w = call(Slot::Icwri);
    EXPECT_EQ(header("ZJTSRC", kTypeStartData, "MYID0001"), (Header{1, 0}));
    EXPECT_FALSE(header("ZJTSNR", kTypeStartData, "MYID0001"));
    r = call(Slot::Icret);
    if (v.retrieved != nullptr) got.assign(static_cast<char*>(v.retrieved), v.retrieved_length);
    v.protected_start = 0;
  });
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(got, "protected data");
}

TEST_F(Entries, GeneratedProtectedIdsGoToTheRecoverableFile) {
  task([&](vosk::Program&) {
    h_->vector().protected_start = 0;
    // The id's first byte, 0xFC, is enough to choose ZJTSRC although protected_start is 0. The
    // literal is split because a hex escape would otherwise take in the digits after it.
    request("\xFC" "0000001");
    data("generated");
    call(Slot::Icwri);
  });
  EXPECT_EQ(header("ZJTSRC", kTypeStartData, "\xFC" "0000001"), (Header{1, 0}));
}

// Elements collect under one id, unlike start data: the second write is accepted and the count
// becomes 2. One delete removes them all, and a delete with none there gives 44.
TEST_F(Entries, ElementsAreAppendedAndDeleted) {
  uint32_t p1 = 9, p2 = 9, none = 9, del = 9;
  task([&](vosk::Program&) {
    request("ELEMENT1");
    none = call(Slot::Icpdl);
    data(std::string(44, 'E'));
    p1 = call(Slot::Icpwr);
    p2 = call(Slot::Icpwr);
    EXPECT_EQ(header("ZJTSRC", kTypeElement, "ELEMENT1"), (Header{2, 0}));
    del = call(Slot::Icpdl);
  });
  EXPECT_EQ(none, 44u);
  EXPECT_EQ(p1, 0u);
  EXPECT_EQ(p2, 0u);
  EXPECT_EQ(del, 0u);
  EXPECT_FALSE(header("ZJTSRC", kTypeElement, "ELEMENT1"));
}

// With items 2 and 3 removed by hand, the header still counts 3. The delete must pass over the
// gaps and take both item 1 and record 0, or a remnant would stay under the name.
TEST_F(Entries, CancelDeletesStartDataAndAQueueWithGapsIsDeletedWhole) {
  uint32_t c = 9;
  task([&](vosk::Program&) {
    request("QR000009");
    data("x");
    call(Slot::Icwri);
    c = call(Slot::Iccan);
  });
  EXPECT_EQ(c, 0u);
  EXPECT_FALSE(header("ZJTSNR", kTypeStartData, "QR000009"));
  task([&](vosk::Program& p) {
    for (int i = 0; i < 3; ++i) ts_append(p, "GAPQ", "item");
  });
  remove("ZJTSNR", kTypeTsSecond, "GAPQ", 2);
  remove("ZJTSNR", kTypeTsSecond, "GAPQ", 3);
  task([&](vosk::Program& p) {
    const std::string n = name8("GAPQ");
    vosk_ts_delete(p.raw(), n.data(), nullptr);
  });
  EXPECT_FALSE(record("ZJTSNR", kTypeTsSecond, "GAPQ", 1));
  EXPECT_FALSE(record("ZJTSNR", kTypeTsSecond, "GAPQ", 0));
}

// A queue component element sent from another process and wanting answers waits on this
// process's chain; the next queue command hands it to KJXTSTDI first, which answers it, and
// the sender is released.
TEST_F(Entries, QueuedParticipantElementIsAnsweredBeforeTheCommand) {
  pid_t sender = fork_child([&] {
    uint8_t element[24] = {};
    element[0] = 0x55;
    store_be24(element + 1, sizeof element);
    element[kParticipantComponent] = kComponentQueues;
    element[kParticipantWantsAnswers] = 1;
    std::memcpy(element + 16, "QUEUEPRT", 8);
    return testing::send_participant_from_child(h_->region().anchor(), element);
  });
  // Tracing is switched on before the command runs, since the trace entries read at the end are
  // the evidence that the element was handled.
  h_->region().area()->participant_trace = 1;
  h_->region().area()->trace_table->next.set(1);
  Pcb* pcb = h_->vector().anchor->blocks->pcb;
  // The command may start only once the element is on the chain; an earlier one could finish
  // without meeting it, and the sender would go on waiting.
  ASSERT_TRUE(wait_until([&] { return pcb->elements.raw() != 0; }, 10000));
  Result r;
  task([&](vosk::Program& p) { r = ts_append(p, "AFTERPRT", "x"); });
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(pcb->elements.raw(), 0u);
  EXPECT_EQ(wait_child(sender, 10000), 0);
  // KJXTSTDI's own entry and exit: the element was the server's, not an unknown one.
  const auto in = trace_entries(h_->region().area(), 0x5A, 0xE0);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in[0].a), 8), "ITR-TSTD");
  EXPECT_EQ(trace_entries(h_->region().area(), 0x5A, 0xEF).size(), 1u);
}

}  // namespace
}  // namespace qrv::queues
