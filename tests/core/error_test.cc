#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "core/error.h"

namespace zilk::core {
namespace error_test {
namespace {

TEST(ZilkError, DisplaysWithItsKindPrefix) {
  EXPECT_EQ(ZilkError::io_errno(ENOENT).to_string(), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(ZilkError::json("missing field `data` at line 1 column 5").to_string(),
            "json error: missing field `data` at line 1 column 5");
  EXPECT_EQ(ZilkError::protocol("frame length 20000000 exceeds cap 16777216").to_string(),
            "protocol error: frame length 20000000 exceeds cap 16777216");
  EXPECT_EQ(ZilkError::protocol("x").debug_string(), "Protocol(\"x\")");
  EXPECT_EQ(ZilkError::io(std::make_error_code(std::errc::permission_denied)).os_error(), EACCES);
}

}  // namespace
}  // namespace error_test
}  // namespace zilk::core
