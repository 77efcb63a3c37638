/*
 * Checks the in-memory files through the interface alone: distinct handles, zero-filled gaps,
 * separate contents, and errors once a file is closed.
 */
#include "platform/vfile/vfile.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrv {
namespace {

TEST(VirtualFiles, WritesAndReadsAtOffsetsAndRefusesPastTheEnd) {
  auto files = make_memory_files();
  uint16_t a = 0, b = 0;
  ASSERT_EQ(files->open(&a), kVfOk);
  ASSERT_EQ(files->open(&b), kVfOk);
  EXPECT_NE(a, 0);
  EXPECT_NE(a, b);
  const char text[] = "abcdef";
  ASSERT_EQ(files->write(a, 10, text, 6), kVfOk);
  char out[16] = {};
  ASSERT_EQ(files->read(a, 0, out, 16), kVfOk);  // the gap reads as zeros
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(std::string(out + 10, 6), "abcdef");
  // The write at 10 of 6 bytes made the file 16 long; 11 + 6 is 17, so one byte too many refuses
  // the whole read.
  EXPECT_EQ(files->read(a, 11, out, 6), kVfPastEnd);
  EXPECT_EQ(files->read(b, 0, out, 1), kVfPastEnd);  // files are separate
  EXPECT_EQ(files->close(a), kVfOk);
  EXPECT_EQ(files->read(a, 0, out, 1), kVfBadHandle);
  EXPECT_EQ(files->write(a, 0, out, 1), kVfBadHandle);
  EXPECT_EQ(files->close(a), kVfBadHandle);
}

}  // namespace
}  // namespace qrv
