// The definitions text: every type read into the record bytes its readers expect, listed
// back in the same form, and bad lines refused with their line numbers.
#include "outside/qrvdefs/deftext.h"
#include "resource/rdfile/sit_params.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qrv::defs {
namespace {

using namespace qrv::rd;

// ListsBackTheSameText compares this text byte for byte with its own listing, so the fields of
// each block must stand in the order and spelling format_definition writes, without default values
// or comments. SampleFillsTheRecordPositions picks definitions by position, counted from 0 at
// GROUP G1 to 15 at USER ALICE, so a block added in the middle shifts its indexes.
const char* kSample = R"([GROUP G1]
DESC = first group
[TRANSACTION ABCD G1]
DESC = a local transaction
PROGRAM = PROG1
TWASIZE = 100
PRIORITY = 7
SECURITYKEY = 1,24
INPUTTRANSLATION = YES
DEFAULTKEYS = 2,64
[TRANSACTION RMT1 G1]
REMOTESYSTEM = SYS2
REMOTENAME = TR2
[FILE CUST G1]
ORGANISATION = RRDS
REFUSE = UPDATE,DELETE
FORMAT = VARIABLE
DSNAME = /data/my files/cust.dat
RECORDSIZE = 200
MINSIZE = 10
KEYLENGTH = 8
KEYPOSITION = 1
[PROGRAM PROG1 G1]
REENTRANT = YES
[PROGRAM RPROG G1]
KIND = REMOTE
REMOTESYSTEM = SYS2
REMOTENAME = PROG9
[TDQUEUE CSMT G1]
KIND = EXTRA
DSNAME = csmt.out
[TDQUEUE TRIG G1]
RECOVERABLE = YES
TRIGGERLEVEL = 5
TRANSACTION = ABCD
TERMINAL = T001
TERMINALTRIGGER = YES
[TDQUEUE RQ G1]
KIND = REMOTE
REMOTESYSTEM = SYS2
REMOTENAME = QQ
[TSQUEUE TEMP G1]
GENERIC = 4
[TERMINAL T001 G1]
NETNAME = NET001
TERMTYPE = T3278
[CONNECTION SYS2 G1]
NETNAME = NETSYS2
CONNECTION = CONN2
LINK = APPC
SESSIONS = 4
ALIAS = LU2
[TERMTYPE T3278 G1]
DEVICECLASS = 5
[PLT AA G1]
[SIT TEST]
GROUPS = G1,G2
TASKS = 3
PRINTER = YES
QKN = TCP,NAMEDPIPES
SYSID = QRV1
PAGES = 512
BASE = 0x30000000
TRACE = STORAGE,TABLE,WRAPDUMP
DATEFORM = DMY
DATESEP = .
PAGING = P/,T/
SHUTSECURITY = SIGNON
SHUTKEY = 9
ZJTSNR = tsnr.dat
DATABASE = Orders_2
DBKIND = 7
[USER ALICE]
OPERATORID = AL1
SECURITYKEYS = 1,9
)";

TEST(DefText, SampleFillsTheRecordPositions) {
  std::vector<Definition> defs;
  ParseError err;
  // ASSERT rather than EXPECT: a refused text leaves defs empty, and the indexing below would then
  // run outside the vector.
  ASSERT_TRUE(parse_definitions(kSample, defs, err)) << err.line << ": " << err.message;
  ASSERT_EQ(defs.size(), 16u);

  // A group's heading name goes into the group bytes, blank-padded to 8, while its name bytes stay
  // X'00', not blank.
  const auto& g = as<GroupRec>(defs[0].area);
  EXPECT_EQ(std::memcmp(g.h.group, "G1      ", 8), 0);
  EXPECT_EQ(g.h.type, kGroup);
  EXPECT_TRUE(std::all_of(g.h.name, g.h.name + 8, [](uint8_t b) { return b == 0; }));

  const auto& t = as<TransactionRec>(defs[1].area);
  EXPECT_EQ(std::memcmp(t.h.name, "ABCD    ", 8), 0);
  EXPECT_EQ(std::memcmp(t.program, "PROG1   ", 8), 0);
  EXPECT_EQ(be16(t.twa_length), 100);
  EXPECT_EQ(t.priority, 7);
  // Keys are bits counted from the high-order end: key n is bit (n-1) % 8 of byte (n-1) / 8. Key 1
  // gives X'80' in byte 0, and key 24 gives 23 / 8 = 2 and 23 % 8 = 7, so X'01' in byte 2.
  EXPECT_EQ(t.security_key[0], 0x80);
  EXPECT_EQ(t.security_key[2], 0x01);
  EXPECT_EQ(t.input_translation, 1);
  // Same bit numbering over eight bytes: key 2 is X'40' in byte 0, key 64 is X'01' in byte 7.
  EXPECT_EQ(t.default_keys[0], 0x40);
  EXPECT_EQ(t.default_keys[7], 0x01);

  const auto& f = as<FileRec>(defs[3].area);
  // The text has no field for version or level; the parser sets them by record type, 1 and 1 for
  // this file and 3 and 2 for the SIT below.
  EXPECT_EQ(be16(f.h.version), 1);
  EXPECT_EQ(be16(f.h.level), 1);
  EXPECT_EQ(f.organisation, 2);
  // Each operation named in REFUSE sets a flag of its own, and one left out, such as READ, stays
  // 0.
  EXPECT_EQ(f.update_refused, 1);
  EXPECT_EQ(f.delete_refused, 1);
  EXPECT_EQ(f.read_refused, 0);
  EXPECT_EQ(f.record_format, 1);
  // A data set name may hold blanks inside, unlike PROGRAM, where the refusal table below expects
  // one to be refused.
  EXPECT_EQ(text_of(f.dsname), "/data/my files/cust.dat");
  EXPECT_EQ(be16(f.record_length), 200);

  // KIND = EXTRA alone sets two fields of the record, the kind and the extrapartition flag.
  const auto& extra = as<TdQueueRec>(defs[6].area);
  EXPECT_EQ(extra.kind, 1);
  EXPECT_EQ(extra.extrapartition, 1);
  const auto& trig = as<TdQueueRec>(defs[7].area);
  EXPECT_EQ(be32(trig.trigger_level), 5u);
  EXPECT_EQ(std::memcmp(trig.trigger_tran, "ABCD", 4), 0);
  EXPECT_EQ(std::memcmp(trig.trigger_term, "T001", 4), 0);
  // A remote queue keeps its system id in the bytes where a local queue has its trigger
  // transaction, so those bytes can only be read after looking at the kind. TRANSACTION together
  // with KIND = REMOTE is refused.
  const auto& rq = as<TdQueueRec>(defs[8].area);
  EXPECT_EQ(std::memcmp(rq.trigger_tran, "SYS2", 4), 0);

  const auto& sit = as<SitRec>(defs[14].area);
  EXPECT_TRUE(std::all_of(sit.h.group, sit.h.group + 8, [](uint8_t b) { return b == ' '; }));
  EXPECT_EQ(sit.h.type, kSit);
  EXPECT_EQ(be16(sit.group_count), 2);
  EXPECT_EQ(std::memcmp(sit.groups[1], "G2      ", 8), 0);
  EXPECT_EQ(sit.qkn_tcp, 1);
  EXPECT_EQ(sit.qkn_named_pipes, 1);
  EXPECT_EQ(sit.qkn_netbios, 0);
  EXPECT_EQ(be32(sit.base), 0x30000000u);
  // The switches array starts at area position 0x74, so an index is the position less 0x74: 0x7b
  // gives 7 and 0x7f gives 11.
  EXPECT_EQ(sit.switches[0], 1);           // storage, area +0x74
  EXPECT_EQ(sit.switches[0x7b - 0x74], 1); // table
  EXPECT_EQ(sit.switches[0x7f - 0x74], 1); // wrap dump
  EXPECT_EQ(sit.date_form, 3);
  // Paging entries are 7 bytes, blank-padded; with two given, the third must be all blanks, not
  // zeros.
  EXPECT_EQ(std::memcmp(sit.paging[1], "T/     ", 7), 0);
  EXPECT_EQ(std::memcmp(sit.paging[2], "       ", 7), 0);
  EXPECT_EQ(be16(sit.h.version), 3);
  EXPECT_EQ(be16(sit.h.level), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sit.database), 32),
            "Orders_2" + std::string(24, ' '));
  EXPECT_EQ(sit.database_kind, 7);
  EXPECT_EQ(rd::sit_params(sit).database, "Orders_2");
  EXPECT_EQ(rd::sit_params(sit).database_kind, 7);
  // Changes are made on a copy so that the parsed record stays intact. The kind is 0 in both
  // checks that follow, so only the name decides whether sit_params returns 5 or 0.
  SitRec defaulted = sit;
  defaulted.database_kind = 0;
  EXPECT_EQ(rd::sit_params(defaulted).database_kind, 5);   // a name without a kind
  std::memset(defaulted.database, ' ', sizeof defaulted.database);
  EXPECT_EQ(rd::sit_params(defaulted).database_kind, 0);   // no database

  const auto& u = as<UserRec>(defs[15].area);
  EXPECT_TRUE(std::all_of(u.h.group, u.h.group + 8, [](uint8_t b) { return b == 0; }));
  // Key 9 is the first bit of the second byte: (9-1) / 8 = 1, remainder 0.
  EXPECT_EQ(u.security_keys[1], 0x80);
}

TEST(DefText, ProgramListTableEntriesArePhaseAndName) {
  std::vector<Definition> defs;
  ParseError err;
  ASSERT_TRUE(parse_definitions("[PLT T1 PLTG]\nPROGRAMS = 1PROGA,2PROGB,SPROGC\n", defs, err))
      << err.line << ": " << err.message;
  ASSERT_EQ(defs.size(), 1u);
  // An entry takes 9 bytes, one phase character and a name padded to 8, so three entries fill 27
  // and offset 27 is the phase byte of a fourth.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(defs[0].area) + kPltEntriesPos, 27),
            "1PROGA   2PROGB   SPROGC   ");
  EXPECT_EQ(defs[0].area[kPltEntriesPos + 27], ' ');  // the list ends at a blank phase
  std::string text;
  ASSERT_TRUE(format_definition(defs[0].area, text));
  EXPECT_NE(text.find("PROGRAMS = 1PROGA,2PROGB,SPROGC"), std::string::npos) << text;
}

TEST(DefText, ListsBackTheSameText) {
  std::vector<Definition> defs;
  ParseError err;
  ASSERT_TRUE(parse_definitions(kSample, defs, err)) << err.line << ": " << err.message;
  std::string listed;
  // format_definition appends to its argument, so one string gathers the whole listing.
  for (const auto& d : defs) EXPECT_TRUE(format_definition(d.area, listed));
  EXPECT_EQ(listed, kSample);
}

TEST(DefText, PasswordIsKeptApartAndNeverListed) {
  std::vector<Definition> defs;
  ParseError err;
  ASSERT_TRUE(parse_definitions("[USER BOB]\nPASSWORD = Secret1\n", defs, err));
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_TRUE(defs[0].has_password);
  EXPECT_EQ(defs[0].password, "Secret1");
  const auto& u = as<UserRec>(defs[0].area);
  EXPECT_TRUE(is_blank_or_zero(u.password));  // the caller stores the transformed form
  // Stands in for the caller's step with arbitrary nonzero bytes, since the listing shows a
  // password only when the record holds one. The "(stored)" line it writes is refused by the
  // parser, so such a listing cannot be loaded unchanged.
  std::memcpy(as<UserRec>(defs[0].area).password, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  std::string listed;
  format_definition(defs[0].area, listed);
  EXPECT_EQ(listed, "[USER BOB]\nPASSWORD = (stored)\n");
}

// A QKN connection stores link kind 2 and its protocol module (QKNTCP unless given); an APPC
// one kind 1 and its mode in the same bytes.
TEST(DefText, ConnectionLinkKindAndProtocol) {
  // The second case gives no LINK at all and must come out the same as LINK = QKN.
  struct Case { const char* text; uint8_t link; const char* protocol; } cases[] = {
      {"[CONNECTION S G1]\nLINK = QKN\n", 2, "QKNTCP  "},
      {"[CONNECTION S G1]\n", 2, "QKNTCP  "},
      {"[CONNECTION S G1]\nLINK = QKN\nPROTOCOL = QKNNAMP\n", 2, "QKNNAMP "},
      {"[CONNECTION S G1]\nLINK = APPC\nMODE = LU62\n", 1, "LU62    "},
  };
  for (const auto& c : cases) {
    std::vector<Definition> defs;
    ParseError err;
    ASSERT_TRUE(parse_definitions(c.text, defs, err)) << c.text << err.message;
    const auto& r = as<ConnectionRec>(defs[0].area);
    EXPECT_EQ(r.link_kind, c.link) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.protocol), 8), c.protocol) << c.text;
    std::string listed;
    ASSERT_TRUE(format_definition(defs[0].area, listed));
    std::vector<Definition> again;
    ASSERT_TRUE(parse_definitions(listed, again, err)) << listed;
    // Compares the whole record, not just the text: a default left out of the listing must be
    // filled in again with the same bytes on reading.
    EXPECT_EQ(std::memcmp(again[0].area, defs[0].area, rd::kRdArea), 0) << listed;
  }
}

TEST(DefText, BadLinesAreRefusedWithTheirNumber) {
  struct Case { const char* text; int line; const char* part; } cases[] = {
      {"PROGRAM = X\n", 1, "before the first"},
      {"[GROUP G1]\n[NOSUCH A G1]\n", 2, "not a definition type"},
      {"[TRANSACTION ABCDE G1]\n", 1, "longer than 4"},
      {"[TRANSACTION ABCD]\n", 1, "heading is"},
      {"[GROUP G1]\n\n# c\nWHAT\n", 4, "no \"FIELD = value\""},
      {"[TRANSACTION ABCD G1]\nPROGRAM = A B\n", 2, "PROGRAM holds a blank"},
      {"[TRANSACTION ABCD G1]\nPRIORITY = 256\n", 2, "from 0 to 255"},
      {"[TRANSACTION ABCD G1]\nSECURITYKEY = 25\n", 2, "not a key from 1 to 24"},
      {"[TRANSACTION ABCD G1]\nDISABLED = maybe\n", 2, "YES or NO"},
      {"[FILE F G1]\nORGANISATION = ISAM\n", 2, "not one of KSDS"},
      {"[FILE F G1]\nREFUSE = READ,EAT\n", 2, "\"EAT\""},
      {"[FILE F G1]\nSIZE = 3\n", 2, "not a field of FILE"},
      {"[FILE F G1]\nKEYLENGTH = 3\nKEYLENGTH = 4\n", 3, "given twice"},
      {"[TDQUEUE Q G1]\nREMOTESYSTEM = S\n", 1, "needs KIND = REMOTE"},
      {"[TDQUEUE Q G1]\nKIND = REMOTE\nTRANSACTION = T\n", 1, "does not go with"},
      {"[GROUP G1]\n[GROUP G2]\n[GROUP G1]\n", 3, "already given on line 1"},
      {"[USER BOB]\nPASSWORD = 123456789\n", 2, "1 to 8"},
      {"[USER BOB]\nPASSWORD = (stored)\n", 2, "give the password as entered"},
      {"[SIT T]\nDATESEP = ab\n", 2, "one character"},
      {"[SIT T]\nDATABASE = ../X\n", 2, "DATABASE is not 1 to 32 letters"},
      {"[SIT T]\nDATABASE = 2DB\n", 2, "a letter first"},
      {"[SIT T]\nDATABASE = D23456789012345678901234567890123\n", 2, "DATABASE is not"},
      {"[SIT T]\nDATABASE = DB\nDBKIND = 3\n", 3, "from 4 to 8"},
      {"[SIT T]\nDATABASE = DB\nDBKIND = 9\n", 3, "from 4 to 8"},
      {"[SIT T]\nDBKIND = 5\n", 1, "DBKIND needs DATABASE"},
      {"[GROUP G1\n", 1, "must end"},
      {"[CONNECTION S G1]\nLINK = APPC\nPROTOCOL = QKNTCP\n", 1, "PROTOCOL goes only with LINK = QKN"},
      {"[CONNECTION S G1]\nLINK = QKN\nMODE = M1\n", 1, "MODE goes only with LINK = APPC"},
      {"[CONNECTION S G1]\nMODE = M1\n", 1, "MODE goes only with LINK = APPC"},
      {"[CONNECTION S G1]\nLINK = QKN\nPROTOCOL = QKNX25\n", 1, "PROTOCOL is one of QKNTCP"},
  };
  for (const auto& c : cases) {
    std::vector<Definition> defs;
    ParseError err;
    EXPECT_FALSE(parse_definitions(c.text, defs, err)) << c.text;
    EXPECT_EQ(err.line, c.line) << c.text << " -> " << err.message;
    // Only a part of the message is matched, so the wording around it may change freely.
    EXPECT_NE(err.message.find(c.part), std::string::npos) << c.text << " -> " << err.message;
    // Some cases have a good definition before the bad line, such as GROUP G1 ahead of NOSUCH; it
    // must not be left in defs either.
    EXPECT_TRUE(defs.empty());
  }
}

}  // namespace
}  // namespace qrv::defs
