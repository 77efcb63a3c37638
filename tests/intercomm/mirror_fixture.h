// The region of the mirror's tests: the file fixture's definitions and files with the
// recoverable RECFILE and the syncpoint modules, the mirror's program QRVXMIRR (found in lib/)
// defined.
#pragma once

#include <string>
#include <vector>

#include "tests/filectl/fc_fixture.h"

namespace qrv::fc {
namespace {

class MirrorRegion : public FileCommands {
 protected:
  std::vector<fc::testing::FileRecordSpec> more_definitions() const override {
    return {{"RECFILE", "", "", file_fields(0, 100, 24, 1, 16, 1)}};
  }
  void SetUp() override {
    FileCommands::SetUp();
    if (HasFatalFailure()) return;
    use_recoverable_file();
    if (HasFatalFailure()) return;
    // The mirror's module lies in lib/: the search path is read again by program control.
    ::setenv("ZJTRANP", (std::string(QRV_BUILD_DIR) + "/test/fcmods;" + QRV_BUILD_DIR + "/lib").c_str(), 1);
    int32_t rc = -1;
    ASSERT_TRUE(call_by_name("qrvepctc.dll", &rc, &h_->vector()).ok());
    h_->define_program("QRVXMIRR");
  }
};

}  // namespace
}  // namespace qrv::fc
