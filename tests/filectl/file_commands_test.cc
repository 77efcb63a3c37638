// File commands issued by real application programs as tasks of the task harness, on a
// region whose file definitions were installed from a definition file, over real data files.
#include <set>

#include "tests/filectl/fc_fixture.h"

namespace qrv::fc {
namespace {

// The first command finds KSFILE closed and opens it without any explicit open request, which the
// last check proves through the definition's open state. The read must return the same bytes the
// write sent, and the task must reach its normal end.
TEST_F(FileCommands, WriteThenReadBackThroughTheFrontEnd) {
  Result w, r;
  std::string got;
  ASSERT_EQ(task([&](vosk::Program& p) {
              w = write(p, "KSFILE", record(1));
              r = read(p, "KSFILE", key(1), &got);
            }),
            kTaskEnded);
  EXPECT_EQ(w.resp, 0u);
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(got, record(1));
  // The name field is eight characters padded with blanks and has no terminator, so the length is
  // given to the string constructor; KSFILE therefore compares with two trailing blanks.
  EXPECT_EQ(std::string(h_->eib().eibds, 8), "KSFILE  ");
  EXPECT_EQ(definition("KSFILE")->open_state, kFileOpen);
}

TEST_F(FileCommands, UnsupportedFormAbendsFuncAndTouchesNothing) {
  std::string rec = record(2);
  EXPECT_EQ(task([&](vosk::Program& p) {
              std::string n = name8("KSFILE"), rid = key(2);
              uint8_t len[2] = {0, 60};
              // The four arguments are those of an ordinary 60-byte write, which succeeds in the
              // EBCDIC test below. Only the 0x80 in the fifth value after the argument list
              // differs, so the abend can come from nothing but the form of the command.
              cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {3, len}, {4, rid.data()}}, 0, 0, 0,
                  0, 0x80);
            }),
            kTaskAbended);
  // The abend code is four characters without a terminator, hence the explicit length. Checking
  // the code as well as the task's outcome keeps an abend for some other reason from passing.
  EXPECT_EQ(std::string(h_->vector().first_abend, 4), "FUNC");
  EXPECT_EQ(definition("KSFILE")->open_state, kFileClosed);  // not even opened
}

TEST_F(FileCommands, LookupOutcomes) {
  definition("SECFILE");
  h_->vector().anchor->security[3] = 1;
  h_->vector().anchor->security[2] = 0x01;  // the task's keys do not cover X'04'
  Result undefined, refused, open_to_all;
  std::string got;
  // Three outcomes are produced in one task: a name with no definition, a definition whose
  // security refuses this task, and one that lets it through. The last write shows that the
  // changed security bytes do not block files in general, so the refusal belongs to SECFILE.
  task([&](vosk::Program& p) {
    undefined = read(p, "NOSUCH", key(1), &got);
    refused = read(p, "SECFILE", "AAAAAAAA", &got);
    open_to_all = write(p, "KSFILE", record(3));
  });
  EXPECT_EQ(undefined.resp, 12u);
  EXPECT_EQ(undefined.resp2, 1u);
  EXPECT_EQ(undefined.rcode[0], 0x01);
  EXPECT_EQ(refused.resp, 70u);
  EXPECT_EQ(refused.resp2, 101u);
  EXPECT_EQ(refused.rcode[0], 0xD6);
  EXPECT_EQ(open_to_all.resp, 0u);
}

TEST_F(FileCommands, ExplicitLocalSystemIdIsServedLocally) {
  Result r;
  std::string got;
  std::string local(h_->region().area()->system_id, 4);
  // The exit for remote files is replaced by a recorder, so that an unwanted call leaves a trace
  // in slot_calls. Without it a command shipped by mistake could not be told from one served here.
  h_->record_slot(Slot::Filex);
  task([&](vosk::Program& p) {
    write(p, "KSFILE", record(4));
    std::string n = name8("KSFILE"), rid = key(4), sys = local;
    got.assign(100, '\0');
    uint8_t len[2] = {0, 100};
    // Argument 7 carries this region's own four-character identifier. The command must behave as
    // if the argument were absent and return the record written just before it.
    r = cmd(p, kRead, {{1, n.data()}, {2, got.data()}, {3, len}, {4, rid.data()}, {7, sys.data()}});
  });
  EXPECT_EQ(r.resp, 0u);
  // The area was given as 100 bytes and the record has 60, so the comparison stops at 60; the rest
  // of the area is filler from the assign above.
  EXPECT_EQ(got.substr(0, 60), record(4));
  EXPECT_TRUE(h_->slot_calls().empty());
}

TEST_F(FileCommands, RemoteDefinitionsGoToTheExitWithPrivateCopies) {
  FileDefinition* d = definition("REMOTE");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->kind, kFileRemote);
  // This byte-for-byte snapshot is compared with the definition at the end. Every field the test
  // changes in between has to be put back, or the comparison would report the test's own change.
  FileDefinition before = *d;
  // Values are copied out of the argument list while the exit runs. The list and what it points to
  // are then no longer needed when the checks are made after the task.
  struct Seen {
    std::string name, sysid;
    uint16_t length = 0, key_length = 0;
    uint8_t opt1 = 0;
    uint8_t present[8] = {};
  } seen;
  h_->record_slot(Slot::Filex, [&](void* arg) {
    void** list = static_cast<void**>(arg);
    seen.name.assign(static_cast<char*>(list[1]), 8);
    seen.sysid.assign(static_cast<char*>(list[7]), 4);
    seen.length = vosk_be16(static_cast<uint8_t*>(list[3]));
    seen.key_length = vosk_be16(static_cast<uint8_t*>(list[5]));
    seen.opt1 = static_cast<vosk_arg0*>(list[0])->opt[0];
    std::memcpy(seen.present, h_->vector().present, 8);
    // The program passed no argument 3, so the length written here must land in storage of the
    // front end. The program's own list is checked below to show that its third pointer is still
    // null.
    vosk_set_be16(static_cast<uint8_t*>(list[3]), 7);  // the answer's length
    return 0;
  });
  vosk_arg0 a0_copy{};
  // Index 0 is argument zero and the arguments count from 1, so the array needs one element more
  // than VOSK_MAX_ARGS.
  void* list_copy[VOSK_MAX_ARGS + 1] = {};
  Result disabled, empty;
  task([&](vosk::Program& p) {
    std::string n = name8("REMOTE"), rid = "KEY0000001";
    std::string area(120, '\0');
    // Argument zero and the list are built by hand instead of through cmd, because the test has to
    // look at the same storage after the command. Arguments 3, 5 and 7 are left null on purpose:
    // the front end has to supply them to the exit.
    vosk_arg0 a0{};
    vosk_set_be16(a0.fn, kRead);
    a0.opt[2] = 0x20;
    vosk_arglist list{};
    list[1] = n.data();
    list[2] = area.data();
    list[4] = rid.data();
    vosk_issue(p.raw(), VOSK_SLOT_FCPAP, &a0, list);
    a0_copy = a0;
    std::memcpy(list_copy, list, sizeof list_copy);
    EXPECT_EQ(list_copy[3], nullptr);
    // This comparison must be made inside the task body, while n still exists; the copied list
    // holds bare pointers into local strings.
    EXPECT_EQ(list_copy[1], n.data());
    // A disabled remote definition has to be refused before the exit is called. The state goes
    // back to 0 at once, so the next command reaches the missing exit instead of the same refusal
    // and the final memory comparison still holds.
    d->enable_state = 1;
    disabled = cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {4, rid.data()}});
    d->enable_state = 0;
    // With the slot empty, a remote command has nowhere to go and gets its own response. The
    // recorder is saved first and put back afterwards, so the region is left as it was found.
    vosk_proc exit = h_->vector().slots[static_cast<int>(Slot::Filex)];
    h_->vector().slots[static_cast<int>(Slot::Filex)] = nullptr;
    empty = cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {4, rid.data()}});
    h_->vector().slots[static_cast<int>(Slot::Filex)] = exit;
  });
  // Three commands were issued but one call is expected: the disabled one stops earlier and the
  // third finds no exit to call.
  ASSERT_EQ(h_->slot_calls().size(), 1u);
  EXPECT_EQ(seen.name, "FARFILE ");
  EXPECT_EQ(seen.sysid, "FAR1");
  // The program gave neither a length nor a key length, so 120 and 10 were supplied by the front
  // end. They fit the 120-byte area and the ten characters of KEY0000001.
  EXPECT_EQ(seen.length, 120);
  EXPECT_EQ(seen.key_length, 10);
  // The presence bits run from 0x80 for argument 1 downwards, so 0xAA covers arguments 1, 3, 5 and
  // 7. The program's 0xD0 has the bits of 1, 2 and 4; adding 3, 5 and 7 (0x20, 0x08 and 0x02)
  // gives 0xFA, and 0xFA masked with 0xAA is 0xAA.
  EXPECT_EQ(seen.opt1 & 0xAA, 0xAA);
  EXPECT_EQ(seen.present[0], 1);
  EXPECT_EQ(seen.present[2], 1);
  EXPECT_EQ(seen.present[4], 1);
  EXPECT_EQ(seen.present[6], 1);
  EXPECT_EQ(a0_copy.opt[0], 0xD0);  // as the program set it: arguments 1, 2 and 4
  EXPECT_EQ(std::memcmp(&before, d, sizeof before), 0);
  EXPECT_EQ(disabled.resp, 84u);
  EXPECT_EQ(disabled.resp2, 50u);
  EXPECT_EQ(empty.resp, 53u);
  EXPECT_EQ(empty.rcode[0], 0xD0);
}

TEST_F(FileCommands, EbcdicProgramsNameFilesInEbcdic) {
  Result w, r;
  std::string got;
  ASSERT_EQ(task(
                [&](vosk::Program& p) {
                  std::string ascii = name8("KSFILE");
                  std::string n(8, '\0');
                  // Just the file name is converted. The record and the key are passed as they are
                  // and must come back byte for byte, so the front end may translate the name but
                  // not the data.
                  latin1_to_ebcdic(ascii.data(), n.data(), 8);
                  std::string rec = record(5), rid = key(5);
                  uint8_t len[2] = {0, 60};
                  w = cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {3, len}, {4, rid.data()}});
                  // 0xD2 is K in EBCDIC. The name used for the lookup must be converted in a copy,
                  // since the program can use its own field again, as the read below does with the
                  // same n.
                  EXPECT_EQ(n.substr(0, 1), std::string(1, '\xD2'));  // left as given
                  got.assign(100, '\0');
                  uint8_t rlen[2] = {0, 100};
                  r = cmd(p, kRead, {{1, n.data()}, {2, got.data()}, {3, rlen}, {4, rid.data()}});
                },
                "FCEBC"),
            kTaskEnded);
  EXPECT_EQ(w.resp, 0u);
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(got.substr(0, 60), record(5));
}

// Each row issues one command and names the response and reason it must get. The rows run in order
// in a single task on shared definitions, so a row that changes a definition must undo the change
// before it returns.
TEST_F(FileCommands, ChecksRefuseBeforeAnyFileOperation) {
  struct Row {
    const char* what;
    // The row's command is stored as a function and run later inside the task. The lambdas capture
    // the locals below by reference, so those must outlive the task call.
    std::function<Result(vosk::Program&)> issue;
    uint32_t resp, resp2;
  };
  std::string n = name8("KSFILE");
  std::string rid = key(10), rec = record(10), area(100, '\0');
  std::string fixed = name8("SECFILE"), rec80 = record(10, 80);
  // Lengths are signed halfwords with the high byte first: 0xFFF0 is -16 and 0xFFFF is -1. The
  // full key of KSFILE is 16 bytes, so 15 is the longest generic length and 16 is already refused
  // as generic.
  uint8_t len60[2] = {0, 60}, len100[2] = {0, 100}, neg[2] = {0xFF, 0xF0};
  uint8_t kl16[2] = {0, 16}, kl15[2] = {0, 15}, kl8[2] = {0, 8}, klneg[2] = {0xFF, 0xFF};
  uint8_t bid[2] = {0, 1};
  FileDefinition* d = definition("KSFILE");
  // In the values after the argument list, the first selects locate mode with 0x01, the second a
  // generic key with 0x40 or an address with 0x80, and the third a read for update with 0x04.
  // Argument positions depend on the command: the browse number is argument 6 on a read but 3 on
  // start, reset and end.
  const Row rows[] = {
      {"read refused", [&](vosk::Program& p) {
         // The flag is set just for this command. Left on, it would make the later read rows fail
         // with reason 20 instead of their own reason.
         d->read_refused = 1;
         Result r = cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len100}, {4, rid.data()}});
         d->read_refused = 0;
         return r; }, 16, 20},
      {"generic key length = full", [&](vosk::Program& p) {
         return cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len100}, {4, rid.data()}, {5, kl16}}, 0, 0x40); }, 16, 25},
      {"key length other", [&](vosk::Program& p) {
         // A key length without the generic option has to equal the full key, so 8 against 16 is
         // refused, while 8 would be short enough for a generic request.
         return cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len100}, {4, rid.data()}, {5, kl8}}); }, 16, 26},
      {"negative generic", [&](vosk::Program& p) {
         return cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len100}, {4, rid.data()}, {5, klneg}}, 0, 0x40); }, 16, 42},
      {"read without length", [&](vosk::Program& p) {
         return cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {4, rid.data()}}); }, 22, 10},
      {"read negative length", [&](vosk::Program& p) {
         return cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, neg}, {4, rid.data()}}); }, 22, 13},
      {"write negative length", [&](vosk::Program& p) {
         return cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {3, neg}, {4, rid.data()}}); }, 22, 14},
      {"write key mismatch", [&](vosk::Program& p) {
         std::string other = key(11);
         // The record begins with key 10 and the identifier is key 11. A write must have both
         // agree, because the key is stored as part of the record.
         return cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {3, len60}, {4, other.data()}}); }, 16, 23},
      {"rewrite not held", [&](vosk::Program& p) {
         // Nothing in this task has been read for update, so there is no record to replace. The
         // same state makes the next row's delete fail, as without an identifier it too can mean
         // only a held record.
         return cmd(p, kRewrite, {{1, n.data()}, {2, rec.data()}, {3, len60}}); }, 16, 30},
      {"delete without identifier", [&](vosk::Program& p) {
         return cmd(p, kDelete, {{1, n.data()}}); }, 16, 31},
      {"read next never started", [&](vosk::Program& p) {
         // No start browse has used number 1 in this task. Read next, read previous and end browse
         // each have a reason of their own for that state: 34, 41 and 35.
         return cmd(p, kReadNext, {{1, n.data()}, {2, area.data()}, {3, len100}, {4, rid.data()}, {6, bid}}); }, 16, 34},
      {"read previous never started", [&](vosk::Program& p) {
         return cmd(p, kReadPrevious, {{1, n.data()}, {2, area.data()}, {3, len100}, {4, rid.data()}, {6, bid}}); }, 16, 41},
      {"end browse never started", [&](vosk::Program& p) {
         return cmd(p, kEndBrowse, {{1, n.data()}, {3, bid}}); }, 16, 35},
      {"keyid on a keyed file", [&](vosk::Program& p) {
         // The option asks for access by address, the way ESFILE is used further down. On a
         // key-sequenced file it gives response 21, unlike the other rows, where argument checks
         // mostly answer 16 or 22.
         return cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len100}, {4, rid.data()}}, 0, 0x80); }, 21, 110},
      {"update refused", [&](vosk::Program& p) {
         d->update_refused = 1;
         Result r = cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len100}, {4, rid.data()}}, 0, 0, 0x04);
         d->update_refused = 0;
         return r; }, 16, 20},
      {"write refused", [&](vosk::Program& p) {
         d->write_refused = 1;
         Result r = cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {3, len60}, {4, rid.data()}});
         d->write_refused = 0;
         return r; }, 16, 20},
      {"delete refused", [&](vosk::Program& p) {
         d->delete_refused = 1;
         Result r = cmd(p, kDelete, {{1, n.data()}, {4, rid.data()}});
         d->delete_refused = 0;
         return r; }, 16, 20},
      {"browse refused", [&](vosk::Program& p) {
         d->browse_refused = 1;
         Result r = cmd(p, kStartBrowse, {{1, n.data()}, {3, bid}, {4, rid.data()}});
         d->browse_refused = 0;
         return r; }, 16, 20},
      {"disabled", [&](vosk::Program& p) {
         d->enable_state = 1;
         Result r = cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len100}, {4, rid.data()}});
         d->enable_state = kFileEnabled;
         return r; }, 84, 50},
      {"fixed read, other length", [&](vosk::Program& p) {
         return cmd(p, kRead, {{1, fixed.data()}, {2, area.data()}, {3, len60}, {4, rid.data()}}); }, 22, 13},
      {"fixed write, other length", [&](vosk::Program& p) {
         // The identifier is taken from the start of rec80 itself, so the keys agree and the
         // length 60 against the fixed 80 is the one thing wrong with the command.
         return cmd(p, kWrite, {{1, fixed.data()}, {2, rec80.data()}, {3, len60}, {4, rec80.data()}}); }, 22, 14},
      {"write without length", [&](vosk::Program& p) {
         return cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {4, rid.data()}}); }, 22, 10},
      {"locate-mode write without length", [&](vosk::Program& p) {
         // In locate mode argument 2 is the address of a pointer to the record, one level more
         // than usual. The length is still required, so the reason is 10 as in the row before.
         void* ptr = rec.data();
         return cmd(p, kWrite, {{1, n.data()}, {2, &ptr}, {4, rid.data()}}, 0x01); }, 22, 10},
      {"reset browse never started", [&](vosk::Program& p) {
         return cmd(p, kResetBrowse, {{1, n.data()}, {3, bid}, {4, rid.data()}}); }, 16, 35},
      {"generic start, key length = full", [&](vosk::Program& p) {
         return cmd(p, kStartBrowse, {{1, n.data()}, {3, bid}, {4, rid.data()}, {5, kl16}}, 0, 0x40); }, 16, 25},
      {"start, key length other", [&](vosk::Program& p) {
         return cmd(p, kStartBrowse, {{1, n.data()}, {3, bid}, {4, rid.data()}, {5, kl8}}); }, 16, 26},
      {"delete, key length other", [&](vosk::Program& p) {
         return cmd(p, kDelete, {{1, n.data()}, {4, rid.data()}, {5, kl8}}); }, 16, 26},
      {"generic delete, L 15 accepted", [&](vosk::Program& p) {
         uint8_t count[2];
         // This row passes the checks: 15 is less than the full 16, so the delete goes on to the
         // file and finds no record there. It marks the upper limit of the generic length from the
         // accepted side.
         return cmd(p, kDelete, {{1, n.data()}, {3, count}, {4, rid.data()}, {5, kl15}}, 0, 0x40); }, 13, 80},
  };
  std::vector<Result> got;
  task([&](vosk::Program& p) {
    for (const Row& row : rows) got.push_back(row.issue(p));
  });
  // A row that abended the task would leave fewer results than rows; the assertion stops here
  // instead of checking a partial run.
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].resp, rows[i].resp) << rows[i].what;
    EXPECT_EQ(got[i].resp2, rows[i].resp2) << rows[i].what;
  }
  // The files are still empty.
  std::string out;
  Result r, fixed_read;
  task([&](vosk::Program& p) {
    // Key 10 is the key the refused writes would have stored, and rec80 supplies that of the fixed
    // file. Response 13 from both reads shows that no refused write reached a file.
    r = read(p, "KSFILE", key(10), &out);
    uint8_t len80[2] = {0, 80};
    out.assign(80, '\0');
    fixed_read = cmd(p, kRead, {{1, fixed.data()}, {2, out.data()}, {3, len80}, {4, rec80.data()}});
  });
  EXPECT_EQ(r.resp, 13u);
  EXPECT_EQ(fixed_read.resp, 13u);
}

TEST_F(FileCommands, FailedOpenLeavesTheDefinitionUnenabled) {
  Result first, second, missing, again;
  std::string out;
  task([&](vosk::Program& p) {
    first = read(p, "FIXDEF", key(1), &out);
    // The same command is repeated on purpose. The first attempt fails in the open itself and
    // leaves the definition unenabled; the second must then answer from that state without a new
    // attempt to open.
    second = read(p, "FIXDEF", key(1), &out);
    missing = read(p, "NODATA", "AAAAAAAA", &out);
  });
  EXPECT_EQ(first.resp, 21u);
  // Bytes 1 and 2 of rcode carry the two-character file status of the failed open. They have no
  // terminator, so the length is given.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first.rcode + 1), 2), "39");
  EXPECT_EQ(second.resp, 19u);
  EXPECT_EQ(second.resp2, 60u);
  EXPECT_EQ(missing.resp, 21u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(missing.rcode + 1), 2), "35");
  // A failed open must not create the data file, or a later open would find an empty one in place
  // of the missing file.
  EXPECT_FALSE(std::filesystem::exists(area_.path() + "/NODATA"));
  EXPECT_EQ(definition("FIXDEF")->enable_state, kFileUnenabled);
  EXPECT_EQ(definition("FIXDEF")->open_state, kFileClosed);
  // Another task process answers NOTOPEN as well, without trying to open.
  pid_t other = task_process([](vosk::Program& p) {
    std::string got;
    const Result r = read(p, "FIXDEF", key(1), &got);
    // Failed expectations in a child process would not reach the parent's test result, so the
    // outcome is reduced to an exit code: 0 when all three values agree, 10 otherwise.
    return r.resp == 19 && r.resp2 == 60 && r.rcode[0] == 0x0C ? 0 : 10;
  });
  EXPECT_EQ(wait_child(other, 20000), 0);
  EXPECT_EQ(definition("FIXDEF")->open_state, kFileClosed);
}

// A definition of record length 0 over an 80-byte fixed file takes 80 and fixed at its first
// open; after an open that found no definition record, the next open in the process works.
TEST_F(FileCommands, OpensThatReconcileOrMissARecord) {
  Result zero, missing, next;
  task([&](vosk::Program& p) {
    // The key is the first eight bytes of the record, so the identifier is cut from it and cannot
    // disagree with it.
    std::string n = name8("ZEROLEN"), rec = record(1, 80), rid = rec.substr(0, 8);
    uint8_t len[2] = {0, 80};
    zero = cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {3, len}, {4, rid.data()}});
  });
  EXPECT_EQ(zero.resp, 0u);
  FileDefinition* d = definition("ZEROLEN");
  // The reconciled lengths are read from the definition after the task has ended, which shows that
  // they were stored there and not merely used for that one open.
  EXPECT_EQ(d->record_length.get(), 80);
  EXPECT_EQ(d->min_record_length.get(), 80);
  EXPECT_EQ(d->record_format, 0);
  ASSERT_EQ(definitions_with_ksfile_only(), "");
  task([&](vosk::Program& p) {
    std::string out;
    // SECFILE is still defined in the region, but its record is gone from the definition file now
    // in use, so the open fails. The write to KSFILE follows in the same task and process, where
    // anything left over from the failed open would show.
    missing = read(p, "SECFILE", "AAAAAAAA", &out);
    next = write(p, "KSFILE", record(1));
  });
  ::setenv("ZJRDTP", area_.path().c_str(), 1);
  EXPECT_EQ(missing.resp, 21u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(missing.rcode + 1), 2), "35");
  EXPECT_EQ(next.resp, 0u);
}

// The data file's name formed from the definition record's data-set name, its second name
// and ZJFILEP, as the first command of a task opens it: one row per naming rule.
std::string lock_from_another_process(const std::string& path, const std::string& key16);

// Adds one file definition for each naming row to those of the base fixture, so a row can be
// tested by issuing a command on its name.
class Naming : public FileCommands {
 protected:
  // The rows are computed from the directory path, and the test calls naming_rows again with the
  // same path. Both lists must agree, since a row's name has to have a definition here.
  std::vector<testing::FileRecordSpec> more_definitions() const override {
    std::vector<testing::FileRecordSpec> specs;
    for (const testing::NamingRow& r : testing::naming_rows(area_.path())) {
      specs.push_back({r.name, r.dsname, r.second, testing::file_fields(0, 80, 80, 1, 8, 0)});
    }
    return specs;
  }
  // The current directory belongs to the whole process, so a change made for a naming row would
  // reach later tests. An empty cwd_ means the test never saved one, and nothing is restored.
  void TearDown() override {
    FileCommands::TearDown();
    if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ADD_FAILURE() << cwd_;
  }
  std::string cwd_;
};

TEST_F(Naming, NamesAreFormedFromTheDefinitionRecord) {
  const std::string dir = area_.path();
  // The directory is saved before any preparation, so TearDown can return to it even if an
  // assertion ends the test early.
  cwd_ = std::filesystem::current_path().string();
  ASSERT_TRUE(testing::prepare_naming(dir));
  for (const testing::NamingRow& r : testing::naming_rows(dir)) {
    ASSERT_EQ(testing::prepare_row(dir, r), "") << r.name;
    Result w;
    // A new task is used for each row because the name is formed when the file is first opened.
    // The environment that prepare_row sets up must therefore be in place before this write.
    task([&](vosk::Program& p) { w = write(p, r.name, record(1, 80)); });
    EXPECT_EQ(w.resp, 0u) << r.name << " " << std::string(reinterpret_cast<char*>(w.rcode + 1), 2);
    // What was written is in the file the rule names.
    close_files();
    // Status 00 means more than a free lock here: the record has to exist in that file to be read.
    // The file is closed first, so that this process no longer has it open when the other one
    // looks.
    EXPECT_EQ(lock_from_another_process(dir + "/" + r.file, record(1, 16)), "00") << r.name;
  }
  ::setenv("ZJFILEP", dir.c_str(), 1);
  ::unsetenv("FCSRV");
}

TEST_F(FileCommands, ReadOnlyArgumentZeroAndReusedListsWork) {
  // A constant with static storage can lie in read-only memory, where a front end that wrote into
  // argument zero would fault. 0xF0 marks arguments 1 to 4 as present, since this call does not
  // pass through vosk_issue.
  static const vosk_arg0 kRead0 = {{0x06, 0x02}, {0xF0, 0, 0x20, 0, 0, 0, 0}};
  Result r1, r2;
  std::string area(100, '\0');
  task([&](vosk::Program& p) {
    write(p, "KSFILE", record(7));
    std::string n = name8("KSFILE"), rid = key(7);
    uint8_t len[2] = {0, 100};
    // The remaining elements are null by initialisation, so arguments after 4 are absent. The same
    // array serves both calls.
    void* list[VOSK_MAX_ARGS + 1] = {const_cast<vosk_arg0*>(&kRead0), n.data(), area.data(), len,
                                     rid.data()};
    auto fcpap = reinterpret_cast<vosk_command_fn>(p.control().slots[VOSK_SLOT_FCPAP]);
    fcpap(list);
    r1 = result_of(p.eib());
    // The first read put the record's length, 60, into this field. It must go back to 100, the
    // size of the area, before the list is used again.
    vosk_set_be16(len, 100);
    fcpap(list);
    r2 = result_of(p.eib());
    // The list must come back unchanged. A front end that put a converted or private pointer into
    // the program's own list would break the second call.
    EXPECT_EQ(list[1], n.data());
  });
  EXPECT_EQ(r1.resp, 0u);
  EXPECT_EQ(r2.resp, 0u);
  EXPECT_EQ(area.substr(0, 60), record(7));
}

TEST_F(FileCommands, EntrySequencedAddressesThroughTheFrontEnd) {
  uint32_t first = 0, second = 0;
  Result w1, w2;
  task([&](vosk::Program& p) {
    std::string n = name8("ESFILE");
    std::string data(100, 'x');
    uint8_t rba[4] = {}, len[2] = {0, 100};
    // The identifier field is output here: the write stores the new record's address in it as four
    // bytes, high byte first.
    w1 = cmd(p, kWrite, {{1, n.data()}, {2, data.data()}, {3, len}, {4, rba}}, 0, 0x80);
    first = vosk_be32(rba);
    w2 = cmd(p, kWrite, {{1, n.data()}, {2, data.data()}, {3, len}, {4, rba}}, 0, 0x80);
    second = vosk_be32(rba);
  });
  EXPECT_EQ(w1.resp, 0u);
  EXPECT_EQ(w2.resp, 0u);
  EXPECT_EQ(first, 1u);
  // Addresses start at 1 and a 100-byte record takes 104 bytes in the file, so the second record
  // begins at 1 + 104 = 105.
  EXPECT_EQ(second, 105u);
}

// The trace points of the front end, the organisation modules and the open/close module:
// with the file-control and command switches on, a task uses each organisation, a path, a
// browse and files that cannot be opened. Each row names an entry that must be in the trace
// table by type, point and kind, with its first data bytes where the commands fix them.
TEST_F(FileCommands, TracePointsOfTheFileModules) {
  RegionArea* area = h_->region().area();
  area->participant_trace = 1;
  area->command_trace = 1;
  task([&](vosk::Program& p) {
    // Three records are needed: the first is rewritten, the third deleted, and the first two
    // remain for the browse and its restart.
    for (int n = 1; n <= 3; ++n) write(p, "KSFILE", record(n));
    std::string n = name8("KSFILE"), out(100, '\0'), generic = "KEY";
    uint8_t len[2] = {0, 100}, kl3[2] = {0, 3};
    cmd(p, kRead, {{1, n.data()}, {2, out.data()}, {3, len}, {4, generic.data()}, {5, kl3}}, 0,
        0x40);
    // The rewrite below needs a record held by this task, so record 1 is read for update first.
    read(p, "KSFILE", key(1), &out, 0x04);
    std::string rec = record(1);
    vosk_set_be16(len, 60);
    cmd(p, kRewrite, {{1, n.data()}, {2, rec.data()}, {3, len}});
    std::string rid3 = key(3);
    cmd(p, kDelete, {{1, n.data()}, {4, rid3.data()}});
    std::string rid = key(1);
    uint8_t bid[2] = {0, 1};
    cmd(p, kStartBrowse, {{1, n.data()}, {3, bid}, {4, rid.data()}});
    vosk_set_be16(len, 100);
    cmd(p, kReadNext, {{1, n.data()}, {2, out.data()}, {3, len}, {4, rid.data()}, {6, bid}});
    rid = key(2);  // a changed identifier restarts the browse
    // The previous read returned 60 in len, so the area size is set again before each further read
    // into the 100-byte buffer.
    vosk_set_be16(len, 100);
    cmd(p, kReadNext, {{1, n.data()}, {2, out.data()}, {3, len}, {4, rid.data()}, {6, bid}});
    cmd(p, kEndBrowse, {{1, n.data()}, {3, bid}});
    cmd(p, kUnlock, {{1, n.data()}});
    read(p, "KSPATH", "ALT1    ", &out);
    std::string es = name8("ESFILE"), data(100, 'e');
    uint8_t rba[4] = {};
    vosk_set_be16(len, 100);
    cmd(p, kWrite, {{1, es.data()}, {2, data.data()}, {3, len}, {4, rba}}, 0, 0x80);
    std::string rr = name8("RRFILE"), rrec(80, 'r');
    uint8_t rrn[4] = {0, 0, 0, 5};
    // The identifier is the record number 5, and no length is passed. RRFILE takes its 80-byte
    // record without one, whereas KSFILE refuses such a write in the table of checks above.
    cmd(p, kWrite, {{1, rr.data()}, {2, rrec.data()}, {4, rrn}}, 0x02);
    cmd(p, kRead, {{1, rr.data()}, {2, rrec.data()}, {4, rrn}}, 0x02);
    read(p, "NODATA", key(1), &out);
  });
  // A definition file without SECFILE's record, then none at all.
  ASSERT_EQ(definitions_with_ksfile_only(), "");
  task([&](vosk::Program& p) {
    std::string out;
    read(p, "SECFILE", "AAAAAAAA", &out);
    ::setenv("ZJRDTP", (area_.path() + "/nowhere").c_str(), 1);
    read(p, "FIXDEF", key(1), &out);
  });
  ::setenv("ZJRDTP", area_.path().c_str(), 1);
  struct Row {
    uint8_t type, point, kind;
    std::string data;  // the first data bytes, when fixed
  };
  using namespace std::string_literals;
  // Data with zero bytes needs the s suffix. Without it the string would end at the first zero,
  // and an empty string compares nothing, so the row would accept any data. An example: the
  // returned record's length 60 is written as 00 00 00 3C.
  const Row rows[] = {
      {0xE0, 0x00, 3, "AP\x06\x04"},      // command entry
      {0xE0, 0x01, 2, ""},
      {0x60, 0x10, 1, "KSFILE \0"s},      // lookup: 7 characters and the result
      {0x60, 0x11, 1, ""},                // the definition and the entry
      {0x60, 0x14, 2, "KSFILE  "},        // the definition found
      {0x60, 0x15, 2, "\0\0\0\0"s},       // key-sequenced, enabled, open, key 0
      {0x60, 0x18, 1, ""},                // a record buffer obtained
      {0x60, 0x80, 1, ""},                // request-block search
      {0x60, 0x81, 2, ""},
      {0x60, 0x82, 1, ""},                // request block made
      {0x60, 0x83, 2, ""},
      {0x60, 0x40, 1, ""},                // end browse
      {0x60, 0x48, 1, "KSFILE  "},        // all locks released
      {0x60, 0xC0, 1, ""},                // organisation module called
      {0x60, 0xC8, 1, ""},
      {0x60, 0x04, 2, "FC"},              // command exit
      {0xC8, 0x00, 1, ""},                // handler call
      {0xC8, 0xFF, 1, ""},
      {0x63, 0x00, 3, "KS\x06\x04"},      // key-sequenced entry, write
      {0x63, 0x01, 4, "KS"},
      {0x63, 0x10, 1, "\0\0\0\x03\0\x01\0\x10"s},  // start: key 0, L 3, position 1, length 16
      {0x63, 0x11, 2, "KEY\0\0\0\0\0"s},  // the key field
      {0x63, 0x18, 2, ""},                // sequential read
      {0x63, 0x1C, 1, "\0\0\0\x3C"s},     // a 60-byte record returned
      {0x63, 0x20, 1, "UD\0\0"s},         // held-record search: none
      {0x63, 0x30, 1, ""},                // reposition
      {0x63, 0x38, 1, ""},                // restart
      {0x63, 0x40, 1, ""},                // write
      {0x63, 0x48, 1, ""},                // rewrite
      {0x63, 0x4C, 1, ""},                // delete
      {0x64, 0x00, 3, "ES\x06\x04"},
      {0x64, 0x01, 4, "ES"},
      {0x64, 0x40, 1, "\0\0\0\x64\0\0\0\x01"s},    // 100 bytes at address 1
      {0x65, 0x00, 3, "RR\x06\x04"},
      {0x65, 0x01, 4, "RR"},
      {0x65, 0x40, 1, "\0\0\0\x50\0\0\0\x05"s},    // 80 bytes as record 5
      {0x65, 0x1C, 1, "\0\0\0\x50"s},
      {0x62, 0x00, 3, "FCOP"},            // open/close module
      {0x62, 0x01, 2, "KSFILE  "},
      {0x62, 0x02, 4, "FCOP"},
      {0x62, 0x18, 1, "KSFILE  "},        // the base of a path
      {0x62, 0x20, 2, "\0\0\0\x64\0\0\0\x18"s},   // the file's lengths 100 and 24
      {0x62, 0x21, 2, ""},
      {0x62, 0x28, 2, "\0\0\0\0\0\0\0\x10"s},     // key search: offset 0, length 16
      {0x62, 0x29, 2, "\0\0\0\x10\0\0\0\x08"s},   // the alternate key examined
      {0x62, 0x2A, 2, "\0\0\0\x01\0\0\0\x02"s},   // the path reads by key 1 of 2
      {0x62, 0x30, 1, "KSFILE  "},        // open
      {0x62, 0x13, 9, "NODATA  "},        // no such data file
      {0x62, 0x50, 9, "SECFILE "},        // no definition record
      {0x62, 0x51, 9, "FIXDEF  "},        // no definition file
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(row.type) << "/" << int(row.point));
    bool found = false;
    for (const TraceEntry& t : trace_entries(area, row.type, row.point)) {
      // An entry keeps its data in two four-byte parts. They are joined so that a row can compare
      // up to eight bytes, such as a full file name, in one step.
      uint8_t ab[8];
      std::memcpy(ab, t.a, 4);
      std::memcpy(ab + 4, t.b, 4);
      // The top bit of the kind is masked off, so an entry matches with or without it. One
      // matching entry is enough, since the same point is passed many times in this task.
      found = found || ((t.kind & 0x7F) == row.kind &&
                        std::memcmp(ab, row.data.data(), row.data.size()) == 0);
    }
    EXPECT_TRUE(found);
  }
  // The command's exit trace follows the file-control switch, not the command switch.
  auto exits_of_a_read = [&](uint8_t file_switch, uint8_t command_switch) {
    area->participant_trace = file_switch;
    area->command_trace = command_switch;
    // The table already holds exit entries from the commands above, so the count is taken before
    // the task and the difference is returned.
    const size_t before = trace_entries(area, 0x60, 0x04).size();
    task([&](vosk::Program& p) {
      std::string out;
      read(p, "KSFILE", key(1), &out);
    });
    // Both switches go back on, because the close further down must still be traced.
    area->participant_trace = 1;
    area->command_trace = 1;
    return trace_entries(area, 0x60, 0x04).size() - before;
  };
  EXPECT_EQ(exits_of_a_read(1, 0), 1u);
  EXPECT_EQ(exits_of_a_read(0, 1), 0u);
  // The close traces when a close request comes.
  task([&](vosk::Program& p) {
    std::string n = name8("KSFILE");
    cmd(p, kInternalClose, {{1, n.data()}});
  });
  EXPECT_FALSE(trace_entries(area, 0x62, 0x40).empty());
}

// Whether another process can lock the record of `key16` in KSFILE at once ("00") or finds
// it locked ("9D").
std::string lock_from_another_process(const std::string& path, const std::string& key16) {
  int fds[2];
  // The child opens the file through its own control block and asks for the record, so a lock held
  // by the calling process counts as someone else's. It sends back the two status characters
  // through the pipe; a failure of the pipe or a short answer returns a word that matches neither
  // status.
  if (::pipe(fds) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    rfh::ControlBlock cb;
    std::vector<uint8_t> area(104, 0);
    cb.organisation = rfh::kIndexed;
    rfh::set_name(&cb, path.c_str(), path.size());
    rfh::set_max_length(&cb, 100);
    cb.record_area = area.data();
    rfh::call(rfh::kOpenInputOutput, &cb);
    // A random read takes its key from the record area, so the key goes in before the call.
    // Sixteen bytes are copied whatever the file's key length, so key16 must hold at least that
    // many.
    std::memcpy(area.data(), key16.data(), 16);
    rfh::call(rfh::kReadRandomLock, &cb);
    ssize_t n = ::write(fds[1], cb.status, 2);
    ::_exit(n == 2 ? 0 : 1);
  }
  char status[3] = {};
  ssize_t n = ::read(fds[0], status, 2);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // The child leaves through _exit so that it does not run the parent's exit handlers or write its
  // buffered output a second time. Its status has been read before it is waited for.
  return n == 2 ? std::string(status, 2) : "none";
}

TEST_F(FileCommands, UnlockWithNothingHeldReleasesTheProcessLocks) {
  const std::string path = area_.path() + "/KSFILE";
  Result held, unlock;
  std::string while_held, after;
  task([&](vosk::Program& p) {
    write(p, "KSFILE", record(8));
    std::string out;
    held = read(p, "KSFILE", key(8), &out, 0x04);
    // The other process asks while this task still holds the record; once the task has ended, the
    // answer could no longer prove that the lock existed.
    while_held = lock_from_another_process(path, key(8));
  });
  task([&](vosk::Program& p) {
    std::string n = name8("KSFILE");
    // This second task has read nothing for update, so it has no held record of its own to
    // release. The command must still succeed and leave the record free for other processes.
    unlock = cmd(p, kUnlock, {{1, n.data()}});
    after = lock_from_another_process(path, key(8));
  });
  EXPECT_EQ(held.resp, 0u);
  EXPECT_EQ(while_held, "9D");
  EXPECT_EQ(unlock.resp, 0u);
  EXPECT_EQ(after, "00");
}

// Participant elements of the form whose result is written into bytes 1 to 3.
struct Element {
  uint8_t bytes[32] = {};
  // In the tests below, component 1 stands for files and request 1 is an open and 2 a close. The
  // name goes to bytes 16 to 23, padded to eight characters.
  Element(uint8_t component, uint8_t request, const char* file) {
    bytes[0] = 1;
    bytes[9] = component;
    bytes[10] = request;
    std::memcpy(bytes + 16, name8(file).data(), 8);
  }
};

class Participant : public FileCommands {
 protected:
  uint8_t serve(Element& e) {
    // The result byte starts as 0xEE, which no caller expects, so an element that was never
    // answered cannot pass for result 0.
    e.bytes[3] = 0xEE;
    slot<Slot::Fcpin>(h_->vector())(e.bytes);
    return e.bytes[3];
  }
  size_t module_calls() {
    // Counts the entry traces of the open/close module. They are written while the file-control
    // switch is on, which SetUp sees to, and callers compare two counts taken before and after a
    // step.
    return trace_entries(h_->region().area(), 0x62, 0).size();
  }
  ProcessFileEntry* entry(const char* name) {
    return static_cast<ProcessFileEntry*>(find(name).extension);
  }
  // A process of the region that sends a close of `file` to every task process through
  // KJ_TMP function 14, as system programming sends it, and waits for the answers: exit 0
  // when all answered 0.
  pid_t close_sender(const char* file) {
    const std::string name = name8(file);
    // The name is captured by value, so the child has its own copy. Unlike the elements above,
    // this one carries its length, 32, in bytes 1 to 3, and the answers come back through the
    // sending function.
    return fork_child([this, name] {
      uint8_t element[32] = {};
      element[0] = 0x55;
      store_be24(element + 1, sizeof element);
      element[kParticipantComponent] = kComponentFiles;
      element[10] = 2;
      element[kParticipantWantsAnswers] = 1;
      std::memcpy(element + 16, name.data(), 8);
      return qrv::testing::send_participant_from_child(h_->region().anchor(), element, true);
    });
  }
  // The processes that wrote close traces of the open/close module.
  std::set<uint32_t> closing_processes() {
    std::set<uint32_t> pids;
    for (const TraceEntry& t : trace_entries(h_->region().area(), 0x62, 0x40)) {
      pids.insert(t.pid.get());
    }
    return pids;
  }
  void SetUp() override {
    FileCommands::SetUp();
    h_->region().area()->participant_trace = 1;
    // The file is opened by these writes and stays open after the task, which is the starting
    // point of the tests below. They read records 1 and 2 back.
    task([&](vosk::Program& p) {
      write(p, "KSFILE", record(1));
      write(p, "KSFILE", record(2));
    });
    h_->block().task_number = 1000;  // another task is current now
  }
};

TEST_F(Participant, ElementsThatNeedNothing) {
  // The count is taken after SetUp has opened KSFILE, so it must not change during the five
  // elements. Closing a path, opening an open file and closing one not open all answer 0 without
  // work; a foreign component gets 20 and an unknown file 16.
  const size_t calls = module_calls();
  Element path(1, 2, "KSPATH"), open(1, 1, "KSFILE"), other(3, 2, "KSFILE"), none(1, 2, "NOSUCH");
  Element never(1, 2, "SECFILE");
  EXPECT_EQ(serve(path), 0);
  EXPECT_EQ(serve(open), 0);
  EXPECT_EQ(serve(never), 0);  // not open in this process
  EXPECT_EQ(serve(other), 20);
  EXPECT_EQ(serve(none), 16);
  EXPECT_EQ(module_calls(), calls);
  EXPECT_NE(entry("KSFILE")->fhcb.open_mode, rfh::kModeNotOpen);
}

TEST_F(Participant, CloseWaitsWhileTheCurrentTaskHoldsARecord) {
  task([&](vosk::Program& p) {
    std::string out;
    // The third option value makes this a read for update. The held record is what keeps the close
    // from being carried out at once.
    read(p, "KSFILE", key(1), &out, 0x04);
  });
  Element close(1, 2, "KSFILE");
  close.bytes[3] = 0xEE;
  slot<Slot::Fcpin>(h_->vector())(close.bytes);
  // Byte 0 was 1 and byte 3 was preset to 0xEE. The changed first byte with the untouched result
  // tells a request that is still waiting from one that was served or refused.
  EXPECT_EQ(close.bytes[0], 0xA8);
  EXPECT_EQ(close.bytes[3], 0xEE);  // no result
  EXPECT_NE(entry("KSFILE")->fhcb.open_mode, rfh::kModeNotOpen);
  // Reset gives the locks back.
  slot<Slot::Fcrst>(h_->vector()) != nullptr
      ? reinterpret_cast<int32_t (*)()>(slot<Slot::Fcrst>(h_->vector()))()
      : 0;
  // Both sides are checked: the process's own count has to be zero, and another process must
  // really be able to lock the record.
  EXPECT_EQ(entry("KSFILE")->lock_count, 0);
  EXPECT_EQ(lock_from_another_process(area_.path() + "/KSFILE", key(1)), "00");
}

TEST_F(Participant, ResetReleasesTheLocksOfEveryEntry) {
  Result held1, held2;
  task([&](vosk::Program& p) {
    write(p, "COUNTER", "COUNTER000000000");
    std::string out;
    held1 = read(p, "KSFILE", key(1), &out, 0x04);
    std::string n = name8("COUNTER"), rid = "COUNTER0";
    out.assign(16, '\0');
    uint8_t len[2] = {0, 16};
    // COUNTER has 16-byte records, so the length is passed as 16 together with a buffer of that
    // size. The eight-character identifier equals the start of the record.
    held2 = cmd(p, kRead, {{1, n.data()}, {2, out.data()}, {3, len}, {4, rid.data()}}, 0, 0, 0x04);
  });
  ASSERT_EQ(held1.resp, 0u);
  ASSERT_EQ(held2.resp, 0u);
  // This shows that the lock exists before the reset. Without it, status 00 after the reset could
  // also mean that the record had never been locked.
  EXPECT_EQ(lock_from_another_process(area_.path() + "/COUNTER", "COUNTER000000000"), "9D");
  reinterpret_cast<int32_t (*)()>(slot<Slot::Fcrst>(h_->vector()))();
  EXPECT_EQ(entry("KSFILE")->lock_count, 0);
  EXPECT_EQ(entry("COUNTER")->lock_count, 0);
  EXPECT_EQ(lock_from_another_process(area_.path() + "/KSFILE", key(1)), "00");
  EXPECT_EQ(lock_from_another_process(area_.path() + "/COUNTER", "COUNTER000000000"), "00");
}

TEST_F(Participant, CloseAndOpenWithTheCurrentTaskAsOwner) {
  Result r1, r2;
  std::string out1, out2;
  Element close(1, 2, "KSFILE"), open(1, 1, "KSFILE");
  uint8_t closed = 0xEE, opened = 0xEE;
  bool was_closed = false;
  task([&](vosk::Program& p) {
    r1 = read(p, "KSFILE", key(1), &out1);
    // The elements are served between two commands of a running task. Record 1 was read without
    // update, so nothing is held and the close need not wait, unlike in the test above.
    closed = serve(close);
    // The state has to be noted here, because the open served next changes it again.
    was_closed = entry("KSFILE")->fhcb.open_mode == rfh::kModeNotOpen;
    opened = serve(open);
    r2 = read(p, "KSFILE", key(2), &out2);
  });
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(was_closed);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(r1.resp, 0u);
  EXPECT_EQ(r2.resp, 0u);
  EXPECT_EQ(out2, record(2));
}

TEST_F(Participant, AfterACloseTheNextCommandOpensAgain) {
  Element close(1, 2, "KSFILE");
  EXPECT_EQ(serve(close), 0);
  // No open request follows. The read below must find the file closed in this process and open it
  // by itself.
  EXPECT_EQ(entry("KSFILE")->fhcb.open_mode, rfh::kModeNotOpen);
  Result r;
  std::string out;
  task([&](vosk::Program& p) { r = read(p, "KSFILE", key(2), &out); });
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(out, record(2));
}

TEST_F(FileCommands, PathOverAnOpenBaseReadsAMaximumRecord) {
  // The base is opened by an earlier task; a later task uses the path first.
  std::string big = key(9) + "BIGALT  " + std::string(76, 'z');
  // The record is 16 bytes of key, 8 of alternate key and 76 of filler, exactly the file's maximum
  // of 100. The shorter lengths in two of the path definitions must not cut it.
  task([&](vosk::Program& p) { write(p, "KSFILE", big); });
  // Path definitions of the file's record length, of none and of a shorter one.
  for (const char* path : {"KSPATH", "KSPATH0", "KSPATHS"}) {
    Result r;
    std::string out;
    task([&](vosk::Program& p) { r = read(p, path, "BIGALT  ", &out); });
    EXPECT_EQ(r.resp, 0u) << path;
    EXPECT_EQ(out, big) << path;
    // Key 0 is the file's own key and 1 the alternate one, so a path has to end up with number 1
    // for the search by BIGALT to work.
    EXPECT_EQ(definition(path)->key_number, 1) << path;
  }
}


TEST_F(FileCommands, ChecksThatDependOnTheTasksState) {
  Result held, again, write_held, delete_held, start1, start2, es_delete, rr_generic, prev_generic;
  task([&](vosk::Program& p) {
    write(p, "KSFILE", record(1));
    std::string out;
    // Record 1 stays held from here on, and the next three commands depend on it: a second read
    // for update, a write and a delete by identifier are each refused with their own reason, 28,
    // 29 and 32.
    held = read(p, "KSFILE", key(1), &out, 0x04);
    again = read(p, "KSFILE", key(1), &out, 0x04);
    write_held = write(p, "KSFILE", record(2));
    std::string n = name8("KSFILE"), rid = key(1);
    delete_held = cmd(p, kDelete, {{1, n.data()}, {4, rid.data()}});
    uint8_t bid[2] = {0, 4};
    start1 = cmd(p, kStartBrowse, {{1, n.data()}, {3, bid}, {4, rid.data()}});
    // Browse 4 is already active in this task, so starting it a second time is refused. A
    // different number would be accepted, as the browse with number 5 further down relies on.
    start2 = cmd(p, kStartBrowse, {{1, n.data()}, {3, bid}, {4, rid.data()}});
    std::string es = name8("ESFILE");
    uint8_t rba[4] = {0, 0, 0, 1};
    // An entry-sequenced file refuses the delete because of its organisation, and the next command
    // asks for a generic key where the identifier is a record number. Neither needs a record to
    // exist.
    es_delete = cmd(p, kDelete, {{1, es.data()}, {4, rba}}, 0, 0x80);
    std::string rr = name8("RRFILE");
    rr_generic = cmd(p, kDelete, {{1, rr.data()}, {4, rba}}, 0x02, 0x40);
    uint8_t gbid[2] = {0, 5}, kl4[2] = {0, 4};
    // A browse started with a four-byte generic key is the precondition for the next check: such a
    // browse cannot be read backwards.
    cmd(p, kStartBrowse, {{1, n.data()}, {3, gbid}, {4, rid.data()}, {5, kl4}}, 0, 0x40);
    std::string area(100, '\0');
    uint8_t len[2] = {0, 100};
    prev_generic = cmd(p, kReadPrevious,
                       {{1, n.data()}, {2, area.data()}, {3, len}, {4, rid.data()}, {5, kl4}, {6, gbid}});
  });
  EXPECT_EQ(held.resp, 0u);
  EXPECT_EQ(again.resp2, 28u);
  EXPECT_EQ(write_held.resp2, 29u);
  EXPECT_EQ(delete_held.resp2, 32u);
  EXPECT_EQ(start1.resp, 0u);
  EXPECT_EQ(start2.resp2, 33u);
  EXPECT_EQ(es_delete.resp2, 21u);
  EXPECT_EQ(rr_generic.resp2, 22u);
  EXPECT_EQ(prev_generic.resp2, 24u);
  // The individual checks compare just the reasons; the response 16 and the first rcode byte 0x08
  // are common to these seven refusals and are checked together.
  for (const Result* r :
       {&again, &write_held, &delete_held, &start2, &es_delete, &rr_generic, &prev_generic}) {
    EXPECT_EQ(r->resp, 16u);
    EXPECT_EQ(r->rcode[0], 0x08);
  }
}

TEST_F(FileCommands, LocateModeHandsOutBuffersThatStayValid) {
  const uint8_t* first = nullptr;
  const uint8_t* second = nullptr;
  std::string seen_first, seen_after;
  Result r1, r2;
  task([&](vosk::Program& p) {
    write(p, "KSFILE", record(1));
    write(p, "KSFILE", record(2));
    std::string n = name8("KSFILE"), rid1 = key(1), rid2 = key(2);
    // In locate mode the command stores the buffer's address in this pointer. It starts as 1,
    // which is no usable address, so a front end that used the incoming value would fail.
    void* ptr1 = reinterpret_cast<void*>(1);
    void* ptr2 = nullptr;
    uint8_t len[2] = {0, 100};
    r1 = cmd(p, kRead, {{1, n.data()}, {2, &ptr1}, {3, len}, {4, rid1.data()}}, 0x01);
    first = static_cast<const uint8_t*>(ptr1);
    // The bytes are copied at once, using the returned length, because a later locate read may use
    // the buffer again.
    seen_first.assign(reinterpret_cast<const char*>(first), vosk_be16(len));
    vosk_set_be16(len, 100);
    // This read is for update, so its buffer belongs to a held record. The plain read that follows
    // must get a different buffer, and the held one is looked at again after it.
    r2 = cmd(p, kRead, {{1, n.data()}, {2, &ptr2}, {3, len}, {4, rid2.data()}}, 0x01, 0, 0x04);
    second = static_cast<const uint8_t*>(ptr2);
    vosk_set_be16(len, 100);
    void* ptr3 = nullptr;
    cmd(p, kRead, {{1, n.data()}, {2, &ptr3}, {3, len}, {4, rid1.data()}}, 0x01);
    seen_after.assign(reinterpret_cast<const char*>(second), 60);
    EXPECT_NE(ptr3, ptr2);
  });
  EXPECT_EQ(r1.resp, 0u);
  EXPECT_EQ(r2.resp, 0u);
  EXPECT_EQ(seen_first, record(1));
  EXPECT_EQ(seen_after, record(2));  // the held record's buffer was not reused
}

TEST_F(FileCommands, InternalCloseOfAFileNotOpen) {
  Result not_open, closed;
  task([&](vosk::Program& p) {
    std::string n = name8("KSFILE");
    // The file has a definition but has not been opened, so the close is refused and does not open
    // it first. The write then opens it, and the same close succeeds.
    not_open = cmd(p, kInternalClose, {{1, n.data()}});
    write(p, "KSFILE", record(1));
    closed = cmd(p, kInternalClose, {{1, n.data()}});
  });
  EXPECT_EQ(not_open.resp, 19u);
  EXPECT_EQ(not_open.resp2, 50u);
  EXPECT_EQ(not_open.rcode[0], 0x0C);
  EXPECT_EQ(closed.resp, 0u);
}


// A close sent from another process of the region through KJ_TMP function 14, as system
// programming sends it: the next command of this process serves it first (the file closes
// and the sender gets result 0), then opens the file again on first use.
TEST_F(Participant, CloseSentByAnotherProcessIsServedByTheNextCommand) {
  ProcessFileEntry* e = entry("KSFILE");
  ASSERT_NE(e->fhcb.open_mode, rfh::kModeNotOpen);
  pid_t sender = close_sender("KSFILE");
  // The command must not be issued before the sender's element is queued for this process, or it
  // would run without serving anything. The time limit keeps a failed sender from hanging the
  // test.
  EXPECT_TRUE(wait_until([&] { return h_->block().pcb->elements.raw() != 0; }, 10000));
  Result r;
  std::string out;
  const size_t before = module_calls();
  task([&](vosk::Program& p) { r = read(p, "KSFILE", key(2), &out); });
  // The module was entered twice since the count was taken. If the request had been left unserved,
  // the file would have stayed open and the count would not have moved.
  const bool closed_first = module_calls() == before + 2;
  EXPECT_EQ(wait_child(sender, 10000), 0);
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(out, record(2));
  EXPECT_TRUE(closed_first);  // a close and an open
  EXPECT_NE(e->fhcb.open_mode, rfh::kModeNotOpen);
}


// The same close sent to two task processes: each serves it at its next command, so the file
// closes in both and opens again on first use there; the sender's answer counts both.
TEST_F(Participant, CloseSentToTwoProcessesClosesInBoth) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The other process opens the file, reports that with one byte, waits for its own copy of the
  // request and then reads again. The exit codes 10 to 14 tell which of these steps failed.
  pid_t other = task_process([&](vosk::Program& p) {
    std::string out;
    if (read(p, "KSFILE", key(1), &out).resp != 0) return 10;
    char x = 1;
    if (::write(ready[1], &x, 1) != 1) return 11;
    if (!wait_until([&] { return h_->block().pcb->elements.raw() != 0; }, 10000)) return 12;
    const Result r = read(p, "KSFILE", key(2), &out);
    if (r.resp != 0 || out != record(2)) return 13;
    return entry("KSFILE")->fhcb.open_mode != rfh::kModeNotOpen ? 0 : 14;
  });
  ::close(ready[1]);  // a process that ends without its word ends the read
  char x = 0;
  // The close may be sent only once the file is open in the other process too; otherwise there
  // would be nothing to close there and its trace would be missing.
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  const std::set<uint32_t> before = closing_processes();
  pid_t sender = close_sender("KSFILE");
  EXPECT_TRUE(wait_until([&] { return h_->block().pcb->elements.raw() != 0; }, 10000));
  Result r;
  std::string out;
  // This process serves its copy of the request here. The sender waits for both answers, so it can
  // be waited for only after this task and after the other process has gone on.
  task([&](vosk::Program& p) { r = read(p, "KSFILE", key(2), &out); });
  EXPECT_EQ(wait_child(other, 20000), 0);
  EXPECT_EQ(wait_child(sender, 20000), 0);  // both answered 0
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(out, record(2));
  EXPECT_NE(entry("KSFILE")->fhcb.open_mode, rfh::kModeNotOpen);
  std::set<uint32_t> closed = closing_processes();
  // Processes that had closed before the request are removed, so what remains comes from this
  // close. Exactly two identifiers are expected, this process and the other one.
  for (uint32_t pid : before) closed.erase(pid);
  EXPECT_EQ(closed, (std::set<uint32_t>{static_cast<uint32_t>(::getpid()),
                                        static_cast<uint32_t>(other)}));
  ::close(ready[0]);
}

// Another process holds the base's definition lock and then asks for the path's while this
// process opens the file through the path: both definitions are locked base first, so
// neither waits for the other.
TEST_F(FileCommands, OpeningThroughAPathLocksTheBaseFirst) {
  FileDefinition* base = definition("KSFILE");
  FileDefinition* path = definition("KSPATH");
  ASSERT_NE(base, nullptr);
  ASSERT_NE(path, nullptr);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t other = fork_child([&] {
    qrv::testing::begin_child(h_->region().anchor());
    qrv::testing::Requester r;
    if (r.call(1) != 0) return 10;
    EnqueueOwner* held = nullptr;
    auto enqueue = [&held](FileDefinition* d, uint8_t op) {
      uint8_t name[4];
      // The lock is named by the definition's address, cut to four bytes with the high byte first.
      // Both processes have to form the same name, so the definition must have the same address in
      // both.
      vosk_set_be32(name, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d)));
      TmpRequest req{};
      req.function = kTmpEnqueue;
      req.operation = op;
      req.entry = name;
      req.key_class = 4;
      tmp_service(&req);
      // On entry req.entry points to the name; after a successful request with waiting it is taken
      // as the lock's owner element. A release must not overwrite held, hence the test of the
      // operation.
      if (req.result == 0 && op == kOpEnqUowWait) held = static_cast<EnqueueOwner*>(req.entry);
      return req.result;
    };
    if (enqueue(base, kOpEnqUowWait) != 0 || held == nullptr) return 11;
    // The owner is kept in its own variable because the later request for the path's lock changes
    // held, while the wait below needs the base's.
    EnqueueOwner* base_lock = held;
    char x = 1;
    if (::write(ready[1], &x, 1) != 1) return 12;
    // The path's lock is asked for once the other process waits for the base's.
    if (!qrv::wait_until([&] {
          // The list of waiters is shared between processes, so it is read under the area lock,
          // which is given up again before the next look so that the other process can add itself.
          lock_area();
          const bool waited_for = static_cast<bool>(base_lock->waiters);
          unlock_area();
          return waited_for;
        }, 20000)) {
      return 14;
    }
    // This is the decisive step. If the opening process had taken the path's lock first, it would
    // now hold that one and wait for the base, while this process waits for the path, and neither
    // could go on.
    if (enqueue(path, kOpEnqUowWait) != 0) return 13;
    enqueue(path, kOpDeqUow);
    enqueue(base, kOpDeqUow);
    r.call(2);
    return 0;
  });
  ::close(ready[1]);  // a process that ends without its word ends the read
  char x = 0;
  // The byte arrives after the base's lock has been obtained, so the open below is certain to meet
  // a lock that is already held.
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  Result r;
  std::string out;
  task([&](vosk::Program& p) { r = read(p, "KSPATH", "ALT1    ", &out); });
  EXPECT_EQ(wait_child(other, 20000), 0);
  EXPECT_EQ(r.resp, 13u);  // opened; no such record
  EXPECT_EQ(definition("KSFILE")->open_state, kFileOpen);
  ::close(ready[0]);
}


TEST_F(FileCommands, RemoteKindNamingThisRegionIsNotShipped) {
  FileDefinition* d = definition("REMOTE");
  ASSERT_NE(d, nullptr);
  // The definition keeps its remote kind and only its system identifier changes. The decision to
  // ship a command must therefore compare the identifier with this region's and not rest on the
  // kind alone.
  std::memcpy(d->system_id, h_->region().area()->system_id, 4);
  h_->record_slot(Slot::Filex);
  Result r;
  task([&](vosk::Program& p) {
    std::string out;
    r = read(p, "REMOTE", "KEY0000001", &out);
  });
  EXPECT_TRUE(h_->slot_calls().empty());
  EXPECT_EQ(r.resp, 21u);  // served here: there is no such data file in this region
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.rcode + 1), 2), "35");
}

}  // namespace
}  // namespace qrv::fc
