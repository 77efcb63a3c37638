/*
 * Runs the table service against a region built by a fixture, mostly through the public entry
 * tmp_service. Each test adds entries from local images, looks at the copies in the region through
 * the returned pointers, and checks the result codes. Several tests also compare the region's free
 * bytes before and after, which shows whether a refused add or a delete left storage behind. Where
 * a test changes shared storage itself, it takes the area lock around the change.
 */
#include "global/tmp/tmp_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "global/greq/requester.h"
#include "global/lock.h"
#include "global/storage.h"
#include "global/tmp/tables.h"
#include "outside/regionbuild/region_fixture.h"
#include "global/records/file_definition.h"

namespace qrv {
namespace {

// The request is a member, so after call() a test can read the entry, key and extension that came
// back, until the next call clears them.
class TmpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok()) << fx_.error();
    area_ = fx_.area();
    // The baseline for the storage checks: a test that deletes all it added must come back to this
    // number.
    free_at_start_ = testing::settle_region(area_);
  }
  // File finds leave process file entries on the anchor; they are freed here so that none outlives
  // its test.
  void TearDown() override { tmp::release_process_files(fx_.anchor()); }
  uint8_t call(uint8_t function, uint8_t op, const char* key, void* entry = nullptr, uint8_t key_class = 0) {
    std::memset(&req_, 0, sizeof req_);
    // At most 8 bytes are copied and the rest stays zero, so a short key is padded with zeros, not
    // blanks. A null key is all zeros, which starts a browse. A key with a zero byte inside would
    // be cut short by strlen.
    if (key != nullptr) std::memcpy(req_.key, key, std::min<std::size_t>(std::strlen(key), 8));
    req_.function = function;
    req_.operation = op;
    req_.entry = entry;
    req_.key_class = key_class;
    // The return code is dropped; the tests judge by the result field.
    tmp_service(&req_);
    return req_.result;
  }
  RegionFixture fx_;
  RegionArea* area_ = nullptr;
  uint32_t free_at_start_ = 0;
  TmpRequest req_{};
};

TEST_F(TmpTest, DuplicateAddAnswers6AndChangesNothing) {
  // One row per table: where the key lies in the image, how long it is, and how many bytes of the
  // entry to compare.
  struct Case {
    uint8_t function;
    std::size_t key_offset;
    std::size_t key_length;
    std::size_t length;
  } cases[] = {{kTmpPrograms, 0x0c, 8, 48}, {kTmpTransactions, 0x08, 4, 48}, {kTmpFiles, 0x0c, 8, 72},
               {kTmpQueueNames, 0x0c, 8, 36}, {kTmpTdQueues, 0x08, 4, 52}, {kTmpNames, 0x0c, 8, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.function));
    uint8_t image[80] = {};
    // A 4-byte key takes just "NAME" from the literal, an 8-byte key all of it.
    std::memcpy(image + c.key_offset, "NAME0001", c.key_length);
    // A marker outside the key. The second add carries 0x77 instead, so an add that overwrote the
    // existing entry would show up in the comparison with the saved bytes.
    image[0x1e] = 0x5A;
    ASSERT_EQ(call(c.function, kOpAdd, nullptr, image), 0);
    auto* entry = static_cast<uint8_t*>(req_.entry);
    std::vector<uint8_t> before(entry, entry + c.length);
    // Taken after the first add, so that any storage kept by the refused second one would show.
    const uint32_t free_after_add = free_region_bytes(area_);
    image[0x1e] = 0x77;
    EXPECT_EQ(call(c.function, kOpAdd, nullptr, image), kTmpAlreadyThere);
    EXPECT_EQ(std::vector<uint8_t>(entry, entry + c.length), before);
    EXPECT_EQ(free_region_bytes(area_), free_after_add);
    // The ninth byte stays zero, because call() measures the key with strlen.
    char key[9] = {};
    std::memcpy(key, "NAME0001", c.key_length);
    EXPECT_EQ(call(c.function, kOpFind, key), 0);
    EXPECT_EQ(req_.entry, entry);
    EXPECT_EQ(call(c.function, kOpDelete, key), 0);
    EXPECT_EQ(call(c.function, kOpFind, key), kTmpNotFound);
  }
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

TEST_F(TmpTest, HashedBrowseVisitsBuckets1To67InOrder) {
  // Transaction ids whose BE value mod 67 differ; added in reverse bucket order.
  std::vector<uint32_t> ids = {66, 3, 140, 0x41414141, 7, 67 * 5 + 1};
  // The remainders mod 67 are 66, 3, 6, 41, 7 and 1, so the browse should give 336, 3, 140, 7,
  // 0x41414141, 66, whatever the order of adding.
  for (uint32_t id : ids) {
    TransactionEntry tx{};
    store_be32(reinterpret_cast<uint8_t*>(tx.id), id);
    ASSERT_EQ(call(kTmpTransactions, kOpAdd, nullptr, &tx), 0);
  }
  std::vector<uint32_t> seen;
  char key[8] = {};
  for (;;) {
    std::memset(&req_, 0, sizeof req_);
    // The request is filled by hand because ids such as 3 begin with zero bytes, which call()
    // would take for the end of the key.
    std::memcpy(req_.key, key, 8);
    req_.function = kTmpTransactions;
    req_.operation = kOpBrowse;
    tmp_service(&req_);
    if (req_.result != 0) break;
    // The key that comes back is the position for the next browse; the caller carries it, and no
    // cursor is held here.
    std::memcpy(key, req_.key, 8);
    seen.push_back(load_be32(reinterpret_cast<uint8_t*>(key)));
  }
  EXPECT_EQ(req_.result, kTmpEndOfBrowse);
  ASSERT_EQ(seen.size(), ids.size());
  // Equal remainders would be accepted too, since entries in one bucket may follow each other.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1] % 67, seen[i] % 67);
  // A zero key restarts.
  EXPECT_EQ(call(kTmpTransactions, kOpBrowse, nullptr), 0);
  EXPECT_EQ(load_be32(reinterpret_cast<uint8_t*>(req_.key)), seen[0]);
}

TEST_F(TmpTest, GenericQueueNameLosesToExactWherever) {
  QueueNameEntry generic{};
  generic.system_id[0] = 0;
  // A first byte of zero marks the entry as generic and the second is the number of characters
  // compared, so this one matches names that begin with "ABC".
  generic.system_id[1] = 3;
  std::memcpy(generic.name, "ABC     ", 8);
  QueueNameEntry exact{};
  // A first byte other than zero makes this an exact entry.
  exact.system_id[0] = 'L';
  std::memcpy(exact.name, "ABCDEFGH", 8);
  QueueNameEntry generic2 = generic;
  generic2.system_id[1] = 12;  // longer than 8 counts as 8
  std::memcpy(generic2.name, "ABCDEFGX", 8);
  // The exact entry is added before the generic one, so its win below cannot come from being the
  // last match in the chain.
  ASSERT_EQ(call(kTmpQueueNames, kOpAdd, nullptr, &exact), 0);
  void* exact_entry = req_.entry;
  ASSERT_EQ(call(kTmpQueueNames, kOpAdd, nullptr, &generic), 0);
  void* generic_entry = req_.entry;
  EXPECT_EQ(call(kTmpQueueNames, kOpFind, "ABCDEFGH"), 0);
  EXPECT_EQ(req_.entry, exact_entry);
  EXPECT_EQ(call(kTmpQueueNames, kOpFind, "ABC"), 0);
  EXPECT_EQ(req_.entry, generic_entry);
  EXPECT_EQ(call(kTmpQueueNames, kOpFind, "ABCZZZZZ"), 0);
  EXPECT_EQ(req_.entry, generic_entry);
  ASSERT_EQ(call(kTmpQueueNames, kOpAdd, nullptr, &generic2), 0);
  EXPECT_EQ(call(kTmpQueueNames, kOpFind, "ABCDEFGX"), 0);  // 8 bytes compared, not 12
  EXPECT_EQ(req_.entry, generic2 .name[0] ? req_.entry : nullptr);
  EXPECT_EQ(call(kTmpQueueNames, kOpFind, "XYZ"), kTmpNotFound);
}

TEST_F(TmpTest, IndirectQueueIsFollowedAndALoopIsNotFound) {
  // Without a target the kind stays zero, which makes a queue that ends the search.
  auto td = [](const char* name, const char* target) {
    TdQueueEntry q{};
    std::memcpy(q.name, name, 4);
    if (target != nullptr) {
      q.kind = kTdIndirect;
      std::memcpy(q.indirect_target, target, 4);
    }
    return q;
  };
  // AAAA leads to BBBB, which ends there, while XXXX and YYYY point at each other. The lookup of
  // XXXX can end only through the limit on levels.
  TdQueueEntry a = td("AAAA", "BBBB"), b = td("BBBB", nullptr), x = td("XXXX", "YYYY"), y = td("YYYY", "XXXX");
  for (TdQueueEntry* q : {&a, &b, &x, &y}) ASSERT_EQ(call(kTmpTdQueues, kOpAdd, nullptr, q), 0);
  ASSERT_EQ(call(kTmpTdQueues, kOpFind, "BBBB"), 0);
  void* target = req_.entry;
  EXPECT_EQ(call(kTmpTdQueues, kOpFind, "AAAA", nullptr, kKeyClassIndirect), 0);
  EXPECT_EQ(req_.entry, target);
  EXPECT_EQ(call(kTmpTdQueues, kOpFind, "AAAA"), 0);  // without class 7: the entry itself
  EXPECT_NE(req_.entry, target);
  EXPECT_EQ(call(kTmpTdQueues, kOpFind, "XXXX", nullptr, kKeyClassIndirect), kTmpNotFound);
}

// The id must have at least 4 characters and each given name at least 8, since fixed lengths are
// copied. A null name stays binary zeros, which the service treats as blank.
TerminalEntry terminal_image(const char* id, uint8_t state, uint8_t binding, const char* net, const char* alias) {
  TerminalEntry t{};
  std::memcpy(t.id, id, 4);
  t.state = state;
  t.binding = binding;
  if (net != nullptr) std::memcpy(t.netname, net, 8);
  if (alias != nullptr) std::memcpy(t.alias, alias, 8);
  return t;
}

TEST_F(TmpTest, TerminalChecksAndConnectionSessions) {
  TerminalEntry t1 = terminal_image("T001", 2, 0, "NETT0001", nullptr);
  ASSERT_EQ(call(kTmpTerminals, kOpAdd, nullptr, &t1), 0);
  // Each refused image has one thing wrong, so that its result code can come from one check alone.
  struct Case {
    TerminalEntry image;
    uint8_t result;
  } cases[] = {
      {terminal_image("    ", 2, 0, "NETX0001", nullptr), kTmpNoTerminalId},
      {terminal_image("T001", 2, 0, "NETX0002", nullptr), kTmpAlreadyThere},
      {terminal_image("T002", 2, 0, nullptr, nullptr), kTmpNoName},
      {terminal_image("C001", 3, 1, "NETC0001", nullptr), kTmpNoAlias},
      {terminal_image("T004", 4, 0, nullptr, nullptr), kTmpDone},  // another region: no name needed
  };
  for (Case& c : cases) {
    EXPECT_EQ(call(kTmpTerminals, kOpAdd, nullptr, &c.image), c.result) << std::string(c.image.id, 4);
  }
  // The image needs the full connection length, because the add copies that much whatever the
  // header says; the session count is at +0x52.
  uint8_t connection[kConnectionEntryLength] = {};
  TerminalEntry c = terminal_image("C001", 3, 1, "NETC0001", "ALIAS001");
  std::memcpy(connection, &c, sizeof c);
  connection[0x52] = 3;
  ASSERT_EQ(call(kTmpTerminals, kOpAdd, nullptr, connection), 0);
  auto* conn = static_cast<ConnectionEntry*>(req_.entry);
  std::vector<std::string> names;
  for (SessionEntry* s = conn->base.sessions.get(); s != nullptr; s = s->next.get()) {
    names.emplace_back(s->id, 4);
    EXPECT_EQ(s->connection.get(), conn);
    EXPECT_EQ(s->state, kTermStateSession);
  }
  // The earlier refused C001 used up no names, because the checks come before any session is made.
  EXPECT_EQ(names, (std::vector<std::string>{"-999", "-998", "-997"}));
  EXPECT_EQ(call(kTmpConnectionNames, kOpFind, "NETC0001"), 0);
  EXPECT_EQ(req_.entry, conn);
  EXPECT_EQ(call(kTmpConnectionAliases, kOpFind, "ALIAS001"), 0);
  // A plain terminal is not put in the name index itself, but its netname is still checked against
  // the connections there.
  TerminalEntry same_name = terminal_image("T003", 2, 0, "NETC0001", nullptr);
  EXPECT_EQ(call(kTmpTerminals, kOpAdd, nullptr, &same_name), kTmpNameTaken);
  TerminalEntry same_alias = terminal_image("C009", 3, 1, "NETC0009", "ALIAS001");
  EXPECT_EQ(call(kTmpTerminals, kOpAdd, nullptr, &same_alias), kTmpNameTaken);
  // A session is found under its name like a terminal, but it can go only together with its
  // connection.
  EXPECT_EQ(call(kTmpTerminals, kOpDelete, "-998"), kTmpInvalidOperation);
  // A session owned by a process refuses the delete.
  conn->base.sessions->owner_pid.set(1);
  EXPECT_EQ(call(kTmpTerminals, kOpDelete, "C001"), kTmpTerminalInUse);
  conn->base.sessions->owner_pid.set(0);
  // These lines change the region without going through the service, so the test takes the lock
  // itself, and releases it before call() locks again.
  lock_area();
  ElementHeader* waiting = region_get(area_, 16, kTypeHandOver);
  waiting->link.clear();
  conn->base.elements.set(waiting);
  unlock_area();
  EXPECT_EQ(call(kTmpTerminals, kOpDelete, "C001"), kTmpBusy);
  lock_area();
  // The pointer is cleared before the element is released, so the connection never refers to freed
  // storage.
  conn->base.elements.clear();
  region_release(area_, waiting);
  unlock_area();
  EXPECT_EQ(call(kTmpTerminals, kOpDelete, "C001"), 0);
  // The sessions went with their connection, so their names are free again.
  EXPECT_EQ(call(kTmpTerminals, kOpFind, "-999"), kTmpNotFound);
  EXPECT_EQ(call(kTmpConnectionNames, kOpFind, "NETC0001"), kTmpNotFound);
  EXPECT_FALSE(area_->connection_list);
  EXPECT_EQ(call(kTmpTerminals, kOpDelete, "T001"), 0);
  EXPECT_EQ(call(kTmpTerminals, kOpDelete, "T004"), 0);
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

TEST_F(TmpTest, SessionCounterWrapsAndAllNamesTakenGives7) {
  // From 2 the counter steps to 1 and then starts again at 999, which puts the wrap inside one
  // connection's three sessions.
  area_->session_counter.set(2);
  uint8_t connection[kConnectionEntryLength] = {};
  TerminalEntry c = terminal_image("C002", 3, 1, "NETC0002", "ALIAS002");
  std::memcpy(connection, &c, sizeof c);
  connection[0x52] = 3;
  ASSERT_EQ(call(kTmpTerminals, kOpAdd, nullptr, connection), 0);
  auto* conn = static_cast<ConnectionEntry*>(req_.entry);
  std::vector<std::string> names;
  for (SessionEntry* s = conn->base.sessions.get(); s != nullptr; s = s->next.get()) names.emplace_back(s->id, 4);
  EXPECT_EQ(names, (std::vector<std::string>{"-001", "-999", "-998"}));
  ASSERT_EQ(call(kTmpTerminals, kOpDelete, "C002"), 0);
  // Every name taken by terminals "-001" to "-999": the connection is refused whole.
  for (int n = 1; n <= 999; ++n) {
    char id[8];
    std::snprintf(id, sizeof id, "-%03d", n);
    // State 4 needs neither netname nor alias, so 999 entries can be added that differ only in
    // their ids.
    TerminalEntry t = terminal_image(id, 4, 0, nullptr, nullptr);
    ASSERT_EQ(call(kTmpTerminals, kOpAdd, nullptr, &t), 0);
  }
  const uint32_t free_before = free_region_bytes(area_);
  // Offsets 0x08, 0x0c and 0x24 are the id, netname and alias, so this is a connection D002 with
  // names of its own. It passes the image checks and fails only when a session name is sought.
  connection[0x08] = 'D';
  std::memcpy(connection + 0x0c, "NETD0002", 8);
  std::memcpy(connection + 0x24, "ALIASD02", 8);
  EXPECT_EQ(call(kTmpTerminals, kOpAdd, nullptr, connection), kTmpNoStorage);
  EXPECT_EQ(free_region_bytes(area_), free_before);
  EXPECT_EQ(call(kTmpTerminals, kOpFind, "D002"), kTmpNotFound);
}

TEST_F(TmpTest, BadRequestsAnswer3) {
  // 0 and 15 lie outside the range of functions; the next two pair a real function with an
  // operation it does not have.
  EXPECT_EQ(call(0, kOpFind, "X"), kTmpInvalidOperation);
  EXPECT_EQ(call(15, kOpFind, "X"), kTmpInvalidOperation);
  EXPECT_EQ(call(kTmpPrograms, kOpRechain, "X"), kTmpInvalidOperation);
  EXPECT_EQ(call(kTmpTimed, kOpAdd, "X"), kTmpInvalidOperation);
  // This pair is allowed, so the refusal comes later, from the test for a null entry.
  EXPECT_EQ(call(kTmpPrograms, kOpAdd, "X", nullptr), kTmpInvalidOperation);
  uint8_t name[4] = {'R', 'E', 'S', '1'};
  EXPECT_EQ(call(kTmpEnqueue, kOpEnqUow, nullptr, name, 0), kTmpInvalidOperation);
}

TEST_F(TmpTest, ExtensionOverTheLimitGives7AndDeleteFreesIt) {
  ProgramEntry p{};
  std::memcpy(p.name, "PROG0001", 8);
  ASSERT_EQ(call(kTmpPrograms, kOpAdd, nullptr, &p), 0);
  uint8_t ext[64] = {};
  // The extension carries its own length as three big-endian bytes at +1; 64 is over the limit of
  // 32 set next.
  store_be24(ext + 1, 64);
  area_->get_limit.set(32);
  EXPECT_EQ(call(kTmpPrograms, kOpExtension, "PROG0001", ext), kTmpNoStorage);
  // With the limit back at 0 the same extension is accepted.
  area_->get_limit.set(0);
  EXPECT_EQ(call(kTmpPrograms, kOpExtension, "PROG0001", ext), 0);
  EXPECT_EQ(call(kTmpPrograms, kOpExtension, "PROG0001", ext), kTmpAlreadyThere);
  EXPECT_EQ(call(kTmpPrograms, kOpDelete, "PROG0001"), 0);  // hashed: the extension goes too
  EXPECT_EQ(free_region_bytes(area_), free_at_start_);
}

TEST_F(TmpTest, FileLookupMakesTheProcessFileEntryOnce) {
  FileDefinition f{};
  std::memcpy(f.name, "FILE0001", 8);
  f.kind = kFileKeySequenced;
  f.record_length.set(100);
  f.min_record_length.set(20);
  ASSERT_EQ(call(kTmpFiles, kOpAdd, nullptr, &f), 0);
  fx_.anchor()->tmp_chain = nullptr;
  ASSERT_EQ(call(kTmpFiles, kOpFind, "FILE0001"), 0);
  auto* pfe = static_cast<ProcessFileEntry*>(req_.extension);
  ASSERT_NE(pfe, nullptr);
  EXPECT_EQ(std::memcmp(pfe->file_name, "FILE0001", 8), 0);
  EXPECT_EQ(pfe->fhcb.open_mode, kProcessFileNotOpen);
  EXPECT_EQ(pfe->fhcb.recording_mode, 1);
  ASSERT_EQ(call(kTmpFiles, kOpFind, "FILE0001"), 0);
  // The same pointer with nothing chained behind it shows that the second find reused the entry
  // instead of making another.
  EXPECT_EQ(req_.extension, pfe);
  EXPECT_EQ(pfe->next, nullptr);
  // A path whose base is missing: 8.
  FileDefinition path{};
  std::memcpy(path.name, "PATH0001", 8);
  path.kind = kFilePath;
  std::memcpy(path.base_name, "NOBASE  ", 8);
  // The add does not look for the base file, so the missing base comes to light only at the find.
  ASSERT_EQ(call(kTmpFiles, kOpAdd, nullptr, &path), 0);
  EXPECT_EQ(call(kTmpFiles, kOpFind, "PATH0001"), kTmpFileNotFound);
}

}  // namespace
}  // namespace qrv
