// DosExecPgm, DosCWait and DosStartSession over the process service.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process/process.h"
#include "global/calls/qrv0utl.h"

namespace qrv::utl {

// The file a program name stands for: an absolute path as it is, else a program name
// ("qrvgdied.exe", "qrvmd") in the installation's bin/. kProcFileNotFound for a name that is
// neither (blank, a relative path, "..").
int32_t program_file(const char* name, std::string* path);

// The argument text of an argument area: program name, NUL, argument text, NUL, NUL.
std::string argument_text(const char* area);

int32_t exec_pgm(Processes& processes, char* object_name, int16_t object_name_length,
                 uint16_t flags, const char* arguments, ResultCodes* result,
                 const char* program);

int32_t cwait(Processes& processes, uint16_t scope, uint16_t wait, ResultCodes* result,
              uint32_t* pid_out, uint32_t pid);

int32_t start_session(Processes& processes, const StartData* data, uint16_t* session_id,
                      uint32_t* pid);

}  // namespace qrv::utl
