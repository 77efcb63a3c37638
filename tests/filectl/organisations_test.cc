// The organisations' behaviour as an application sees it: each row is a file command (or a
// short run of them) issued by a task, checked by its response, the bytes it gave back and
// the arguments it changed; what it wrote is read back by a later task after a fresh open.
#include "tests/filectl/fc_fixture.h"

namespace qrv::fc {
namespace {

// One command's outcome as a row compares it: response, second response, what came back.
struct Got {
  uint32_t resp = 0, resp2 = 0;
  std::string out;
  // The comparison covers the bytes as well as both responses, so a row that expects no data must
  // find `out` empty.
  bool operator==(const Got&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << g.resp << "/" << g.resp2 << " \"" << g.out << "\"";
}

class Organisations : public FileCommands {
 protected:
  // Read of KSFILE or KSPATH: mode from options 5 (X'20' greater-or-equal, X'40' generic),
  // key length argument when kl >= 0, an area of `area` bytes; out is what the area got.
  static Got ks_read(vosk::Program& p, const char* file, std::string rid, uint8_t o5 = 0,
                     int kl = -1, uint16_t area = 100) {
    // The area starts as NULs at its full size, because the command writes straight into the
    // string's storage.
    std::string n = name8(file), out(area, '\0');
    uint8_t len[2], klen[2];
    vosk_set_be16(len, area);
    // With the default `kl` of -1 this stores X'FFFF', which does no harm: argument 5 is passed
    // only when `kl` is zero or more. A length of 0 is therefore passed, and differs from giving
    // none.
    vosk_set_be16(klen, static_cast<uint16_t>(kl));
    Result r = kl >= 0 ? cmd(p, kRead, {{1, n.data()}, {2, out.data()}, {3, len}, {4, rid.data()},
                                        {5, klen}}, 0, o5)
                       : cmd(p, kRead, {{1, n.data()}, {2, out.data()}, {3, len}, {4, rid.data()}},
                             0, o5);
    // The length argument is read back after the command and capped at the area, so a returned
    // length above the area cannot make `out` grow beyond the bytes supplied.
    out.resize(std::min<size_t>(vosk_be16(len), area));
    // Responses 15 (a duplicate follows) and 22 (length) still deliver data, so their bytes are
    // kept. Any other failure gives an empty string, or the row would be compared with an area of
    // NULs.
    return {r.resp, r.resp2, r.resp == 0 || r.resp == 15 || r.resp == 22 ? out : ""};
  }
  // A browse command on browse id `bid`; read next and previous give the record's key.
  static Got browse(vosk::Program& p, const char* file, uint16_t fn, uint16_t bid,
                    std::string* rid, uint8_t o5 = 0) {
    // `rid` is the caller's own string, not a copy, so what one command leaves in it is what the
    // next command on that browse receives.
    std::string n = name8(file), out(100, '\0');
    uint8_t id[2], len[2] = {0, 100};
    vosk_set_be16(id, bid);
    // The browse id is argument 3 for start, reset and end, but argument 6 for the two reads,
    // where argument 3 is the length.
    Result r = fn == kStartBrowse || fn == kResetBrowse || fn == kEndBrowse
                   ? cmd(p, fn, {{1, n.data()}, {3, id}, {4, rid->data()}}, 0, o5)
                   : cmd(p, fn, {{1, n.data()}, {2, out.data()}, {3, len}, {4, rid->data()},
                                 {6, id}}, 0, o5);
    const bool record = (fn == kReadNext || fn == kReadPrevious) && (r.resp == 0 || r.resp == 15);
    // The first 16 bytes are the record's own key even when browsing KSPATH by the alternate key,
    // so a row can tell which of several duplicates came back.
    return {r.resp, r.resp2, record ? out.substr(0, 16) : ""};
  }
  // The length passed is that of `rec` as given, so a row can offer a record shorter or longer
  // than the file allows. Without a `rid` the first 16 bytes of the record serve as the key.
  static Got ks_write(vosk::Program& p, std::string rec, std::string rid = "") {
    if (rid.empty()) rid = rec.substr(0, 16);
    std::string n = name8("KSFILE");
    uint8_t len[2];
    vosk_set_be16(len, static_cast<uint16_t>(rec.size()));
    Result r = cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {3, len}, {4, rid.data()}});
    return {r.resp, r.resp2, ""};
  }
};

TEST_F(Organisations, KeySequencedRows) {
  struct Row {
    const char* what;
    std::function<Got(vosk::Program&)> issue;
    Got expected;
  };
  const std::string all_ff(16, '\xFF');
  // The rows hold these by reference, so a position carries over from row to row until a row
  // assigns a new key.
  std::string b1, b2;  // identifiers of two browses
  // The rows run in order within one task and build on each other. Keys 2, 4, 6 and 8 exist at the
  // start; the two length rows add 10 and 12, which the later browses expect to meet. Moving or
  // removing a row can change the results of those after it.
  const Row rows[] = {
      {"read equal", [&](vosk::Program& p) { return ks_read(p, "KSFILE", key(4)); },
       {0, 0, record(4)}},
      {"read equal, missing", [&](vosk::Program& p) { return ks_read(p, "KSFILE", key(3)); },
       {13, 80, ""}},
      {"read greater-or-equal", [&](vosk::Program& p) { return ks_read(p, "KSFILE", key(3), 0x20); },
       {0, 0, record(4)}},
      {"read generic", [&](vosk::Program& p) { return ks_read(p, "KSFILE", "KEY00000000000", 0x40, 14); },
       {0, 0, record(2)}},
      {"read generic, no match", [&](vosk::Program& p) { return ks_read(p, "KSFILE", "KEY9", 0x40, 4); },
       {13, 80, ""}},
      {"read generic, L = 0", [&](vosk::Program& p) { return ks_read(p, "KSFILE", key(8), 0x40, 0); },
       {0, 0, record(2)}},
      {"read generic greater-or-equal: no comparison", [&](vosk::Program& p) {
         // KDZ sorts below the keys that begin with KEY, so the search lands on record 2, and it
         // is returned although its first three bytes differ. The next row drops only the X'20'
         // bit and gets not found.
         return ks_read(p, "KSFILE", "KDZ", 0x60, 3); }, {0, 0, record(2)}},
      {"read generic: compared", [&](vosk::Program& p) { return ks_read(p, "KSFILE", "KDZ", 0x40, 3); },
       {13, 80, ""}},
      {"short area", [&](vosk::Program& p) { return ks_read(p, "KSFILE", key(6), 0, -1, 30); },
       {22, 11, record(6).substr(0, 30)}},
      {"write below the minimum", [&](vosk::Program& p) { return ks_write(p, key(10) + "AL"); },
       {0, 0, ""}},
      {"write above the maximum", [&](vosk::Program& p) { return ks_write(p, record(12, 120)); },
       {22, 12, ""}},
      {"duplicate write", [&](vosk::Program& p) { return ks_write(p, record(2)); }, {14, 150, ""}},
      {"rewrite changing the key", [&](vosk::Program& p) {
         std::string n = name8("KSFILE"), rid = key(2), area(100, '\0'), rec = record(3);
         uint8_t len[2] = {0, 100}, len60[2] = {0, 60};
         cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len}, {4, rid.data()}}, 0, 0, 0x04);
         // No record identifier is passed: the rewrite applies to the record held by the read for
         // update just before, whose key is 2 while the new bytes carry key 3.
         Result r = cmd(p, kRewrite, {{1, n.data()}, {2, rec.data()}, {3, len60}});
         // Ends the update begun by the read, since the rewrite was refused and later rows use the
         // same file in the same task.
         cmd(p, kUnlock, {{1, n.data()}});
         return Got{r.resp, r.resp2, ""}; }, {16, 23, ""}},
      {"path over duplicates, first", [&](vosk::Program& p) { return ks_read(p, "KSPATH", "ALT0    "); },
       {15, 140, record(2)}},
      {"path: start", [&](vosk::Program& p) {
         b1 = "ALT0    ";
         return browse(p, "KSPATH", kStartBrowse, 9, &b1); }, {0, 0, ""}},
      {"path: next", [&](vosk::Program& p) { return browse(p, "KSPATH", kReadNext, 9, &b1); },
       {15, 140, key(2)}},
      {"path: next", [&](vosk::Program& p) { return browse(p, "KSPATH", kReadNext, 9, &b1); },
       {15, 140, key(4)}},
      {"path: next", [&](vosk::Program& p) { return browse(p, "KSPATH", kReadNext, 9, &b1); },
       {15, 140, key(6)}},
      {"path: next", [&](vosk::Program& p) { return browse(p, "KSPATH", kReadNext, 9, &b1); },
       {15, 140, key(8)}},
      {"path: next, the last duplicate (the cut record)", [&](vosk::Program& p) {
         // Response 15 turns to 0 here because no further duplicate follows. Key 10 does not
         // appear on this path: it was written with only AL after its key, so it has no ALT0.
         return browse(p, "KSPATH", kReadNext, 9, &b1); }, {0, 0, key(12)}},
      {"start", [&](vosk::Program& p) {
         b1 = key(4);
         return browse(p, "KSFILE", kStartBrowse, 1, &b1); }, {0, 0, ""}},
      {"next", [&](vosk::Program& p) { return browse(p, "KSFILE", kReadNext, 1, &b1); },
       {0, 0, key(4)}},
      {"next", [&](vosk::Program& p) { return browse(p, "KSFILE", kReadNext, 1, &b1); },
       {0, 0, key(6)}},
      {"previous after next: the same record", [&](vosk::Program& p) {
         return browse(p, "KSFILE", kReadPrevious, 1, &b1); }, {0, 0, key(6)}},
      {"a second browse starts", [&](vosk::Program& p) {
         b2 = key(8);
         return browse(p, "KSFILE", kStartBrowse, 2, &b2); }, {0, 0, ""}},
      {"second: next", [&](vosk::Program& p) { return browse(p, "KSFILE", kReadNext, 2, &b2); },
       {0, 0, key(8)}},
      {"first goes on backward", [&](vosk::Program& p) {
         // Browse 1 moves from 6 to 4 although browse 2 read key 8 in between; each browse id
         // keeps its own position.
         return browse(p, "KSFILE", kReadPrevious, 1, &b1); }, {0, 0, key(4)}},
      {"second goes on", [&](vosk::Program& p) { return browse(p, "KSFILE", kReadNext, 2, &b2); },
       {0, 0, key(10)}},
      {"identifier changed between nexts", [&](vosk::Program& p) {
         // Browse 2 last returned key 10, so an untouched identifier would lead on to 12. Changing
         // it repositions the browse, and the next read returns key 4 itself.
         b2 = key(4);
         return browse(p, "KSFILE", kReadNext, 2, &b2); }, {0, 0, key(4)}},
      {"next past the end", [&](vosk::Program& p) {
         b2 = key(12);
         // This read takes the last record, 12, and its result is dropped; the one after it meets
         // the end of the file.
         browse(p, "KSFILE", kReadNext, 2, &b2);
         return browse(p, "KSFILE", kReadNext, 2, &b2); }, {20, 90, ""}},
      {"previous after a start on a missing key", [&](vosk::Program& p) {
         std::string rid = key(5);
         // Key 5 does not exist, so the start needs greater-or-equal. The read backward then
         // answers not found, even though keys 2 and 4 lie below.
         browse(p, "KSFILE", kStartBrowse, 3, &rid, 0x20);
         return browse(p, "KSFILE", kReadPrevious, 3, &rid); }, {13, 80, ""}},
      {"previous after an all-X'FF' start", [&](vosk::Program& p) {
         std::string rid = all_ff;
         browse(p, "KSFILE", kStartBrowse, 4, &rid, 0x20);
         return browse(p, "KSFILE", kReadPrevious, 4, &rid); }, {0, 0, key(12)}},
  };
  std::vector<Got> got;
  task([&](vosk::Program& p) {
    for (int n : {2, 4, 6, 8}) ks_write(p, record(n));
    for (const Row& row : rows) got.push_back(row.issue(p));
  });
  // The loop below runs only over the results collected, so without this check a task that stopped
  // early would pass on fewer rows.
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], rows[i].expected) << rows[i].what;
  // Read back after a fresh open: the padded record, the cut one, key 2 unchanged.
  close_files();
  Got padded, cut, two;
  task([&](vosk::Program& p) {
    padded = ks_read(p, "KSFILE", key(10));
    cut = ks_read(p, "KSFILE", key(12));
    two = ks_read(p, "KSFILE", key(2));
  });
  // The 18 bytes written came back as 24, filled with spaces to the minimum length.
  EXPECT_EQ(padded, (Got{0, 0, key(10) + "AL" + std::string(6, ' ')}));
  // The write answered 22 but still stored the record, cut from 120 bytes to 100.
  EXPECT_EQ(cut, (Got{0, 0, record(12, 100)}));
  EXPECT_EQ(two, (Got{0, 0, record(2)}));
}

// Generic deletes by a task, with the count argument.
TEST_F(Organisations, GenericDeletesCount) {
  struct Row {
    std::string prefix;
    uint16_t kl;
    Got expected;  // out: the count
  };
  const Row rows[] = {
      {"KEY000000000001", 15, {0, 0, "3"}},  // keys 10, 12, 14
      {"KEY9", 4, {13, 80, "0"}},
      {"", 0, {0, 0, "2"}},  // the rest: keys 2, 4
  };
  std::vector<Got> got;
  task([&](vosk::Program& p) {
    for (int n : {2, 4, 10, 12, 14}) ks_write(p, record(n));
    for (const Row& row : rows) {
      // Only the first `kl` bytes take part in the match; the spaces just fill the identifier to
      // 16 bytes. With length 0 the blank identifier matches whatever is left.
      std::string n = name8("KSFILE"), rid = row.prefix + std::string(16 - row.prefix.size(), ' ');
      // The count starts as X'FFFF', so the expected 0 in the no-match row shows that the command
      // stored it.
      uint8_t count[2] = {0xFF, 0xFF}, kl[2];
      vosk_set_be16(kl, row.kl);
      // For a delete, argument 3 is the count returned, not a record length.
      Result r = cmd(p, kDelete, {{1, n.data()}, {3, count}, {4, rid.data()}, {5, kl}}, 0, 0x40);
      got.push_back({r.resp, r.resp2, std::to_string(vosk_be16(count))});
    }
  });
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], rows[i].expected) << rows[i].prefix;
  close_files();
  Got left;
  // A generic read of length 0 would return the first record of a file that had one, so not found
  // here means the file is empty.
  task([&](vosk::Program& p) { left = ks_read(p, "KSFILE", "", 0x40, 0); });
  EXPECT_EQ(left.resp, 13u);  // nothing left
}

TEST_F(Organisations, EntrySequencedRewriteOfAnotherLength) {
  Result held, refused;
  task([&](vosk::Program& p) {
    std::string n = name8("ESFILE"), data(100, 'x'), area(100, '\0');
    uint8_t rba[4] = {}, len[2] = {0, 100};
    cmd(p, kWrite, {{1, n.data()}, {2, data.data()}, {3, len}, {4, rba}}, 0, 0x80);
    // The first record is addressed as 1, not 0; the read after the fresh open uses the same
    // address.
    vosk_set_be32(rba, 1);
    held = cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len}, {4, rba}}, 0, 0x80, 0x04);
    std::string shorter(50, 'y');
    uint8_t len50[2] = {0, 50};
    // The record held is 100 bytes and the new one 50. The refusal must also leave the stored
    // bytes alone, which the second task checks.
    refused = cmd(p, kRewrite, {{1, n.data()}, {2, shorter.data()}, {3, len50}, {4, rba}}, 0, 0x80);
  });
  EXPECT_EQ(held.resp, 0u);
  EXPECT_EQ(refused.resp, 16u);
  EXPECT_EQ(refused.resp2, 110u);
  close_files();
  Result r;
  std::string area(100, '\0');
  task([&](vosk::Program& p) {
    std::string n = name8("ESFILE");
    uint8_t rba[4] = {0, 0, 0, 1}, len[2] = {0, 100};
    r = cmd(p, kRead, {{1, n.data()}, {2, area.data()}, {3, len}, {4, rba}}, 0, 0x80);
  });
  EXPECT_EQ(r.resp, 0u);
  EXPECT_EQ(area, std::string(100, 'x'));  // unchanged
}

TEST_F(Organisations, RelativeRecordRows) {
  // No length argument is passed, so `area` must already have the record's full 80 bytes.
  auto rr = [](vosk::Program& p, uint16_t fn, uint32_t number, std::string* area,
               uint8_t o5 = 0, uint8_t o6 = 0) {
    std::string n = name8("RRFILE");
    uint8_t rrn[4];
    vosk_set_be32(rrn, number);
    return cmd(p, fn, {{1, n.data()}, {2, area->data()}, {4, rrn}}, 0x02, o5, o6);
  };
  Result read5, missing, missing_update, start, next;
  uint32_t next_number = 0;
  std::string got5(80, '\0'), scratch(80, '\0'), highest(80, '\0');
  task([&](vosk::Program& p) {
    std::string rec3(80, '3'), rec5(80, '5');
    std::string n = name8("RRFILE");
    // Records 3 and 5 are written and 4 is left empty, for the two reads that must find nothing.
    for (auto [number, rec] : {std::make_pair(3u, &rec3), std::make_pair(5u, &rec5)}) {
      uint8_t rrn[4];
      vosk_set_be32(rrn, number);
      cmd(p, kWrite, {{1, n.data()}, {2, rec->data()}, {4, rrn}}, 0x02);
    }
    read5 = rr(p, kRead, 5, &got5);
    missing = rr(p, kRead, 4, &scratch);
    missing_update = rr(p, kRead, 4, &scratch, 0, 0x04);
    // The highest possible number with greater-or-equal places the browse at the last record. The
    // read next then replaces the number in `rrn`, from X'FFFFFFFF' to 5.
    uint8_t rrn[4] = {0xFF, 0xFF, 0xFF, 0xFF}, bid[2] = {0, 1}, len[2] = {0, 80};
    start = cmd(p, kStartBrowse, {{1, n.data()}, {3, bid}, {4, rrn}}, 0x02, 0x20);
    next = cmd(p, kReadNext, {{1, n.data()}, {2, highest.data()}, {3, len}, {4, rrn}, {6, bid}},
               0x02);
    next_number = vosk_be32(rrn);
  });
  EXPECT_EQ(read5.resp, 0u);
  EXPECT_EQ(got5, std::string(80, '5'));  // the full length
  EXPECT_EQ(missing.resp, 13u);
  EXPECT_EQ(missing_update.resp, 13u);
  EXPECT_EQ(start.resp, 0u);
  EXPECT_EQ(next.resp, 0u);
  EXPECT_EQ(next_number, 5u);  // the highest record
  EXPECT_EQ(highest, std::string(80, '5'));
}

}  // namespace
}  // namespace qrv::fc
