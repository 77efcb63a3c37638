// The module loader: calls into other deliverables by entry name, over dlopen/dlsym/dlclose.
//
// Names. An entry name matches without regard to case: trailing blanks and NULs are dropped,
// letters upper-cased and "-" turned into "_", and that symbol is looked up ("kJ_greq" finds
// KJ_GREQ). A module name drops trailing blanks and NULs and is lower-cased; "x.dll" or "x"
// is the library x.so, "y.exe" the program y. A name holding "/", "\" or ".." is refused.
//
// Where modules come from. The library directory is ZJLIBP when set, else lib/ beside the
// directory of the running program (/proc/self/exe: BUILD/bin/p and BUILD/test/t both give
// BUILD/lib). Before it come the directories of the module search path ZJMODP, a ";" list
// (empty elements skipped), so that a region's own lib/ is searched first. Programs are found
// in bin/ beside that lib/ of the running program.
//
// What is loaded. "Already loaded" means the objects from the library directory or a ZJMODP
// directory that the dynamic linker holds, in load order; the first that defines an entry
// wins. There is no process-wide table of our own: every deliverable links its own copy of
// this loader and keeps its own references. A deliverable's load holds one reference to the
// module (loading again adds none); its cancel drops only that one. A call by name holds one
// more reference while the entry runs, so a cancel during the call takes effect on return.
// qrveuser, qrvebms and sqlapi are loaded RTLD_GLOBAL (application modules find their
// entries), all else RTLD_LOCAL.
// Cancelling the API forwarding library (qrv0utl1, qrv0utl2) does nothing.
//
// All entries are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qrv {

// Result codes (the operating system's own numbers).
inline constexpr uint32_t kLoadOk = 0;
inline constexpr uint32_t kLoadNoLibrary = 2;    // no such library in the search path, or not
                                                 // loaded by this deliverable (by path)
inline constexpr uint32_t kLoadBadName = 123;    // blank name, path part, bad extension
inline constexpr uint32_t kLoadNoEntry = 127;    // the entry is in no loaded module / not in it
inline constexpr uint32_t kLoadBadLibrary = 193; // the file exists but the dynamic linker
                                                 // refused it

// A status and, on failure, one line saying what failed (with the dynamic linker's text).
struct LoadStatus {
  uint32_t code = kLoadOk;
  std::string text;
  bool ok() const { return code == kLoadOk; }
};

// --- Names and directories (pure functions of the name and the environment) ---------------

// The symbol an entry name stands for ("Kj_GrEq " -> "KJ_GREQ", "a-b" -> "A_B").
// kLoadBadName for a blank name or one with "/", "\" or "..".
LoadStatus map_entry_name(std::string_view name, std::string* symbol);

struct ModuleName {
  bool program = false;  // ".exe": a program in bin/, else a library in lib/
  std::string base;      // "x": lower-cased, no extension
  std::string file;      // "x.so" for a library, "x" for a program
};

// Maps a module name ("QKNNAMP ", "x.dll", "x", "y.exe"). kLoadBadName for a blank name, a
// path part ("lib/x.dll", "../x", "a\b") or an extension other than ".dll" and ".exe".
LoadStatus map_module_name(std::string_view name, ModuleName* out);

// The library directory (ZJLIBP, else lib/ beside the running program's directory).
std::string library_directory();

// The program directory: bin/ beside the running program's directory.
std::string program_directory();

// The directories searched for a library by name, in order: ZJMODP's, then the library
// directory. As given (not canonicalised); duplicates kept.
std::vector<std::string> module_search_path();

// The file a program name ("qrvevosk.exe", "qrvmd") stands for, in the program directory.
// kLoadBadName for a bad name (also for ".dll"); the file need not exist.
LoadStatus program_path(std::string_view name, std::string* path);

// --- The loader ---------------------------------------------------------------------------

class Loader;

// Holds a module loaded while one of its entries is called (see Loader::enter). Releasing
// the pin (destruction or release()) drops that reference; a pending cancel then unloads.
class CallPin {
 public:
  CallPin() = default;
  CallPin(const CallPin&) = delete;
  CallPin& operator=(const CallPin&) = delete;
  CallPin(CallPin&& other) noexcept { *this = static_cast<CallPin&&>(other); }
  CallPin& operator=(CallPin&& other) noexcept;
  ~CallPin() { release(); }

  void* address() const { return address_; }  // the entry's address
  void release();

  // For Loader implementations: sets what release() hands back to `owner`.
  void reset(Loader* owner, void* token, void* address);

 private:
  Loader* owner_ = nullptr;
  void* token_ = nullptr;
  void* address_ = nullptr;
};

class Loader {
 public:
  virtual ~Loader() = default;

  // Finds `entry` among the already loaded modules (no reference is taken; the address is
  // good only while some deliverable holds the module). kLoadBadName, kLoadNoEntry.
  virtual LoadStatus resolve(std::string_view entry, void** address) = 0;

  // Loads library `module` from the search path unless this deliverable holds it already,
  // and keeps this deliverable's reference. *path (when given) gets the file's canonical
  // path. kLoadBadName (also for ".exe"), kLoadNoLibrary, kLoadBadLibrary; on failure
  // nothing stays loaded.
  virtual LoadStatus load(std::string_view module, std::string* path = nullptr) = 0;

  // Loads the module file at `path` (an application module), as load() does by name.
  // *canonical (when given) gets its canonical path, the key for resolve_in and cancel_path.
  // kLoadNoLibrary when there is no such file, kLoadBadLibrary when it cannot be loaded.
  virtual LoadStatus load_path(std::string_view path, std::string* canonical = nullptr) = 0;

  // Loads the application program module at `path` as load_path() does, from a copy of the
  // file private to this process where one can be made (module_copies.h): the same object,
  // keyed and named by the file's canonical path, without every process mapping one file.
  virtual LoadStatus load_program(std::string_view path, std::string* canonical = nullptr) = 0;

  // Finds `entry` in the module this deliverable loaded from canonical path `path`.
  // kLoadNoLibrary when this deliverable holds no such module, kLoadNoEntry.
  virtual LoadStatus resolve_in(std::string_view path, std::string_view entry,
                                void** address) = 0;

  // Finds the symbol named exactly `symbol` (no name mapping) in the module this deliverable
  // loaded from canonical path `path`. kLoadNoLibrary, kLoadNoEntry.
  virtual LoadStatus symbol_in(std::string_view path, std::string_view symbol,
                               void** address) = 0;

  // The path of the module holding `address`: the canonical path of the file for a module
  // loaded from its copy, else the dynamic linker's name of it; "" when none holds it.
  virtual std::string module_path_of(const void* address) = 0;

  // Binds a procedure pointer: finds `entry` among the loaded modules, else loads the
  // library named after it ("qrvefcop" for "QRVEFCOP") and finds it there. This deliverable
  // then holds a reference to the module that defines it, so the address stays good until
  // this deliverable cancels that module. kLoadBadName, kLoadNoLibrary, kLoadBadLibrary,
  // kLoadNoEntry (a library loaded for the entry is unloaded again then).
  virtual LoadStatus bind(std::string_view entry, void** address) = 0;

  // The first half of a call by name: finds `name` (an entry, or a library name such as
  // "qrvefcop.dll" whose entry is its base name) among the loaded modules, else loads the
  // library of that name (keeping this deliverable's reference) and finds the entry in it.
  // *pin holds the module for the call and gives the entry's address. Same codes as bind.
  virtual LoadStatus enter(std::string_view name, CallPin* pin) = 0;

  // As enter(), for an entry of the module this deliverable loaded from `path`.
  virtual LoadStatus enter_in(std::string_view path, std::string_view entry,
                              CallPin* pin) = 0;

  // Drops this deliverable's reference to library `module` (the one load() would give). The
  // module is unloaded once no deliverable holds it and no call into it is running.
  // kLoadOk also when this deliverable holds none and for the API forwarding library
  // (nothing happens); kLoadBadName for a bad name.
  virtual LoadStatus cancel(std::string_view module) = 0;

  // As cancel(), for the module loaded from canonical path `path`.
  virtual LoadStatus cancel_path(std::string_view path) = 0;

  // For CallPin: drops the reference a pin holds.
  virtual void leave(void* token) = 0;
};

// The loader in use in this deliverable: the Linux implementation unless a substitute was
// installed.
Loader& loader();

// Installs a substitute (nullptr restores the Linux implementation); returns the previous
// one. Not thread-safe: install before the threads that use the loader start.
Loader* set_loader(Loader* substitute);

// Calls `name` by name with `args` (each parameter by reference, as pointers) and stores
// the entry's 32-bit result in *rc. The module stays held while the entry runs.
template <typename... Args>
LoadStatus call_by_name(std::string_view name, int32_t* rc, Args... args) {
  CallPin pin;
  LoadStatus status = loader().enter(name, &pin);
  if (!status.ok()) return status;
  *rc = reinterpret_cast<int32_t (*)(Args...)>(pin.address())(args...);
  return status;
}

}  // namespace qrv
