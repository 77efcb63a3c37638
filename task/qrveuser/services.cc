// Task storage, virtual files and program modules of a task process.
#include <cctype>
#include <map>
#include <string>

#include "global/storage.h"
#include "platform/loader/loader.h"
#include "task/qrveuser/user.h"
#include "task/records/program_names.h"

namespace qrv {

// Gives a task process its storage, virtual files and loaded programs through one UserServices
// object. Modules keeps one ProgramModule per canonical path: locate creates it, hold and release
// count its users, and cancel unloads it at once or, while it is held, at the last release.
// Unloading destroys the record, so pointers to it must not be used afterwards.
class ProgramModule {
 public:
  std::string path;  // canonical
  std::string name;  // trimmed, as located
  int holders = 0;
  bool cancel_pending = false;
};

namespace {

std::string with_case(std::string s, int (*f)(int)) {
  // The cast to unsigned char is needed because toupper and tolower are undefined for negative
  // values other than EOF.
  for (char& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  return s;
}

class Modules final : public ProgramModules {
 public:
  bool locate(std::string_view path, std::string_view name, ProgramModule** module,
              vosk_program_fn* entry, std::string* canonical, std::string* why) override {
    std::string real;
    LoadStatus st = loader().load_program(path, &real);
    if (!st.ok()) {
      *why = st.text;
      return false;
    }
    auto it = modules_.find(real);
    // Remembered so that a missing entry point cancels only a path that had no record before this
    // call; a module already recorded stays loaded.
    const bool fresh = it == modules_.end();
    void* sym = nullptr;
    const std::string given(trim_name(name));
    // The first spelling that resolves wins: "Abc" is tried as Abc, then ABC, then abc.
    for (const std::string& s : {given, with_case(given, ::toupper), with_case(given, ::tolower)}) {
      if (loader().symbol_in(real, s, &sym).ok()) break;
      sym = nullptr;
    }
    if (sym == nullptr) {
      if (fresh) loader().cancel_path(real);
      *why = "entry " + std::string(trim_name(name)) + " not found in " + real;
      return false;
    }
    if (fresh) {
      auto m = std::make_unique<ProgramModule>();
      m->path = real;
      m->name = std::string(trim_name(name));
      it = modules_.emplace(real, std::move(m)).first;
    }
    // Locating a program again withdraws a waiting cancel; otherwise the last release would unload
    // it although it is wanted again.
    it->second->cancel_pending = false;
    *module = it->second.get();
    *entry = reinterpret_cast<vosk_program_fn>(sym);
    *canonical = real;
    return true;
  }

  ProgramModule* find_path(std::string_view path) override {
    auto it = modules_.find(std::string(path));
    return it == modules_.end() ? nullptr : it->second.get();
  }

  ProgramModule* find_name(std::string_view name) override {
    const std::string_view want = trim_name(name);
    for (auto& [path, m] : modules_) {
      // The comparison is exact, case included, and with equal names the lowest path in map order
      // wins.
      if (m->name == want) return m.get();
    }
    return nullptr;
  }

  void hold(ProgramModule* m) override { ++m->holders; }

  void release(ProgramModule* m) override {
    // The count stops at zero, so a surplus release cannot make it negative.
    if (m->holders > 0) --m->holders;
    if (m->holders == 0 && m->cancel_pending) unload(m);
  }

  void cancel(ProgramModule* m) override {
    if (m->holders > 0) {
      m->cancel_pending = true;
    } else {
      unload(m);
    }
  }

  bool loaded(std::string_view path) override { return find_path(path) != nullptr; }

 private:
  void unload(ProgramModule* m) {
    // The path is copied first because erase destroys *m, and the loader still needs the path.
    const std::string path = m->path;
    modules_.erase(path);
    loader().cancel_path(path);
  }

  std::map<std::string, std::unique_ptr<ProgramModule>> modules_;
};

class UserServices final : public TaskServices {
 public:
  UserServices() : files_(make_memory_files()) {}

  void* storage_get(uint32_t length, uint8_t cls) override {
    return task_get(owner(), length, cls);
  }
  int storage_free(void* data) override { return task_free(owner(), data); }
  VirtualFiles& files() override { return *files_; }
  ProgramModules& modules() override { return modules_; }

 private:
  // The task's requester: the anchor's request block; a block of this module before the
  // process has one.
  GlobalRequestBlock* owner() {
    // Worked out on each request, so an anchor or block set later is picked up.
    ExecVector* v = user_state().vector;
    GlobalRequestAnchor* a = v != nullptr ? v->anchor : nullptr;
    return a != nullptr && a->blocks != nullptr ? a->blocks : &own_block_;
  }

  GlobalRequestBlock own_block_{};
  std::unique_ptr<VirtualFiles> files_;
  Modules modules_;
};

}  // namespace

std::unique_ptr<TaskServices> make_user_services() {
  return std::make_unique<UserServices>();
}

}  // namespace qrv
