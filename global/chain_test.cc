/*
 * Tests the chain templates on blocks allocated in a region area, where a link is a 4-byte area
 * address. The fixture holds the area lock from set-up to tear-down and gives each test four
 * blocks and two empty heads. The tests compare whole walks with an expected order, so a lost,
 * doubled or misplaced block shows up.
 */
#include "global/chain.h"

#include <gtest/gtest.h>

#include <vector>

#include "global/lock.h"
#include "global/storage.h"
#include "outside/regionbuild/region_fixture.h"

namespace qrv {
namespace {

// Blocks with two links, at +4 and at +0x14, so one block can be on two chains.
struct TwoLinks {
  // Carries the +4 link; its 8 bytes and the 12 of padding put the second link at 20, which is
  // +0x14.
  ElementHeader header;
  uint8_t pad[12];
  Ptr32<TwoLinks> second;  // +0x14
};
static_assert(offsetof(TwoLinks, second) == 0x14);

class GrsChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok()) << fixture_.error();
    ASSERT_EQ(lock_area(), 0u);
    for (int i = 0; i < 4; ++i) {
      blocks_.push_back(reinterpret_cast<TwoLinks*>(region_get(fixture_.area(), sizeof(TwoLinks), 0x50)));
    }
    // The heads live in the area too, as every chain head does.
    heads_ = reinterpret_cast<Ptr32<TwoLinks>*>(region_get(fixture_.area(), 16, 0x51));
    // chain_append and chain_push_front read the head before they write it, so both heads must be
    // 0 before the first call of a test.
    heads_[0].clear();
    heads_[1].clear();
  }
  void TearDown() override { unlock_area(); }

  template <std::size_t kLink>
  std::vector<TwoLinks*> walk(const Ptr32<TwoLinks>& head) {
    std::vector<TwoLinks*> order;
    // Answering false for each block keeps chain_find going to the end, which turns the search
    // into a full walk.
    chain_find<kLink>(head, [&](TwoLinks* b) {
      order.push_back(b);
      return false;
    });
    return order;
  }

  RegionFixture fixture_;
  std::vector<TwoLinks*> blocks_;
  Ptr32<TwoLinks>* heads_ = nullptr;
};

TEST_F(GrsChainTest, PushAppendUnlinkThroughTheLinkAnchor) {
  Ptr32<TwoLinks>& head = heads_[0];
  TwoLinks *a = blocks_[0], *b = blocks_[1], *c = blocks_[2], *d = blocks_[3];
  chain_append<4>(head, b);        // append to an empty chain
  chain_push_front<4>(head, a);
  chain_append<4>(head, c);
  EXPECT_EQ(walk<4>(head), (std::vector<TwoLinks*>{a, b, c}));
  EXPECT_EQ(chain_last<4>(head), c);
  EXPECT_TRUE(chain_contains<4>(head, b));
  EXPECT_FALSE(chain_contains<4>(head, d));

  EXPECT_EQ(chain_unlink<4>(head, d), kChainNotFound);
  TwoLinks elsewhere{};  // process memory, never on an area chain
  EXPECT_EQ(chain_unlink<4>(head, &elsewhere), kChainNotFound);
  EXPECT_EQ(chain_unlink<4>(head, a), kChainOk);  // the head itself
  EXPECT_EQ(walk<4>(head), (std::vector<TwoLinks*>{b, c}));
  EXPECT_EQ(chain_unlink<4>(head, c), kChainOk);  // the tail
  EXPECT_EQ(walk<4>(head), (std::vector<TwoLinks*>{b}));
  // A block that was unlinked once is not found again, so a repeated unlink leaves b in place.
  EXPECT_EQ(chain_unlink<4>(head, c), kChainNotFound);
  EXPECT_EQ(chain_pop_front<4>(head), b);
  // Popping the last block copies its link, 0, into the head, which makes the chain empty without
  // a special case.
  EXPECT_EQ(head.raw(), 0u);
  EXPECT_EQ(chain_pop_front<4>(head), nullptr);
  EXPECT_EQ(chain_unlink<4>(head, b), kChainNotFound);
}

TEST_F(GrsChainTest, TwoLinkOffsetsAreIndependent) {
  TwoLinks *a = blocks_[0], *b = blocks_[1], *c = blocks_[2];
  chain_append<4>(heads_[0], a);
  chain_append<4>(heads_[0], b);
  chain_append<4>(heads_[0], c);
  chain_push_front<0x14>(heads_[1], a);
  chain_push_front<0x14>(heads_[1], c);
  EXPECT_EQ(walk<0x14>(heads_[1]), (std::vector<TwoLinks*>{c, a}));
  // b is linked through +4 only, so the search through +0x14 has to miss it.
  EXPECT_EQ(chain_unlink<0x14>(heads_[1], b), kChainNotFound);
  EXPECT_EQ(chain_unlink<0x14>(heads_[1], c), kChainOk);
  EXPECT_EQ(walk<4>(heads_[0]), (std::vector<TwoLinks*>{a, b, c}));
  EXPECT_EQ(walk<0x14>(heads_[1]), (std::vector<TwoLinks*>{a}));
}

TEST_F(GrsChainTest, ReleaseFromChainFreesOnlyWhatIsOnIt) {
  RegionArea* area = fixture_.area();
  chain_push_front<4>(heads_[0], blocks_[0]);
  // A refused release must leave this count exactly as it was, and the successful one must raise
  // it.
  const uint32_t free_before = free_region_bytes(area);
  EXPECT_EQ(region_release_from_chain<4>(area, heads_[0], blocks_[1]), kChainNotFound);
  EXPECT_EQ(free_region_bytes(area), free_before);
  EXPECT_EQ(region_release_from_chain<4>(area, heads_[0], blocks_[0]), kChainOk);
  EXPECT_EQ(heads_[0].raw(), 0u);
  EXPECT_GT(free_region_bytes(area), free_before);
  EXPECT_EQ(check_region_storage(area), "");
}

}  // namespace
}  // namespace qrv
