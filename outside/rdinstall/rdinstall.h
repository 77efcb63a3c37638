// The install step of the region builder: fills a new region's installed-resource tables
// from the resource-definition file. It reads qrvdrdat through QRVERDIO (open for reading,
// read by key, start, read next, close; closed and cancelled on every path), maps each
// record to its installed entry and hands the entry to an EntrySink, which adds it to its
// table (KJ_TMP operation 1 in a real region).
//
// Which groups: the type-6 table named by the caller (the region start's "/O" word, else the
// region configuration's SIT name) lists them, in order; a blank name installs, in key
// order, every group above 8 blanks that has a group record. Within a group, records are
// installed in key order; the first definition of a name wins and a later one is reported
// with both group names. User records are never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outside/rdinstall/entry_images.h"
#include "global/calls/rd_records.h"

namespace qrv::install {

// Where installed entries go.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // Adds the entry `image` (`length` bytes, the first 8 room for the storage element
  // header) to table `function`. Returns the table's result: 0 added, 6 a name already
  // installed (nothing changed), any other value a failure (7 no storage, 9 to 13 image
  // refused).
  virtual uint8_t add(uint8_t function, const uint8_t* image, size_t length) = 0;
};

struct InstallRequest {
  std::string sit_name;     // blank or empty: every group
  std::string local_sysid;  // the region's own system id
};

struct InstallResult {
  bool ok = false;
  std::vector<std::string> messages;  // failures and notes (duplicates), one line each
  std::optional<rd::SitRec> sit;      // the named table, when one was named and found
  std::vector<std::string> groups;    // the groups installed, in order
  size_t installed = 0;               // entries added
};

// Runs the install step. On failure result.ok is false and the last message says why
// (naming group, type and resource for a record that cannot be installed).
InstallResult install_definitions(const InstallRequest& request, EntrySink& sink);

}  // namespace qrv::install
