// qrvcrtrg: creates the directory tree of a new region under the installation's region base
// directory: the region directory and files, files/reg, files/usr, tran, tran/usr, map and
// map/usr in it, each mode 0770 and, when the configuration names one, owned by the group of
// its owner class (the region directory the user group, the rest the administrator group,
// or the developer group for a development region). A run that cannot make the whole tree
// leaves none of it.
//
//   {name}  the region to create     /d  development     /p  production (the default)
//   /r      accepted, no effect
// Exit: 0 (AM0001); 12 (AM0002); 9 the default region name; 6 the global configuration
// unreadable; 8 after the usage text or a parameter error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"
#include "tools/common/tool_common.h"

namespace {

using namespace qrv;
using tools::say;

constexpr int32_t kExitDefaultName = 9;
constexpr mode_t kMode = 0770;  // rwxrwx---

enum class Owner { kUser, kAdmin, kDev };

struct Row {
  const char* path;  // below the region directory
  Owner production;
  Owner development;
};

constexpr Row kTree[] = {
    {"", Owner::kUser, Owner::kUser},
    {"/files", Owner::kAdmin, Owner::kDev},
    {"/files/reg", Owner::kAdmin, Owner::kDev},
    {"/files/usr", Owner::kAdmin, Owner::kDev},
    {"/tran", Owner::kAdmin, Owner::kDev},
    {"/tran/usr", Owner::kAdmin, Owner::kDev},
    {"/map", Owner::kAdmin, Owner::kDev},
    {"/map/usr", Owner::kAdmin, Owner::kDev},
};

void usage() {
  say("ZJ create region utility.");
  say(" Optional parameters:");
  say("      /r               suppress default region name");
  say("      /d               create development region");
  say("      /p               create production region");
  say("      {new-region-name} name to create");
}

bool name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
}

bool is_directory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t group_of(Owner o, const cfg::CfgRecord& r) {
  switch (o) {
    case Owner::kUser: return r.user_gid;
    case Owner::kAdmin: return r.admin_gid;
    case Owner::kDev: return r.dev_gid;
  }
  return 0;
}

// Makes the tree; on any failure removes what this run made, deepest first.
bool make_tree(const std::string& region_path, bool development, const cfg::CfgRecord& r) {
  std::vector<std::string> made;
  for (const Row& row : kTree) {
    std::string path = region_path + row.path;
    uint32_t gid = group_of(development ? row.development : row.production, r);
    bool ok = path.size() <= skel::kPathMax && ::mkdir(path.c_str(), kMode) == 0;
    if (ok) made.push_back(path);
    ok = ok && ::chmod(path.c_str(), kMode) == 0 &&
         (gid == 0 || ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) == 0);
    if (!ok) {
      for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t QRVCRTRG(const tools::CommandParam& command) {
  if (int32_t s = skel::startup_setup(); s != 0) return s;
  skel::Messages m("AM");
  m.load();
  cfg::CfgBlock block;
  cfg::CfgRecord* record = area::load_configuration(&block);
  if (record == nullptr) return tools::kExitConfig;

  char name[9];
  std::memset(name, ' ', sizeof name);
  size_t name_length = 0;
  bool development = false, stop = false;
  for (const skel::Word& w : skel::split_words(tools::param_text(command))) {
    if (skel::whole_switch(w, "H")) {
      usage();
      stop = true;
    } else if (skel::whole_switch(w, "D")) {
      development = true;
    } else if (skel::whole_switch(w, "P")) {
      development = false;
    } else if (w.upper.size() >= 2 && (w.upper[0] == '-' || w.upper[0] == '/') && w.upper[1] == 'R') {
      // accepted; changes nothing
    } else if (w.typed.size() >= 2) {
      std::memset(name, ' ', sizeof name);
      std::memcpy(name, w.typed.data(), std::min(w.typed.size(), sizeof name));
      name_length = w.typed.size();
    } else {
      skel::parameter_error(w);
      stop = true;
    }
  }
  if (stop) return tools::kExitWords;

  std::memcpy(record->region_name, name, 8);
  const std::string shown = cfg::get_text(name, sizeof name);
  m.open();
  auto issue = [&](int number, std::initializer_list<std::string> inserts) {
    m.set(number, inserts);
    m.show();
  };
  if (std::memcmp(record->region_name, "ZJVOSK  ", 8) == 0) {
    issue(11, {shown});
    m.close();
    return kExitDefaultName;
  }
  if (!area::cfg_ok(cfg::kCfgCreateG, &block)) {
    issue(9, {});
    m.close();
    return tools::kExitConfig;
  }
  (void)skel::region_environment_setup(record);

  int failure = 0;  // the message of the first failed check
  std::string base = skel::setup_zjdir();
  std::string region_path;
  if (name_length < 3 || name_length > 8) failure = 5;
  for (int i = 0; failure == 0 && i < 8; ++i)
    if (!name_character(record->region_name[i])) failure = 5;
  if (failure == 0 && std::memcmp(record->region_base, "    ", 4) != 0) {
    base = cfg::get_text(record->region_base, 256);
    if (!is_directory(base)) {
      issue(10, {base});
      failure = 10;
    }
  }
  if (failure == 0) {
    region_path = base + "/" + cfg::get_text(record->region_name, 8);
    if (region_path.size() > skel::kPathMax) failure = 5;
  }
  if (failure == 0) {
    struct stat st;
    if (::lstat(region_path.c_str(), &st) == 0 || errno != ENOENT) {
      static const char* const kReserved[] = {"files", "tran", "lib", "cpy", "map", "bin"};
      failure = 6;
      for (const char* r : kReserved)
        if (shown == r) failure = 5;
    }
  }
  if (failure == 5) issue(5, {shown});
  if (failure == 6) issue(6, {shown});
  bool created = failure == 0 && make_tree(region_path, development, *record);
  issue(created ? 1 : 2, {shown});
  m.close();
  return created ? 0 : tools::kExitFailed;
}

int main(int argc, char** argv) {
  return skel::exit_code(QRVCRTRG(tools::command_param(argc, argv, 254)));
}
