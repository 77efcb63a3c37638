// The command modules of a task process, in the order their main entries are called with the
// exec entry vector. The initialiser calls them; the task-process main program takes its own
// hold on those loaded before the initialiser is cancelled, so they stay for the process.
#pragma once

namespace qrv {

struct CommandModule {
  const char* library;
  const char* entry;
  bool required;
};

inline constexpr CommandModule kCommandModules[] = {
    {"qrveuser", "KJXUSERX", true},   {"qrvepctc", "QRVEPCTC", true},
    {"qrveexin", "QRVEEXIN", false},  {"qrvesync", "QRVESYNC", true},
    {"qrvemesg", "QRVEMESG", false},  {"qrvebms", "QRVEBMS", false},
    {"qrvefctl", "QRVEFCTL", false},  {"qrvetstd", "QRVETSTD", false},
    {"qrvesche", "QRVESCHE", false},  {"qrvesysp", "QRVESYSP", false},
    {"qrvejrnl", "QRVEJRNL", false},  {"qrvedate", "QRVEDATE", false},
    {"qrvexfpf", "QRVEXFPF", false},
};

}  // namespace qrv
