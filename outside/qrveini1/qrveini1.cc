// qrveini1: initialises a task process. Attaches it to the region its command text names,
// fills the vector's pointers, builds the template and base program levels, calls every
// command module's main entry with the vector and connects the process as a task process.
// Called once by QRVEVOSK, which cancels it afterwards: nothing that lasts points into this
// module (the levels are process memory that lives as long as the process).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "outside/qrv0cfg/region_name.h"
#include "outside/qrvtinit/terminal_id.h"
#include "platform/common/export.h"
#include "platform/loader/loader.h"
#include "region/skeleton/setup.h"
#include "task/qrvevosk/command_modules.h"
#include "task/qrvevosk/task_arguments.h"
#include "task/records/exec_vector.h"
#include "task/records/levels.h"
#include "global/records/terminal_block.h"

using namespace qrv;

namespace {

constexpr uint8_t kConnect = 1;
constexpr uint8_t kFirstTaskProcess = 11;

// The entry of an optional command module, or null when it is not delivered.
CommandModuleFn command_module(const char* library, const char* entry_name) {
  std::string path;
  void* entry = nullptr;
  if (!loader().load(library, &path).ok() || !loader().resolve_in(path, entry_name, &entry).ok())
    return nullptr;
  return reinterpret_cast<CommandModuleFn>(entry);
}

// The region's APPCMODULE names QRVEQKN2 (region.cfg of the region set up last): the task's
// APPC conversations then go through that build instead of QRVEAPPC.
bool appc_module_qkn2() {
  cfg::CfgFile f;
  if (!cfg::read_config(skel::setup_region_dir() + "/region.cfg", cfg::kRegionTags, &f).ok())
    return false;
  auto it = f.values.find("APPCMODULE");
  return it != f.values.end() && it->second == "QRVEQKN2";
}

int32_t fail(int step, const std::string& what, int64_t code) {
  std::fprintf(stderr, "qrveini1: step %d %s: %lld\n", step, what.c_str(),
               static_cast<long long>(code));
  return step;
}

// The words of the command text.
std::vector<std::string> words_of(const TaskArguments& args) {
  std::vector<std::string> words;
  std::string text(args.text, strnlen(args.text, sizeof args.text));
  size_t at = 0;
  while (at < text.size()) {
    size_t b = text.find_first_not_of(' ', at);
    if (b == std::string::npos) break;
    size_t e = text.find(' ', b);
    if (e == std::string::npos) e = text.size();
    words.push_back(text.substr(b, e - b));
    at = e;
  }
  return words;
}

// The value of the first "/r" or "-r" word of the command text, or "" when none.
std::string region_of(const TaskArguments& args) {
  for (const std::string& word : words_of(args)) {
    if (word.size() >= 2 && (word[0] == '/' || word[0] == '-') && (word[1] == 'r' || word[1] == 'R')) {
      return word.substr(2);
    }
  }
  return "";
}

// The value of the first "/i" word (the transaction to start first), and whether "/e" (the
// terminal shown by the process itself) is given.
struct TerminalSwitches {
  bool exec_side = false;
  std::string transaction;
};
TerminalSwitches terminal_switches(const TaskArguments& args) {
  TerminalSwitches out;
  for (const std::string& word : words_of(args)) {
    if (word.size() >= 2 && (word[0] == '/' || word[0] == '-')) {
      if ((word[1] == 'e' || word[1] == 'E') && word.size() == 2) out.exec_side = true;
      if ((word[1] == 'i' || word[1] == 'I') && out.transaction.empty()) out.transaction = word.substr(2, 4);
    }
  }
  return out;
}

// The intersystem buffer, once for the life of the process: a process-local element.
ElementHeader* intersystem_buffer() {
  static uint8_t* bytes = [] {
    auto* b = new uint8_t[kIntersystemBufferLength]();
    auto* h = reinterpret_cast<ElementHeader*>(b);
    h->type = kTypeIntersystemBuffer;
    h->length.set(kIntersystemBufferLength);
    return b;
  }();
  return reinterpret_cast<ElementHeader*>(bytes);
}

void detach(GlobalRequestAnchor* anchor) {
  int32_t rc = 0;
  static_cast<void>(call_by_name("QRVGREQT", &rc, anchor));
}

}  // namespace

QRV_EXPORT int32_t QRVEINI1(ExecVector* v, uint8_t* /*area336*/, vosk_control* base_record,
                            GlobalRequestAnchor* anchor, GlobalRequestBlock* block,
                            TerminalBlock* terminal, vosk_eib* eib, void* /*trace_area*/,
                            TaskArguments* args, uint8_t* area30, uint8_t* screen) {
  // 1. The region and its key; attach.
  const std::string name = region_of(*args);
  char name8[8];
  std::memset(name8, ' ', sizeof name8);
  if (name.size() > 8) return fail(1, "region name " + name.substr(0, 32) + " too long", 1);
  std::memcpy(name8, name.data(), name.size());
  if (!cfg::valid_region_name(name8)) return fail(1, "region name " + name + " invalid", 1);
  // The utility skeleton's set-up: the forwarding library, the region's directories.
  if (int32_t s = skel::startup_setup(); s != 0) return fail(1, "start-up set-up", s);
  cfg::CfgBlock cfgb;
  int32_t rc = 0;
  LoadStatus st = call_by_name(cfg::kQrv0Cfg, &rc, &cfgb);
  if (!st.ok() || cfgb.record == nullptr) return fail(1, "configuration module", st.code ? st.code : 1);
  st = call_by_name(cfg::kCfgGetG, &rc, &cfgb);
  if (!st.ok() || cfgb.status != cfg::kCfgOk) {
    return fail(1, "global configuration", st.ok() ? cfgb.status : st.code);
  }
  std::memcpy(cfgb.record->region_name, name8, 8);
  if (int32_t s = skel::region_environment_setup(cfgb.record); s != 0) {
    return fail(1, "region directories of " + name, s);
  }
  st = call_by_name(cfg::kCfgGetR, &rc, &cfgb);
  if (!st.ok()) return fail(1, "region configuration", st.code);
  if (cfgb.status != cfg::kCfgOk) return fail(1, "region configuration of " + name, cfgb.status);
  if (int32_t s = skel::region_directory_setup(cfgb.record); s != 0) {
    return fail(1, "region files of " + name, s);
  }
  if (cfgb.record->shm_key == 0) return fail(1, "region " + name + " not running", 1);
  anchor->key = cfgb.record->shm_key;
  anchor->rc_area = reinterpret_cast<uint32_t*>(area30);
  anchor->run_mode = 0;
  st = call_by_name("QRVGREQ", &rc, anchor);
  if (!st.ok()) return fail(1, "region library", st.code);
  if (rc != 0 || anchor->area == nullptr) return fail(1, "attach to region " + name, rc ? rc : 1);

  // The terminal of the process itself (/e): the exec-side terminal module takes the
  // anchor's services, its terminal side connects and is installed under a made id.
  const TerminalSwitches ts = terminal_switches(*args);
  if (ts.exec_side) {
    if (!isatty(0) || !isatty(1)) {
      detach(anchor);
      return fail(1, "/e needs a terminal on standard input and output", 1);
    }
    const char* dbcs = std::getenv("ZJDBCS");
    const bool double_byte = dbcs != nullptr && *dbcs != '\0';
    const uint8_t option = 0;
    st = call_by_name(double_byte ? "QRVE32DB" : "QRVE3270", &rc, anchor, &option);
    if (!st.ok() || rc != 0) {
      detach(anchor);
      return fail(1, "exec-side terminal module", st.ok() ? rc : st.code);
    }
    static GlobalRequestBlock side{};
    static TerminalBlock side_terminal{};
    side.terminal = &side_terminal;
    side.request = 0;
    anchor->kj_greq(&side);
    char id[4];
    if (side.response != 0 || side.state == 0 || side.pcb == nullptr ||
        install_terminal_made_id(anchor, side.pcb, id) != 0) {
      detach(anchor);
      return fail(1, "terminal of the process", side.response);
    }
  }

  // 2. The vector's pointers; every module registers all it has.
  v->anchor = anchor;
  v->eib = eib;
  v->pc.function = 0;

  // 3. The template and the base level, for the life of the process.
  auto* templ = new ProgramLevel{};
  auto* base = new ProgramLevel{};
  build_template(templ);
  build_base(base, *templ, base_record);
  v->template_level = templ;
  reset_stack(v, base);

  // 4. The command modules' main entries.
  for (const CommandModule& m : kCommandModules) {
    std::string path;
    st = loader().load(m.library, &path);
    if (!st.ok()) {
      if (st.code == kLoadNoLibrary && !m.required) continue;
      detach(anchor);
      return fail(4, std::string(m.library) + " not loaded", st.code);
    }
    void* entry = nullptr;
    st = loader().resolve_in(path, m.entry, &entry);
    if (!st.ok()) {
      detach(anchor);
      return fail(4, std::string(m.library) + " has no " + m.entry, st.code);
    }
    CallPin pin;
    st = loader().enter_in(path, m.entry, &pin);
    if (!st.ok()) {
      detach(anchor);
      return fail(4, std::string(m.entry) + " not callable", st.code);
    }
    rc = reinterpret_cast<int32_t (*)(ExecVector*)>(pin.address())(v);
    if (rc != 0) {
      detach(anchor);
      return fail(4, std::string(m.entry) + " failed", rc);
    }
  }

  // The intersystem services: the APPC and QKN command modules when they are delivered, and
  // the task's buffer for the records of its conversations.
  anchor->command_module1 = appc_module_qkn2() ? command_module("qrveqkn2", "QRVEQKN2")
                                                : command_module("qrveappc", "QRVEAPPC");
  anchor->command_module2 = command_module("qrveqkn1", "QRVEQKN1");
  anchor->intersystem_buffer = intersystem_buffer();

  // 5. Connect as a task process (the last request of this module).
  block->terminal = terminal;
  block->request = kConnect;
  block->subcode = 0;
  anchor->kj_greq(block);
  if ((block->response != 0 && block->response != kFirstTaskProcess) ||
      block->state != kRequesterIdle) {
    const uint8_t response = block->response;
    detach(anchor);
    return fail(5, "connect to region " + name + " answered", response);
  }

  // 6. No terminal of its own.
  terminal->clear_image();
  std::memset(terminal->image + TerminalBlock::kName, ' ', 8);
  terminal->set_columns(80);
  terminal->set_rows(24);
  terminal->extra_length = 0;
  screen[0] = ts.exec_side ? 1 : 0;
  if (!ts.transaction.empty()) {
    std::string tran = ts.transaction;
    tran.resize(4, ' ');
    std::memcpy(terminal->image + TerminalBlock::kPendingTransaction, tran.data(), 4);
  }
  return 0;
}
