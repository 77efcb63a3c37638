// The file-control front end of one task process: its working storage and the routines of
// one command (the lookup and routing, the local command with its checks, the participant).
#pragma once

#include <cstdint>

#include "resource/filectl/fc_records.h"
#include "resource/filectl/fc_util.h"
#include "task/records/command_frame.h"
#include "task/records/exec_vector.h"

namespace qrv::fc {

// Working storage of the module, for the life of the process.
struct FrontEnd {
  ExecVector* vector = nullptr;       // kept at registration
  bool first_time = false;
  FileRequestBlock frb{};
  TaskRequestBlock zero_block{};      // the browse block of a browse never started
  uint8_t release_after = 0;
  void* ks_entry = nullptr;           // the organisation entries, bound once
  void* es_entry = nullptr;
  void* rr_entry = nullptr;
};
FrontEnd& front_end();

View view_of(const ExecVector* v);

// One command through the command frame.
void file_command(Command& c);

// The local command of a file of this region (the file request block's definition, entry
// and control block are filled).
void local_command(Command& c, void** list);

// The open/close module, loaded, called and cancelled. True when the EIB shows no failure.
bool call_open_close(ExecVector* v, FileRequestBlock* f);

// KJ_TMP function 3, operation 3: result, the definition and the process file entry.
uint8_t find_file(GlobalRequestAnchor* anchor, const char name[8], FileDefinition** d,
                  ProcessFileEntry** e);

// Releases every record lock of the entry's file.
void release_all_locks(const View& view, ProcessFileEntry* e);

}  // namespace qrv::fc
