// The argument area of QRVEVOSK: the task-process program's command text ("/rNAME WORD"),
// handed on unchanged to the initialiser, which takes the region name from it.
#pragma once

#include <cstddef>

namespace qrv {

inline constexpr std::size_t kTaskArgumentsText = 256;

struct TaskArguments {
  char text[kTaskArgumentsText];   // NUL-terminated
};

}  // namespace qrv
