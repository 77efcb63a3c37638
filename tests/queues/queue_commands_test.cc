// Temporary-storage and transient-data commands of a task: responses, the caller's areas
// and the queue files' records afterwards.
#include "tests/queues/queue_fixture.h"
#include "task/qrvevosk/task_process.h"

namespace qrv::queues {
namespace {

using Ts = QueueTest;

// Each filler letter depends on its position, so a cut or shifted item does not compare equal:
// data(1, 10) is "ITEM1-ghij", because position 6 gives 'g'. Items of one length differ only in
// their number.
std::string data(int n, size_t length = 100) {
  std::string s = "ITEM" + std::to_string(n) + "-";
  while (s.size() < length) s += static_cast<char>('a' + s.size() % 26);
  return s.substr(0, length);
}

// The pair from header() is the item count, then the last item read, so two appends and two good
// reads leave {2, 2}. The third read finds nothing after item 2, gets 26 and leaves the pair
// alone.
TEST_F(Ts, FirstAppendIsItemOneAndReadsWalkTheQueue) {
  uint16_t item = 0;
  Result r1, n1, n2, n3;
  std::string a, b;
  task([&](vosk::Program& p) {
    r1 = ts_append(p, "QA", data(1), &item);
    ts_append(p, "QA", data(2));
    n1 = ts_read(p, "QA", &a);
    n2 = ts_read(p, "QA", &b);
    n3 = ts_read(p, "QA", nullptr);
  });
  EXPECT_EQ(r1.resp, 0u);
  EXPECT_EQ(item, 1);
  EXPECT_EQ(n1.resp, 0u);
  EXPECT_EQ(a, data(1));
  EXPECT_EQ(b, data(2));
  EXPECT_EQ(n3.resp, 26u);
  EXPECT_EQ(n3.rcode[0], 0x01);
  EXPECT_EQ(header("ZJTSNR", kTypeTsSecond, "QA"), (Header{2, 2}));
  EXPECT_EQ(item_at("ZJTSNR", kTypeTsSecond, "QA", 2), data(2));
}

TEST_F(Ts, FirstAppendLeavesCountOneAndNothingRead) {
  task([&](vosk::Program& p) { ts_append(p, "QONE", data(1)); });
  EXPECT_EQ(header("ZJTSNR", kTypeTsSecond, "QONE"), (Header{1, 0}));
}

// A read by number moves the queue's read position, and the next plain read goes on from there:
// after item 5 comes item 6, so the header ends as {8, 6}. The refused read of item 0 and rewrite
// of item 9 change neither number.
TEST_F(Ts, ReadByItemThenNextAndTheItemErrors) {
  std::string five, six;
  Result zero, nine, missing_len;
  task([&](vosk::Program& p) {
    for (int i = 1; i <= 8; ++i) ts_append(p, "Q8", data(i));
    ts_read(p, "Q8", &five, 5);
    ts_read(p, "Q8", &six);
    // Item 0 by item (o6 X'08' without argument 5).
    std::string n = name8("Q8"), buf(200, '\0');
    uint8_t len[2] = {0, 200};
    zero = cmd(p, 0x0A04, {{1, n.data()}, {2, buf.data()}, {3, len}}, 0, 0x08);
    // Rewrite of item 9 of 8.
    uint8_t it[2] = {0, 9};
    std::string d = data(99);
    uint8_t dl[2] = {0, 100};
    nine = cmd(p, 0x0A02, {{1, n.data()}, {2, d.data()}, {3, dl}, {5, it}}, 0, 0x04);
    std::string m = name8("NOQUEUE");
    // NOQUEUE was never written, and argument 3, the length, is left out. The answer is 16 and not
    // the 44 of an unknown queue, so the length is checked before the queue is looked up.
    missing_len = cmd(p, 0x0A02, {{1, m.data()}, {2, d.data()}, {5, it}}, 0, 0x04);
  });
  EXPECT_EQ(five, data(5));
  EXPECT_EQ(six, data(6));
  EXPECT_EQ(zero.resp, 26u);
  EXPECT_EQ(zero.rcode[0], 0x20);
  EXPECT_EQ(nine.resp, 26u);
  EXPECT_EQ(header("ZJTSNR", kTypeTsSecond, "Q8"), (Header{8, 6}));
  EXPECT_EQ(missing_len.resp, 16u);
  EXPECT_EQ(missing_len.rcode[0], 0x20);
}

// A rewrite changes neither the count nor the read position. The item takes the new length as
// well: 100 bytes become 9, with nothing left of the old tail.
TEST_F(Ts, RewriteReplacesTheItem) {
  Result r;
  task([&](vosk::Program& p) {
    ts_append(p, "QR", data(1));
    uint16_t item = 1;
    const std::string n = name8("QR"), d = "REWRITTEN";
    vosk_ts_write(p.raw(), n.data(), d.data(), 9, &item, 1, 0, nullptr);
    r = result_of(p);
  });
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(item_at("ZJTSNR", kTypeTsSecond, "QR", 1), "REWRITTEN");
  EXPECT_EQ(header("ZJTSNR", kTypeTsSecond, "QR"), (Header{1, 0}));
}

// The last argument of ts_append asks for first class, which counts only when the append creates
// the queue. QCLASS already exists as second class, so its second item joins the first there; QNEW
// is created first class.
TEST_F(Ts, FirstClassOptionAppendsToAnExistingSecondClassQueue) {
  task([&](vosk::Program& p) {
    ts_append(p, "QCLASS", data(1));
    ts_append(p, "QCLASS", data(2), nullptr, true);
    ts_append(p, "QNEW", data(3), nullptr, true);
  });
  EXPECT_EQ(header("ZJTSNR", kTypeTsSecond, "QCLASS"), (Header{2, 0}));
  EXPECT_FALSE(header("ZJTSNR", kTypeTsFirst, "QCLASS"));
  EXPECT_EQ(header("ZJTSNR", kTypeTsFirst, "QNEW"), (Header{1, 0}));
}

TEST_F(Ts, DeleteThenReadIsQiderr) {
  Result d, r;
  task([&](vosk::Program& p) {
    ts_append(p, "QDEL", data(1));
    ts_append(p, "QDEL", data(2));
    d = result_of(p);
    const std::string n = name8("QDEL");
    vosk_ts_delete(p.raw(), n.data(), nullptr);
    d = result_of(p);
    r = ts_read(p, "QDEL", nullptr);
  });
  EXPECT_EQ(d.resp, 0u);
  EXPECT_EQ(r.resp, 44u);
  EXPECT_EQ(r.rcode[0], 0x02);
  EXPECT_FALSE(record("ZJTSNR", kTypeTsSecond, "QDEL", 0));
  EXPECT_FALSE(record("ZJTSNR", kTypeTsSecond, "QDEL", 1));
}

TEST_F(Ts, ShortAreaZeroLengthAndLocateMode) {
  Result shorter, whole, located;
  std::string forty, all;
  uint16_t len40 = 40, len0 = 0, loc_len = 0;
  void* set = nullptr;
  task([&](vosk::Program& p) {
    ts_append(p, "QLEN", data(1));
    const std::string n = name8("QLEN");
    std::string buf(200, '\0');
    // Only 40 bytes of the 100-byte item fit, so the response is 22 and the byte after them stays
    // zero. The length field comes back as 100, the full size, which tells the caller how much
    // there was.
    vosk_ts_read(p.raw(), n.data(), buf.data(), nullptr, &len40, 1, nullptr, nullptr);
    shorter = result_of(p);
    forty = buf.substr(0, 40);
    EXPECT_EQ(buf[40], '\0');
    std::string buf2(200, '\0');
    // A length of 0 does not mean an area without room: the whole item is moved and len0 becomes
    // 100. The caller's buffer must be big enough by itself, here 200 bytes.
    vosk_ts_read(p.raw(), n.data(), buf2.data(), nullptr, &len0, 1, nullptr, nullptr);
    whole = result_of(p);
    all = buf2.substr(0, len0);
    vosk_ts_read(p.raw(), n.data(), nullptr, &set, &loc_len, 1, nullptr, nullptr);
    located = result_of(p);
    if (set != nullptr) all += std::string(static_cast<char*>(set), loc_len);
  });
  EXPECT_EQ(shorter.resp, 22u);
  EXPECT_EQ(shorter.rcode[0], 0xE1);
  EXPECT_EQ(len40, 100);
  EXPECT_EQ(forty, data(1).substr(0, 40));
  EXPECT_EQ(whole.resp, 0u);
  EXPECT_EQ(located.resp, 0u);
  EXPECT_EQ(loc_len, 100);
  EXPECT_EQ(all, data(1) + data(1));
}

// SECREM belongs to FAR1 and no exit is set up, which alone would give 53, as in NoExitIsSysiderr.
// The 70 shows that the key is checked before a request is sent on. A refused append creates no
// queue.
TEST_F(Ts, SecurityKeyOutsideTheMaskIsNotauthLocalOrRemote) {
  define_ts("SECLOC", "", 0x04);
  define_ts("SECREM", "FAR1", 0x04);
  h_->vector().anchor->security[2] = 0x01;
  h_->vector().anchor->security[3] = 1;
  Result l, r;
  task([&](vosk::Program& p) {
    l = ts_append(p, "SECLOC", data(1));
    r = ts_append(p, "SECREM", data(1));
  });
  EXPECT_EQ(l.resp, 70u);
  EXPECT_EQ(l.rcode[0], 0xD6);
  EXPECT_EQ(r.resp, 70u);
  EXPECT_FALSE(header("ZJTSRC", kTypeTsSecond, "SECLOC"));
}

// Putting the header in place directly spares writing 65535 items. The next number, 65536, does
// not fit the 16-bit count and would wrap to 0, so the append has to fail.
TEST_F(Ts, ItemAfter65535IsIoerrWithTheHeaderUnchanged) {
  put("ZJTSNR", header_record(kTypeTsSecond, "QFULL", 65535, 0));
  Result r;
  task([&](vosk::Program& p) { r = ts_append(p, "QFULL", data(1)); });
  EXPECT_EQ(r.resp, 17u);
  EXPECT_EQ(r.rcode[0], 0x04);
  EXPECT_EQ(header("ZJTSNR", kTypeTsSecond, "QFULL"), (Header{65535, 0}));
}

// The definition decides the file: DEFQ is in ZJTSRC while defined and in ZJTSNR afterwards. The
// last append therefore starts a new queue at item 1 and leaves the older two items alone.
TEST_F(Ts, DefinedAndUndefinedNamesAreTwoQueues) {
  define_ts("DEFQ");
  task([&](vosk::Program& p) {
    ts_append(p, "DEFQ", data(1));
    ts_append(p, "DEFQ", data(2));
  });
  h_->forget_definitions();
  // The name must also leave the queue-names table reached through kj_tmp; an entry left there
  // could still send DEFQ to ZJTSRC.
  TmpRequest r{};
  std::memcpy(r.key, name8("DEFQ").data(), 8);
  r.function = kTmpQueueNames;
  r.operation = kOpDelete;
  h_->vector().anchor->kj_tmp(&r);
  h_->define_program("QPROG");
  task([&](vosk::Program& p) { ts_append(p, "DEFQ", data(3)); });
  EXPECT_EQ(header("ZJTSRC", kTypeTsSecond, "DEFQ"), (Header{2, 0}));
  EXPECT_EQ(header("ZJTSNR", kTypeTsSecond, "DEFQ"), (Header{1, 0}));
}

TEST_F(Ts, MissingArgumentsAbendEXIFAndUnknownFunctionIsError) {
  const int ended = task([&](vosk::Program& p) {
    uint8_t len[2] = {0, 4};
    // Neither the queue name (1) nor the data (2) is given. That ends the task, while a length
    // left out only gives response 16, which a program can handle.
    cmd(p, 0x0A02, {{3, len}});
  });
  EXPECT_EQ(ended, kTaskAbended);
  EXPECT_EQ(std::string(h_->vector().abend_code, 4), "EXIF");
  Result bad;
  task([&](vosk::Program& p) {
    const std::string n = name8("Q");
    bad = cmd(p, 0x0A0E, {{1, const_cast<char*>(n.data())}});
  });
  EXPECT_EQ(bad.resp, 1u);
  // Option byte 3 X'80': a form the server does not serve, nothing written.
  const int refused = task([&](vosk::Program& p) {
    std::string n = name8("QFUNC"), d = "x";
    uint8_t len[2] = {0, 1};
    // 0xA0 is the 0x20 of an ordinary request with 0x80 added. Name, data and length are all
    // present, so the added bit is what ends the task, before any queue is created.
    p.issue(VOSK_SLOT_TSTDC, 0x0A02, {{1, n.data()}, {2, d.data()}, {3, len}}, {0xA0});
  });
  EXPECT_EQ(refused, kTaskAbended);
  EXPECT_EQ(std::string(h_->vector().abend_code, 4), "FUNC");
  EXPECT_FALSE(header("ZJTSNR", kTypeTsSecond, "QFUNC"));
}

// --- Transient data --------------------------------------------------------------------

using Td = QueueTest;

// Reading a transient-data item uses it up: its record goes, but the header stays and moves on to
// {3, 3}. A read with nothing waiting gives 23, and the header goes only with the delete command.
TEST_F(Td, UndefinedQueueLivesInThePlainFileAndIsReadInOrder) {
  std::string a, b, c;
  Result fourth, del;
  task([&](vosk::Program& p) {
    for (int i = 1; i <= 3; ++i) td_write(p, "TDQ1", data(i, 30));
    td_read(p, "TDQ1", &a);
    td_read(p, "TDQ1", &b);
    td_read(p, "TDQ1", &c);
    fourth = td_read(p, "TDQ1", nullptr);
  });
  EXPECT_EQ(a, data(1, 30));
  EXPECT_EQ(c, data(3, 30));
  EXPECT_EQ(fourth.resp, 23u);
  EXPECT_EQ(fourth.rcode[0], 0x01);
  EXPECT_EQ(header("ZJTDNR", kTypeTd, "TDQ1"), (Header{3, 3}));
  EXPECT_FALSE(record("ZJTDNR", kTypeTd, "TDQ1", 1));
  task([&](vosk::Program& p) {
    vosk_td_delete(p.raw(), "TDQ1", nullptr);
    del = result_of(p);
  });
  EXPECT_EQ(del.resp, 0u);
  EXPECT_FALSE(header("ZJTDNR", kTypeTd, "TDQ1"));
}

TEST_F(Td, ExtrapartitionIsQiderrOnEveryCommand) {
  define_td("EXTR", 1);
  Result w, r, d;
  task([&](vosk::Program& p) {
    w = td_write(p, "EXTR", "x");
    r = td_read(p, "EXTR", nullptr);
    vosk_td_delete(p.raw(), "EXTR", nullptr);
    d = result_of(p);
  });
  for (const Result& x : {w, r, d}) {
    EXPECT_EQ(x.resp, 44u);
    EXPECT_EQ(x.rcode[0], 0x02);
  }
}

// Each read consumes an item, even one that fails for lack of room. The read into 10 bytes gets 22
// and still uses up item 2, so the next read returns item 3 and the rest of item 2 is lost.
TEST_F(Td, LocateReadAndShortAreaConsumeTheItem) {
  void* set = nullptr;
  uint16_t len = 0;
  Result located, shorter, next;
  std::string part, rest;
  task([&](vosk::Program& p) {
    td_write(p, "TDLC", data(1, 50));
    td_write(p, "TDLC", data(2, 50));
    td_write(p, "TDLC", data(3, 50));
    vosk_td_read(p.raw(), "TDLC", nullptr, &set, &len, nullptr);
    located = result_of(p);
    if (set != nullptr) part = std::string(static_cast<char*>(set), len);
    shorter = td_read(p, "TDLC", &rest, 10);
    next = td_read(p, "TDLC", &rest);
  });
  EXPECT_EQ(located.resp, 0u);
  EXPECT_EQ(part, data(1, 50));
  EXPECT_EQ(shorter.resp, 22u);
  EXPECT_EQ(next.resp, 0u);
  EXPECT_EQ(rest, data(3, 50));
}

// Count and read position both at 65535 mean that nothing is waiting, so numbering may begin again
// at 1. The full temporary-storage queue above still holds unread items and refuses the append
// instead.
TEST_F(Td, DrainedAt65535StartsAgainAtItemOne) {
  put("ZJTDNR", header_record(kTypeTd, "TDFU", 65535, 65535));
  Result r;
  task([&](vosk::Program& p) { r = td_write(p, "TDFU", "again"); });
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(header("ZJTDNR", kTypeTd, "TDFU"), (Header{1, 0}));
  EXPECT_EQ(item_at("ZJTDNR", kTypeTd, "TDFU", 1), "again");
}

// Both queues have the same definition, so RECQ shows that it does lead to the recoverable ZJTDRC;
// only the name CSMT makes the difference.
TEST_F(Td, MessageQueueDefinedRecoverableStaysInThePlainFile) {
  define_td("CSMT", 0, 1);
  define_td("RECQ", 0, 1);
  task([&](vosk::Program& p) {
    td_write(p, "CSMT", "message");
    td_write(p, "RECQ", "record");
  });
  EXPECT_EQ(header("ZJTDNR", kTypeTd, "CSMT"), (Header{1, 0}));
  EXPECT_EQ(header("ZJTDRC", kTypeTd, "RECQ"), (Header{1, 0}));
}

// The earlier read moves 150 bytes, exactly the size of the new data. If the write took over that
// old length it would pass and leave {2, 1}; it has to be refused, with the header still {1, 1}.
TEST_F(Td, WriteWithoutLengthAfterALongReadIsInvreqAndWritesNothing) {
  Result r;
  task([&](vosk::Program& p) {
    td_write(p, "TDNL", data(1, 150));
    std::string out;
    td_read(p, "TDNL", &out);
    std::string d = data(2, 150);
    r = cmd(p, 0x0802, {{1, const_cast<char*>("TDNL")}, {2, d.data()}});
  });
  EXPECT_EQ(r.resp, 16u);
  EXPECT_EQ(r.rcode[0], 0x20);
  EXPECT_EQ(header("ZJTDNR", kTypeTd, "TDNL"), (Header{1, 1}));
}

// Item 1 is removed behind the server's back while the header still says {3, 0}. The read steps
// over the gap and returns item 2 with a normal response, and the read position becomes 2, not 1.
TEST_F(Td, AWaitingItemThatIsGoneIsPassedOver) {
  task([&](vosk::Program& p) {
    for (int i = 1; i <= 3; ++i) td_write(p, "TDGP", data(i, 20));
  });
  remove("ZJTDNR", kTypeTd, "TDGP", 1);
  std::string got;
  Result r;
  task([&](vosk::Program& p) { r = td_read(p, "TDGP", &got); });
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(got, data(2, 20));
  EXPECT_EQ(header("ZJTDNR", kTypeTd, "TDGP"), (Header{3, 2}));
}

// --- Mended faults and the server's beginning -------------------------------------------

TEST_F(Ts, AnOrphanItemAboveTheCountIsWrittenOver) {
  // The header counts one item, so the record put in next, number 2, belongs to no counted item.
  // The append takes number 1 + 1 = 2 and must replace that record rather than fail on it as a
  // duplicate.
  task([&](vosk::Program& p) { ts_append(p, "QORPH", data(1)); });
  put("ZJTSNR", item_record(kTypeTsSecond, "QORPH", 2, "left behind"));
  uint16_t item_no = 0;
  Result r;
  task([&](vosk::Program& p) { r = ts_append(p, "QORPH", data(2), &item_no); });
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(item_no, 2);
  EXPECT_EQ(item_at("ZJTSNR", kTypeTsSecond, "QORPH", 2), data(2));
  EXPECT_EQ(header("ZJTSNR", kTypeTsSecond, "QORPH"), (Header{2, 0}));
}

// Of the two SYSQ appends, the one with the region's own system id lands in ZJTSNR and the FAR1
// one goes to the exit. With the write to REMQ, the exit is called twice.
TEST_F(Ts, LocalSystemIdIsServedHereAndOthersGoToTheExit) {
  const std::string local(h_->region().area()->system_id, 4);
  std::vector<std::string> seen;
  h_->record_slot(Slot::Tstdx, [&](void* arg) {
    auto** list = static_cast<void**>(arg);
    seen.push_back(std::string(static_cast<char*>(list[1]), 8) +
                   std::string(static_cast<char*>(list[7]), 4));
    return 0;
  });
  // The exit gets THEIRS and FAR2 from this definition, although the program names REMQ and gives
  // no system. Those values must not be written into the program's own list, hence the comparison
  // of its bytes before and after.
  define_ts("REMQ", "FAR2", 0, "THEIRS");
  Result here;
  std::string before_list, after_list;
  task([&](vosk::Program& p) {
    here = ts_append(p, "SYSQ", data(1), nullptr, false, local.c_str());
    ts_append(p, "SYSQ", data(2), nullptr, false, "FAR1");
    // The application's argument list and argument zero are left as they were.
    std::string n = name8("REMQ"), d = data(3);
    uint8_t len[2] = {0, 100};
    vosk_arglist l{};
    l[1] = n.data();
    l[2] = d.data();
    l[3] = len;
    vosk_arg0 a0{};
    vosk_set_be16(a0.fn, 0x0A02);
    a0.opt[0] = 0xE0;
    a0.opt[2] = 0x20;
    // Slot 0 is argument zero's own, set by the issue itself.
    auto image = [&] {
      return std::string(reinterpret_cast<char*>(&l[1]), sizeof l - sizeof l[0]) +
             std::string(reinterpret_cast<char*>(&a0), sizeof a0);
    };
    before_list = image();
    vosk_issue(p.raw(), VOSK_SLOT_TSTDC, &a0, l);
    after_list = image();
  });
  EXPECT_EQ(here.resp, 0u);
  EXPECT_EQ(header("ZJTSNR", kTypeTsSecond, "SYSQ"), (Header{1, 0}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "SYSQ    FAR1");
  EXPECT_EQ(seen[1], "THEIRS  FAR2");
  EXPECT_EQ(before_list, after_list);
}

TEST_F(Ts, NoExitIsSysiderr) {
  Result r;
  task([&](vosk::Program& p) { r = ts_append(p, "SYSQ", data(1), nullptr, false, "FAR1"); });
  EXPECT_EQ(r.resp, 53u);
  EXPECT_EQ(r.rcode[0], 0xD0);
}

// The program sees its own code in eibrsrce, the four name bytes padded with 0x40, the EBCDIC
// blank. The record is found under the plain literal "EBCQ", so the name is translated on its way
// to the file.
TEST_F(Ts, EbcdicProgramsNameQueuesInEbcdic) {
  const char ebc_name[4] = {static_cast<char>(0xC5), static_cast<char>(0xC2),
                            static_cast<char>(0xC3), static_cast<char>(0xD8)};  // "EBCQ"
  std::string resource;
  task(
      [&](vosk::Program& p) {
        vosk_td_write(p.raw(), ebc_name, "x", 1, nullptr);
        resource.assign(p.eib().eibrsrce, 8);
      },
      "QEBC");
  EXPECT_EQ(resource, std::string(ebc_name, 4) + std::string(4, '\x40'));
  EXPECT_EQ(header("ZJTDNR", kTypeTd, "EBCQ"), (Header{1, 0}));
}

// Descriptors of this process open on `path`.
int open_on(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With an error_code, an entry that vanishes during the listing does not throw; its empty path
    // matches nothing.
    if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// The task process's end makes the server's termination call: the files it opened are
// closed; a second call closes nothing; the next command opens again.
TEST_F(Ts, TheTaskProcessEndClosesTheFilesOnce) {
  TerminalBlock terminal{};
  uint8_t user_area[kUserAreaLength] = {};
  // The records point at the local terminal block and user area, so both must be declared before
  // process and outlive it.
  TaskRecords records{&h_->vector(), &h_->eib(),         h_->vector().anchor, &h_->block(),
                      &terminal,     &h_->base_record(), &h_->base(),         user_area};
  TaskProcess process(records);
  const std::string file = dir_ + "/ZJTSNR";
  task([&](vosk::Program& p) { ts_append(p, "QT", data(1)); });
  // The end of the task leaves ZJTSNR open. Without this check, the zero after terminate_modules
  // would prove nothing.
  EXPECT_GT(open_on(file), 0);
  const uint8_t function = h_->vector().pc.function;
  process.terminate_modules();
  EXPECT_EQ(open_on(file), 0);
  EXPECT_EQ(h_->vector().pc.function, function);  // the program-control byte as it was
  process.terminate_modules();
  EXPECT_EQ(open_on(file), 0);
  EXPECT_EQ(terminate(), 0);
  Result r;
  task([&](vosk::Program& p) { r = ts_read(p, "QT", nullptr); });
  EXPECT_EQ(r.resp, 0u);  // opened again on first use
  EXPECT_GT(open_on(file), 0);
}

// Files with maxima 200 and 32767 made by hand: a task uses the small one, then moves
// 30000 bytes through the other.
class Sizes : public QueueTest {
 protected:
  void before_files() override {
    rfh::Attributes a{};
    const std::string small = dir_ + "/ZJTSNR";
    a.name = small.c_str();
    a.min_length = 11;
    a.max_length = 200;
    a.prime = {0, 11};
    a.recoverable = false;
    ASSERT_EQ(rfh::create(&a), 0) << a.message;
  }
};

// SMALLQ is undefined and goes to ZJTSNR, BIGQ is defined and goes to ZJTSRC. An item of 190 bytes
// with the 11-byte key makes 201, over the maximum of 200, hence 22. A buffer sized for the small
// file could not hold the 30000 bytes that follow in the same task.
TEST_F(Sizes, EachFileHasABufferOfItsOwnSize) {
  define_ts("BIGQ");
  Result small, too_long, big_w, big_r;
  std::string back;
  task([&](vosk::Program& p) {
    small = ts_append(p, "SMALLQ", data(1, 150));
    too_long = ts_append(p, "SMALLQ", data(2, 190));
    big_w = ts_append(p, "BIGQ", data(3, 30000));
    std::string buf(30000, '\0');
    uint16_t len = 30000;
    const std::string n = name8("BIGQ");
    vosk_ts_read(p.raw(), n.data(), buf.data(), nullptr, &len, 0, nullptr, nullptr);
    big_r = result_of(p);
    back = buf;
    syncpoint(p);
  });
  EXPECT_EQ(small.resp, 0u);
  EXPECT_EQ(too_long.resp, 22u);
  EXPECT_EQ(big_w.resp, 0u);
  EXPECT_EQ(big_r.resp, 0u);
  EXPECT_EQ(back, data(3, 30000));
}

}  // namespace
}  // namespace qrv::queues
