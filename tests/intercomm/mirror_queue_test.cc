// The mirror QRVXMIRR serving shipped temporary-storage, transient-data, START and CANCEL
// requests on a region with its real queue files and interval control: the replies in the
// layout KJXTSTDX and KJXSCHDX read, the items in the files, the starts scheduled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/intercomm/conversation_fake.h"
#include "tests/interval/interval_fixture.h"

namespace qrv::queues {
namespace {

using namespace shiptest;
using Bytes = std::vector<uint8_t>;

// A queue request as KJXTSTDX sends it: header, short elements, then the record.
Bytes queue_request(uint16_t fc, uint8_t kind, const std::string& name, const std::vector<Bytes>& elements,
                    const std::string& data = "", uint8_t option = 0) {
  Bytes els = bytes({static_cast<int>(name.size())}) + ebcdic(name);
  for (const Bytes& e : elements) els = els + bytes({static_cast<int>(e.size())}) + e;
  Bytes head = bytes({static_cast<int>(7 + els.size()), 6, fc >> 8, fc & 0xFF, option, 1, kind});
  return record_of(head + els + text(data));
}
Bytes be16(uint16_t v) { return bytes({v >> 8, v & 0xFF}); }

// A queue reply taken apart: function code, status bytes, elements, record.
struct QueueReply {
  uint16_t fc = 0;
  uint8_t b7 = 0xEE, b8 = 0xEE;
  std::vector<Bytes> elements;
  std::string record;
};
QueueReply queue_reply(const Bytes& r) {
  QueueReply q;
  if (r.size() < 13) return q;
  const size_t hlen = r[4];
  q.fc = static_cast<uint16_t>(r[6] << 8 | r[7]);
  q.b7 = r[11];
  q.b8 = r[12];
  for (size_t at = 4 + 9; at < 4 + hlen && at < r.size();) {
    const size_t n = r[at];
    q.elements.emplace_back(r.begin() + static_cast<long>(at) + 1, r.begin() + static_cast<long>(at + 1 + n));
    at += 1 + n;
  }
  if (4 + hlen <= r.size()) q.record.assign(r.begin() + static_cast<long>(4 + hlen), r.end());
  return q;
}

class MirrorQueues : public IntervalTest {
 protected:
  void SetUp() override {
    IntervalTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("ZJTRANP", (std::string(QRV_BUILD_DIR) + "/test/qmods;" + QRV_BUILD_DIR + "/lib").c_str(), 1);
    int32_t rc = -1;
    ASSERT_TRUE(call_by_name("qrvepctc.dll", &rc, &h_->vector()).ok());
    h_->define_program("QRVXMIRR");
    define_td("MTDQ");
    session_.attach(*h_);
  }
  void TearDown() override {
    if (h_ != nullptr) session_.detach(*h_);
    IntervalTest::TearDown();
  }
  std::vector<Bytes> serve(std::vector<Bytes> requests) {
    return session_.serve(*h_, std::move(requests), ++task_number_);
  }
  MirrorSession session_;
};

TEST_F(MirrorQueues, ServesQueueRequestsOnTheQueueFiles) {
  const std::vector<Bytes> r = serve({
      queue_request(0x0A02, 2, "MQUEUE", {}, "FIRST ITEM"),
      queue_request(0x0A02, 2, "MQUEUE", {}, "SECOND ITEM"),
      queue_request(0x0A0C, 2, "MQUEUE", {be16(1)}, "REWRITTEN"),
      queue_request(0x0A04, 2, "MQUEUE", {be16(1), be16(0x7FFF)}),
      queue_request(0x0A04, 2, "MQUEUE", {be16(2), be16(4)}),   // an area of 4 bytes
      queue_request(0x0A04, 2, "MQUEUE", {be16(9), be16(0x7FFF)}),
      queue_request(0x0A02, 1, "MTDQ", {}, "TD ITEM"),
      queue_request(0x0A10, 1, "MTDQ", {be16(0x7FFF)}),
      queue_request(0x0A10, 1, "MTDQ", {be16(0x7FFF)}),
      queue_request(0x0A06, 2, "MQUEUE", {}),
      queue_request(0x0A06, 2, "MQUEUE", {}),
      record_of(ebcdic("SYNC-EB   ")),
  });
  ASSERT_EQ(r.size(), 12u);
  QueueReply w1 = queue_reply(r[0]), w2 = queue_reply(r[1]);
  EXPECT_EQ(w1.b7, 0);
  EXPECT_EQ(w1.b8, 0);
  ASSERT_FALSE(w2.elements.empty());
  EXPECT_EQ(w2.elements[0], be16(2)) << "the item number of the append";
  EXPECT_EQ(queue_reply(r[2]).b7, 0);
  QueueReply read1 = queue_reply(r[3]);
  EXPECT_EQ(read1.fc, 0x0A08);
  EXPECT_EQ(read1.record, "REWRITTEN");
  QueueReply part = queue_reply(r[4]);
  EXPECT_EQ(part.record, "SECO");
  ASSERT_EQ(part.elements.size(), 3u) << "a third element: the item was longer than the area";
  EXPECT_EQ(part.elements[2], be16(11));
  QueueReply none = queue_reply(r[5]);
  EXPECT_EQ(none.b7, 0x04) << "ITEMERR";
  QueueReply td = queue_reply(r[7]);
  EXPECT_EQ(td.record, "TD ITEM");
  QueueReply empty = queue_reply(r[8]);
  EXPECT_EQ(empty.b7, 0x01) << "QZERO";
  EXPECT_EQ(queue_reply(r[9]).b7, 0);
  EXPECT_EQ(queue_reply(r[10]).b7, 0x40) << "QIDERR";
  EXPECT_FALSE(header("ZJTSNR", kTypeTsSecond, "MQUEUE"));
}

TEST_F(MirrorQueues, CommittedItemsStayAndUnrecoverableOnesTooWhateverTheEnd) {
  serve({queue_request(0x0A02, 2, "KEPTQ", {}, "KEPT"), record_of(ebcdic("SYNC-EB   "))});
  serve({queue_request(0x0A02, 2, "GONEQ", {}, "GONE")});
  EXPECT_EQ(item_at("ZJTSNR", kTypeTsSecond, "KEPTQ", 1), "KEPT");
  // The second conversation ended without a commit; a temporary-storage queue that is not
  // recoverable keeps what was written all the same.
  EXPECT_EQ(item_at("ZJTSNR", kTypeTsSecond, "GONEQ", 1), "GONE");
}

// START of a defined transaction runs at the mirror's region and answers the request id;
// CANCEL finds it by that id; an unknown transaction and an unknown id give their statuses.
TEST_F(MirrorQueues, ServesStartAndCancel) {
  auto start = [](const std::string& tran, uint32_t hhmmss) {
    uint8_t t[4];
    vosk_set_packed(t, 4, hhmmss);
    Bytes els = bytes({4}) + ebcdic(tran) + bytes({0, 0, 0, 0, 4}) + Bytes(t, t + 4);
    return record_of(bytes({static_cast<int>(7 + els.size()), 6, 0x08, 0x02, 0x40, 1, 0}) + els + text("DATA"));
  };
  auto cancel = [](const Bytes& id) {
    Bytes els = bytes({static_cast<int>(id.size())}) + id + bytes({0});
    return record_of(bytes({static_cast<int>(6 + els.size()), 6, 0x08, 0x06, 0, 0}) + els);
  };
  std::vector<Bytes> r = serve({start("TRNA", 10000), start("NONE", 0)});
  ASSERT_EQ(r.size(), 2u);
  QueueReply ok = queue_reply(r[0]);
  EXPECT_EQ(ok.fc, 0x0804);
  EXPECT_EQ(r[0][10], 0) << "status";
  ASSERT_EQ(ok.elements.size(), 1u);
  ASSERT_EQ(ok.elements[0].size(), 8u);
  ASSERT_FALSE(g_scheduled.empty());
  EXPECT_EQ(std::string(g_scheduled[0].transaction, 4), "TRNA");
  EXPECT_EQ(r[1][10], 0x08) << "TRANSIDERR";
  const Bytes id = ok.elements[0];
  r = serve({cancel(id), cancel(ebcdic("NOSUCHID"))});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(queue_reply(r[0]).fc, 0x0806);
  EXPECT_EQ(r[0][10], 0);
  EXPECT_EQ(r[1][10], 0x01) << "NOTFND";
}

}  // namespace
}  // namespace qrv::queues
