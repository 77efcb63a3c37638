/*
 * Keeps the process's exit routines in one list and runs them from a single atexit handler. The
 * first add creates the list and registers the handler, and the mutex covers each change.
 * run_exit_list takes the routines out before it calls them.
 */
#include "region/qrv0utl/exit_list.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/lock/global_lock.h"

namespace qrv::utl {
namespace {

std::mutex mu;
std::vector<ExitRoutine>* routines = nullptr;  // allocated with the first add, never freed
bool hooked = false;

void at_normal_end() { run_exit_list(); }

}  // namespace

int32_t exit_list(uint16_t function, ExitRoutine routine) {
  switch (function & 0xff) {
    case kExitListAdd: {
      if (routine == nullptr) return kUtlInvalidParameter;
      std::lock_guard<std::mutex> lock(mu);
      if (routines == nullptr) routines = new std::vector<ExitRoutine>;
      if (!hooked) {
        // Registered before the routine is stored: if this fails, the list is unchanged, hooked
        // stays false and the next add tries again.
        if (std::atexit(at_normal_end) != 0) return kUtlNotEnoughMemory;
        hooked = true;
      }
      if (std::find(routines->begin(), routines->end(), routine) == routines->end())
        routines->push_back(routine);
      return kUtlOk;
    }
    case kExitListRemove: {
      if (routine == nullptr) return kUtlInvalidParameter;
      std::lock_guard<std::mutex> lock(mu);
      if (routines == nullptr) return kUtlInvalidParameter;
      auto it = std::find(routines->begin(), routines->end(), routine);
      if (it == routines->end()) return kUtlInvalidParameter;
      routines->erase(it);
      return kUtlOk;
    }
    case kExitListDone:
      return kUtlOk;
    default:
      return kUtlInvalidFunction;
  }
}

void run_exit_list() {
  std::vector<ExitRoutine> todo;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (routines == nullptr || routines->empty()) return;
    // Emptied under the mutex but run after its release, because a routine that adds or removes an
    // entry would otherwise block on it.
    todo.swap(*routines);
  }
  global_lock_begin_exit_processing();
  for (ExitRoutine r : todo) r(0);
}

}  // namespace qrv::utl
