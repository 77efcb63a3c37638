// The earlier product's tables as the readers qrvpfcio, qrvppcio and qrvpdcio hand them to
// qrvwbtc, the four arguments of every reader call, and the records of the export file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv::wbt {

// The interface block, first argument of a reader call.
inline constexpr size_t kDirEntries = 10;
inline constexpr size_t kDirEntryWidth = 10;
struct InterfaceBlock {
  uint8_t reader[677];                        // the reader's own
  char directories[kDirEntries][kDirEntryWidth];  // "$NAME" blank padded, or blanks
  char blanks[74];
};
static_assert(sizeof(InterfaceBlock) == 851);
static_assert(offsetof(InterfaceBlock, directories) == 677);
static_assert(offsetof(InterfaceBlock, blanks) == 777);

// The environment variables of the directory table, in table order.
inline constexpr const char* kDirVariables[kDirEntries] = {
    "VOSKTEST", "VOSKSRC", "VOSKCTL", "VOSKDATA", "VOSKMAPS",
    "VOSKBMS",  "VOSKCPY", "VOSKFORM", "VOSKMFS", "VOSKEXTR"};

// The request, second argument: function and reply.
struct Request {
  char function[2];  // "OP", "ST", "RN", "CL"
  char reply[2];     // "  " done, "NF" none, "EF" end of table, else an error
};
static_assert(sizeof(Request) == 4);

// A file-table entry.
struct FctEntry {
  char name[8];       // 0
  char pad8;          // 8
  char field9[3];     // 9  to the file definition +96
  char pad12;         // 12
  char field13[3];    // 13 to +93
  char pad16;         // 16
  char field17[3];    // 17 to +99
  char field20;       // 20 to +104
  char organisation;  // 21 "K", "E", "R" or "A"
  char dsname[30];    // 22
  char base[8];       // 52 base file of an "A" entry
};
static_assert(sizeof(FctEntry) == 60);
static_assert(offsetof(FctEntry, field9) == 9 && offsetof(FctEntry, field13) == 13);
static_assert(offsetof(FctEntry, field17) == 17 && offsetof(FctEntry, field20) == 20);
static_assert(offsetof(FctEntry, organisation) == 21 && offsetof(FctEntry, dsname) == 22);
static_assert(offsetof(FctEntry, base) == 52);

// A program-table entry.
struct PctEntry {
  char transaction[4];  // 0
  char program[8];      // 4
};
static_assert(sizeof(PctEntry) == 12);
static_assert(offsetof(PctEntry, program) == 4);

// A destination-table entry; the two numbers least significant byte first.
struct DctEntry {
  char queue[4];       // 0
  char kind;           // 4 "E" extrapartition
  char pad5;           // 5
  uint8_t number6[2];  // 6
  uint8_t pad8[2];     // 8
  uint8_t number10[2]; // 10
  uint8_t pad12[2];    // 12
  char dsname[65];     // 14
};
static_assert(sizeof(DctEntry) == 79);
static_assert(offsetof(DctEntry, kind) == 4 && offsetof(DctEntry, number6) == 6);
static_assert(offsetof(DctEntry, number10) == 10 && offsetof(DctEntry, dsname) == 14);

// The largest entry; the fourth argument is at least this long.
inline constexpr size_t kEntryMax = sizeof(DctEntry);

// The export file: one kind byte before each record.
inline constexpr uint8_t kKindHeader = 0;
inline constexpr uint8_t kKindDefinition = 1;
inline constexpr uint16_t kExportVersion = 3;
struct ExportHeader {
  uint8_t kind;         // kKindHeader
  uint8_t zeros[17];
  uint8_t version[2];   // big-endian
};
static_assert(sizeof(ExportHeader) == 20);

// The length of an exported definition of record type `t`.
inline constexpr uint16_t export_length(uint8_t t) {
  switch (t) {
    case 1: return 82;
    case 2: return 121;
    case 3: return 409;
    case 5: return 392;
    case 6: return 1812;
    case 9: return 360;
    default: return 1812;
  }
}

}  // namespace qrv::wbt
