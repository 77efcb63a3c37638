// A private installation for the region tests: a temporary ZJDIR with the system files
// directory and one region directory, the environment pointing at it, the configuration
// created, definitions loaded with qrvdefs. Removed at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrv::testing_region {

class Installation {
 public:
  // Creates the tree under TMPDIR for `region` and sets ZJDIR, ZJLIBP (the build's lib/),
  // ZJREGN; ZJMODP, ZJMSGF and ZJSIGNON are unset.
  explicit Installation(const std::string& region = "R1");
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& zjdir() const { return zj_; }
  // Sets this process's environment as the constructor did (another installation's may have
  // replaced it).
  void use_environment() const;
  std::string region_dir() const { return zj_ + "/" + region_; }
  std::string region_files() const { return region_dir() + "/files/reg"; }

  // The global and region configuration (CfgCreateG, CfgCreateR) through this process's
  // configuration record, whose region becomes this one.
  bool create_config();
  // Loads the definitions text with qrvdefs into the region's qrvdrdat. Its output goes to
  // *output.
  bool load_definitions(const std::string& text, std::string* output = nullptr);
  // Loads the system's own group QRVSYS (samples/system/definitions.txt), as scripts/run
  // does, into the same qrvdrdat.
  bool load_system_definitions(std::string* output = nullptr);
  // A value of the region configuration file ("" when missing).
  std::string region_value(const std::string& tag) const;
  std::string global_value(const std::string& tag) const;
  // Sets one value of the region configuration file (replacing the line of that tag).
  void set_region_value(const std::string& tag, const std::string& value);
  // Publishes `key` as the running region's SHMKEY (CfgPutR).
  bool put_key(uint32_t key);
  // Ends whatever still runs of this installation (programs under its own bin/ only) and
  // removes the shared area named by its region's SHMKEY.
  void end_processes();
  // Process ids of the installation's program `program` (under its bin/) that run.
  std::vector<int> running(const std::string& program) const;

 private:
  std::string zj_;
  std::string region_;
};

// Keeps the environment variables an installation sets (and ZJTRANP) and puts them back as
// they were, set or unset, when it goes: for a process that makes another installation but
// keeps its own.
class SavedEnvironment {
 public:
  SavedEnvironment();
  ~SavedEnvironment();
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The first of `pids` stopped (by a signal or a test point), or 0.
int first_stopped(const std::vector<int>& pids);

// The whole content of a file.
std::string file_text(const std::string& path);

// How often `what` occurs in `text`.
size_t count_of(const std::string& text, const std::string& what);

// Whether `done` holds within `limit`, asked every 50 ms.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qrv::testing_region
