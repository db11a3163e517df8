/*
 * Checks env_text against one variable set to different values: unset and invalid UTF-8 both read
 * as no value, while an empty value counts as set. The variable is unset again at the end so later
 * tests in the process do not see it.
 */
#include "base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tovi {
namespace {

TEST(EnvText, SetValidUnicodeOnlyAndEmptyCountsAsSet) {
  struct Case {
    const char* value;  // null: unset
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, std::nullopt}, {"", ""}, {"debug", "debug"}, {"caf\xC3\xA9", "caf\xC3\xA9"}, {"a\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) unsetenv("TOVI_ENV_TEXT_TEST");
    else setenv("TOVI_ENV_TEXT_TEST", c.value, 1);
    EXPECT_EQ(env_text("TOVI_ENV_TEXT_TEST"), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TOVI_ENV_TEXT_TEST");
}

}  // namespace
}  // namespace tovi
