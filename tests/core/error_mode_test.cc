/*
 * Pins the exact text of errors and the order of rules that pick a deploy mode. The mode rules are
 * checked twice: through a table of hand-built DeployEnv values, then through detect_mode(), which
 * reads real process variables. Only the second route touches shared state, so it clears inherited
 * variables before its first check.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/mode.h"

namespace zilk::core {
namespace error_mode_test {

TEST(ZilkError, DisplaysWithItsKindPrefix) {
  // Expects Linux wording and numbering, where ENOENT is 2.
  EXPECT_EQ(ZilkError::io_errno(ENOENT).to_string(), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(ZilkError::json("missing field `data` at line 1 column 5").to_string(),
            "json error: missing field `data` at line 1 column 5");
  EXPECT_EQ(ZilkError::protocol("frame length 20000000 exceeds cap 16777216").to_string(),
            "protocol error: frame length 20000000 exceeds cap 16777216");
  EXPECT_EQ(ZilkError::protocol("x").debug_string(), "Protocol(\"x\")");
  EXPECT_EQ(ZilkError::io(std::make_error_code(std::errc::permission_denied)).os_error(), EACCES);
}

TEST(DeployMode, FirstApplicableRuleWins) {
  struct Case { DeployEnv env; std::optional<DeployMode> explicit_mode; DeployMode want; };
  // An explicit mode beats even a "sidecar" override. Overrides ignore case and outer spaces,
  // while an unknown one such as "cloud" falls through to the flags, giving Embedded just as an
  // unset override does.
  const Case cases[] = {
      {{" SideCar ", false, false, true}, std::nullopt, DeployMode::Sidecar},
      {{"cloud", false, false, true}, std::nullopt, DeployMode::Embedded},
      {{"FILE", true, true, true}, std::nullopt, DeployMode::File},
      {{std::nullopt, false, true, true}, std::nullopt, DeployMode::Sidecar},
      {{std::nullopt, true, false, false}, std::nullopt, DeployMode::Sidecar},
      {{std::nullopt, false, false, false}, std::nullopt, DeployMode::File},
      {{std::nullopt, false, false, true}, std::nullopt, DeployMode::Embedded},
      {{"sidecar", true, true, true}, DeployMode::File, DeployMode::File},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.mode_override.value_or("<unset>"));
    EXPECT_EQ(c.env.decide(c.explicit_mode), c.want);
  }
  auto bad = parse_mode(" cloud ");
  // Stops the test on a successful parse, so error() is read only after a failure. The rejected
  // text comes back with its spaces intact.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), " cloud ");
  EXPECT_EQ(to_string(DeployMode::Embedded), "embedded");
}

TEST(DeployMode, ReadsTheEnvironment) {
  ::unsetenv("ZILK_MODE");
  ::unsetenv("SSH_CONNECTION");
  ::setenv("SLURM_JOB_ID", "", 1);  // set but empty still counts
  EXPECT_EQ(detect_mode(), DeployMode::Sidecar);
  ::unsetenv("SLURM_JOB_ID");
  ::setenv("ZILK_MODE", "embedded", 1);
  EXPECT_EQ(detect_mode(), DeployMode::Embedded);
  ::unsetenv("ZILK_MODE");
}

}  // namespace error_mode_test
}  // namespace zilk::core
