/*
 * Reads the resource-definition file and hands an entry for each installable record to the sink.
 * install_definitions opens the file, then either walks the groups that a table lists or scans all
 * groups, and closes the file at the end. Both ways pass the record in the client's area to
 * install_record, which maps it, adds it and counts it. A false return from any step means that
 * fail has already stored the message, so callers simply stop. Entries added before a failure stay
 * in the sink.
 */
#include "outside/rdinstall/rdinstall.h"

#include <cstring>
#include <map>

#include "global/calls/rd_client.h"
#include "resource/rdfile/rd_upgrade.h"

namespace qrv::install {
namespace {

using namespace qrv::rd;

const char* type_word(uint8_t type) {
  // Indexed by the record type. Types without a word of their own, and those of 15 and above, are
  // called "record".
  static const char* const kWords[] = {
      "record", "group", "transaction", "file", "program", "transient-data queue",
      "system initialisation table", "user", "temporary-storage queue", "terminal",
      "connection", "terminal type", "program list table", "record", "record"};
  return type < 15 ? kWords[type] : "record";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

class Installer {
 public:
  Installer(RdClient& rd, EntrySink& sink, const InstallRequest& req, InstallResult& out)
      : rd_(rd), sink_(sink), req_(req), out_(out) {}

  // Returns false so that a caller can report and stop in one statement.
  bool fail(std::string text) {
    out_.messages.push_back(std::move(text));
    out_.ok = false;
    return false;
  }

  std::string file_error(const char* what) {
    std::string s = std::string("the resource-definition file cannot be ") + what + " (result " +
                    std::to_string(rd_.cb().result) + ", status " + rd_.status() + ")";
    if (!rd_.load_error().empty()) s += ": " + rd_.load_error();
    return s;
  }

  bool open() {
    uint8_t r = rd_.call(kOpenRead);
    if (r == kNoFile) return fail("the resource-definition file qrvdrdat does not exist");
    if (r != kDone) return fail(file_error("opened"));
    return true;
  }

  // Installs the groups the named table lists, in list order.
  bool install_listed(const std::string& table) {
    uint8_t r = rd_.call(kReadKey, make_key("", kSit, table));
    if (r == kNotFound)
      return fail("the system initialisation table " + quoted(table) + " is not defined");
    if (r != kDone) return fail(file_error("read"));
    SitRec sit;
    // Copied out because the reads in the loop below put other records into the same area.
    std::memcpy(&sit, rd_.area(), sizeof sit);
    rd::apply_upgrade_defaults(reinterpret_cast<uint8_t*>(&sit));
    out_.sit = sit;
    size_t count = be16(sit.group_count);
    // Tested before count is used as the limit for indexing sit.groups.
    if (count > kSitMaxGroups)
      return fail("the system initialisation table " + quoted(table) + " lists more than 100 groups");
    for (size_t i = 0; i < count; ++i) {
      std::string group = text_of(sit.groups[i]);
      // An unused slot in the list is passed over and does not end it.
      if (group.empty()) continue;
      RdKey head = group_key(sit.groups[i]);
      r = rd_.call(kReadKey, head);
      if (r == kNotFound)
        return fail("group " + quoted(group) + ", listed in table " + quoted(table) +
                    ", has no group record");
      if (r != kDone) return fail(file_error("read"));
      // Noted before the group's records are read, so after a failure the last group in the list
      // may be only partly installed.
      out_.groups.push_back(group);
      r = rd_.call(kStartRead, head);
      // The first 8 bytes of a key are the group, so a difference there means the next group has
      // begun. Running off the end of the file gives kNotFound, which is equally normal.
      while (r == kDone && std::memcmp(rd_.area(), head.bytes, 8) == 0) {
        if (!install_record()) return false;
        r = rd_.call(kReadNext);
      }
      if (r != kDone && r != kNotFound) return fail(file_error("read"));
    }
    return true;
  }

  // Installs, in key order, every group above 8 blanks that has a group record.
  bool install_all() {
    RdKey after_blanks;
    // Eight blanks followed by 0xff bytes sort at the very end of the blank group, so the scan
    // begins with the first group after it.
    std::memset(after_blanks.bytes, ' ', 8);
    std::memset(after_blanks.bytes + 8, 0xff, kRdKeyLen - 8);
    uint8_t current[8];
    bool have_group = false, installing = false;
    uint8_t r = rd_.call(kStartRead, after_blanks);
    while (r == kDone) {
      const uint8_t* rec = rd_.area();
      // A new group begins when the 8 group bytes change. They are copied to current because rec
      // points into the area that the next read fills again.
      if (!have_group || std::memcmp(rec, current, 8) != 0) {
        std::memcpy(current, rec, 8);
        have_group = true;
        // A group's own record has the lowest key of the group.
        installing = rec[8] == kGroup;
        if (installing) out_.groups.push_back(text_of(as<RdHeader>(rec).group));
      }
      // Stays false for a whole group whose first record is not a group record, so all records of
      // that group are skipped.
      if (installing && !install_record()) return false;
      r = rd_.call(kReadNext);
    }
    if (r != kNotFound) return fail(file_error("read"));
    return true;
  }

  bool close() {
    if (rd_.call(kClose) != kDone) return fail(file_error("closed"));
    return true;
  }

 private:
  // Builds the key of the group's own record: group, type kGroup and a name of zeros. The same key
  // then starts the read through the group.
  static RdKey group_key(const uint8_t (&group)[8]) {
    RdKey k;
    std::memcpy(k.bytes, group, 8);
    k.bytes[8] = kGroup;
    std::memset(k.bytes + 9, 0, 8);
    return k;
  }

  bool install_record() {
    uint8_t rec[kRdArea];
    // Works on a copy, since the upgrade defaults are written into the record.
    std::memcpy(rec, rd_.area(), kRdArea);
    const RdHeader& h = as<RdHeader>(rec);
    if (h.type == kUser) return true;  // users are read by key by sign-on, never installed
    std::string group = text_of(h.group), name = text_of(h.name);
    rd::apply_upgrade_defaults(rec);
    EntryImage img;
    std::string why;
    switch (map_record(rec, req_.local_sysid, img, why)) {
      case MapOutcome::kNotInstalled: return true;
      case MapOutcome::kRefused:
        return fail("group " + quoted(group) + ", " + type_word(h.type) + " " + quoted(name) +
                    ": " + why + "; the region is not built");
      case MapOutcome::kInstall: break;
    }
    // The table number is part of the key, so a program and a file may share a name. A terminal
    // and a connection may not, because both go into the same table.
    std::string key = std::string(1, static_cast<char>(img.function)) +
                      std::string(reinterpret_cast<const char*>(h.name), 8);
    uint8_t r = sink_.add(img.function, img.bytes, img.length);
    if (r == 0) {
      first_group_[key] = group;
      ++out_.installed;
      return true;
    }
    // A duplicate is only a note and the install goes on. The map has no entry for the name if it
    // was in the table before this run.
    if (r == 6) {
      auto it = first_group_.find(key);
      out_.messages.push_back(std::string(type_word(h.type)) + " " + quoted(name) + " of group " +
                              quoted(group) + " is not installed: " +
                              (it != first_group_.end() ? "group " + quoted(it->second) + " installed it first"
                                                        : std::string("the name is already installed")));
      return true;
    }
    return fail("group " + quoted(group) + ", " + type_word(h.type) + " " + quoted(name) +
                ": the installed-resource table refused it (result " + std::to_string(r) +
                (r == 7 ? ", no region storage" : "") + "); the region is not built");
  }

  RdClient& rd_;
  EntrySink& sink_;
  const InstallRequest& req_;
  InstallResult& out_;
  // Maps table number and name to the group that installed the entry, for use in the duplicate
  // message.
  std::map<std::string, std::string> first_group_;
};

}  // namespace

InstallResult install_definitions(const InstallRequest& request, EntrySink& sink) {
  InstallResult out;
  RdClient rd;  // closes the file and cancels qrverdio on every path out
  // Keeps references to rd and out, so both have to be declared before it.
  Installer inst(rd, sink, request, out);
  std::string table = request.sit_name;
  while (!table.empty() && (table.back() == ' ' || table.back() == '\0')) table.pop_back();
  if (!inst.open()) return out;
  bool ok = table.empty() ? inst.install_all() : inst.install_listed(table);
  if (!ok) return out;
  if (!inst.close()) return out;
  // Set only after the file has closed without error; until then every return hands back a result
  // that counts as failed.
  out.ok = true;
  return out;
}

}  // namespace qrv::install
