// qrv0cfg: the global, region and development configuration of an installation.
//
// Every Get reads its file again; nothing is cached between calls. Files:
//   ZJDIR/files/sys/global.cfg   global fields
//   <region dir>/region.cfg      region fields (the region directory is ZJDIR for the default
//                                region, else <region base or ZJDIR>/<name>)
//   ZJDIR/files/sys/devel.cfg    development region and directories
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "outside/qrv0cfg/region_name.h"
#include "platform/common/export.h"
#include "platform/loader/loader.h"

namespace qrv::cfg {
namespace {

// Moves an installation's settings between text files and the process's configuration record.
// QRV0CFG has to run first, because it puts the record's address into the block; the other entries
// take the record from there and return 1 when it is missing. A get works out the path, creates
// the file if asked, parses it, and only then copies values into the record. finish turns the
// outcome into the block's status and detail and a return code of 0 or 1. Region calls build on an
// earlier global get, since they use the region base and paths already in the record.
int32_t finish(CfgBlock* b, CfgOutcome o) {
  b->status = o.status;
  b->detail = o.detail;
  return o.ok() ? 0 : 1;
}

// A missing tag gives 0, the same as a written 0. strtoul would read "12x" as 12 without
// complaint, so the digit and range checks have to happen in read_config, which the tests expect
// to refuse such a line.
uint32_t number(const CfgFile& f, const char* tag) {
  auto it = f.values.find(tag);
  return it == f.values.end() ? 0 : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

std::string value(const CfgFile& f, const char* tag) {
  auto it = f.values.find(tag);
  return it == f.values.end() ? "" : it->second;
}

CfgOutcome no_zjdir() { return {kCfgNotFound, static_cast<uint16_t>(ENOENT)}; }

bool is_directory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` with `text` unless it exists; the directory is never created.
CfgOutcome create_if_missing(const std::string& path, const std::string& text) {
  struct stat st;
  // Whatever already exists at the path counts as present and is left alone, so a create entry can
  // be called repeatedly without losing edits.
  if (::stat(path.c_str(), &st) == 0) return {};
  // Only ENOENT leads to a write. It also occurs when the parent directory is missing, and then
  // the write itself fails and reports the error.
  if (errno != ENOENT) return {kCfgOpening, static_cast<uint16_t>(errno)};
  return write_config_text(path, text);
}

std::map<std::string, std::string> global_defaults(const std::string& zj) {
  return {{"TRANPATH", zj}, {"MAPPATH", zj}, {"FILEPATH", zj}, {"LOGDIR", zj}};
}

CfgOutcome get_global(CfgRecord* r, bool create) {
  std::string zj = zjdir();
  if (zj.empty()) return no_zjdir();
  std::string path = global_config_path(zj);
  if (create) {
    CfgOutcome c = create_if_missing(path, default_text(kGlobalTags, global_defaults(zj)));
    if (!c.ok()) return c;
  }
  CfgFile f;
  CfgOutcome o = read_config(path, kGlobalTags, &f);
  // The record has not been touched yet, so a file that cannot be read or parsed leaves the
  // earlier values in place.
  if (!o.ok()) return o;
  // Global texts are set unconditionally: a tag missing from the file blanks its field, unlike in
  // get_region, where it keeps the old value.
  put_text(r->tran_path, 256, value(f, "TRANPATH"));
  put_text(r->map_path, 256, value(f, "MAPPATH"));
  put_text(r->file_path, 256, value(f, "FILEPATH"));
  put_text(r->log_dir, 256, value(f, "LOGDIR"));
  put_text(r->rdt_dir, 256, value(f, "RDTDIR"));
  put_text(r->region_base, 256, value(f, "REGIONBASE"));
  r->msgq_key = number(f, "MSGQKEY");
  r->daemon_pid = number(f, "DAEMONPID");
  r->console_redirect = static_cast<uint8_t>(number(f, "CONSOLEREDIR"));
  r->user_gid = number(f, "USERGID");
  r->dev_gid = number(f, "DEVGID");
  r->admin_gid = number(f, "ADMINGID");
  r->oper_gid = number(f, "OPERGID");
  return {};
}

// The region directory of the record's region; kCfgNoRegion for a bad name or a named
// region without a directory.
CfgOutcome region_directory(const CfgRecord* r, std::string* dir) {
  std::string zj = zjdir();
  if (zj.empty()) return no_zjdir();
  // The name is checked before it becomes part of a path; "AB/CD" would otherwise add a directory
  // level.
  if (!valid_region_name(r->region_name)) return {kCfgNoRegion, 0};
  if (is_default_region(r->region_name)) {
    *dir = zj;
    return {};
  }
  // The base comes from the record, not from global.cfg. With base "/srv/regions" and region "R1"
  // the result is "/srv/regions/R1"; with a blank base it is ZJDIR followed by "/R1".
  std::string base = get_text(r->region_base, 256);
  for (char& c : base)
    if (c == '\\') c = '/';
  if (base.empty()) base = zj;
  *dir = base + "/" + get_text(r->region_name, 8);
  if (dir->size() > 256 || !is_directory(*dir)) return {kCfgNoRegion, 0};
  return {};
}

// An empty or missing region value keeps what the record holds. That may be an override from a
// region read earlier, so a global get belongs before the get of another region.
void keep_or_set(char* field, const CfgFile& f, const char* tag) {
  std::string v = value(f, tag);
  if (!v.empty()) put_text(field, 256, v);
}

CfgOutcome get_region(CfgRecord* r, bool create) {
  std::string dir;
  CfgOutcome o = region_directory(r, &dir);
  if (!o.ok()) return o;
  std::string path = dir + "/region.cfg";
  if (create) {
    o = create_if_missing(path, default_text(kRegionTags, {}));
    if (!o.ok()) return o;
  }
  CfgFile f;
  o = read_config(path, kRegionTags, &f);
  if (!o.ok()) return o;
  keep_or_set(r->tran_path, f, "TRANPATH");
  keep_or_set(r->map_path, f, "MAPPATH");
  keep_or_set(r->file_path, f, "FILEPATH");
  keep_or_set(r->rdt_dir, f, "RDTDIR");
  std::string sit = value(f, "SIT");
  if (!sit.empty()) put_text(r->sit_name, 8, sit);
  // Unlike the texts, the key is always replaced, and becomes 0 when the file has none.
  r->shm_key = number(f, "SHMKEY");
  return {};
}

CfgOutcome get_devel(CfgRecord* r, bool create, bool dirs) {
  std::string zj = zjdir();
  if (zj.empty()) return no_zjdir();
  std::string path = devel_config_path(zj);
  if (create) {
    // The record's dev_region only reaches the file when the file is new; an existing devel.cfg is
    // not changed.
    CfgOutcome c = create_if_missing(
        path, default_text(kDevelTags, {{"DEVREGION", get_text(r->dev_region, 8)}}));
    if (!c.ok()) return c;
  }
  CfgFile f;
  CfgOutcome o = read_config(path, kDevelTags, &f);
  if (!o.ok()) return o;
  // The two modes fill different fields: with dirs set, DEVDIR1 to DEVDIR7 go to indexes 0 to 6
  // and dev_region stays as it was; otherwise only dev_region is read.
  if (dirs) {
    for (int i = 0; i < 7; ++i)
      put_text(r->dev_dirs[i], 256, value(f, ("DEVDIR" + std::to_string(i + 1)).c_str()));
  } else {
    std::string region = value(f, "DEVREGION");
    if (!region.empty()) put_text(r->dev_region, 8, region);
  }
  return {};
}

// Re-reads `path` and replaces only `replace`, through a temporary file and a rename.
CfgOutcome put_fields(const std::string& path, const std::vector<TagSpec>& tags,
                      const std::map<std::string, std::string>& replace) {
  CfgFile f;
  CfgOutcome o = read_config(path, tags, &f);
  // A bad line stops the update before anything is written, so the file stays exactly as it was.
  if (!o.ok()) return o;
  return write_config_text(path, replaced_text(f, replace));
}

CfgRecord* record_of(CfgBlock* b) { return b == nullptr ? nullptr : b->record; }

}  // namespace
}  // namespace qrv::cfg

using namespace qrv::cfg;

// Loads the service: the record's address from qrv0cfgp goes into the block.
QRV_EXPORT int32_t QRV0CFG(CfgBlock* block) {
  if (block == nullptr) return 1;
  void* address = nullptr;
  qrv::LoadStatus s = qrv::loader().bind(kQrv0Cfgp, &address);
  // On a load failure the loader's code is returned and the block keeps its old contents, so
  // status and detail say nothing about this case.
  if (!s.ok()) return static_cast<int32_t>(s.code);
  block->record = reinterpret_cast<CfgRecordFn>(address)();
  block->status = kCfgOk;
  block->detail = 0;
  return 0;
}

// BODY is pasted in as text and evaluated after the null check, which is why the argument can name
// r and use it freely.
#define QRV_CFG_ENTRY(NAME, BODY)                      \
  QRV_EXPORT int32_t NAME(CfgBlock* block) {           \
    CfgRecord* r = record_of(block);                   \
    if (r == nullptr) return 1;                        \
    return finish(block, BODY);                        \
  }

QRV_CFG_ENTRY(CFGGETG, get_global(r, false))
QRV_CFG_ENTRY(CFGCREATEG, get_global(r, true))
QRV_CFG_ENTRY(CFGGETR, get_region(r, false))
QRV_CFG_ENTRY(CFGCREATER, get_region(r, true))
QRV_CFG_ENTRY(CFGDONLY, get_devel(r, false, false))
QRV_CFG_ENTRY(CFGCREATED, get_devel(r, true, true))

// Writes the message queue key and the daemon's process id back; every other line stays.
QRV_EXPORT int32_t CFGPUTG(CfgBlock* block) {
  CfgRecord* r = record_of(block);
  if (r == nullptr) return 1;
  std::string zj = zjdir();
  if (zj.empty()) return finish(block, no_zjdir());
  return finish(block, put_fields(global_config_path(zj), kGlobalTags,
                                  {{"MSGQKEY", std::to_string(r->msgq_key)},
                                   {"DAEMONPID", std::to_string(r->daemon_pid)}}));
}

// Writes the region's shared memory key back to its region.cfg.
QRV_EXPORT int32_t CFGPUTR(CfgBlock* block) {
  CfgRecord* r = record_of(block);
  if (r == nullptr) return 1;
  std::string dir;
  CfgOutcome o = region_directory(r, &dir);
  // The target follows the region name and base in the record now. Changing region_name between a
  // get and this call sends the key to the other region's file.
  if (!o.ok()) return finish(block, o);
  return finish(block, put_fields(dir + "/region.cfg", kRegionTags,
                                  {{"SHMKEY", std::to_string(r->shm_key)}}));
}
