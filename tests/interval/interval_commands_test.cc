// Start, retrieve and cancel issued by application programs in harness tasks: the schedule
// requests KJ_SCHD receives (recorded, clock at 23:00:00), the generated request ids, the
// conditions, the start data and element records, and the retrieve table.
#include "api/vosk_commands.h"
#include <set>

#include "global/records/region_area.h"
#include "tests/interval/interval_fixture.h"

namespace qrv::queues {
namespace {

using Start = IntervalTest;

uint32_t expiry(const ScheduleRequest& r) { return r.expiry.get(); }

struct TimeCase {
  const char* what;
  uint8_t o4, o6;
  // Packed as HHMMSS. Here and in the next three values -1 leaves the argument out of the list,
  // which is not the same as passing zero.
  int64_t packed;  // argument 1, or -1
  int64_t h, m, s;  // arguments 11-13, or -1
  uint32_t resp, resp2, expiry;
};

// The expiry is in seconds from midnight of the current day and is not wrapped at 24 hours: 23:00
// is 82800, and 90 minutes more give 88200. Minutes given alone may pass 59, but not together with
// hours. Seconds alone go up to 359999, which is 99:59:59. A time of day stops short of 25 hours
// where an interval does not, and 06:00 stays 21600 although that hour has passed. The second
// response tells which part was refused: 4 hours, 5 minutes, 6 seconds.
TEST_F(Start, TimesIntoTheExpiry) {
  const uint32_t now = 23 * 3600;
  const TimeCase cases[] = {
      {"interval 90 min", 0, 0, 13000, -1, -1, -1, 0, 0, now + 5400},
      {"minutes 90 alone", 1, 0, -1, -1, 90, -1, 0, 0, now + 5400},
      {"hours 1, minutes 90", 1, 0, -1, 1, 90, -1, 16, 5, 0},
      {"seconds 360000", 1, 0, -1, -1, -1, 360000, 16, 6, 0},
      {"seconds 359999", 1, 0, -1, -1, -1, 359999, 0, 0, now + 359999},
      {"hours 100", 1, 0, -1, 100, -1, -1, 16, 4, 0},
      {"time of day 25:30", 0, 8, 253000, -1, -1, -1, 16, 4, 0},
      {"interval 25:30", 0, 0, 253000, -1, -1, -1, 0, 0, now + 25 * 3600 + 1800},
      {"time of day 06:00", 0, 8, 60000, -1, -1, -1, 0, 0, 6 * 3600},
      {"minutes 60", 0, 0, 6000, -1, -1, -1, 16, 5, 0},
      {"no time", 0, 0, -1, -1, -1, -1, 0, 0, 0},
  };
  for (const TimeCase& k : cases) {
    g_scheduled.clear();
    // Zero lets the recorded schedule request succeed, so a refusal seen below comes from the
    // checks on the time.
    g_schd_answer = 0;
    Result r;
    uint32_t second = 0;
    task([&](vosk::Program& p) {
      uint8_t t[4], h[4], m[4], s[4];
      std::vector<std::pair<int, void*>> a = {{3, (void*)"TRNA"}};
      if (k.packed >= 0) vosk_set_packed(t, 4, static_cast<uint32_t>(k.packed)), a.push_back({1, t});
      if (k.h >= 0) store_be32(h, static_cast<uint32_t>(k.h)), a.push_back({11, h});
      if (k.m >= 0) store_be32(m, static_cast<uint32_t>(k.m)), a.push_back({12, m});
      if (k.s >= 0) store_be32(s, static_cast<uint32_t>(k.s)), a.push_back({13, s});
      vosk_arg0 a0{};
      vosk_set_be16(a0.fn, 0x1008);
      a0.opt[2] = 0x20, a0.opt[3] = k.o4, a0.opt[5] = k.o6;
      vosk_arglist l{};
      // The list is indexed by argument number; a slot not filled stays null and so counts as not
      // given.
      for (auto [n, v] : a) l[n] = v;
      vosk_issue(p.raw(), VOSK_SLOT_ICPAP, &a0, l);
      r = result_of(p);
      second = resp2(p);
    });
    EXPECT_EQ(r.resp, k.resp) << k.what;
    EXPECT_EQ(second, k.resp2) << k.what;
    if (k.resp != 0) {
      // A bad time must be found before the schedule request is made, so nothing may have been
      // recorded.
      EXPECT_TRUE(g_scheduled.empty()) << k.what;
      continue;
    }
    ASSERT_EQ(g_scheduled.size(), 1u) << k.what;
    const ScheduleRequest& q = g_scheduled[0];
    EXPECT_EQ(expiry(q), k.expiry & 0xFFFFFF) << k.what;
    // The expiry has to fit in 24 bits: its top byte and the two bytes of the field beside it must
    // stay zero, even for the largest case, 82800 + 359999 = 442799.
    EXPECT_EQ(q.zero_2e[0] | q.zero_2e[1] | (expiry(q) >> 24), 0u) << k.what;
    EXPECT_EQ(std::string(q.transaction, 4), "TRNA");
  }
}

// Reads the request as raw bytes, so a change in the layout of the record or in its byte order
// fails here even if the accessors still agree. 82800 + 5400 = 88200 is hex 015888, high byte
// first.
TEST_F(Start, NinetyMinutesAtElevenPmIsInBytes49To51) {
  g_schd_answer = 0;
  task([&](vosk::Program& p) { vosk_start(p.raw(), "TRNA", 13000, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0); });
  ASSERT_EQ(g_scheduled.size(), 1u);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&g_scheduled[0]);
  EXPECT_EQ(b[48], 0);
  EXPECT_EQ(b[49], 0x01);
  EXPECT_EQ(b[50], 0x58);
  EXPECT_EQ(b[51], 0x88);
}

TEST_F(Start, GeneratedIdsAndTheCounterWrap) {
  g_schd_answer = 0;
  RegionArea* area = h_->region().area();
  // Two below the wrap: the first start takes 999999 and the second goes back to 1, leaving out 0.
  area->request_id_counter.set(999998);
  std::string ids[3];
  uint32_t resp[3];
  task([&](vosk::Program& p) {
    for (int i = 0; i < 3; ++i) {
      // The last argument makes the third start a protected one, which draws its number from the
      // same counter but gets the other form of id.
      vosk_start(p.raw(), "TRNA", 0, 1, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                 nullptr, i == 2);
      ids[i] = std::string(p.eib().eibreqid, 8);
      resp[i] = result_of(p).resp;
    }
    syncpoint(p);
  });
  EXPECT_EQ(resp[2], 0u);
  EXPECT_EQ(ids[0], "QR999999");
  EXPECT_EQ(ids[1], "QR000001");
  // A protected id is the byte FC and seven digits. The literal is in two parts because a hex
  // escape would otherwise swallow the zeros after it.
  EXPECT_EQ(ids[2], std::string("\xFC" "0000002"));
  ASSERT_EQ(g_scheduled.size(), 3u);  // the protected one at the commit
  EXPECT_EQ(std::string(g_scheduled[2].request_id, 8), ids[2]);
  EXPECT_EQ(area->request_id_counter.get(), 2u);
}

// Each process issues 250 starts, every second one protected, against the one counter in the
// region area. The parent then checks 1000 queued requests with 1000 different numbers, so an
// update of the counter that two processes could interleave would show up as a duplicate.
TEST_F(Start, FourProcessesGenerateDistinctIds) {
  // Requests recorded by a child would stay in the memory of that child; the general queue is in
  // the region area, where the parent can read it.
  g_schd_answer = -1;  // the region's schedule service: the starts wait on its general queue
  std::vector<pid_t> pids;
  for (int n = 0; n < 4; ++n) {
    pids.push_back(task_process([](vosk::Program& p) {
      for (int i = 0; i < 250; ++i) {
        const Result r = ic(p, 0x1008, {{3, (void*)"TRNA"}}, 0, i % 2 ? 0x02 : 0);
        // The exit code carries the response, shifted by 10 so that it cannot be taken for
        // success.
        if (r.resp != 0) return static_cast<int>(10 + r.resp);
      }
      // The protected starts reach the queue at this commit; without it the parent would count 500
      // requests.
      syncpoint(p);
      return 0;
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(wait_child(pid, 60000), 0);
  std::set<std::string> numbers;
  size_t protected_ids = 0, total = 0;
  RegionArea* area = h_->region().area();
  for (ElementHeader* e = area->general_queue.get(); e != nullptr; e = e->link.get(), ++total) {
    const auto* r = reinterpret_cast<const ScheduleRequest*>(e);
    const std::string id(r->request_id, 8);
    if (id.rfind("\xFC" "0", 0) == 0) ++protected_ids;
    else EXPECT_EQ(id.substr(0, 2), "QR") << id;
    // Dropping two characters leaves six digits in both forms: "QR" goes from one, the byte FC and
    // its leading zero from the other. The set therefore also catches a number shared between a
    // protected and an unprotected start.
    numbers.insert(id.substr(2));
  }
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(numbers.size(), 1000u);
  EXPECT_EQ(protected_ids, 500u);
}

// Two protected starts in one task, the first rolled back and the second committed. Only the
// second may be recorded, and neither may be before its syncpoint.
TEST_F(Start, AProtectedStartGoesWithTheCommitOnly) {
  g_schd_answer = 0;
  Result r;
  task([&](vosk::Program& p) {
    vosk_start(p.raw(), "TRNA", 0, 1, 0, "PROT0001", "DATA", 4, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    r = result_of(p);
    EXPECT_TRUE(g_scheduled.empty()) << "before the syncpoint";
    // Rolls back, which must drop the waiting request for good: the commit further down would
    // otherwise send it along with the second one.
    syncpoint(p, true);
    vosk_start(p.raw(), "TRNA", 0, 1, 0, "PROT0002", "DATA", 4, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    syncpoint(p);
  });
  EXPECT_EQ(r.resp, 0u);
  ASSERT_EQ(g_scheduled.size(), 1u);
  EXPECT_EQ(std::string(g_scheduled[0].request_id, 8), "PROT0002");
  EXPECT_EQ(g_scheduled[0].options, kOptionStartData | kOptionProtected);
}

TEST_F(Start, ConditionsScheduleNothing) {
  define_td("XXXX");  // any definition to keep the region's tables busy
  h_->define_transaction("TKEY", "QPROG");
  struct Case {
    const char* what;
    const char* tran;
    const char* term;
    // Passes argument 4, the data, without argument 5, its length.
    bool data_without_length;
    uint32_t resp;
    uint8_t rcode;
    // Such a case ends the task instead of giving a response, so its resp and rcode are not
    // compared.
    bool abend;
  } cases[] = {
      {"undefined transaction", "NONE", nullptr, false, 28, 0x11, false},
      {"undefined terminal", "TRNA", "T999", false, 11, 0x12, false},
      {"no transaction", nullptr, nullptr, false, 0, 0, true},
      {"data without length", "TRNA", nullptr, true, 0, 0, true},
  };
  for (const Case& k : cases) {
    g_scheduled.clear();
    Result r;
    const int state = task([&](vosk::Program& p) {
      std::vector<std::pair<int, void*>> a;
      if (k.tran) a.push_back({3, (void*)k.tran});
      if (k.term) a.push_back({6, (void*)k.term});
      if (k.data_without_length) a.push_back({4, (void*)"DATA"});
      vosk_arg0 a0{};
      vosk_set_be16(a0.fn, 0x1008);
      a0.opt[2] = 0x20;
      vosk_arglist l{};
      for (auto [n, v] : a) l[n] = v;
      vosk_issue(p.raw(), VOSK_SLOT_ICPAP, &a0, l);
      r = result_of(p);
    });
    EXPECT_TRUE(g_scheduled.empty()) << k.what;
    if (k.abend) {
      EXPECT_EQ(state, kTaskAbended) << k.what;
      EXPECT_EQ(std::string(h_->vector().abend_code, 4), "EXIF") << k.what;
      continue;
    }
    EXPECT_EQ(r.resp, k.resp) << k.what;
    EXPECT_EQ(r.rcode[0], k.rcode) << k.what;
  }
}

// An id whose start data still exists is refused, and so is a start whose schedule request fails.
// In the second case the data has been stored by then and has to be taken away again, or the id
// would stay blocked.
TEST_F(Start, ExistingStartDataAndALostRequestAnswerIoerrAndLeaveNoData) {
  g_schd_answer = 0;
  Result first, again, lost;
  task([&](vosk::Program& p) {
    vosk_start(p.raw(), "TRNA", 0, 1, 0, "REQ00001", "ONE", 3, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    first = result_of(p);
    vosk_start(p.raw(), "TRNA", 0, 1, 0, "REQ00001", "TWO", 3, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    again = result_of(p);
  });
  EXPECT_EQ(first.resp, 0u);
  EXPECT_EQ(again.resp, 17u);
  // The refused second start must not have reached the scheduler, so the count stays at the one
  // from the first.
  EXPECT_EQ(g_scheduled.size(), 1u);
  g_schd_answer = 1;  // KJ_SCHD refuses (no region storage)
  task([&](vosk::Program& p) {
    vosk_start(p.raw(), "TRNA", 0, 1, 0, "REQ00002", "TWO", 3, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    lost = result_of(p);
  });
  EXPECT_EQ(lost.resp, 17u);
  EXPECT_EQ(lost.rcode[0], 0x04);
  // The start data of the lost request is gone: a new start with that id and data succeeds.
  g_schd_answer = 0;
  Result after;
  task([&](vosk::Program& p) {
    vosk_start(p.raw(), "TRNA", 0, 1, 0, "REQ00002", "TWO", 3, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    after = result_of(p);
  });
  EXPECT_EQ(after.resp, 0u);
}

// A protected start needs storage to wait for the syncpoint. When there is none it must answer
// with an error and undo its start data; the same id is then used again to prove it.
TEST_F(Start, AProtectedStartWithoutStorageIsErrorAndLeavesNoData) {
  g_schd_answer = 0;
  Result refused, after;
  task([&](vosk::Program& p) {
    h_->fail_storage_after(0);
    vosk_start(p.raw(), "TRNA", 0, 1, 0, "NOSTG001", "DATA", 4, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    refused = result_of(p);
    // Storage is given back before the syncpoint, so the shortage touches the start alone.
    h_->fail_storage_after(-1);
    syncpoint(p);
    vosk_start(p.raw(), "TRNA", 0, 1, 0, "NOSTG001", "DATA", 4, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    after = result_of(p);
    syncpoint(p);
  });
  EXPECT_EQ(refused.resp, 1u);
  EXPECT_EQ(after.resp, 0u);
  // One request from two syncpoints: the refused start left nothing behind for the first of them
  // to send.
  ASSERT_EQ(g_scheduled.size(), 1u);
}

// No exit for function shipping is set in this test, so a start that names another system has
// nowhere to go and must not fall back to the local scheduler.
TEST_F(Start, RemoteSystemWithoutTheExitIsSysiderr) {
  g_schd_answer = 0;
  Result r;
  task([&](vosk::Program& p) {
    vosk_start(p.raw(), "TRNA", 0, 1, 0, nullptr, nullptr, 0, nullptr, "SYSB", nullptr, nullptr, nullptr, 0);
    r = result_of(p);
  });
  EXPECT_EQ(r.resp, 53u);
  EXPECT_EQ(r.rcode[0], 0xD0);
  EXPECT_TRUE(g_scheduled.empty());
}

// What the function-shipping exit saw.
struct Shipped {
  bool called = false;
  std::string tran, sysid, data;
  // Argument zero and the sixteen that may follow it, as pointers.
  void* list[17] = {};
};
Shipped g_shipped;
// Copies the texts during the call, because the list and the translated names belong to the caller
// of the exit and need not outlive it. The names are four bytes without a terminator. Returning 0
// lets the start end normally.
int32_t recording_exit(void** a) {
  g_shipped.called = true;
  std::memcpy(g_shipped.list, a, sizeof g_shipped.list);
  if (a[3] != nullptr) g_shipped.tran = std::string(static_cast<char*>(a[3]), 4);
  if (a[7] != nullptr) g_shipped.sysid = std::string(static_cast<char*>(a[7]), 4);
  if (a[4] != nullptr) g_shipped.data = std::string(static_cast<char*>(a[4]), 4);
  return 0;
}

// The transaction is defined as remote, on system SYSB and under the name RTRN there. The exit
// must get those two names in ASCII whatever the code of the program, while the list and the name
// of the program itself stay as they were.
TEST_F(Start, RemoteTransactionGoesToTheExitOnAPrivateListInAscii) {
  h_->define_transaction("TREM", "SYSBRTRN", 1);
  set_slot<Slot::Schdx>(h_->vector(), recording_exit);
  for (const char* program : {"QPROG", "QEBC"}) {
    g_shipped = Shipped{};
    const bool ebcdic = std::strcmp(program, "QEBC") == 0;
    char tran[4], data[4] = {'D', 'A', 'T', 'A'};
    // The escaped bytes are TREM in EBCDIC.
    std::memcpy(tran, ebcdic ? "\xE3\xD9\xC5\xD4" : "TREM", 4);
    vosk_arglist l{}, before{};
    Result r;
    task(
        [&](vosk::Program& p) {
          unsigned char len[2];
          vosk_set_be16(len, 4);
          l[3] = tran, l[4] = data, l[5] = len;
          // Taken before the command, to show afterwards that the replaced name and the added
          // system went into another list.
          std::memcpy(before, l, sizeof l);
          vosk_arg0 a0{};
          vosk_set_be16(a0.fn, 0x1008);
          a0.opt[2] = 0x20;
          vosk_issue(p.raw(), VOSK_SLOT_ICPAP, &a0, l);
          r = result_of(p);
        },
        program);
    EXPECT_EQ(r.resp, 0u) << program;
    ASSERT_TRUE(g_shipped.called) << program;
    EXPECT_EQ(g_shipped.tran, "RTRN") << program;
    EXPECT_EQ(g_shipped.sysid, "SYSB") << program;
    // The start data is the same ASCII bytes in both rounds and must arrive unchanged: data is not
    // translated, unlike the names.
    EXPECT_EQ(g_shipped.data, "DATA");
    EXPECT_NE(g_shipped.list[0], l[0]) << "argument zero is a copy";
    // Compares arguments 1 to 16; slot zero has its own check just above.
    EXPECT_EQ(0, std::memcmp(l + 1, before + 1, sizeof(void*) * 16)) << program << ": the list was written";
    EXPECT_EQ(std::string(tran, 4), ebcdic ? "\xE3\xD9\xC5\xD4" : "TREM");
    EXPECT_TRUE(g_scheduled.empty());
  }
}

using Cancel = IntervalTest;

// The order of the calls matters. A cancel with the wrong transaction is refused and must leave
// the start pending, as the next cancel has to find it. Another one then finds nothing, and the id
// can be used again with data, which shows that the cancel removed the old start data too.
TEST_F(Cancel, ATimedStartOnceThenNotFoundAndTheIdIsFreeAgain) {
  Result started, once, twice, other, restart;
  task([&](vosk::Program& p) {
    // One hour ahead, so the start is still pending when the cancels are issued.
    vosk_start(p.raw(), "TRNA", 10000, 0, 0, "REQC0001", "DATA", 4, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    started = result_of(p);
    vosk_cancel_start(p.raw(), "REQC0001", "TRNB", nullptr);
    other = result_of(p);
    vosk_cancel_start(p.raw(), "REQC0001", nullptr, nullptr);
    once = result_of(p);
    vosk_cancel_start(p.raw(), "REQC0001", nullptr, nullptr);
    twice = result_of(p);
    vosk_start(p.raw(), "TRNA", 10000, 0, 0, "REQC0001", "DATA", 4, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    restart = result_of(p);
    vosk_cancel_start(p.raw(), "REQC0001", "TRNA", nullptr);
  });
  EXPECT_EQ(started.resp, 0u);
  EXPECT_EQ(other.resp, 16u);
  EXPECT_EQ(other.rcode[0], 0xFF);
  EXPECT_EQ(once.resp, 0u);
  EXPECT_EQ(twice.resp, 13u);
  EXPECT_EQ(twice.rcode[0], 0x81);
  EXPECT_EQ(restart.resp, 0u);
}

// The cancel names no transaction, so the key to check has to come from the transaction of the
// pending start.
TEST_F(Cancel, WithoutATransactionTheStartsKeyIsChecked) {
  TransactionEntry* d = nullptr;
  {
    TmpRequest r{};
    std::memcpy(r.key, "TRNB", 4);
    r.function = kTmpTransactions;
    r.operation = kOpFind;
    h_->vector().anchor->kj_tmp(&r);
    ASSERT_EQ(r.result, kTmpDone);
    // Points at the table entry itself, not at a copy, so the key set through it below is the one
    // the cancel meets.
    d = static_cast<TransactionEntry*>(r.entry);
  }
  Result started, refused;
  task([&](vosk::Program& p) {
    vosk_start(p.raw(), "TRNB", 10000, 0, 0, "REQK0001", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    started = result_of(p);
    // Set after the start has been accepted, so that only the cancel meets the key. The task's
    // keys hold bit 01 and the transaction asks for bit 04; with no bit in common the answer is
    // 70.
    d->security_key[2] = 0x04;
    GlobalRequestAnchor* a = h_->vector().anchor;
    std::memset(a->security, 0, 4);
    a->security[2] = 0x01, a->security[3] = 1;
    vosk_cancel_start(p.raw(), "REQK0001", nullptr, nullptr);
    refused = result_of(p);
    // Switched off again so that the check does not reach past this cancel.
    a->security[3] = 0;
  });
  EXPECT_EQ(started.resp, 0u);
  EXPECT_EQ(refused.resp, 70u);
  // Still pending.
  TmpRequest r{};
  // Looks the start up by its request id: a refused cancel must not have taken it out of the
  // table.
  std::memcpy(r.key, "REQK0001", 8);
  r.function = kTmpTimed;
  r.operation = kOpFind;
  r.key_class = kKeyClass1;
  h_->vector().anchor->kj_tmp(&r);
  EXPECT_EQ(r.result, kTmpDone);
}

using Retrieve = IntervalTest;

struct RetrieveCase {
  const char* what;
  bool element;
  // What the start passed: 0x80 is data and 0x10 a queue name; 0x02 beside 0x80 marks the data as
  // unavailable.
  uint8_t options;
  bool data_loaded;
  bool ask_data, with_length, locate, ask_queue, ask_tran;
  // The length given on entry, which is the room in the area.
  uint16_t room;
  uint32_t resp;
  // The bytes expected in the area; empty means that the area must be untouched.
  std::string moved;
};

// Asking for something the start did not pass gives 29 when nothing that was asked for is there to
// retrieve, but 56 when the element holds data and a queue and just the transaction is missing.
// With 5 bytes of room the data is cut to "HELLO", the response is 22 and the length still comes
// back as 11. Without a length nothing is moved. Locate ignores the room, as it hands out a
// pointer.
TEST_F(Retrieve, TheTable) {
  const RetrieveCase cases[] = {
      {"no element", false, 0, false, true, true, false, false, false, 20, 29, ""},
      {"nothing passed", true, 0, false, true, true, false, false, false, 20, 29, ""},
      {"queue only, data asked", true, 0x10, false, true, true, false, false, false, 20, 29, ""},
      {"queue only, queue asked", true, 0x10, false, false, false, false, true, false, 0, 0, ""},
      {"data unavailable", true, 0x82, false, true, true, false, false, false, 20, 13, ""},
      {"data not loaded", true, 0x80, false, true, true, false, false, false, 20, 17, ""},
      {"transaction not passed", true, 0x90, true, false, false, false, false, true, 0, 56, ""},
      {"data", true, 0x80, true, true, true, false, false, false, 20, 0, "HELLO WORLD"},
      {"short area", true, 0x80, true, true, true, false, false, false, 5, 22, "HELLO"},
      {"no length", true, 0x80, true, true, false, false, false, false, 0, 22, ""},
      {"locate", true, 0x80, true, true, true, true, false, false, 0, 0, "HELLO WORLD"},
  };
  for (const RetrieveCase& k : cases) {
    ScheduleRequest element{};
    element.options = k.options;
    std::memcpy(element.queue, "QUEUE001", 8);
    std::memcpy(element.passed_transaction, "RTRN", 4);
    char loaded[] = "HELLO WORLD";
    Result r, again;
    std::string area(20, '.'), queue(8, '.');
    uint16_t length = 0;
    task([&](vosk::Program& p) {
      ExecVector& v = h_->vector();
      v.schedule_element = k.element ? &element.header : nullptr;
      v.retrieved = k.data_loaded ? loaded : nullptr;
      v.retrieved_length = 11;
      length = k.room;
      void* set = nullptr;
      vosk_retrieve(p.raw(), k.ask_data ? area.data() : nullptr,
                    k.ask_data && k.locate ? &set : nullptr, k.with_length ? &length : nullptr,
                    k.ask_tran ? area.data() : nullptr, nullptr, k.ask_queue ? queue.data() : nullptr);
      r = result_of(p);
      // Copies what the returned pointer shows into the area, so that one comparison serves both
      // move and locate.
      if (set != nullptr) area = std::string(static_cast<char*>(set), 11);
      // A retrieve that succeeded uses up the element, so this one must find nothing and answer
      // 29.
      vosk_retrieve(p.raw(), nullptr, nullptr, nullptr, nullptr, nullptr, queue.data());
      again = result_of(p);
    });
    EXPECT_EQ(r.resp, k.resp) << k.what;
    EXPECT_EQ(r.rcode[0], 0) << k.what;
    if (!k.moved.empty()) {
      EXPECT_EQ(area.substr(0, k.moved.size()), k.moved) << k.what;
      if (k.with_length) {
        // The full length is reported, also when fewer bytes were moved.
        EXPECT_EQ(length, 11) << k.what;
      }
    } else if (k.ask_data) {
      EXPECT_EQ(area, std::string(20, '.')) << k.what;
    }
    if (k.ask_queue) {
      EXPECT_EQ(queue, "QUEUE001") << k.what;
    }
    if (k.resp == 0) {
      EXPECT_EQ(again.resp, 29u) << k.what << ": a second retrieve";
    }
  }
}

TEST_F(Retrieve, NamesInEbcdic) {
  ScheduleRequest element{};
  // Three bits, for the transaction, the terminal and the queue. The names stand in the element in
  // ASCII and must be translated for the EBCDIC program.
  element.options = 0x70;
  std::memcpy(element.queue, "QUEUE001", 8);
  std::memcpy(element.passed_transaction, "RTRN", 4);
  std::memcpy(element.passed_terminal, "T001", 4);
  std::string tran(4, '.'), term(4, '.'), queue(8, '.');
  Result r;
  task(
      [&](vosk::Program& p) {
        h_->vector().schedule_element = &element.header;
        vosk_retrieve(p.raw(), nullptr, nullptr, nullptr, tran.data(), term.data(), queue.data());
        r = result_of(p);
      },
      "QEBC");
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(tran, "\xD9\xE3\xD9\xD5");
  EXPECT_EQ(term, "\xE3\xF0\xF0\xF1");
  EXPECT_EQ(queue, "\xD8\xE4\xC5\xE4\xC5\xF0\xF0\xF1");
}

// An unknown function answers with a response and the task goes on, while the option bit ends the
// task even though function 1002 itself is a valid one.
TEST_F(Retrieve, UnknownFunctionIsErrorAndOptionX80IsFunc) {
  Result unknown;
  task([&](vosk::Program& p) { unknown = ic(p, 0x10FE, {}); });
  EXPECT_EQ(unknown.resp, 1u);
  const int state = task([&](vosk::Program& p) {
    vosk_arg0 a0{};
    vosk_set_be16(a0.fn, 0x1002);
    a0.opt[2] = 0x80;
    vosk_arglist l{};
    vosk_issue(p.raw(), VOSK_SLOT_ICPAP, &a0, l);
  });
  EXPECT_EQ(state, kTaskAbended);
  EXPECT_EQ(std::string(h_->vector().abend_code, 4), "FUNC");
}

}  // namespace
}  // namespace qrv::queues
