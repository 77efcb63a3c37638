// Get storage, free storage and address.
#include <unistd.h>

#include <cstring>

#include "global/greq/requester.h"
#include "global/services.h"
#include "global/storage.h"
#include "outside/regionbuild/test_support.h"
#include "global/records/terminal_block.h"
#include "tests/commands/command_test.h"

namespace qrv {
namespace {

using StorageTest = CommandTest;

// Checks storage commands by comparing their answers with the two chains that record storage: the
// task's own, counted here, and the shared one headed by scpget_chain. Task storage is measured
// inside the running program, next to the command under test. Shared elements can also be made
// outside the task, by the test or by a child process, and are then offered to the task to free.
// In both cases the program's address lies 8 bytes past the shared element.
int chain_length(GlobalRequestBlock& b) {
  int n = 0;
  for (TaskStorage* s = b.task_storage; s != nullptr; s = s->next) ++n;
  return n;
}

TEST_F(StorageTest, GetStorageLengthsAndOutcomes) {
  area()->get_limit.set(1000);
  struct Case {
    uint32_t length;
    int fullword;
    int shared;
    int fail_storage;   // the allocator refuses
    uint32_t resp, resp2;
  };
  // Without fullword the length is a signed halfword, so 0xFFFF is -1 and refused. With it,
  // 0x01000000 is too long and 0x80000000 negative, while 0xFFFFF7 passes the length check and
  // fails only at the allocator, hence 42/2 and not 22/1. The limit of 1000 set above holds for
  // shared requests: 1000 is granted, 1001 refused.
  const Case cases[] = {
      {0, 0, 0, 0, 22, 1},          {0xFFFF, 0, 0, 0, 22, 1},   // halfword -1
      {0x01000000, 1, 0, 0, 22, 1}, {0x80000000u, 1, 0, 0, 22, 1},
      {0xFFFFF7, 1, 0, 1, 42, 2},   {100, 0, 0, 1, 42, 2},
      {1000, 1, 1, 0, 0, 0},        {1001, 1, 1, 0, 22, 1},
      {0, 0, 1, 0, 22, 1},          {0xFFFF, 0, 1, 0, 22, 1},
      {100, 0, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    void* got = nullptr;
    int before = 0, after = 0;
    uint32_t scp_before = 0;
    program("CMDA", [&](vosk_program* p, int) {
      vosk_reg_entry list[3];
      vosk_reg(&list[0], 23, 0);
      vosk_reg(&list[1], 43, 0);
      vosk_list_end(&list[2]);
      vosk_ignore_condition(p, list);
      // The refusal is switched on just before the request and off right after it, so that other
      // storage calls of the task are not hit.
      if (k.fail_storage) h().fail_storage_after(0);
      before = chain_length(h().block());
      scp_before = area()->scpget_chain.raw();
      vosk_getmain(p, &got, k.length, k.fullword, nullptr, k.shared);
      h().fail_storage_after(-1);
      after = chain_length(h().block());
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(resp(eib()), k.resp) << k.length;
    EXPECT_EQ(resp2(eib()), k.resp2) << k.length;
    if (k.resp != 0) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(after, before);
      EXPECT_EQ(area()->scpget_chain.raw(), scp_before);
    } else if (k.shared) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(area()->scpget_chain.raw() + 8, reinterpret_cast<uintptr_t>(got));
    } else {
      EXPECT_EQ(after, before + 1);
    }
  }
}

TEST_F(StorageTest, InitialByteFillsEveryByte) {
  // The lengths lie on both sides of 8, so a fill that works in whole doublewords would miss or
  // overrun the last bytes.
  for (uint32_t length : {1u, 7u, 8u, 9u, 33u}) {
    for (int shared : {0, 1}) {
      std::string seen;
      program("CMDA", [&](vosk_program* p, int) {
        void* got = nullptr;
        const unsigned char initial = 0xA5;
        vosk_getmain(p, &got, length, 0, &initial, shared);
        if (got != nullptr) seen.assign(static_cast<char*>(got), length);
      });
      area()->get_limit.set(1000);
      EXPECT_EQ(run("CMDA"), kTaskEnded);
      EXPECT_EQ(seen, std::string(length, static_cast<char>(0xA5))) << length;
    }
  }
}

TEST_F(StorageTest, FreeStorageFindsTheElementBeforeReadingItsClass) {
  h().define_transaction("TWAT", "CMDA", 0, 16);
  uint8_t* image = nullptr;
  {
    // 64 bytes are the 8-byte header and 56 bytes of data; the data must be unchanged at the end.
    StorageRequest r{};
    r.length.set(64);
    r.type = 0xE2;
    v().anchor->kj_scpget(&r);
    ASSERT_EQ(r.result, 0);
    image = reinterpret_cast<uint8_t*>(r.address.get()) + 8;
    std::memset(image, 'I', 56);
  }
  std::vector<std::pair<uint32_t, uint32_t>> answers;
  bool twa_chained = false;
  program("CMDA", [&](vosk_program* p, int) {
    vosk_reg_entry list[2];
    vosk_reg(&list[0], 17, 0);
    vosk_list_end(&list[1]);
    vosk_ignore_condition(p, list);
    auto note = [&] { answers.push_back({resp(*p->eib), vosk_be32(p->eib->eibresp2)}); };
    void* own = nullptr;
    vosk_getmain(p, &own, 40, 0, nullptr, 0);
    // The first free succeeds; the second finds no element any more and gives 16/255. The
    // transaction work area and the image are found, but their class may not be freed, which gives
    // 16/1. The answers are noted after each call because the next command overwrites them.
    vosk_freemain_pointer(p, &own);
    note();
    vosk_freemain_pointer(p, &own);  // the same again
    note();
    void* twa = v().twa;
    vosk_freemain_pointer(p, &twa);
    note();
    for (TaskStorage* s = h().block().task_storage; s != nullptr; s = s->next) {
      twa_chained = twa_chained || s->data() == v().twa;
    }
    void* img = image;
    vosk_freemain_pointer(p, &img);
    note();
    char on_stack[16];
    // The offset of 8 leaves room for a header inside the array, yet no chain holds it, so the
    // answer is 255.
    vosk_freemain(p, on_stack + 8);
    note();
  });
  EXPECT_EQ(h().run_transaction("TWAT"), kTaskEnded);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0, 0}, {16, 255}, {16, 1}, {16, 1}, {16, 255}};
  EXPECT_EQ(answers, want);
  EXPECT_TRUE(twa_chained);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image), 56), std::string(56, 'I'));
  EXPECT_EQ(area()->scpget_chain.raw() + 8, reinterpret_cast<uintptr_t>(image));
}

TEST_F(StorageTest, SharedStorageOfAnotherProcessIsFreed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const GlobalRequestAnchor* anchor = h().region().anchor();
  pid_t child = fork_child([&] {
    testing::begin_child(const_cast<GlobalRequestAnchor*>(anchor));
    testing::Requester r;
    if (r.call(1) != 0) return 10;
    StorageRequest s{};
    s.length.set(108);
    s.type = 0xE1;
    scpget_service(&s);
    // The address is sent as an area offset, not as a pointer, and the reader turns it back with
    // from_area_address.
    const uint32_t address = s.address.raw() + 8;
    if (write(fds[1], &address, sizeof address) != sizeof address) return 11;
    r.call(2);
    return s.result == 0 ? 0 : 12;
  });
  // The parent's write end must be closed, or the read would wait forever if the child died
  // without writing.
  close(fds[1]);
  uint32_t address = 0;
  const ssize_t got = read(fds[0], &address, sizeof address);  // EOF when the child died
  EXPECT_EQ(wait_child(child, 10000), 0);
  close(fds[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof address));
  program("CMDA", [&](vosk_program* p, int) {
    void* data = from_area_address<uint8_t>(address);
    vosk_freemain_pointer(p, &data);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(resp(eib()), 0u);
  for (ElementHeader* e = area()->scpget_chain.get(); e != nullptr; e = e->link.get()) {
    EXPECT_NE(area_address(e) + 8, address);
  }
}

TEST_F(StorageTest, AddressGivesTheSystemAreas) {
  ASSERT_EQ(area()->cwa_length.get(), 0);
  h().define_transaction("TWAT", "CMDA", 0, 24);
  TerminalBlock terminal;
  char tua[10] = "USERAREA";
  terminal.set_state(2);
  terminal.extra_data = tua;
  terminal.extra_length = 10;
  h().block().terminal = &terminal;
  void* got[7];
  void* received_b = nullptr;
  char area_a[12] = "LINKED-AREA";
  program("CMDA", [&](vosk_program* p, int) {
    // The value 1 tells a null answer from an untouched field: got[0] must become null, as the
    // common area has length 0.
    for (void*& g : got) g = reinterpret_cast<void*>(1);
    vosk_address(p, &got[0], &got[1], &got[2], &got[3], &got[4]);
    vosk_link(p, name8("CMDB").data(), area_a, 11, nullptr);
  });
  program("CMDB", [&](vosk_program* p, int) {
    vosk_address(p, nullptr, nullptr, nullptr, nullptr, &received_b);
  });
  EXPECT_EQ(h().run_transaction("TWAT"), kTaskEnded);
  h().block().terminal = nullptr;
  EXPECT_EQ(got[0], nullptr);
  EXPECT_EQ(got[1], tua);
  EXPECT_EQ(got[2], v().twa);
  EXPECT_NE(got[2], nullptr);
  EXPECT_EQ(got[3], &eib());
  EXPECT_EQ(received_b, area_a);
}

}  // namespace
}  // namespace qrv
