#include "korvu/redact.h"

#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

TEST(MaskSecrets, MasksEveryByteOfEveryOccurrenceAsOneRun) {
  struct Case {
    std::string message;
    std::string whole;  // the whole credential
    std::string secret;
    std::string masked;
  };
  const Case cases[] = {
      {"", "1,aa", "aa", ""},
      {"no secret here", "1,aa", "aa", "no secret here"},
      {"nothing to mask", "", "", "nothing to mask"},
      // Periodic secrets: overlapping occurrences leave nothing behind.
      {"a", "1,aa", "aa", "a"},
      {"aa", "1,aa", "aa", "***"},
      {"aaa", "1,aa", "aa", "***"},
      {"baaab", "1,aa", "aa", "b***b"},
      {"ababab", "1,abab", "abab", "***"},
      {"abababa", "1,abab", "abab", "***a"},
      {"abaabab", "1,abab", "abab", "aba***"},
      {"a1b2a1b2a", "1,a1b2a", "a1b2a", "***"},
      {"a1b2a1b2", "1,a1b2a", "a1b2a", "***1b2"},
      {"x a1b2 a1b2a1b2a1b2a y", "1,a1b2a", "a1b2a", "x a1b2 *** y"},
      // Adjacent hits are one run; apart, one run each.
      {"a1b2aa1b2a", "1,a1b2a", "a1b2a", "***"},
      {"a1b2a-a1b2a", "1,a1b2a", "a1b2a", "***-***"},
      // The whole credential and the secret, overlapping each other.
      {"1,1,a1b2a", "1,a1b2a", "a1b2a", "1,***"},
      {"a1b2a1,a1b2a", "1,a1b2a", "a1b2a", "***"},
      {"520,520,s3cr3t", "520,s3cr3t", "s3cr3t", "520,***"},
      // An id holding a comma: the secret is the one given, whole.
      {"id 12,34 token s3cr3t", "12,34,s3cr3t", "s3cr3t", "id 12,34 token ***"},
      {"12,34,s3cr3ts3cr3t", "12,34,s3cr3t", "s3cr3t", "***"},
      {"34,s3cr3", "12,34,s3cr3t", "s3cr3t", "34,s3cr3"},
      // Bytes of any value.
      {std::string("\0aa\0", 4), "1,aa", "aa", std::string("\0***\0", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.message) + " with " + c.secret);
    EXPECT_EQ(MaskSecrets(c.message, {c.whole, c.secret}), c.masked);
  }
}

// The masking does not depend on the order of the secrets, nor on a secret
// being given twice.
TEST(MaskSecrets, OrderOfSecretsDoesNotMatter) {
  const std::string message = "x 1,a1b2a1b2a y a1b2 1,a1b";
  const std::string masked = "x *** y a1b2 1,a1b";
  EXPECT_EQ(MaskSecrets(message, {"1,a1b2a", "a1b2a"}), masked);
  EXPECT_EQ(MaskSecrets(message, {"a1b2a", "1,a1b2a"}), masked);
  EXPECT_EQ(MaskSecrets(message, {"a1b2a", "a1b2a", "1,a1b2a"}), masked);
}

}  // namespace
}  // namespace korvu
