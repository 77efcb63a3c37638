// The region's message log, ZJDIR/qrvmsg.log: one line per message, "YYYY-MM-DD HH:MM:SS PID
// TEXT". Written by qrv0msg for routed messages and by layers under it that have a fault to
// report and no message block (the record file handler).
#pragma once

#include <string>

namespace qrv {

// Appends one line (control bytes already replaced by the caller). Nothing happens without
// ZJDIR or when the log cannot be opened: a log line is never a reason to fail.
void append_message_log(const std::string& text);

}  // namespace qrv
