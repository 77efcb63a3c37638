// The task processor's services of one task process, kept by qrveuser and reached by every
// command module through the exec entry vector (so that one module loads a program and
// another cancels the same handle): task storage of the task's requester, the virtual files
// and the program modules. An interface, so that tests can substitute a fault-injecting one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/vosk.h"
#include "platform/vfile/vfile.h"

namespace qrv {

class ProgramModule;  // opaque: one loaded application module

class ProgramModules {
 public:
  virtual ~ProgramModules() = default;

  // Loads the module file `path` (or takes the module already loaded from it) and finds the
  // entry `name` (trailing blanks trimmed), else its upper-case, else its lower-case form.
  // True with *module and *entry; a pending cancel of the module is withdrawn. False when
  // the file does not load or lacks the entry (*why says which); nothing stays loaded that
  // was not loaded before.
  // *canonical gets the module's canonical path, the key of find_path().
  virtual bool locate(std::string_view path, std::string_view name, ProgramModule** module,
                      vosk_program_fn* entry, std::string* canonical, std::string* why) = 0;

  // The loaded module of canonical `path`, or of program `name` (8 characters), or null.
  virtual ProgramModule* find_path(std::string_view path) = 0;
  virtual ProgramModule* find_name(std::string_view name) = 0;

  // A program level now runs `module` / no longer does. The last release performs a cancel
  // that was deferred.
  virtual void hold(ProgramModule* module) = 0;
  virtual void release(ProgramModule* module) = 0;

  // Unloads `module` now, or, while a program level holds it, when the last one releases it.
  virtual void cancel(ProgramModule* module) = 0;

  // Whether `path` is loaded (for checks).
  virtual bool loaded(std::string_view path) = 0;
};

class TaskServices {
 public:
  virtual ~TaskServices() = default;

  // Task storage of the task's requester (class byte `cls`); null when refused.
  virtual void* storage_get(uint32_t length, uint8_t cls) = 0;
  // 0 freed, else not on the chain (nothing changes).
  virtual int storage_free(void* data) = 0;

  virtual VirtualFiles& files() = 0;
  virtual ProgramModules& modules() = 0;
};

}  // namespace qrv
