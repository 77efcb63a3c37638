// The console daemon starts the attach manager when the installation has an appc.cfg and
// ends it when it stops itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "tests/appc/free_port.h"
#include "tests/region/installation.h"
#include "tests/region/run_program.h"

namespace qrv::testing_region {
namespace {

namespace fs = std::filesystem;

// Processes running the installation's own bin/qrvappcd.
int attach_managers(const std::string& zjdir) {
  int n = 0;
  // Each /proc entry is matched by its "exe" link, so a process counts only when it runs the
  // binary under this zjdir and not when it merely has the same name.
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Entries that are no processes, or processes that end during the scan, give an error code
    // here and are skipped instead of throwing.
    std::error_code ec;
    fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe.string() == zjdir + "/bin/qrvappcd") ++n;
  }
  return n;
}

TEST(AttachManagerDaemon, StartsWithTheInstallationsAppcCfgAndEndsAtTheStop) {
  Installation inst;
  ASSERT_TRUE(inst.create_config());
  // The programs are copied because attach_managers compares full paths: a manager started from
  // the build directory would not be counted.
  for (const char* p : {"qrvmd", "qrvappcd", "qrvgatch"})
    fs::copy_file(std::string(QRV_BUILD_DIR) + "/bin/" + p, inst.zjdir() + "/bin/" + p);
  const std::string sys = inst.zjdir() + "/files/sys/";
  std::ofstream(sys + "appc.cfg") << "LOCALLU = RB01LU\nLISTEN = 127.0.0.1:" << free_port() << "\n";
  std::ofstream(sys + "appc.key")
      << "RA01LU = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
  ::chmod((sys + "appc.key").c_str(), 0600);

  RunResult r = run_program("qrvzjs", {});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(eventually([&] { return fs::exists(inst.zjdir() + "/run/appc.sock"); }));
  EXPECT_EQ(attach_managers(inst.zjdir()), 1);
  r = run_program("qrvzjp", {});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The count is polled because the manager may outlive qrvzjp for a moment; the socket is looked
  // for only after that.
  EXPECT_TRUE(eventually([&] { return attach_managers(inst.zjdir()) == 0; }));
  EXPECT_FALSE(fs::exists(inst.zjdir() + "/run/appc.sock"));
  inst.end_processes();
}

}  // namespace
}  // namespace qrv::testing_region
