// The program-control service of qrvepctc: KJXPCPVR and the program location along the
// search path, which the program control commands share.
#pragma once

#include <string>
#include <vector>

#include "task/records/exec_vector.h"

namespace qrv {

struct PcState {
  ExecVector* vector = nullptr;
  bool path_set = false;             // ZJTRANP was set
  std::vector<std::string> path;     // its directories, read once
};

PcState& pc_state();

// Locates program `name` along the search path: result kPcFound with the entry in
// v.pc.entry and the module's path in v.pc.module_file, else kPcNoModule.
uint8_t locate_module(ExecVector& v, const char* name);

}  // namespace qrv
