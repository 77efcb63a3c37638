// Load and release of table modules, enqueue and dequeue, suspend and no operation.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "global/greq/requester.h"
#include "global/storage.h"
#include "outside/regionbuild/test_support.h"
#include "task/qrvepctc/pctc.h"
#include "tests/commands/command_test.h"

namespace qrv {
namespace {

// Gives the load tests, and the enqueue tests derived from it, a view of the shared storage chain,
// a way to make failures readable as response codes, and the steps that turn a forked child into a
// task of its own.
class LoadTest : public CommandTest {
 protected:
  bool on_shared_chain(uint32_t image) {
    for (ElementHeader* e = area()->scpget_chain.get(); e != nullptr; e = e->link.get()) {
      // A module image starts 8 bytes after its chain element, so the element address plus 8 is
      // compared with the image address.
      if (area_address(e) + 8 == image) return true;
    }
    return false;
  }
  // Ignores conditions 17, 23, 28 and 43, which come back as responses 16, 22, 27 and 42. Without
  // this, a refused command would abend the task before the test could read its response.
  void ignore_all(vosk_program* p) {
    vosk_reg_entry list[5];
    vosk_reg(&list[0], 17, 0);
    vosk_reg(&list[1], 23, 0);
    vosk_reg(&list[2], 28, 0);
    vosk_reg(&list[3], 43, 0);
    vosk_list_end(&list[4]);
    vosk_ignore_condition(p, list);
  }
  // The forked part of a test: attached and connected on its own.
  static void become_own_task(TaskHarness& h, testing::Requester& r) {
    testing::begin_child(h.region().anchor());
    r.call(1);
    h.region().anchor()->blocks = &r.rb;
  }
};

TEST_F(LoadTest, HalfwordLengthFormAndTableSizes) {
  h().define_program("T32K", 1);
  h().define_program("T32K1", 1);
  write_table("T32K.mod", 32768);
  write_table("T32K1.mod", 32769);
  struct Case {
    const char* name;
    uint32_t resp;
    bool loaded;
  };
  // Both sizes answer LENGERR, but for different reasons. 32768 is one more than a signed halfword
  // can express, yet the module is loaded; 32769 is refused and leaves no image. The response
  // alone therefore does not tell whether a load took place.
  for (Case k : {Case{"T32K", 22, true}, Case{"T32K1", 22, false}}) {
    void* image = nullptr;
    unsigned char len[2] = {0xEE, 0xEE};
    program("CMDA", [&](vosk_program* p, int) {
      ignore_all(p);
      // The last two arguments choose the length form and the hold: 0 for a halfword length and 1
      // to keep the module held. The temporary name lives until the call has returned.
      vosk_load(p, name8(k.name).data(), &image, nullptr, len, 0, 1);
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(resp(eib()), k.resp) << k.name;
    ProgramEntry* d = definition(k.name);
    EXPECT_EQ(load_state(d) != kNotLoaded, k.loaded) << k.name;
    EXPECT_EQ(use_count(d), k.loaded ? 1 : 0) << k.name;
    if (k.loaded) {
      EXPECT_EQ(module_length(d), 32768u);
      EXPECT_TRUE(on_shared_chain(image_address(d)));
      EXPECT_EQ(static_cast<uint8_t*>(image)[0], 'T');
    } else {
      EXPECT_EQ(image, nullptr);
    }
  }
  // The fullword form answers the length; the name is found in lower case and with ".MOD".
  h().define_program("T2", 1);
  h().define_program("T3", 1);
  // 40000 would not fit a signed halfword, so this also shows that the fullword form has no such
  // limit.
  write_table("t2.mod", 40000);
  write_table("T3.MOD", 10);
  for (const char* name : {"T2", "T3"}) {
    unsigned char len[4] = {};
    void* held = nullptr;
    program("CMDA", [&](vosk_program* p, int) {
      vosk_load(p, name8(name).data(), nullptr, &held, len, 1, 0);
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded) << name;
    EXPECT_EQ(load_be32(len), std::string(name) == "T2" ? 40000u : 10u);
    // The address handed to the program must be the very one recorded in the definition, as the
    // program gets the shared image and not a copy.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(held), image_address(definition(name)));
  }
}

TEST_F(LoadTest, LoadRefusals) {
  h().define_program("TPROG", 0);
  h().define_program("TREM", 2);
  h().define_program("TGONE", 1);
  h().define_program("../T", 1);
  struct Case {
    const char* name;
    uint32_t resp, resp2;
  };
  // TGONE and ../T are both defined as tables, so their answer 3 comes after the definition is
  // found: TGONE has no module file, and ../T is refused although defined. TPROG and TREM are
  // defined with other kinds.
  for (Case k : {Case{"NOSUCH", 27, 1}, Case{"TPROG", 27, 3}, Case{"TREM", 27, 9},
                 Case{"TGONE", 27, 3}, Case{"../T", 27, 3}}) {
    program("CMDA", [&](vosk_program* p, int) {
      ignore_all(p);
      vosk_load(p, name8(k.name).data(), nullptr, nullptr, nullptr, 0, 0);
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(resp(eib()), k.resp) << k.name;
    EXPECT_EQ(resp2(eib()), k.resp2) << k.name;
  }
  // A load that fails at the file must not leave a use behind, or the count would hold a module
  // that is not there.
  EXPECT_EQ(use_count(definition("TGONE")), 0);

  // Modules larger than region storage can hold (sparse files): PGMIDERR 3, nothing kept.
  for (off_t size : {off_t{12} << 20, off_t{40} << 20}) {
    h().define_program("THUGE", 1);
    write_table("THUGE.mod", 0);
    // Extending an empty file sets its size without writing data: 12 << 20 is 12582912 bytes and
    // 40 << 20 is 41943040.
    ASSERT_EQ(truncate((dir_ + "/THUGE.mod").c_str(), size), 0);
    // The chain head is noted before the attempt. The same value afterwards shows that no element
    // was left at the front of the chain.
    const uint32_t chain = area()->scpget_chain.raw();
    program("CMDA", [&](vosk_program* p, int) {
      ignore_all(p);
      vosk_load(p, name8("THUGE").data(), nullptr, nullptr, nullptr, 0, 0);
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(resp(eib()), 27u) << size;
    EXPECT_EQ(resp2(eib()), 3u);
    EXPECT_EQ(load_state(definition("THUGE")), kNotLoaded);
    EXPECT_EQ(area()->scpget_chain.raw(), chain);
  }

  // No storage for the load record: NOSTG, nothing kept.
  h().define_program("T1", 1);
  write_table("T1.mod", 100);
  const uint32_t chain = area()->scpget_chain.raw();
  program("CMDA", [&](vosk_program* p, int) {
    ignore_all(p);
    // The shortage is switched on just before the load and off right after it, so that it strikes
    // this command and not the work at the end of the task.
    h().fail_storage_after(0);
    vosk_load(p, name8("T1").data(), nullptr, nullptr, nullptr, 0, 0);
    h().fail_storage_after(-1);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(resp(eib()), 42u);
  EXPECT_EQ(resp2(eib()), 2u);
  EXPECT_EQ(use_count(definition("T1")), 0);
  EXPECT_EQ(load_state(definition("T1")), kNotLoaded);
  EXPECT_EQ(area()->scpget_chain.raw(), chain);
}

TEST_F(LoadTest, TwoProcessesShareOneImageAndTheLastReleaseFreesIt) {
  h().define_program("T1", 1);
  write_table("T1.mod", 1000, 0x41);
  void* mine = nullptr;
  int child_rc = -1;
  uint16_t count_after_child = 0;
  program("CMDA", [&](vosk_program* p, int) {
    vosk_load(p, name8("T1").data(), &mine, nullptr, nullptr, 0, 0);
    // The fork happens while the first program is still running and holds its use of T1, so the
    // child's load must join an existing image.
    pid_t child = fork_child([&] {
      testing::Requester r;
      become_own_task(h(), r);
      void* theirs = nullptr;
      vosk_load(p, name8("T1").data(), &theirs, nullptr, nullptr, 0, 0);
      int rc = 0;
      if (resp(*p->eib) != 0) rc = 11;
      else if (theirs != mine) rc = 12;
      else if (std::memcmp(theirs, mine, 1000) != 0) rc = 13;
      else if (use_count(definition("T1")) != 2) rc = 14;
      // Released even when a check above failed, so the parent's count is not disturbed by the
      // child's error.
      vosk_release(p, name8("T1").data());
      if (rc == 0 && resp(*p->eib) != 0) rc = 15;
      r.call(2);
      return rc;
    });
    // The wait comes before the count is read; until the child has released, the count could still
    // be 2.
    child_rc = wait_child(child, 10000);
    count_after_child = use_count(definition("T1"));
    // This takes the count from 1 to 0 and so frees the image. The address is kept for the chain
    // check below, where it is compared but not dereferenced.
    vosk_release(p, name8("T1").data());
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(child_rc, 0);
  EXPECT_EQ(count_after_child, 1);
  EXPECT_EQ(resp(eib()), 0u);
  EXPECT_EQ(use_count(definition("T1")), 0);
  EXPECT_EQ(load_state(definition("T1")), kNotLoaded);
  EXPECT_FALSE(on_shared_chain(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mine))));
}

TEST_F(LoadTest, ReleaseOfHeldModulesAndItsRefusals) {
  h().define_program("T1", 1);
  write_table("T1.mod", 100);
  // Runs the release in a task of its own, so the releasing task is not the one that loaded the
  // module. The name is captured by value for the stored program.
  auto release = [&](const char* name) {
    program("CMDA", [&, name](vosk_program* p, int) {
      ignore_all(p);
      vosk_release(p, name8(name).data());
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
  };
  // The second response value separates the two refusals: 6 for a module that is not loaded, and 7
  // further down for one that is loaded but not by this task.
  release("T1");  // not loaded
  EXPECT_EQ(resp(eib()), 16u);
  EXPECT_EQ(resp2(eib()), 6u);

  // Loaded by an earlier task, not held: this task never loaded it.
  program("CMDA", [&](vosk_program* p, int) {
    vosk_load(p, name8("T1").data(), nullptr, nullptr, nullptr, 0, 0);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  release("T1");
  EXPECT_EQ(resp(eib()), 16u);
  EXPECT_EQ(resp2(eib()), 7u);
  // The refused release leaves the use in place, which also shows that an unheld load outlives the
  // task that made it.
  EXPECT_EQ(use_count(definition("T1")), 1);

  // Held: any task may release it.
  h().define_program("T4", 1);
  write_table("T4.mod", 100);
  program("CMDA", [&](vosk_program* p, int) {
    vosk_load(p, name8("T4").data(), nullptr, nullptr, nullptr, 0, 1);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(load_state(definition("T4")), kHeld);
  // Noted before the release, because the chain check needs the address the image had while it was
  // loaded.
  uint32_t image = image_address(definition("T4"));
  release("T4");
  EXPECT_EQ(resp(eib()), 0u);
  EXPECT_EQ(use_count(definition("T4")), 0);
  EXPECT_EQ(load_state(definition("T4")), kNotLoaded);
  EXPECT_FALSE(on_shared_chain(image));

  // Left at count 0 with its image held: the release frees it and the count stays 0.
  program("CMDA", [&](vosk_program* p, int) {
    vosk_load(p, name8("T4").data(), nullptr, nullptr, nullptr, 0, 1);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  set_use_count(definition("T4"), 0);
  // Read again after the second load, since the image need not return to its earlier address.
  image = image_address(definition("T4"));
  release("T4");
  EXPECT_EQ(resp(eib()), 0u);
  EXPECT_EQ(use_count(definition("T4")), 0);
  EXPECT_FALSE(on_shared_chain(image));
}

class EnqueueTest : public LoadTest {};

// Returns how many enqueue records the block's task storage list contains, not just whether there
// is one; the test below relies on 0.
int has_enqueue_record(GlobalRequestBlock& b) {
  int n = 0;
  for (TaskStorage* s = b.task_storage; s != nullptr; s = s->next) n += s->header.type == kTypeEnqueueRecord;
  return n;
}

TEST_F(EnqueueTest, RefusedLengthsAndLifetimes) {
  // The array is longer than the largest length tried, 256, so that case stays within it.
  char resource[300] = "RESOURCE";
  struct Case {
    int16_t length;
    int32_t lifetime;
    uint32_t resp, resp2;
  };
  // The lengths 0, 256 and -1 lie outside 1 to 255 and give LENGERR. The last two cases have a
  // usable length, so their INVREQ comes from the lifetime.
  for (Case k : {Case{0, 232, 22, 1}, Case{256, 232, 22, 1}, Case{-1, 232, 22, 1},
                 Case{8, 234, 16, 0}, Case{8, 0, 16, 0}}) {
    int records = -1;
    program("CMDA", [&](vosk_program* p, int) {
      ignore_all(p);
      vosk_enqueue(p, resource, &k.length, &k.lifetime, 0);
      // Counted while the program still runs, because the records sit in the task's own storage.
      // The starting value -1 shows up if this point is not reached.
      records = has_enqueue_record(h().block());
    });
    EXPECT_EQ(run("CMDA"), kTaskEnded);
    EXPECT_EQ(resp(eib()), k.resp) << k.length << " " << k.lifetime;
    EXPECT_EQ(resp2(eib()), k.resp2);
    EXPECT_EQ(records, 0);
  }
  // Dequeue of a resource not held.
  program("CMDA", [&](vosk_program* p, int) {
    ignore_all(p);
    vosk_dequeue(p, resource, nullptr, nullptr);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(resp(eib()), 16u);
  EXPECT_EQ(resp2(eib()), 2u);
}

// The holder enqueues an area without length at two call sites; a second process finds it
// busy without waiting, then waits and resumes after the holder's dequeues.
TEST_F(EnqueueTest, AnAreaIsOneResourceAcrossCallSitesAndProcesses) {
  area()->get_limit.set(4096);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int child_rc = -1;
  // Starts as true, so the early return below or a program that stops short fails the test and
  // does not pass by default.
  bool resumed_early = true;
  program("CMDA", [&](vosk_program* p, int) {
    void* shared = nullptr;
    vosk_getmain(p, &shared, 64, 0, nullptr, 1);
    // With no length, the resource is the address of the area and not its contents.
    vosk_enqueue(p, shared, nullptr, nullptr, 0);
    vosk_arglist l{};  // the same area from another call site
    l[1] = shared;
    // The holder now has two enqueues on one resource, which is why it dequeues twice below. The
    // fork comes after both, so the child is certain to meet a busy resource.
    vosk_command(p, VOSK_SLOT_KCPAP, 0x1204, 0, 0, 0, 0, 0, l);
    pid_t child = fork_child([&] {
      testing::Requester r;
      become_own_task(h(), r);
      ignore_all(p);
      vosk_reg_entry list[2];
      // Condition 56 is not in the set ignored above. It must be ignored too, or the busy answer,
      // seen as response 55, would abend the child.
      vosk_reg(&list[0], 56, 0);
      vosk_list_end(&list[1]);
      vosk_ignore_condition(p, list);
      // The final argument 1 asks for an answer without waiting; the second enqueue passes 0 and
      // waits. The byte written between them tells the parent that the busy answer has been seen.
      vosk_enqueue(p, shared, nullptr, nullptr, 1);
      const char busy = resp(*p->eib) == 55 ? 'B' : 'N';
      if (write(fds[1], &busy, 1) != 1) return 9;
      vosk_enqueue(p, shared, nullptr, nullptr, 0);
      const char done = resp(*p->eib) == 0 ? 'D' : 'F';
      if (write(fds[1], &done, 1) != 1) return 9;
      vosk_dequeue(p, shared, nullptr, nullptr);
      r.call(2);
      return busy == 'B' && done == 'D' ? 0 : 20;
    });
    close(fds[1]);  // a child that dies leaves the pipe at its end
    char c = 0;
    pollfd first{fds[0], POLLIN, 0};
    // Even when the first byte is late or wrong, both enqueues are given back before the wait,
    // since the child may be blocked on the resource and could not end otherwise.
    if (poll(&first, 1, 10000) != 1 || read(fds[0], &c, 1) != 1 || c != 'B') {
      vosk_dequeue(p, shared, nullptr, nullptr);
      vosk_dequeue(p, shared, nullptr, nullptr);
      child_rc = wait_child(child, 10000);
      return;
    }
    // Gives the child time to reach its waiting enqueue and, if that enqueue did not wait, to
    // write its second byte where the next poll can see it.
    usleep(100000);
    pollfd pfd{fds[0], POLLIN, 0};
    // The poll does not wait. A result other than 0 means the child has written again or the pipe
    // has ended or failed, so it did not stay blocked while the resource was held.
    resumed_early = poll(&pfd, 1, 0) != 0;
    vosk_dequeue(p, shared, nullptr, nullptr);
    vosk_dequeue(p, shared, nullptr, nullptr);
    // The second byte is not read; the child's exit status tells whether it saw busy first and
    // then obtained the resource.
    child_rc = wait_child(child, 10000);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_FALSE(resumed_early);
  EXPECT_EQ(child_rc, 0);
  close(fds[0]);
}

// Both answers start at -1, so the continue value must come from the calls themselves, and the
// response shows that no condition was raised.
TEST_F(EnqueueTest, SuspendAndNoOperationReturnNormally) {
  int answers[2] = {-1, -1};
  program("CMDA", [&](vosk_program* p, int) {
    answers[0] = vosk_suspend(p);
    answers[1] = vosk_noop(p);
  });
  EXPECT_EQ(run("CMDA"), kTaskEnded);
  EXPECT_EQ(answers[0], VOSK_CONTINUE);
  EXPECT_EQ(answers[1], VOSK_CONTINUE);
  EXPECT_EQ(resp(eib()), 0u);
}

TEST_F(EnqueueTest, OtherProgramControlFunctions) {
  struct Case {
    uint16_t fn;
    bool abends;
    uint32_t resp;
  };
  // Ignoring ERROR, condition 2, makes no difference to the first two codes: they abend with FUNC.
  // The third raises a condition that can be ignored, so the task ends normally with response 1.
  // The response field of the abending cases is not looked at.
  for (Case k : {Case{0x5E22, true, 0}, Case{0x5E32, true, 0}, Case{0x0E99, false, 1}}) {
    program("CMDA", [&](vosk_program* p, int) {
      vosk_reg_entry list[2];
      vosk_reg(&list[0], 2, 0);  // ERROR ignored
      vosk_list_end(&list[1]);
      vosk_ignore_condition(p, list);
      vosk_arglist l{};
      vosk_command(p, VOSK_SLOT_KCPAP, k.fn, 0, 0, 0, 0, 0, l);
    });
    EXPECT_EQ(run("CMDA"), k.abends ? kTaskAbended : kTaskEnded) << k.fn;
    if (k.abends) {
      EXPECT_EQ(abend_code(), "FUNC");
    } else {
      EXPECT_EQ(resp(eib()), k.resp);
    }
  }
}

}  // namespace
}  // namespace qrv
