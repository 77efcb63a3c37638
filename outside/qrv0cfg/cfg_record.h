// The configuration record and the configuration parameter block that qrv0cfg and qrv0cfgp
// share with every program of region management, intercommunication and the tools.
//
// The record is owned by qrv0cfgp (QRV0CFGP returns its address); qrv0cfg puts that address
// in the caller's block. Numeric fields are 32-bit in the processor's own order; text fields
// are blank-padded and a path field is used up to its first blank.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv::cfg {

struct CfgRecord {
  char tran_path[256];          // 0x000 transaction path
  char map_path[256];           // 0x100 map path
  char file_path[256];          // 0x200 file path
  char log_dir[256];            // 0x300 log directory
  uint8_t service_400[256];     // 0x400 the service's
  char rdt_dir[256];            // 0x500 resource-definition directory
  char region_base[256];        // 0x600 region base directory
  uint32_t msgq_key;            // 0x700 message queue key (0: none)
  uint32_t daemon_pid;          // 0x704 console daemon process id
  uint8_t console_redirect;     // 0x708 0: console log records also shown on the console
  uint8_t service_709[3];
  uint32_t user_gid;            // 0x70c
  uint32_t dev_gid;             // 0x710
  uint32_t admin_gid;           // 0x714
  uint32_t oper_gid;            // 0x718
  char region_name[8];          // 0x71c
  uint8_t service_724[0x40];
  char sit_name[8];             // 0x764
  uint32_t shm_key;             // 0x76c shared memory key of the running region
  char dev_dirs[7][256];        // 0x770 development directories 1 to 7
  uint8_t service_e70[256];
  char dev_region[8];           // 0xf70 development region name
};
static_assert(offsetof(CfgRecord, rdt_dir) == 0x500);
static_assert(offsetof(CfgRecord, region_base) == 0x600);
static_assert(offsetof(CfgRecord, msgq_key) == 0x700);
static_assert(offsetof(CfgRecord, daemon_pid) == 0x704);
static_assert(offsetof(CfgRecord, console_redirect) == 0x708);
static_assert(offsetof(CfgRecord, user_gid) == 0x70c);
static_assert(offsetof(CfgRecord, oper_gid) == 0x718);
static_assert(offsetof(CfgRecord, region_name) == 0x71c);
static_assert(offsetof(CfgRecord, sit_name) == 0x764);
static_assert(offsetof(CfgRecord, shm_key) == 0x76c);
static_assert(offsetof(CfgRecord, dev_dirs) == 0x770);
static_assert(offsetof(CfgRecord, dev_region) == 0xf70);
static_assert(sizeof(CfgRecord) == 0xf78);

// The configuration parameter block, in the caller's static data.
struct CfgBlock {
  CfgRecord* record = nullptr;
  uint16_t status = 0;  // kCfg... below
  uint16_t detail = 0;  // line number with kCfgBadLine; errno with 4 to 7
};

inline constexpr uint16_t kCfgOk = 0;
inline constexpr uint16_t kCfgNoRegion = 1;   // bad region name, or a named region without a directory
inline constexpr uint16_t kCfgBadLine = 2;    // bad, unknown or repeated line; value of the wrong form
inline constexpr uint16_t kCfgNotFound = 3;   // the file does not exist
inline constexpr uint16_t kCfgCreating = 4;   // error creating a file
inline constexpr uint16_t kCfgOpening = 5;
inline constexpr uint16_t kCfgReading = 6;
inline constexpr uint16_t kCfgWriting = 7;

// Entry names (found without regard to case) and their types.
inline constexpr const char* kQrv0Cfg = "QRV0CFG";
inline constexpr const char* kQrv0Cfgp = "QRV0CFGP";
inline constexpr const char* kCfgGetG = "CFGGETG";
inline constexpr const char* kCfgGetR = "CFGGETR";
inline constexpr const char* kCfgCreateG = "CFGCREATEG";
inline constexpr const char* kCfgCreateR = "CFGCREATER";
inline constexpr const char* kCfgCreateD = "CFGCREATED";
inline constexpr const char* kCfgDOnly = "CFGDONLY";
inline constexpr const char* kCfgPutG = "CFGPUTG";
inline constexpr const char* kCfgPutR = "CFGPUTR";

using CfgEntryFn = int32_t (*)(CfgBlock* block);
using CfgRecordFn = CfgRecord* (*)();

}  // namespace qrv::cfg
