// From records to installed-entry images: the bytes each table's readers use, and the
// records the install step must refuse.
#include "outside/rdinstall/entry_images.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/bytes/bytes.h"
#include "global/calls/rd_records.h"

namespace qrv::install {
namespace {

using namespace qrv::rd;

// A record as the file would hold it: the key built from group, type and name at the front, and
// zeros in the rest of the area. Each test fills in only the fields it needs, and the mapper sees
// the others as blank or 0.
struct Rec {
  uint8_t b[kRdArea] = {};
  Rec(const char* group, uint8_t type, const char* name) {
    RdKey k = make_key(group, type, name);
    std::memcpy(b, k.bytes, kRdKeyLen);
  }
  // The reference points into b, so a change made through it is seen by the next map_record call
  // on the same Rec.
  template <typename T> T& as() { return rd::as<T>(b); }
};

// Takes a fixed number of bytes, zeros included, so a comparison also checks the padding of a text
// field.
std::string bytes(const EntryImage& img, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(img.bytes + at), n);
}

// Every byte of the image outside the named ranges is 0.
void expect_rest_zero(const EntryImage& img, std::initializer_list<std::pair<size_t, size_t>> named) {
  // The ranges are pairs of offset and size, so {0x14, 4} covers 0x14 to 0x17. The scan ends at
  // img.length; bytes of the buffer beyond the entry are not looked at.
  for (size_t i = 0; i < img.length; ++i) {
    bool in = false;
    for (auto [at, n] : named) in = in || (i >= at && i < at + n);
    if (!in) {
      EXPECT_EQ(img.bytes[i], 0) << "byte +0x" << std::hex << i;
    }
  }
}

// The default system id QRV1 is the region's own in these tests, so a record that names it must
// come out as local. A wrong outcome is reported with the refusal text, but the image is still
// returned and the test goes on.
EntryImage map_ok(Rec& r, const std::string& sysid = "QRV1") {
  EntryImage img;
  std::string why;
  EXPECT_EQ(map_record(r.b, sysid, img, why), MapOutcome::kInstall) << why;
  return img;
}

// Checks both layouts of the transaction entry. The local record sets each field to a value that
// can be found again at its offset, and the remote one shows the program field divided into system
// and transaction.
TEST(EntryImages, Transactions) {
  Rec local("G1", kTransaction, "ABCD");
  auto& t = local.as<TransactionRec>();
  set_text(t.program, "PROG1");
  set_be16(t.twa_length, 300);
  t.priority = 9;
  t.input_translation = 1;
  t.disabled = 1;
  // The last of the three key bytes is set, which must arrive at 0x26. The flag follows at 0x27,
  // so one range of 4 bytes from 0x24 covers both.
  t.security_key[2] = 0x04;
  t.security_flag = 1;
  // The last of eight key bytes, expected at 0x28 + 7 = 0x2f.
  t.default_keys[7] = 0x01;
  set_text(t.remote_sysid, "QRV1");  // the region's own id: local
  EntryImage img = map_ok(local);
  EXPECT_EQ(img.function, kTmpTransactions);
  EXPECT_EQ(img.length, 48u);
  EXPECT_EQ(bytes(img, 0x08, 4), "ABCD");
  EXPECT_EQ(bytes(img, 0x0c, 8), "PROG1   ");
  EXPECT_EQ(load_be16(img.bytes + 0x14), 300);
  EXPECT_EQ(load_be16(img.bytes + 0x16), 300);
  EXPECT_EQ(img.bytes[0x18], 1);
  EXPECT_EQ(img.bytes[0x1c], 9);
  EXPECT_EQ(img.bytes[0x1d], 0);
  EXPECT_EQ(img.bytes[0x1f], 1);
  EXPECT_EQ(img.bytes[0x26], 0x04);
  EXPECT_EQ(img.bytes[0x27], 1);
  EXPECT_EQ(img.bytes[0x2f], 0x01);
  expect_rest_zero(img, {{0x08, 4}, {0x0c, 8}, {0x14, 4}, {0x18, 1}, {0x1c, 1}, {0x1f, 1}, {0x24, 4}, {0x28, 8}});

  // No program is set here, which a local transaction would be refused for; the remote system id
  // makes the record acceptable.
  Rec remote("G1", kTransaction, "RMT1");
  set_text(remote.as<TransactionRec>().remote_sysid, "SYS2");
  set_text(remote.as<TransactionRec>().remote_tran, "TR2");
  img = map_ok(remote);
  EXPECT_EQ(bytes(img, 0x0c, 4), "SYS2");
  EXPECT_EQ(bytes(img, 0x10, 4), "TR2 ");
  EXPECT_EQ(img.bytes[0x1d], 1);
}

// Sets the same remote name and system in every case, so the expected text at 0x24 shows that kind
// 2 alone selects the remote name and that the other kinds store the group.
TEST(EntryImages, Programs) {
  struct Case { uint8_t kind; const char* at24; } cases[] = {
      {0, "G1      "}, {1, "G1      "}, {2, "PROG9   "}, {3, "G1      "}};
  for (const auto& c : cases) {
    Rec r("G1", kProgram, "PROG1");
    auto& p = r.as<ProgramRec>();
    p.kind = c.kind;
    set_text(p.remote_name, "PROG9");
    set_text(p.remote_sysid, "SYS2");
    p.reentrant = 1;
    p.disabled = 1;
    p.security_key[0] = 0x80;
    EntryImage img = map_ok(r);
    EXPECT_EQ(img.function, kTmpPrograms);
    EXPECT_EQ(img.length, 48u);
    EXPECT_EQ(bytes(img, 0x0c, 8), "PROG1   ");
    EXPECT_EQ(bytes(img, 0x08, 4), "SYS2");
    EXPECT_EQ(img.bytes[0x18], 1);
    EXPECT_EQ(img.bytes[0x19], c.kind);
    EXPECT_EQ(img.bytes[0x1c], 0x80);
    EXPECT_EQ(img.bytes[0x2c], 1);
    EXPECT_EQ(bytes(img, 0x24, 8), c.at24) << int(c.kind);
    expect_rest_zero(img, {{0x08, 4}, {0x0c, 8}, {0x18, 2}, {0x1c, 3}, {0x24, 8}, {0x2c, 1}});
  }
}

TEST(EntryImages, Files) {
  // The first four rows are local, with a system id that is blank, empty or the region's own, and
  // cover each organisation. The last two are remote: with no data-set name the file's own name is
  // used, and the 10 characters of RCUSTOMERS are cut to 8.
  struct Case { uint8_t org; const char* sysid; const char* dsname; uint8_t kind; const char* at24; } cases[] = {
      {0, "    ", "/d/cust.dat", 0, "G1      "},
      {1, "QRV1", "", 1, "G1      "},
      {2, "", "", 2, "G1      "},
      {3, "", "", 4, "G1      "},
      {0, "SYS2", "", 8, "CUST    "},
      {0, "SYS2", "RCUSTOMERS", 8, "RCUSTOME"},
  };
  for (const auto& c : cases) {
    Rec r("G1", kFile, "CUST");
    auto& f = r.as<FileRec>();
    f.organisation = c.org;
    set_text(f.remote_sysid, c.sysid);
    // An empty name is skipped so the field keeps its zeros, which the mapper must treat as blank
    // just like spaces.
    if (*c.dsname) set_text(f.dsname, c.dsname);
    // Set in every case, though it may appear in the image only for a local path, organisation 3.
    set_text(f.base_name, "BASEF");
    f.read_refused = 1; f.update_refused = 1; f.write_refused = 1; f.browse_refused = 1; f.delete_refused = 1;
    f.record_format = 1;
    set_be16(f.record_length, 200);
    set_be16(f.min_length, 10);
    // An 8-byte key at position 5 ends at byte 12, well within the record length of 200 and so
    // accepted.
    set_be16(f.key_length, 8);
    set_be16(f.key_position, 5);
    f.security_key[1] = 0x10;
    EntryImage img = map_ok(r);
    EXPECT_EQ(img.function, kTmpFiles);
    EXPECT_EQ(img.length, 72u);
    EXPECT_EQ(bytes(img, 0x0c, 8), "CUST    ");
    EXPECT_EQ(img.bytes[0x19], c.kind) << int(c.org) << c.sysid;
    EXPECT_EQ(bytes(img, 0x24, 8), c.at24);
    // A local file keeps zeros in the system id field even when its record names QRV1.
    EXPECT_EQ(bytes(img, 0x08, 4), c.kind == 8 ? std::string("SYS2") : std::string(4, '\0'));
    EXPECT_EQ(bytes(img, 0x2c, 8), c.kind == 4 ? std::string("BASEF   ") : std::string(8, '\0'));
    EXPECT_EQ(img.bytes[0x18], 0);  // enabled
    EXPECT_EQ(img.bytes[0x34], 1);  // closed
    // The five refusal flags and the record format, which lie in three separate parts of the
    // entry.
    for (size_t at : {0x35, 0x41, 0x1a, 0x1b, 0x1c, 0x36}) EXPECT_EQ(img.bytes[at], 1) << at;
    EXPECT_EQ(load_be16(img.bytes + 0x38), 200);
    EXPECT_EQ(load_be16(img.bytes + 0x3a), 10);
    EXPECT_EQ(load_be16(img.bytes + 0x3c), 8);
    EXPECT_EQ(load_be16(img.bytes + 0x3e), 5);
    EXPECT_EQ(img.bytes[0x45], 0x10);
    expect_rest_zero(img, {{0x08, 4}, {0x0c, 8}, {0x19, 4}, {0x24, 8}, {0x2c, 8}, {0x34, 3},
                           {0x38, 8}, {0x41, 1}, {0x44, 3}});
  }
}

// The third row is the one to watch: kind 0 with the extrapartition flag must give the same entry
// as kind 1 without it.
TEST(EntryImages, TransientDataQueues) {
  struct Case { uint8_t kind; uint8_t flag117; uint8_t want_kind; uint8_t extra; } cases[] = {
      {0, 0, 0, 0}, {1, 0, 1, 1}, {0, 1, 1, 1}, {2, 0, 2, 0}, {3, 0, 3, 0}};
  for (const auto& c : cases) {
    Rec r("G1", kTdQueue, "TRIG");
    auto& q = r.as<TdQueueRec>();
    q.kind = c.kind;
    q.extrapartition = c.flag117;
    q.recoverable = 1;
    // A trigger level, transaction and indirect target are present in all cases, so that kinds 0
    // and 2 pass their own checks. The mapper copies them for the other kinds as well.
    set_be32(q.trigger_level, 5);
    set_text(q.trigger_tran, "ABCD");
    set_text(q.trigger_term, "T001");
    q.trigger_term_flag = 1;
    set_text(q.indirect_target, "CSMT");
    q.security_key[2] = 0x02;
    EntryImage img = map_ok(r);
    EXPECT_EQ(img.function, kTmpTdQueues);
    EXPECT_EQ(img.length, 52u);
    EXPECT_EQ(bytes(img, 0x08, 4), "TRIG");
    EXPECT_EQ(bytes(img, 0x0c, 4), "T001");
    EXPECT_EQ(bytes(img, 0x10, 4), "ABCD");
    EXPECT_EQ(img.bytes[0x18], c.extra);
    EXPECT_EQ(img.bytes[0x19], 1);
    EXPECT_EQ(bytes(img, 0x1c, 4), "CSMT");
    EXPECT_EQ(load_be32(img.bytes + 0x24), 5u);
    EXPECT_EQ(img.bytes[0x2d], 1);
    EXPECT_EQ(img.bytes[0x2e], c.want_kind);
    EXPECT_EQ(img.bytes[0x32], 0x02);
    // The first range of 12 bytes spans three adjoining fields: queue name, terminal and
    // transaction.
    expect_rest_zero(img, {{0x08, 12}, {0x18, 2}, {0x1c, 4}, {0x24, 4}, {0x2d, 2}, {0x30, 3}});
  }
}

// Checks the two uses of the system id field in a queue name entry: a zero byte and the generic
// length for a local queue, the system's name for a remote one.
TEST(EntryImages, TemporaryStorageQueues) {
  Rec local("G1", kTsQueue, "TEMP");
  local.as<TsQueueRec>().generic_length = 4;
  local.as<TsQueueRec>().security_key[0] = 0x01;
  EntryImage img = map_ok(local);
  EXPECT_EQ(img.function, kTmpQueueNames);
  EXPECT_EQ(img.length, 36u);
  EXPECT_EQ(bytes(img, 0x0c, 8), "TEMP    ");
  EXPECT_EQ(img.bytes[0x08], 0);
  EXPECT_EQ(img.bytes[0x09], 4);
  EXPECT_EQ(img.bytes[0x1c], 0x01);
  // Byte 0x08 is left out of the ranges because it has to be 0 in a local entry.
  expect_rest_zero(img, {{0x09, 1}, {0x0c, 8}, {0x1c, 3}});

  // The generic length stays 0 here, which is accepted because the length is checked for local
  // queues only.
  Rec remote("G1", kTsQueue, "RTEMP");
  set_text(remote.as<TsQueueRec>().remote_sysid, "SYS2");
  set_text(remote.as<TsQueueRec>().remote_name, "THEIRS");
  img = map_ok(remote);
  EXPECT_EQ(bytes(img, 0x08, 4), "SYS2");
  EXPECT_EQ(bytes(img, 0x14, 8), "THEIRS  ");
}

// Terminals and connections are tested together because both use the kTmpTerminals table with a
// common beginning; the lengths of 80 and 116 and the bytes at 0x2e and 0x2f tell them apart.
TEST(EntryImages, TerminalsConnectionsAndTypes) {
  Rec term("G1", kTerminal, "T001");
  set_text(term.as<TerminalRec>().netname, "NET001");
  set_text(term.as<TerminalRec>().term_type, "T3278");
  term.as<TerminalRec>().out_of_service = 1;
  EntryImage img = map_ok(term);
  EXPECT_EQ(img.function, kTmpTerminals);
  EXPECT_EQ(img.length, 80u);
  EXPECT_EQ(bytes(img, 0x08, 4), "T001");
  EXPECT_EQ(bytes(img, 0x0c, 8), "NET001  ");
  EXPECT_EQ(bytes(img, 0x40, 8), "T3278   ");
  EXPECT_EQ(img.bytes[0x2c], 1);
  EXPECT_EQ(img.bytes[0x2e], 0);
  EXPECT_EQ(img.bytes[0x2f], 2);
  // The binding at 0x2e is not among the ranges, since it is 0 for a terminal and 1 for a
  // connection.
  expect_rest_zero(img, {{0x08, 12}, {0x2c, 1}, {0x2f, 1}, {0x40, 8}});

  Rec conn("G1", kConnection, "SYS2");
  // c refers to the record inside conn, and the later steps change it and map it again. Each step
  // therefore starts from what the one before left behind.
  auto& c = conn.as<ConnectionRec>();
  set_text(c.netname, "NETSYS2");
  set_text(c.conn_name, "CONN2");
  c.link_kind = 1;
  c.sessions = 4;
  set_text(c.lu_alias, "LU2");
  img = map_ok(conn);
  EXPECT_EQ(img.function, kTmpTerminals);
  EXPECT_EQ(img.length, 116u);
  EXPECT_EQ(bytes(img, 0x08, 4), "SYS2");
  EXPECT_EQ(bytes(img, 0x0c, 8), "NETSYS2 ");
  EXPECT_EQ(bytes(img, 0x24, 8), "CONN2   ");
  EXPECT_EQ(img.bytes[0x50], 1);
  EXPECT_EQ(img.bytes[0x52], 4);
  EXPECT_EQ(bytes(img, 0x54, 8), "LU2     ");
  EXPECT_EQ(img.bytes[0x2e], 1);
  EXPECT_EQ(img.bytes[0x2f], 3);
  // The protocol field at 0x5c is not named, so this also proves that an APPC link without a
  // protocol gets no default.
  expect_rest_zero(img, {{0x08, 12}, {0x24, 8}, {0x2e, 2}, {0x50, 1}, {0x52, 1}, {0x54, 8}});
  // An APPC link's MODE (record position 107) is the mode name ALLOCATE reads at +0x5c.
  set_text(c.protocol, "LU62");
  img = map_ok(conn);
  EXPECT_EQ(bytes(img, 0x5c, 8), "LU62    ");
  // Clears the LU62 stored above; otherwise the QKN link would copy it and the default would not
  // be used.
  std::memset(c.protocol, 0, sizeof c.protocol);
  // A QKN link: kind 2 (0 in older files) and its protocol module, QKNTCP when none is stored.
  c.link_kind = 0;
  img = map_ok(conn);
  EXPECT_EQ(img.bytes[0x50], 2);
  EXPECT_EQ(bytes(img, 0x5c, 8), "QKNTCP  ");
  c.link_kind = 2;
  set_text(c.protocol, "QKNNAMP");
  img = map_ok(conn);
  EXPECT_EQ(img.bytes[0x50], 2);
  EXPECT_EQ(bytes(img, 0x5c, 8), "QKNNAMP ");

  Rec type("G1", kTermType, "PRT1");
  type.as<TermTypeRec>().device_class = 5;
  img = map_ok(type);
  EXPECT_EQ(img.function, kTmpNames);
  EXPECT_EQ(img.length, 50u);
  EXPECT_EQ(bytes(img, 0x0c, 8), "PRT1    ");
  EXPECT_EQ(img.bytes[0x14], 5);
  expect_rest_zero(img, {{0x0c, 8}, {0x14, 1}});
}

// Calls map_record directly because map_ok expects an installed entry. Types 0 and 15 are included
// to show that codes with no case in the switch take the same way out.
TEST(EntryImages, TypesWithoutEntries) {
  for (uint8_t type : {1, 6, 7, 12, 13, 14, 0, 15}) {
    Rec r("G1", type, "X");
    EntryImage img;
    std::string why;
    EXPECT_EQ(map_record(r.b, "QRV1", img, why), MapOutcome::kNotInstalled) << int(type);
  }
}

TEST(EntryImages, RecordsThatCannotBeInstalled) {
  // Each row starts from a record that is zero after its key, applies spoil, and names a part of
  // the expected reason. An empty spoil means the bare record is already refused. Where a mapper
  // makes several checks, spoil fills the fields tested earlier, such as the network name before
  // the session count. In the key row, 8 bytes from position 4 end at 11, one beyond the record
  // length of 10.
  struct Case { uint8_t type; std::function<void(Rec&)> spoil; const char* why; } cases[] = {
      {kTransaction, [](Rec&) {}, "without a program"},
      {kFile, [](Rec& r) { r.as<FileRec>().organisation = 4; }, "organisation outside"},
      {kFile, [](Rec& r) { set_be16(r.as<FileRec>().record_length, 10); set_be16(r.as<FileRec>().key_length, 8);
                           set_be16(r.as<FileRec>().key_position, 4); }, "key that lies outside"},
      {kFile, [](Rec& r) { set_be16(r.as<FileRec>().record_length, 10); set_be16(r.as<FileRec>().min_length, 11); }, "minimum"},
      {kFile, [](Rec& r) { r.as<FileRec>().organisation = 3; }, "without a base"},
      {kTdQueue, [](Rec& r) { r.as<TdQueueRec>().kind = 4; }, "kind outside"},
      {kTdQueue, [](Rec& r) { set_be32(r.as<TdQueueRec>().trigger_level, 1); }, "without a trigger transaction"},
      {kTdQueue, [](Rec& r) { r.as<TdQueueRec>().kind = 2; }, "without a target"},
      {kTsQueue, [](Rec& r) { r.as<TsQueueRec>().generic_length = 0; }, "generic length"},
      {kTsQueue, [](Rec& r) { r.as<TsQueueRec>().generic_length = 9; }, "generic length"},
      {kConnection, [](Rec& r) { set_text(r.as<ConnectionRec>().netname, "N"); set_text(r.as<ConnectionRec>().conn_name, "C"); r.as<ConnectionRec>().sessions = 33; }, "session count"},
      {kConnection, [](Rec& r) { set_text(r.as<ConnectionRec>().netname, "N"); set_text(r.as<ConnectionRec>().conn_name, "C"); r.as<ConnectionRec>().sessions = 0; }, "session count"},
      {kConnection, [](Rec& r) { set_text(r.as<ConnectionRec>().netname, "N"); r.as<ConnectionRec>().sessions = 1; }, "blank connection name"},
      {kTerminal, [](Rec&) {}, "blank network name"},
      {kProgram, [](Rec& r) { r.as<ProgramRec>().kind = 4; }, "program kind"},
  };
  for (const auto& c : cases) {
    // NAME has exactly 4 characters, so the terminal and connection rows pass the id checks and
    // reach the check they are meant for.
    Rec r("G1", c.type, "NAME");
    c.spoil(r);
    EntryImage img;
    std::string why;
    EXPECT_EQ(map_record(r.b, "QRV1", img, why), MapOutcome::kRefused) << c.why;
    // Looks for part of the text only, which shows that the intended check refused the record and
    // not another one.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // Kept out of the table because the loop gives every record the name NAME, and this case needs
  // an empty one.
  Rec blank_term("G1", kTerminal, "");
  set_text(blank_term.as<TerminalRec>().netname, "N");
  EntryImage img;
  std::string why;
  EXPECT_EQ(map_record(blank_term.b, "QRV1", img, why), MapOutcome::kRefused);
  EXPECT_NE(why.find("blank terminal id"), std::string::npos);
}

}  // namespace
}  // namespace qrv::install
