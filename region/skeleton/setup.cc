/*
 * Brings a process from its environment variables to a working region in a fixed order:
 * startup_setup, then region_environment_setup, then region_directory_setup. The first stores the
 * accepted installation path in g_zjdir, which the other two build on; the second leaves the
 * region path in g_region_dir and the files path in ZJRFDIR, which the third reads back.
 * Directories are mostly tested by making them current, so the steps also move the working
 * directory of the whole process. Results go out as status codes and environment variables.
 */
#include "region/skeleton/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/region_name.h"
#include "platform/loader/loader.h"
#include "region/skeleton/region_files.h"
#include "global/calls/qrv0utl.h"

namespace qrv::skel {
namespace {

std::string g_zjdir;
std::string g_region_dir;
std::string g_start_dir;

std::string slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool fits(const std::string& path) { return path.size() <= kPathMax; }

bool enter(const std::string& dir) { return !dir.empty() && fits(dir) && ::chdir(dir.c_str()) == 0; }

void prepend_module_path(const std::string& dir) {
  const char* raw = std::getenv("ZJMODP");
  std::string value = dir;
  // With no old value the list is the directory alone, without a trailing separator.
  if (raw != nullptr && *raw != '\0') value += ";" + std::string(raw);
  ::setenv("ZJMODP", value.c_str(), 1);
}

void zjdir_invalid(int32_t status, const std::string& value) {
  // The sign is printed apart because %09d would count a minus within the nine places: status 2
  // gives +000000002.
  std::printf("ZJDIR invalid: %c%09d %s\n", status < 0 ? '-' : '+', status < 0 ? -status : status,
              value.c_str());
  std::fflush(stdout);
}

}  // namespace

std::string env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return "";
  std::string s(v);
  size_t blank = s.find(' ');
  if (blank != std::string::npos) s.resize(blank);
  return slashes(s);
}

const std::string& setup_zjdir() { return g_zjdir; }
const std::string& setup_region_dir() { return g_region_dir; }

int32_t startup_setup() {
  const char* raw = std::getenv("ZJDIR");
  std::string value = raw == nullptr ? "" : slashes(raw);
  // Cleared first, so that after a refused ZJDIR region_environment_setup answers 10 instead of
  // using an older path.
  g_zjdir.clear();
  // The suffix has 10 characters, so a ZJDIR of 246 still passes and 247 is refused.
  if (value.find(' ') != std::string::npos || value.size() + std::strlen("/files/sys") > kPathMax) {
    zjdir_invalid(1, value);
    return 1;
  }
  if (value.empty() || ::chdir(value.c_str()) != 0) {
    // chdir was not called for an empty value, so errno would hold something unrelated.
    int32_t status = value.empty() ? ENOENT : errno;
    zjdir_invalid(status, value);
    return status;
  }
  g_zjdir = value;
  if (!loader().load(utl::kUtlWithAppc).ok() && !loader().load(utl::kUtlWithoutAppc).ok())
    return kSetupNoForwardingLibrary;
  prepend_module_path(value + "/lib");
  const char* sysfp = std::getenv("ZJSYSFP");
  if (sysfp == nullptr || sysfp[0] == ' ' || sysfp[0] == '\0')
    ::setenv("ZJSYSFP", (value + "/files/sys").c_str(), 1);
  return 0;
}

int32_t region_environment_setup(cfg::CfgRecord* r) {
  const std::string& zj = g_zjdir;
  if (zj.empty() || !enter(zj)) return kSetupZjdirUnusable;
  if (!cfg::valid_region_name(r->region_name)) return kSetupRegionDir;
  const bool named = !cfg::is_default_region(r->region_name);
  std::string dir = zj;
  std::string base = zj;
  if (named) {
    // Only the first four characters decide whether a base was given; otherwise the region lies
    // under ZJDIR.
    if (std::memcmp(r->region_base, "    ", 4) != 0) base = slashes(cfg::get_text(r->region_base, 256));
    dir = base + "/" + cfg::get_text(r->region_name, 8);
  }
  if (!enter(dir)) return kSetupRegionDir;
  g_region_dir = dir;
  ::setenv("ZJRDIR", dir.c_str(), 1);

  std::string sys = zj + "/files/sys";
  std::string files = region_files_directory(zj, base, r->region_name);
  if (!enter(files)) return kSetupFilesDir;
  ::setenv("ZJRFDIR", files.c_str(), 1);

  std::string sysfp = named ? dir + "/files/sys" : sys;
  // A named region may lack its own system files and then shares those of the installation.
  if (named && !enter(sysfp)) sysfp = sys;
  if (!enter(sysfp)) return kSetupSystemDir;
  ::setenv("ZJSYSFP", sysfp.c_str(), 1);

  if (named) {
    struct stat st;
    std::string lib = dir + "/lib";
    if (fits(lib) && ::stat(lib.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) prepend_module_path(lib);
  }
  return 0;
}

int32_t region_directory_setup(cfg::CfgRecord* r) {
  const std::string& zj = g_zjdir;
  if (cfg::get_text(r->rdt_dir, 256).empty()) {
    std::string rdt = zj + "/files/sys";
    // The region's directory comes first in the list, and the 256-character limit applies to both
    // paths joined.
    if (!cfg::is_default_region(r->region_name) && !g_region_dir.empty())
      rdt = g_region_dir + "/files/reg;" + rdt;
    if (!fits(rdt)) return kSetupRegionFilesDir;
    cfg::put_text(r->rdt_dir, 256, rdt);
  }
  ::setenv("ZJRDTP", slashes(cfg::get_text(r->rdt_dir, 256)).c_str(), 1);
  std::string files = env_path("ZJRFDIR");
  if (!enter(files)) return kSetupRegionFilesDir;
  return 0;
}

void set_setup_failure(Messages& m, int32_t status, const std::string& region) {
  m.set_letters("CD");
  switch (status) {
    case kSetupRegionDir: m.set(1001, {region}); break;
    case kSetupFilesDir: m.set(1002, {}); break;
    case kSetupSystemDir: m.set(1003, {}); break;
    default: m.set(1004, {Messages::four_digits(status)}); break;
  }
}

void save_start_directory() {
  char buf[4096];
  g_start_dir = ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

void restore_start_directory() {
  // An empty path means that getcwd failed or nothing was saved; the process then stays where it
  // is.
  if (!g_start_dir.empty()) (void)::chdir(g_start_dir.c_str());
}

}  // namespace qrv::skel
