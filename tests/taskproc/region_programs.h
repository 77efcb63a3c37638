// Programs and transactions installed on a test's region through the installed-resource
// service of the test process (the region's builder), for real task processes to run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "global/tmp/tmp_service.h"

namespace qrv::testing {

inline void install(TmpRequest r) {
  ASSERT_EQ((tmp_service(&r), r.result), kTmpDone);
}

inline void install_program(const char* name, uint8_t kind = 0, const char* group = "        ") {
  ProgramEntry e{};
  e.header.type = kTypeProgram;
  std::memset(e.name, ' ', 8);
  std::memcpy(e.name, name, std::strlen(name));
  e.kind = kind;
  std::memcpy(e.remote_or_group, group, 8);
  TmpRequest r{};
  r.entry = &e;
  r.function = kTmpPrograms;
  r.operation = kOpAdd;
  install(r);
}

inline void install_transaction(const char* id, const char* program) {
  TransactionEntry e{};
  e.header.type = kTypeTransaction;
  std::memcpy(e.id, id, 4);
  std::memset(e.program, ' ', 8);
  std::memcpy(e.program, program, std::strlen(program));
  TmpRequest r{};
  r.entry = &e;
  r.function = kTmpTransactions;
  r.operation = kOpAdd;
  install(r);
}

}  // namespace qrv::testing
