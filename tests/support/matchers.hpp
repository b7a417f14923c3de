// Matchers for core::Result: tests assert the specific error, never a bare "failed".
//
//   EXPECT_THAT(config.RemoveAccount("x"), IsErrorWithMessage("account not found"));
//   EXPECT_THAT(Load(path), IsErrorWithMessage(HasSubstr("failed to parse config file: ")));
//   EXPECT_THAT(Save(c, path), IsOk());
#pragma once

#include <gmock/gmock.h>

#include "core/error.hpp"

namespace testing_support {

MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER_P(IsErrorWithMessage, message_matcher,
          "fails with a message that " +
              ::testing::DescribeMatcher<std::string>(message_matcher, negation)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return ::testing::ExplainMatchResult(message_matcher, arg.error().message(), result_listener);
}

}  // namespace testing_support
