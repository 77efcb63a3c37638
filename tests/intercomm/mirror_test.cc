// The mirror QRVXMIRR as a harness task on real files: its conversation is a scripted command
// module on the task's terminal block that delivers shipped requests (in the layout the exits
// send) and records the mirror's replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "global/records/terminal_block.h"
#include "platform/rfh/units.h"
#include "tests/intercomm/mirror_fixture.h"
#include "tests/intercomm/conversation_fake.h"

namespace qrv::fc {
namespace {

using namespace shiptest;
using Bytes = std::vector<uint8_t>;

const Bytes kAttach = attach_header();

Bytes be16(uint16_t v) { return bytes({v >> 8, v & 0xFF}); }

// A file request as KJXFILEX sends it.
// `b7`: argument-zero byte 7 (X'04' update).
Bytes file_request(uint16_t fn, const std::string& file, const Bytes& elements, uint8_t b7 = 0) {
  Bytes head = bytes({0x0D, 0x43, fn >> 8, fn & 0xFF, 0, 0, 6, 0, 0, 0, 0, 0, b7});
  return record_of(head + element(2, ebcdic(file)) + elements);
}
// The same request as the first of a conversation: the attach header in front.
Bytes with_attach(const Bytes& request) { return record_of(kAttach + Bytes(request.begin() + 4, request.end())); }
Bytes word(const std::string& w) { return record_of(ebcdic(w + std::string(10 - w.size(), ' '))); }

// A reply, taken apart: the file form's response code and elements.
struct FileReply {
  Bytes code;
  std::vector<std::pair<uint8_t, Bytes>> elements;
};
FileReply file_reply(const Bytes& r) {
  FileReply out;
  if (r.size() < 11) return out;
  size_t at = 4 + 6 + r[9];
  const size_t rl = r[at];
  out.code.assign(r.begin() + static_cast<long>(at) + 1, r.begin() + static_cast<long>(at + 1 + rl));
  at += 1 + rl;
  while (at + 3 <= r.size()) {
    const size_t n = static_cast<size_t>(r[at] << 8 | r[at + 1]);
    if (n < 3 || at + n > r.size()) break;
    out.elements.emplace_back(r[at + 2], Bytes(r.begin() + static_cast<long>(at) + 3, r.begin() + static_cast<long>(at + n)));
    at += n;
  }
  return out;
}

class Mirror : public MirrorRegion {
 protected:
  void SetUp() override {
    MirrorRegion::SetUp();
    if (HasFatalFailure()) return;
    session_.attach(*h_);
  }
  void TearDown() override {
    if (h_ != nullptr) session_.detach(*h_);
    MirrorRegion::TearDown();
  }
  std::vector<Bytes> serve(std::vector<Bytes> requests) {
    std::vector<Bytes> r = session_.serve(*h_, std::move(requests), ++task_number_);
    result_ = session_.result;
    return r;
  }
  std::vector<uint8_t> functions() const { return session_.functions(); }

  MirrorSession session_;
  int result_ = 0;
};

// Writes, reads (found and not), a read for update and rewrite, a browse and a delete on a
// real file, each answered in the exits' layout; "SYNC-EB" commits and ends the conversation.
TEST_F(Mirror, ServesFileRequestsOnTheRealFile) {
  const std::string r1 = record(1), r2 = record(2);
  const Bytes k1 = text(key(1)), k2 = text(key(2)), k9 = text(key(9));
  std::string changed = r1;
  changed.replace(24, 7, "CHANGED");
  const std::vector<Bytes> replies = serve({
      with_attach(file_request(0x0604, "RECFILE", element(4, text(r1)) + element(8, k1))),
      file_request(0x0604, "RECFILE", element(4, text(r2)) + element(8, k2)),
      file_request(0x0602, "RECFILE", element(6, be16(100)) + element(8, k1)),
      file_request(0x0602, "RECFILE", element(6, be16(100)) + element(8, k9)),
      file_request(0x0602, "RECFILE", element(6, be16(100)) + element(8, k1), 0x04),  // update
      file_request(0x0606, "RECFILE", element(4, text(changed))),
      file_request(0x060C, "RECFILE", element(6, be16(3)) + element(8, k1)),
      file_request(0x060E, "RECFILE", element(6, be16(100)) + element(8, k1) + element(0x0C, be16(3))),
      file_request(0x060E, "RECFILE", element(6, be16(100)) + element(8, k1) + element(0x0C, be16(3))),
      file_request(0x0612, "RECFILE", element(6, be16(3))),
      file_request(0x0608, "RECFILE", element(8, k2)),
      word("SYNC-EB"),
  });
  EXPECT_EQ(result_, kTaskEnded);
  ASSERT_EQ(replies.size(), 12u);
  for (int i : {0, 1, 4, 5, 6, 9, 10}) {
    EXPECT_TRUE(file_reply(replies[static_cast<size_t>(i)]).code.empty()) << i;
  }
  FileReply got_read = file_reply(replies[2]);
  ASSERT_EQ(got_read.elements.size(), 2u);
  EXPECT_EQ(got_read.elements[0].first, 4);
  EXPECT_EQ(got_read.elements[0].second, text(r1));
  EXPECT_EQ(got_read.elements[1], (std::pair<uint8_t, Bytes>{8, k1}));
  FileReply missing = file_reply(replies[3]);
  ASSERT_EQ(missing.code.size(), 6u);
  EXPECT_EQ(missing.code[0], 0x81) << "NOTFND";
  EXPECT_TRUE(missing.elements.empty());
  FileReply next1 = file_reply(replies[7]), next2 = file_reply(replies[8]);
  ASSERT_FALSE(next1.elements.empty());
  ASSERT_FALSE(next2.elements.empty());
  EXPECT_EQ(next1.elements[0].second, text(changed));
  EXPECT_EQ(next2.elements[0].second, text(r2));
  EXPECT_EQ(next2.elements[1].second, k2) << "the key of the record read comes back";
  EXPECT_EQ(replies[11], word("COMMITTED"));
  EXPECT_EQ(functions().back(), kConvSend2) << "the answer to -EB goes with the end";

  // What the mirror left: record 1 changed, record 2 deleted, committed.
  Result r, gone;
  std::string got, none;
  task([&](vosk::Program& p) {
    r = read(p, "RECFILE", key(1), &got);
    gone = read(p, "RECFILE", key(2), &none);
  });
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(got, changed);
  EXPECT_EQ(gone.resp, 13u);
}

// Work of a conversation that ends without "SYNC-EB" is rolled back; "ROLL-EB" rolls back and
// is answered "ROLLEDBACK"; "SYNC-CD" commits and the mirror goes on.
TEST_F(Mirror, OnlyTheInitiatorsCommitKeepsTheWork) {
  auto write = [](int n) { return file_request(0x0604, "RECFILE", element(4, text(record(n))) + element(8, text(key(n)))); };
  serve({write(11)});  // the partner ends after the first request
  std::vector<Bytes> r = serve({write(12), word("ROLL-EB")});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], word("ROLLEDBACK"));
  r = serve({write(13), word("SYNC-CD"), write(14)});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1], word("COMMITTED"));
  Result a, b, c, d;
  std::string got;
  task([&](vosk::Program& p) {
    a = read(p, "RECFILE", key(11), &got);
    b = read(p, "RECFILE", key(12), &got);
    c = read(p, "RECFILE", key(13), &got);
    d = read(p, "RECFILE", key(14), &got);
  });
  EXPECT_EQ(a.resp, 13u);
  EXPECT_EQ(b.resp, 13u);
  EXPECT_EQ(c.resp, 0u) << "committed by SYNC-CD";
  EXPECT_EQ(d.resp, 13u) << "after it, the conversation ended without a commit";
}

// A commit this mirror decided keeps its record (under the initiator's unit id) until the
// initiator shows it heard: its normal end, also after a task-end "SYNC-EB" (answered with
// the turn, not with the end). A resolution of another region's unit that ends normally
// drops the record too; this region's own units keep theirs for every partner that may ask.
TEST_F(Mirror, ADecidedCommitsRecordGoesOnceTheInitiatorEndsNormally) {
  auto write = [](int n) { return file_request(0x0604, "RECFILE", element(4, text(record(n))) + element(8, text(key(n)))); };
  auto with_id = [](const std::string& w, const Bytes& id) {
    return record_of(ebcdic(w + std::string(10 - w.size(), ' ')) + id);
  };
  auto kept = [] {
    rfh::UnitRequest r;
    rfh::unit(rfh::kUnitList, &r);
    return r.decisions;
  };
  auto answer = [](const Bytes& id) {
    rfh::UnitRequest r;
    std::memcpy(r.id, id.data(), 16);
    rfh::unit(rfh::kUnitAnswer, &r);
    return r.answer;
  };
  const Bytes theirs = text("RA      ") + bytes({0, 0, 0, 0, 0, 0, 0, 21});
  const Bytes theirs_at_end = text("RA      ") + bytes({0, 0, 0, 0, 0, 0, 0, 22});
  const Bytes own = text("        ") + bytes({0, 0, 0, 0, 0, 0, 0, 23});  // this region's name
  std::vector<Bytes> r = serve({write(21), with_id("SYNC-CD", theirs)});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], word("COMMITTED"));
  EXPECT_EQ(kept(), 0u) << "gone at the initiator's normal end";
  EXPECT_EQ(answer(theirs), rfh::kAnswerRolledBack);
  r = serve({write(22), with_id("SYNC-EB", theirs_at_end)});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(functions().back(), kConvSendReceive) << "the task-end answer leaves the turn";
  EXPECT_EQ(kept(), 0u);
  // Records left by a mirror that never saw a normal end, asked about by a resolver.
  for (const Bytes* id : {&theirs, &own}) {
    rfh::UnitRequest u;
    std::memcpy(u.id, id->data(), 16);
    u.keep = 1;
    rfh::unit(rfh::kUnitCommit, &u);
    ASSERT_EQ(std::string(u.status, 2), "00");
  }
  ASSERT_EQ(kept(), 2u);
  r = serve({with_attach(with_id("RSLV", theirs)), with_id("RSLV", own)});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], word("COMMITTED"));
  EXPECT_EQ(r[1], word("COMMITTED"));
  EXPECT_EQ(answer(theirs), rfh::kAnswerRolledBack) << "its initiator has committed";
  EXPECT_EQ(answer(own), rfh::kAnswerCommitted) << "kept for the partners";
  rfh::UnitRequest forget;
  std::memcpy(forget.id, own.data(), 16);
  rfh::unit(rfh::kUnitForget, &forget);
  std::string got;
  Result a, b;
  task([&](vosk::Program& p) {
    a = read(p, "RECFILE", key(21), &got);
    b = read(p, "RECFILE", key(22), &got);
  });
  EXPECT_EQ(a.resp, 0u);
  EXPECT_EQ(b.resp, 0u);
}

// A request the mirror cannot decode is answered with the response code X'FF' and the mirror
// serves the next one.
TEST_F(Mirror, AnswersAnUndecodableRequestAndGoesOn) {
  const std::vector<Bytes> r = serve({
      record_of(bytes({0x0D, 0x43, 6})),                                // a short header
      record_of(bytes({0x0D, 0x43, 6, 2, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 90, 2})),  // element past the end
      word("PREP-EB"),
      file_request(0x0602, "RECFILE", element(6, be16(100)) + element(8, text(key(99)))),
  });
  ASSERT_EQ(r.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(file_reply(r[i]).code, bytes({0xFF})) << i;
  EXPECT_EQ(file_reply(r[3]).code.at(0), 0x81);
}

// LINK: the program runs with the area and its changes come back; an abend comes back as
// element X'0C' with its code.
TEST_F(Mirror, LinksToAProgramAndReturnsItsAreaOrItsAbend) {
  set_program_hook(reinterpret_cast<void (*)(void*)>(+[](void* prog) {
    auto* p = static_cast<vosk::Program*>(prog);
    auto* area = static_cast<char*>(p->control().received);
    if (area == nullptr) return;
    if (std::memcmp(area, "ABEND", 5) == 0) {
      vosk_abend(p->raw(), "XYZ1", 1, 0);
      return;
    }
    std::memcpy(area, "DONE", 4);
  }));
  auto link = [](const std::string& area) {
    Bytes head = bytes({0x0D, 0x43, 0x0E, 0x02, 0, 0, 6, 0, 0, 0, 0, 0, 0});
    return record_of(head + element(2, ebcdic("FCPROG")) + element(4, be16(20)) + element(6, text(area)) +
                     element(8, ebcdic("TRN1")));
  };
  const std::vector<Bytes> r = serve({link("WORK"), link("ABEND"), link("AGAIN")});
  ASSERT_EQ(r.size(), 3u);
  FileReply done = file_reply(r[0]);
  EXPECT_TRUE(done.code.empty());
  ASSERT_EQ(done.elements.size(), 1u);
  Bytes want = text("DONE") + Bytes(16, 0);
  EXPECT_EQ(done.elements[0], (std::pair<uint8_t, Bytes>{6, want}));
  FileReply abended = file_reply(r[1]);
  ASSERT_EQ(abended.elements.size(), 1u);
  EXPECT_EQ(abended.elements[0], (std::pair<uint8_t, Bytes>{0x0C, ebcdic("XYZ1")}));
  EXPECT_TRUE(file_reply(r[2]).code.empty()) << "the mirror goes on after the abend";
}

}  // namespace
}  // namespace qrv::fc
