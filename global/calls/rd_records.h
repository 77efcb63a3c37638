// Records of the two definition files: the resource-definition file qrvdrdat and the
// conversion-table file qrvdrcnv, and the 8-byte control block their access modules take.
//
// Every record is a byte image (all members uint8_t, so no padding and any byte address
// works); multi-byte numbers are big-endian and go through be16()/set_be16() and friends.
// FORMAT.md describes every position in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.h"

namespace qrv::rd {

// ---------------------------------------------------------------------------------------
// Byte helpers for the records.

inline uint16_t be16(const uint8_t (&f)[2]) { return load_be16(f); }
inline void set_be16(uint8_t (&f)[2], uint16_t v) { store_be16(f, v); }
inline uint32_t be32(const uint8_t (&f)[4]) { return load_be32(f); }
inline void set_be32(uint8_t (&f)[4], uint32_t v) { store_be32(f, v); }
inline uint32_t be24(const uint8_t (&f)[3]) { return load_be24(f); }
inline void set_be24(uint8_t (&f)[3], uint32_t v) { store_be24(f, v); }

// Copies `text` into a blank-padded text field, cut to the field's width.
template <size_t N>
inline void set_text(uint8_t (&f)[N], std::string_view text) {
  std::memset(f, ' ', N);
  std::memcpy(f, text.data(), text.size() < N ? text.size() : N);
}
// The field's text with trailing blanks and X'00' bytes dropped.
template <size_t N>
inline std::string text_of(const uint8_t (&f)[N]) {
  size_t n = N;
  while (n > 0 && (f[n - 1] == ' ' || f[n - 1] == 0)) --n;
  return std::string(reinterpret_cast<const char*>(f), n);
}
// True when every byte of the field is a blank or every byte is X'00'.
template <size_t N>
inline bool is_blank_or_zero(const uint8_t (&f)[N]) {
  bool blanks = true, zeros = true;
  for (uint8_t b : f) {
    blanks = blanks && b == ' ';
    zeros = zeros && b == 0;
  }
  return blanks || zeros;
}

// ---------------------------------------------------------------------------------------
// The control block passed with every call of QRVERDIO and QRVERDCV.

struct DefCb {
  uint8_t function;      // +0 decimal function code
  uint8_t result;        // +1
  uint8_t version_flag;  // +2
  uint8_t status[2];     // +3 the record file handler's status of the last operation
  uint8_t level[2];      // +5 interface level, BE16
  uint8_t spare;         // +7 examined, no effect
};
static_assert(sizeof(DefCb) == 8);
static_assert(offsetof(DefCb, result) == 1 && offsetof(DefCb, version_flag) == 2);
static_assert(offsetof(DefCb, status) == 3 && offsetof(DefCb, level) == 5);
static_assert(offsetof(DefCb, spare) == 7);

// Results.
enum : uint8_t {
  kDone = 0,
  kFailed = 1,
  kNotFound = 2,   // not found, end of file, no previous group
  kDuplicate = 3,
  kLocked = 4,
  kNoFile = 5,
  kUnknownFunction = 7,
  kWrongLevel = 8,
  kFileExists = 9,
};

// Function codes (decimal).
enum : uint8_t {
  kOpenUpdate = 1, kClose = 2, kOpenRead = 3,
  kReadKey = 10,
  kStartRead = 20, kReadNext = 21, kReadPrev = 22,
  kReadLockUpdate = 23, kReadLockDelete = 24,
  kDelete = 30,
  kWrite = 40, kRewrite = 41,
  kWriteNextGroup = 50, kReadNextGroup = 51, kReadPrevGroup = 52,
  kFirstGroup = 60, kNextGroup = 61, kPrevGroup = 62,
  kNextOwner = 64, kPrevOwnerHeader = 65,
  kRelease = 70,
  kSavePos = 90, kRestorePos = 91, kDropPos = 92,
  kDeleteFile = 250, kCreateFile = 251,
};

// ---------------------------------------------------------------------------------------
// qrvdrdat: the resource-definition file.

inline constexpr size_t kRdKeyLen = 17;
inline constexpr size_t kRdArea = 4100;
inline constexpr size_t kRdMinRecord = 77;
inline constexpr size_t kRdMaxRecord = 4096;
inline constexpr uint16_t kRdLevel = 3;  // the interface level of every caller

enum RecordType : uint8_t {
  kGroup = 1, kTransaction = 2, kFile = 3, kProgram = 4, kTdQueue = 5, kSit = 6, kUser = 7,
  kTsQueue = 8, kTerminal = 9, kConnection = 10, kTermType = 11, kPlt = 12, kType13 = 13,
  kReadOnly = 14,
};

// Record length written for a type; 0 for 14 and unknown types (no length for writing).
inline constexpr uint16_t rd_length(uint8_t type) {
  constexpr uint16_t t[] = {0, 82, 121, 409, 99, 392, 1812, 142, 97, 360, 157, 189, 660, 596, 0};
  return type < 15 ? t[type] : 0;
}
// The current layout version and level of a type.
inline constexpr uint16_t rd_version(uint8_t type) { return type == 3 ? 1 : type == 6 ? 3 : 0; }
inline constexpr uint16_t rd_level(uint8_t type) { return type == 3 ? 1 : type == 6 ? 2 : 0; }

// The common part of every record (positions 0 to 80).
struct RdHeader {
  uint8_t group[8];    // 0
  uint8_t type;        // 8
  uint8_t name[8];     // 9
  uint8_t desc[60];    // 17
  uint8_t version[2];  // 77
  uint8_t level[2];    // 79
};
static_assert(sizeof(RdHeader) == 81);
static_assert(offsetof(RdHeader, type) == 8 && offsetof(RdHeader, name) == 9);
static_assert(offsetof(RdHeader, desc) == 17 && offsetof(RdHeader, version) == 77);
static_assert(offsetof(RdHeader, level) == 79);

// Type 1.
struct GroupRec {
  RdHeader h;
  uint8_t count;  // 81, written as 0
};
static_assert(sizeof(GroupRec) == 82);

// Type 2.
struct TransactionRec {
  RdHeader h;
  uint8_t program[8];        // 81
  uint8_t remote_sysid[4];   // 89 blanks or the region's own id: local
  uint8_t remote_tran[4];    // 93
  uint8_t twa_length[2];     // 97 BE16
  uint8_t priority;          // 99
  uint8_t security_key[3];   // 100
  uint8_t security_flag;     // 103
  uint8_t input_translation; // 104
  uint8_t disabled;          // 105
  uint8_t default_keys[8];   // 106
  uint8_t unused[6];         // 114
  uint8_t exported;          // 120
};
static_assert(sizeof(TransactionRec) == 121);
static_assert(offsetof(TransactionRec, program) == 81);
static_assert(offsetof(TransactionRec, remote_sysid) == 89);
static_assert(offsetof(TransactionRec, remote_tran) == 93);
static_assert(offsetof(TransactionRec, twa_length) == 97);
static_assert(offsetof(TransactionRec, priority) == 99);
static_assert(offsetof(TransactionRec, security_key) == 100);
static_assert(offsetof(TransactionRec, security_flag) == 103);
static_assert(offsetof(TransactionRec, input_translation) == 104);
static_assert(offsetof(TransactionRec, disabled) == 105);
static_assert(offsetof(TransactionRec, default_keys) == 106);
static_assert(offsetof(TransactionRec, exported) == 120);

// Type 3.
struct FileRec {
  RdHeader h;
  uint8_t remote_sysid[4];   // 81
  uint8_t base_name[8];      // 85 base file of a path (organisation 3)
  uint8_t taken_a[3];        // 93
  uint8_t taken_b[3];        // 96
  uint8_t taken_c[3];        // 99
  uint8_t zero_on_export[2]; // 102
  uint8_t taken_d;           // 104
  uint8_t flag105;           // 105
  uint8_t organisation;      // 106 0 KSDS, 1 ESDS, 2 RRDS, 3 path
  uint8_t read_refused;      // 107
  uint8_t update_refused;    // 108
  uint8_t write_refused;     // 109
  uint8_t flag110;           // 110 1 on export, not read
  uint8_t browse_refused;    // 111
  uint8_t delete_refused;    // 112
  uint8_t record_format;     // 113 0 fixed, 1 variable
  uint8_t flag114;           // 114
  uint8_t flag115;           // 115 1 on export, not read
  uint8_t flag116;           // 116
  uint8_t flag117;           // 117 1 on export, not read
  uint8_t flag118;           // 118
  uint8_t dsname[255];       // 119 all X'00' or blanks: none
  uint8_t dsname2[16];       // 374
  uint8_t record_length[2];  // 390 BE16
  uint8_t min_length[2];     // 392
  uint8_t key_length[2];     // 394
  uint8_t key_position[2];   // 396 1-based
  uint8_t security_key[3];   // 398
  uint8_t v1_401;            // 401 added by version 1 (default 0)
  uint8_t v1_402[2];         // 402 (default 0)
  uint8_t v1_404;            // 404 (default "A")
  uint8_t v1_405;            // 405 (default "A")
  uint8_t v1_406[3];         // 406 (default 0)
};
static_assert(sizeof(FileRec) == 409);
static_assert(offsetof(FileRec, remote_sysid) == 81 && offsetof(FileRec, base_name) == 85);
static_assert(offsetof(FileRec, taken_a) == 93 && offsetof(FileRec, zero_on_export) == 102);
static_assert(offsetof(FileRec, organisation) == 106);
static_assert(offsetof(FileRec, read_refused) == 107 && offsetof(FileRec, update_refused) == 108);
static_assert(offsetof(FileRec, write_refused) == 109 && offsetof(FileRec, browse_refused) == 111);
static_assert(offsetof(FileRec, delete_refused) == 112 && offsetof(FileRec, record_format) == 113);
static_assert(offsetof(FileRec, dsname) == 119 && offsetof(FileRec, dsname2) == 374);
static_assert(offsetof(FileRec, record_length) == 390 && offsetof(FileRec, min_length) == 392);
static_assert(offsetof(FileRec, key_length) == 394 && offsetof(FileRec, key_position) == 396);
static_assert(offsetof(FileRec, security_key) == 398 && offsetof(FileRec, v1_401) == 401);
static_assert(offsetof(FileRec, v1_404) == 404 && offsetof(FileRec, v1_406) == 406);

// Type 4.
struct ProgramRec {
  RdHeader h;
  uint8_t kind;              // 81 0 program, 1 table or map, 2 remote, 3 program list table
  uint8_t remote_sysid[4];   // 82
  uint8_t remote_name[8];    // 86
  uint8_t security_key[3];   // 94
  uint8_t reentrant;         // 97
  uint8_t disabled;          // 98
};
static_assert(sizeof(ProgramRec) == 99);
static_assert(offsetof(ProgramRec, remote_sysid) == 82 && offsetof(ProgramRec, remote_name) == 86);
static_assert(offsetof(ProgramRec, security_key) == 94 && offsetof(ProgramRec, reentrant) == 97);

// Type 5.
struct TdQueueRec {
  RdHeader h;
  uint8_t kind;              // 81 0 intra, 1 extra, 2 indirect, 3 remote
  uint8_t recoverable;       // 82
  uint8_t trigger_level[4];  // 83 BE32
  uint8_t trigger_tran[4];   // 87 trigger transaction, or the remote system id
  uint8_t trigger_term[4];   // 91 trigger terminal, or the remote queue name
  uint8_t trigger_term_flag; // 95
  uint8_t indirect_target[4];// 96
  uint8_t security_key[3];   // 100
  uint8_t unused[9];         // 103
  uint8_t taken_a[2];        // 112
  uint8_t taken_b[2];        // 114
  uint8_t flag116;           // 116
  uint8_t extrapartition;    // 117
  uint8_t dsname[255];       // 118
  uint8_t unused2[19];       // 373
};
static_assert(sizeof(TdQueueRec) == 392);
static_assert(offsetof(TdQueueRec, trigger_level) == 83 && offsetof(TdQueueRec, trigger_tran) == 87);
static_assert(offsetof(TdQueueRec, trigger_term) == 91 && offsetof(TdQueueRec, trigger_term_flag) == 95);
static_assert(offsetof(TdQueueRec, indirect_target) == 96 && offsetof(TdQueueRec, security_key) == 100);
static_assert(offsetof(TdQueueRec, taken_a) == 112 && offsetof(TdQueueRec, extrapartition) == 117);
static_assert(offsetof(TdQueueRec, dsname) == 118);

// Type 6, the system initialisation table: the region builder's parameters. A zero field
// means its documented default (FORMAT.md).
inline constexpr size_t kSitMaxGroups = 100;
inline constexpr size_t kSitQueueName = 128;
inline constexpr size_t kSitSwitches = 14;  // region area switches +0x74 .. +0x81
struct SitRec {
  RdHeader h;
  uint8_t group_count[2];             // 81 BE16, 0..100
  uint8_t groups[kSitMaxGroups][8];   // 83
  uint8_t task_processes[2];          // 883 BE16 (default 2)
  uint8_t printer;                    // 885
  uint8_t qkn_tcp;                    // 886
  uint8_t qkn_netbios;                // 887
  uint8_t qkn_named_pipes;            // 888
  uint8_t qkn_ipx;                    // 889
  uint8_t sysid[4];                   // 890 (default "QRV1")
  uint8_t pages[2];                   // 894 BE16 (default 256)
  uint8_t base[4];                    // 896 BE32 (default X'30000000')
  uint8_t trace_slots[2];             // 900 BE16 (default 1807)
  uint8_t switches[kSitSwitches];     // 902 one byte per area switch +0x74 + i
  uint8_t getmain_limit[4];           // 916 BE32 (default: no limit below the area size)
  uint8_t cwa_length[2];              // 920 BE16 (default 0)
  uint8_t date_form;                  // 922 1 YYMMDD, 3 DDMMYY, 2 MMDDYY (default 2)
  uint8_t date_separator;             // 923 (default "/")
  uint8_t time_separator;             // 924 (default ":")
  uint8_t paging[4][7];               // 925 (default blanks: none)
  uint8_t shut_security_mode;         // 953
  uint8_t shut_security_key;          // 954 0..64
  uint8_t queue_files[4][kSitQueueName];  // 955 ZJTSNR, ZJTSRC, ZJTDNR, ZJTDRC
  uint8_t database[32];               // 1467 database name, blank padded (blanks: none)
  uint8_t database_kind;              // 1499 4 to 8 (0 with a name: 5)
  uint8_t unused[1752 - 1500];        // 1500
  uint8_t v3_1752;                    // 1752 added by version 3
  uint8_t v3_1753;                    // 1753
  uint8_t unused2[1787 - 1754];       // 1754
  uint8_t v1_1787[7];                 // 1787 added by version 1
  uint8_t v2_1794[7];                 // 1794 added by version 2
  uint8_t unused3[1810 - 1801];       // 1801
  uint8_t v3_1810;                    // 1810 added by version 3
  uint8_t v3_1811;                    // 1811 (default X'40')
};
static_assert(sizeof(SitRec) == 1812);
static_assert(offsetof(SitRec, groups) == 83 && offsetof(SitRec, task_processes) == 883);
static_assert(offsetof(SitRec, sysid) == 890 && offsetof(SitRec, switches) == 902);
static_assert(offsetof(SitRec, paging) == 925 && offsetof(SitRec, queue_files) == 955);
static_assert(offsetof(SitRec, database) == 1467 && offsetof(SitRec, database_kind) == 1499);
static_assert(offsetof(SitRec, v3_1752) == 1752 && offsetof(SitRec, v1_1787) == 1787);
static_assert(offsetof(SitRec, v2_1794) == 1794 && offsetof(SitRec, v3_1810) == 1810);

// Type 7. The password is only ever the stored form qrvucryp returns.
struct UserRec {
  RdHeader h;
  uint8_t password[8];        // 81 blanks or X'00': no password
  uint8_t unused89;           // 89
  uint8_t operator_id[3];     // 90
  uint8_t unused93[3];        // 93
  uint8_t operator_class[3];  // 96 3-byte binary
  uint8_t unused99[5];        // 99
  uint8_t value104[3];        // 104
  uint8_t security_keys[8];   // 107 key 1 = X'80' of the first byte
  uint8_t value115[2];        // 115
  uint8_t priority;           // 117
  uint8_t unused118[24];      // 118
};
static_assert(sizeof(UserRec) == 142);
static_assert(offsetof(UserRec, password) == 81 && offsetof(UserRec, operator_id) == 90);
static_assert(offsetof(UserRec, operator_class) == 96 && offsetof(UserRec, value104) == 104);
static_assert(offsetof(UserRec, security_keys) == 107 && offsetof(UserRec, value115) == 115);
static_assert(offsetof(UserRec, priority) == 117);

// Type 8.
struct TsQueueRec {
  RdHeader h;
  uint8_t remote_sysid[4];    // 81 blanks: local
  uint8_t generic_length;     // 85 1..8, 8 = the whole name
  uint8_t remote_name[8];     // 86
  uint8_t security_key[3];    // 94
};
static_assert(sizeof(TsQueueRec) == 97);
static_assert(offsetof(TsQueueRec, generic_length) == 85 && offsetof(TsQueueRec, remote_name) == 86);
static_assert(offsetof(TsQueueRec, security_key) == 94);

// Type 9. Resource name = terminal id.
struct TerminalRec {
  RdHeader h;
  uint8_t netname[8];         // 81
  uint8_t term_type[8];       // 89
  uint8_t out_of_service;     // 97
  uint8_t reserved[262];      // 98 kept for the terminal definitions
};
static_assert(sizeof(TerminalRec) == 360);
static_assert(offsetof(TerminalRec, term_type) == 89 && offsetof(TerminalRec, out_of_service) == 97);

// Type 10. Resource name = the partner's system id.
struct ConnectionRec {
  RdHeader h;
  uint8_t netname[8];         // 81
  uint8_t conn_name[8];       // 89
  uint8_t link_kind;          // 97 1 APPC, 2 QKN (0 in older files: QKN)
  uint8_t sessions;           // 98 1..32
  uint8_t lu_alias[8];        // 99
  uint8_t protocol[8];        // 107 QKN: the protocol module; APPC: the mode name
  uint8_t unused[42];         // 115
};
static_assert(sizeof(ConnectionRec) == 157);
static_assert(offsetof(ConnectionRec, conn_name) == 89 && offsetof(ConnectionRec, link_kind) == 97);
static_assert(offsetof(ConnectionRec, sessions) == 98 && offsetof(ConnectionRec, lu_alias) == 99);
static_assert(offsetof(ConnectionRec, protocol) == 107);
inline constexpr uint8_t kLinkAppc = 1;
inline constexpr uint8_t kLinkQkn = 2;

// Type 11.
struct TermTypeRec {
  RdHeader h;
  uint8_t device_class;       // 81 5 printer
  uint8_t unused[107];        // 82
};
static_assert(sizeof(TermTypeRec) == 189);

// Type 12. Positions 81 to 659 belong to the program list table programs: from 81, up to 64
// entries of 9 bytes, a phase character ("1" start-up as the region's first task process, "2"
// start-up of any other, "S" shutdown) and a program name; a blank or X'00' phase ends them.
inline constexpr size_t kPltEntriesPos = 81;
inline constexpr size_t kPltEntryCount = 64;
inline constexpr size_t kPltEntryLength = 9;
struct PltRec {
  RdHeader h;
  uint8_t data[579];
};
static_assert(sizeof(PltRec) == 660);
static_assert(kPltEntriesPos + kPltEntryCount * kPltEntryLength <= sizeof(PltRec));

// The 17-byte key of a record from its parts.
struct RdKey {
  uint8_t bytes[kRdKeyLen];
};
inline RdKey make_key(std::string_view group, uint8_t type, std::string_view name) {
  RdKey k;
  std::memset(k.bytes, ' ', sizeof k.bytes);
  std::memcpy(k.bytes, group.data(), group.size() < 8 ? group.size() : 8);
  k.bytes[8] = type;
  std::memcpy(k.bytes + 9, name.data(), name.size() < 8 ? name.size() : 8);
  return k;
}

// View of a record area as a record of type T (the area is at least sizeof(T) long).
template <typename T>
inline T& as(uint8_t* area) { return *reinterpret_cast<T*>(area); }
template <typename T>
inline const T& as(const uint8_t* area) { return *reinterpret_cast<const T*>(area); }

// ---------------------------------------------------------------------------------------
// qrvdrcnv: the conversion-table file.

inline constexpr size_t kCvKeyLen = 22;
inline constexpr size_t kCvArea = 1028;
inline constexpr size_t kCvMinRecord = 22;
inline constexpr size_t kCvMaxRecord = 1024;
inline constexpr uint16_t kCvLevel = 0;

// Record length of a conversion record type 1..5; 0 for any other.
inline constexpr uint16_t cv_length(uint8_t type) {
  constexpr uint16_t t[] = {0, 87, 287, 287, 927, 927};
  return type >= 1 && type <= 5 ? t[type] : 0;
}

struct CvHeader {
  uint8_t owner[kRdKeyLen];   // 0 key of the owning resource definition
  uint8_t type;               // 17 1 header, 2..5 table records
  uint8_t seq1[2];            // 18 BE16
  uint8_t seq2[2];            // 20 BE16
  uint8_t version[2];         // 22 always 0
  uint8_t level[2];           // 24 always 0
};
static_assert(sizeof(CvHeader) == 26);
static_assert(offsetof(CvHeader, type) == 17 && offsetof(CvHeader, seq1) == 18);
static_assert(offsetof(CvHeader, seq2) == 20 && offsetof(CvHeader, version) == 22);
static_assert(offsetof(CvHeader, level) == 24);

// ---------------------------------------------------------------------------------------
// The password transformation block of qrvucryp.

struct CryptBlock {
  uint8_t function[2];   // +0x00 BE16, 1 = transform
  uint8_t result[2];     // +0x02 BE16, 0 = success
  uint8_t user_id[8];    // +0x04
  uint8_t stored[8];     // +0x0c output
  uint8_t password[8];   // +0x14 as entered
};
static_assert(sizeof(CryptBlock) == 28);
static_assert(offsetof(CryptBlock, user_id) == 0x04 && offsetof(CryptBlock, stored) == 0x0c);
static_assert(offsetof(CryptBlock, password) == 0x14);

}  // namespace qrv::rd
