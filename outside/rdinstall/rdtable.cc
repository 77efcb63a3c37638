/*
 * Builds record keys and writes a definition file in up to two passes over the same rows. The
 * first pass creates the file and writes each record; the second runs only if some row asks for
 * its own version or level, and rewrites just those rows after reopening for update. Both passes
 * compose the record afresh in the client's area, and the first call that fails ends the work with
 * a text naming the step.
 */
#include "outside/rdinstall/rdtable.h"

#include <cstring>

#include "global/calls/rd_client.h"

namespace qrv::install {

using namespace qrv::rd;

RdKey group_key(const std::string& group) {
  RdKey k = make_key(group, kGroup, "");
  // A group's own record carries zeros in the eight name bytes.
  std::memset(k.bytes + 9, 0, 8);
  return k;
}
RdKey sit_key(const std::string& table) { return make_key("", kSit, table); }
RdKey user_key(const std::string& user) {
  RdKey k = make_key("", kUser, user);
  std::memset(k.bytes, 0, 8);
  return k;
}
RdKey record_key(const std::string& group, uint8_t type, const std::string& name) {
  return make_key(group, type, name);
}

namespace {
std::string failed(const char* what, const RdClient& rd, const RdKey* key) {
  std::string s = std::string(what) + " failed: result " + std::to_string(rd.cb().result) +
                  ", status " + rd.status();
  if (key) s += ", key " + std::string(reinterpret_cast<const char*>(key->bytes + 9), 8);
  if (!rd.load_error().empty()) s += ": " + rd.load_error();
  return s;
}
// The area is shared by successive calls, so it is cleared first. The row's fill function runs
// last and can therefore replace the blanks set after the key.
void fill_record(RdClient& rd, const TableRecord& r) {
  std::memset(rd.area(), 0, kRdArea);
  std::memcpy(rd.area(), r.key.bytes, kRdKeyLen);
  std::memset(rd.area() + kRdKeyLen, ' ', 60);
  if (r.fill) r.fill(rd.area());
}
}  // namespace

std::string write_definition_file(const std::vector<TableRecord>& records) {
  RdClient rd;
  if (rd.call(kCreateFile) != kDone) return failed("create", rd, nullptr);
  bool rewrite = false;
  for (const TableRecord& r : records) {
    fill_record(rd, r);
    if (rd.call(kWrite) != kDone) return failed("write", rd, &r.key);
    rewrite = rewrite || r.version || r.level;
  }
  if (rd.call(kClose) != kDone) return failed("close", rd, nullptr);
  if (!rewrite) return "";
  if (rd.call(kOpenUpdate) != kDone) return failed("open", rd, nullptr);
  for (const TableRecord& r : records) {
    if (!r.version && !r.level) continue;
    fill_record(rd, r);
    uint8_t type = r.key.bytes[8];
    // A row that sets only one of the two values gets the current one of its type for the other.
    store_be16(rd.area() + 77, r.version.value_or(rd_version(type)));
    store_be16(rd.area() + 79, r.level.value_or(rd_level(type)));
    if (rd.call(kRewrite) != kDone) return failed("rewrite", rd, &r.key);
  }
  if (rd.call(kClose) != kDone) return failed("close", rd, nullptr);
  return "";
}

}  // namespace qrv::install
