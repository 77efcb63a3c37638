// The loader over the dynamic linker. Each deliverable links its own copy, so the held
// references below are this deliverable's; what is loaded in the process as a whole is asked
// of the dynamic linker itself.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/loader/file_stamp.h"
#include "platform/loader/loader.h"
#include "platform/loader/module_copies.h"

namespace qrv {

CallPin& CallPin::operator=(CallPin&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    token_ = other.token_;
    address_ = other.address_;
    other.owner_ = nullptr;
    other.token_ = nullptr;
    other.address_ = nullptr;
  }
  return *this;
}

void CallPin::release() {
  if (owner_ != nullptr && token_ != nullptr) owner_->leave(token_);
  owner_ = nullptr;
  token_ = nullptr;
  address_ = nullptr;
}

void CallPin::reset(Loader* owner, void* token, void* address) {
  release();
  owner_ = owner;
  token_ = token;
  address_ = address;
}

namespace {

std::string dl_text() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

std::string file_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string base_of(const std::string& file) {
  return file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0
             ? file.substr(0, file.size() - 3)
             : file;
}

// The API forwarding library stays for the life of the process.
bool is_forwarding_library(const std::string& base) {
  return base == "qrv0utl1" || base == "qrv0utl2";
}

// Modules whose entries application programs call by name (QRVEUSER, QRVKJSET) or link
// against (SQLGDBH of the database API).
bool is_application_library(const std::string& file) {
  return file == "qrveuser.so" || file == "qrvebms.so" || file == "sqlapi.so";
}

int open_flags(const std::string& file) {
  int flags = RTLD_NOW | (is_application_library(file) ? RTLD_GLOBAL : RTLD_LOCAL);
  if (is_forwarding_library(base_of(file))) flags |= RTLD_NODELETE;
  return flags;
}

// The symbol `symbol` if the object of `handle` itself defines it (not a library it needs).
void* own_symbol(void* handle, const std::string& symbol) {
  dlerror();
  void* sym = dlsym(handle, symbol.c_str());
  if (sym == nullptr) return nullptr;
  link_map* self = nullptr;
  link_map* owner = nullptr;
  Dl_info info;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &self) != 0 ||
      dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0)
    return nullptr;
  return owner == self ? sym : nullptr;
}

int match_object(dl_phdr_info* info, size_t, void* data) {
  return info->dlpi_name != nullptr && *static_cast<const std::string*>(data) == info->dlpi_name;
}

// Whether the dynamic linker holds an object loaded under the name `path`.
bool loaded_by_name(const std::string& path) {
  return dl_iterate_phdr(match_object, const_cast<std::string*>(&path)) != 0;
}

int collect_object(dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
    static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
  return 0;
}

class LinuxLoader final : public Loader {
 public:
  LoadStatus resolve(std::string_view entry, void** address) override {
    std::string symbol;
    LoadStatus st = map_entry_name(entry, &symbol);
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> lock(mu_);
    Found f = find_loaded(symbol);
    if (f.handle == nullptr) return no_entry(symbol);
    dlclose(f.handle);
    *address = f.address;
    return {};
  }

  LoadStatus load(std::string_view module, std::string* path) override {
    ModuleName m;
    LoadStatus st = map_module_name(module, &m);
    if (!st.ok()) return st;
    if (m.program) return program_refused(module);
    std::lock_guard<std::mutex> lock(mu_);
    std::string found;
    bool fresh = false;
    st = hold_library(m, &found, &fresh);
    if (st.ok() && path != nullptr) *path = found;
    return st;
  }

  LoadStatus load_path(std::string_view path, std::string* canonical_out) override {
    return load_file(path, canonical_out, false);
  }

  LoadStatus load_program(std::string_view path, std::string* canonical_out) override {
    return load_file(path, canonical_out, true);
  }

  LoadStatus resolve_in(std::string_view path, std::string_view entry,
                        void** address) override {
    std::string symbol;
    LoadStatus st = map_entry_name(entry, &symbol);
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> lock(mu_);
    return held_symbol(path, symbol, address);
  }

  LoadStatus symbol_in(std::string_view path, std::string_view symbol, void** address) override {
    std::lock_guard<std::mutex> lock(mu_);
    return held_symbol(path, std::string(symbol), address);
  }

  std::string module_path_of(const void* address) override {
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::lock_guard<std::mutex> lock(mu_);
    const std::string* original = copies_.original_of(info.dli_fname);
    return original != nullptr ? *original : std::string(info.dli_fname);
  }

  LoadStatus bind(std::string_view entry, void** address) override {
    void* handle = nullptr;
    std::string path;
    LoadStatus st = locate(entry, &handle, address, &path);
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> lock(mu_);
    // The pin becomes this deliverable's reference unless it holds one already.
    if (held_.emplace(path, Held{handle, path}).second) return {};
    dlclose(handle);
    return {};
  }

  LoadStatus enter(std::string_view name, CallPin* pin) override {
    void* handle = nullptr;
    void* address = nullptr;
    std::string path;
    LoadStatus st = locate(name, &handle, &address, &path);
    if (!st.ok()) return st;
    pin->reset(this, handle, address);
    return {};
  }

  LoadStatus enter_in(std::string_view path, std::string_view entry, CallPin* pin) override {
    std::string symbol;
    LoadStatus st = map_entry_name(entry, &symbol);
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> lock(mu_);
    void* sym = nullptr;
    st = held_symbol(path, symbol, &sym);
    if (!st.ok()) return st;
    const std::string& name = held_.find(std::string(path))->second.loaded_as;
    void* extra = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (extra == nullptr) return {kLoadBadLibrary, "module " + std::string(path) + ": " + dl_text()};
    pin->reset(this, extra, sym);
    return {};
  }

  LoadStatus cancel(std::string_view module) override {
    ModuleName m;
    LoadStatus st = map_module_name(module, &m);
    if (!st.ok()) return st;
    if (m.program) return program_refused(module);
    if (is_forwarding_library(m.base)) return {};
    std::lock_guard<std::mutex> lock(mu_);
    // The reference load() would give first; else one from a directory no longer searched.
    for (const std::string& dir : search_dirs()) {
      auto it = held_.find(dir + "/" + m.file);
      if (it != held_.end()) {
        drop(it);
        return {};
      }
    }
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (file_of(it->first) == m.file) {
        drop(it);
        return {};
      }
    }
    return {};
  }

  LoadStatus cancel_path(std::string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = held_.find(std::string(path));
    if (it != held_.end() && !is_forwarding_library(base_of(file_of(it->first)))) drop(it);
    return {};
  }

  void leave(void* token) override { dlclose(token); }

  // Drops every reference this deliverable holds: it is being unloaded, or the process ends
  // (then the dynamic linker keeps the objects until their destructors have run).
  void release_all() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [path, held] : held_) dlclose(held.handle);
    held_.clear();
  }

 private:
  struct Held {
    void* handle = nullptr;  // this deliverable's reference
    std::string loaded_as;   // the name given to the dynamic linker: the path, or its copy's
  };

  struct Found {
    void* handle = nullptr;  // a reference of its own on the object defining the entry
    void* address = nullptr;
    std::string path;
  };

  static LoadStatus no_entry(const std::string& symbol) {
    return {kLoadNoEntry, "entry " + symbol + " not found in any loaded module"};
  }
  static LoadStatus no_entry_in(const std::string& symbol, const std::string& path) {
    return {kLoadNoEntry, "entry " + symbol + " not found in " + path};
  }
  static LoadStatus not_held(std::string_view path) {
    return {kLoadNoLibrary, "module " + std::string(path) + " is not loaded"};
  }
  static LoadStatus program_refused(std::string_view name) {
    return {kLoadBadName, "\"" + std::string(name) + "\" names a program, not a library"};
  }

  // The canonical form of each directory searched, in order, missing ones left out. Cached
  // on the two variables' values, which the start-up set-ups change now and then.
  const std::vector<std::string>& search_dirs() {
    const char* mod = std::getenv("ZJMODP");
    const char* lib = std::getenv("ZJLIBP");
    std::string key = std::string(mod ? mod : "\x01") + '\0' + (lib ? lib : "\x01");
    if (key != dirs_key_ || !dirs_valid_) {
      dirs_.clear();
      for (const std::string& d : module_search_path()) {
        std::string c = canonical(d);
        if (!c.empty()) dirs_.push_back(c);
      }
      dirs_key_ = key;
      dirs_valid_ = true;
    }
    return dirs_;
  }

  bool searched(const std::string& dir) {
    for (const std::string& d : search_dirs())
      if (d == dir) return true;
    return false;
  }

  // The first object from a searched directory, in load order, that defines `symbol`.
  Found find_loaded(const std::string& symbol) {
    std::vector<std::string> objects;
    dl_iterate_phdr(collect_object, &objects);
    for (const std::string& obj : objects) {
      const std::string* original = copies_.original_of(obj);
      const std::string& path = original != nullptr ? *original : obj;
      if (!searched(dir_of(path))) continue;
      void* h = dlopen(obj.c_str(), RTLD_LAZY | RTLD_NOLOAD);
      if (h == nullptr) continue;  // unloaded meanwhile
      void* sym = own_symbol(h, symbol);
      if (sym != nullptr) return {h, sym, path};
      dlclose(h);
    }
    return {};
  }

  // `symbol` in the module this deliverable holds at `path`.
  LoadStatus held_symbol(std::string_view path, const std::string& symbol, void** address) {
    auto it = held_.find(std::string(path));
    if (it == held_.end()) return not_held(path);
    void* sym = own_symbol(it->second.handle, symbol);
    if (sym == nullptr) return no_entry_in(symbol, it->first);
    *address = sym;
    return {};
  }

  void drop(std::map<std::string, Held>::iterator it) {
    dlclose(it->second.handle);
    held_.erase(it);
  }

  LoadStatus load_file(std::string_view path, std::string* canonical_out, bool program) {
    std::string given(path);
    std::lock_guard<std::mutex> lock(mu_);
    struct stat st;
    std::string real = resolved_file(given, &st);
    if (real.empty())
      return {kLoadNoLibrary, "module " + given + " not found: " + std::strerror(ENOENT)};
    bool fresh = false;
    LoadStatus st_hold = hold_path(real, &fresh, program ? &st : nullptr);
    if (st_hold.ok() && canonical_out != nullptr) *canonical_out = real;
    return st_hold;
  }

  // The name a program module at canonical `path` is loaded by: its private copy's, unless
  // the process has the file itself loaded already (one object, as before) or it lies in a
  // searched directory (where entries are found by the file's directory).
  // The dynamic linker's own look-up (by name, then by the file's identity) opens the file,
  // so it is made once per copy; a look by name is made at every load.
  std::string program_name(const std::string& path, const struct stat& st) {
    if (searched(dir_of(path)) || loaded_by_name(path)) return path;
    if (!copies_.known(path, st) && loaded(path)) return path;
    std::string name = copies_.name_for(path, st);
    return name.empty() ? path : name;
  }

  // Takes this deliverable's reference on the object at canonical `path`; a program module
  // (`program` its stat) from its copy where it has one.
  LoadStatus hold_path(const std::string& path, bool* fresh, const struct stat* program = nullptr) {
    *fresh = false;
    if (held_.count(path) != 0) return {};
    const int flags = open_flags(file_of(path));
    std::string name = program != nullptr ? program_name(path, *program) : path;
    dlerror();
    void* h = dlopen(name.c_str(), flags);
    if (h == nullptr && name != path) {
      // The file itself gives the answer (and the text) a load of it always gave.
      name = path;
      dlerror();
      h = dlopen(name.c_str(), flags);
      const std::string why = h == nullptr ? dl_text() : std::string();
      if (h != nullptr) {
        copies_.refuse(path);
      } else {
        copies_.discard(path);
        return {kLoadBadLibrary, "module " + path + " cannot be loaded: " + why};
      }
    }
    if (h == nullptr) return {kLoadBadLibrary, "module " + path + " cannot be loaded: " + dl_text()};
    held_.emplace(path, Held{h, name});
    *fresh = true;
    return {};
  }

  // Finds library `m` along the search path and holds it.
  LoadStatus hold_library(const ModuleName& m, std::string* path, bool* fresh) {
    for (const std::string& dir : search_dirs()) {
      std::string candidate = dir + "/" + m.file;
      if (held_.count(candidate) != 0) {
        *path = candidate;
        *fresh = false;
        return {};
      }
      if (!is_regular_file(candidate)) continue;
      std::string real = canonical(candidate);
      *path = real.empty() ? candidate : real;
      return hold_path(*path, fresh);
    }
    std::string where;
    for (const std::string& d : module_search_path()) where += (where.empty() ? "" : ";") + d;
    return {kLoadNoLibrary, "module " + m.file + " not found in " + where};
  }

  // Finds an entry, or the entry of a library name, and pins the module defining it.
  LoadStatus locate(std::string_view name, void** handle, void** address, std::string* path) {
    ModuleName m;
    bool library_name = false;
    std::string symbol;
    LoadStatus st = map_module_name(name, &m);
    if (st.ok()) {
      if (m.program) return program_refused(name);
      library_name = true;
      st = map_entry_name(m.base, &symbol);
    } else {
      // Not usable as a library name ("a.b"), but perhaps as an entry of a loaded module.
      st = map_entry_name(name, &symbol);
      if (st.ok() && std::string_view(symbol).find('.') != std::string_view::npos) {
        ModuleName ignored;
        return map_module_name(name, &ignored);
      }
    }
    if (!st.ok()) return st;

    std::lock_guard<std::mutex> lock(mu_);
    Found f = find_loaded(symbol);
    if (f.handle != nullptr) {
      *handle = f.handle;
      *address = f.address;
      *path = f.path;
      return {};
    }
    if (!library_name) return no_entry(symbol);
    std::string found;
    bool fresh = false;
    st = hold_library(m, &found, &fresh);
    if (!st.ok()) return st;
    void* held = held_[found].handle;
    void* sym = own_symbol(held, symbol);
    if (sym == nullptr) {
      // Nothing half-registered: a library loaded only for this entry goes again.
      if (fresh) drop(held_.find(found));
      return no_entry_in(symbol, found);
    }
    void* pin = dlopen(held_[found].loaded_as.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (pin == nullptr) return {kLoadBadLibrary, "module " + found + ": " + dl_text()};
    *handle = pin;
    *address = sym;
    *path = found;
    return {};
  }

  // The canonical path of the regular file at `given`, "" when there is none; *out gets its
  // stat. The stat is made every time; the path it resolves to is kept while the file's
  // stamp (device, inode, size, modification and change times) stays.
  std::string resolved_file(const std::string& given, struct stat* out) {
    struct stat& st = *out;
    if (stat(given.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const FileStamp stamp = FileStamp::of(st);
    auto it = resolved_.find(given);
    if (it != resolved_.end() && it->second.first == stamp) return it->second.second;
    std::string real = canonical(given);
    if (real.empty()) return {};
    resolved_[given] = {stamp, real};
    return real;
  }

  std::mutex mu_;
  std::map<std::string, Held> held_;  // canonical path -> this deliverable's reference
  ModuleCopies copies_;
  std::map<std::string, std::pair<FileStamp, std::string>> resolved_;  // given -> canonical
  std::vector<std::string> dirs_;
  std::string dirs_key_;
  bool dirs_valid_ = false;
};

// Lives in this deliverable's static storage and is torn down by the ELF destructor below,
// which runs when this deliverable is unloaded and at process end (then after the C++
// destructors of every object, and the dynamic linker keeps all objects until it is done).
// A use after that builds it afresh.
alignas(LinuxLoader) unsigned char g_storage[sizeof(LinuxLoader)];
LinuxLoader* g_instance = nullptr;
std::once_flag g_made;

LinuxLoader& linux_loader() {
  std::call_once(g_made, [] { g_instance = new (g_storage) LinuxLoader; });
  return *g_instance;
}

Loader* g_substitute = nullptr;

__attribute__((destructor)) void release_held_modules() {
  if (g_instance == nullptr) return;
  g_instance->release_all();
  g_instance->~LinuxLoader();
  g_instance = new (g_storage) LinuxLoader;
}

}  // namespace

Loader& loader() { return g_substitute != nullptr ? *g_substitute : linux_loader(); }

Loader* set_loader(Loader* substitute) {
  Loader* previous = g_substitute;
  g_substitute = substitute;
  return previous;
}

}  // namespace qrv
