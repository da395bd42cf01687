#include "korvu/dnspod/tc3_signature.h"

#include <stdlib.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

// The provider's published worked example: service cvm, the same body and
// time for both vectors.
constexpr char kSecretId[] = "AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE";
constexpr char kBody[] =
    R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})";
constexpr std::int64_t kTimestamp = 1551113065;

Tc3Request Example(std::string_view key, std::string_view action) {
  return {.secretId = kSecretId,
          .secretKey = key,
          .service = "cvm",
          .host = "cvm.tencentcloudapi.com",
          .contentType = "application/json; charset=utf-8",
          .action = action,
          .body = kBody,
          .timestamp = kTimestamp};
}

TEST(SignTc3, PublishedExampleWithoutTheAction) {
  auto s = SignTc3(Example("Gu5t9xGARNpq86cd98joQYCN3EXAMPLE", ""));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->date, "2019-02-25");
  EXPECT_EQ(s->hashedBody, "35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064");
  EXPECT_EQ(s->hashedCanonicalRequest,
            "5ffe6a04c0664d6b969fab9a13bdab201d63ee709638e2749d62a09ca18d7031");
  EXPECT_EQ(s->signature, "72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168");
  EXPECT_EQ(s->authorization,
            "TC3-HMAC-SHA256 Credential=AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE/2019-02-25/cvm/"
            "tc3_request, SignedHeaders=content-type;host, "
            "Signature=72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168");
}

TEST(SignTc3, ActionIsSignedInLowerCase) {
  const std::string stars(32, '*');
  auto s = SignTc3(Example(stars, "DescribeInstances"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->signature, "10b1a37a7301a02ca19a647ad722d5e43b4b3cff309d421d85b46093f6ab6c4f");
  EXPECT_NE(s->authorization.find("SignedHeaders=content-type;host;x-tc-action, "),
            std::string::npos);
  // Header values are trimmed and lower-cased before signing.
  Tc3Request padded = Example(stars, "  describeinstances\t");
  padded.host = "CVM.TencentCloudAPI.com ";
  auto same = SignTc3(padded);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->signature, s->signature);
  // The key never shows in what is sent.
  EXPECT_EQ(s->authorization.find(stars), std::string::npos);
}

TEST(Tc3Date, IsTheUtcDateWhateverTheLocalZone) {
  // 2019-02-25 02:00 in Shanghai is 2019-02-24 18:00 UTC.
  const char* saved = getenv("TZ");
  const std::string old = saved ? saved : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  std::tm local{};
  local.tm_year = 2019 - 1900;
  local.tm_mon = 1;
  local.tm_mday = 25;
  local.tm_hour = 2;
  local.tm_isdst = -1;
  const std::time_t at = std::mktime(&local);
  EXPECT_EQ(static_cast<std::int64_t>(at), 1551031200);  // the zone is really in effect
  EXPECT_EQ(Tc3Date(at), "2019-02-24");
  auto s = SignTc3(Example("Gu5t9xGARNpq86cd98joQYCN3EXAMPLE", ""));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->date, "2019-02-25");
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const struct {
    std::int64_t timestamp;
    const char* date;
  } cases[] = {{0, "1970-01-01"},         {86399, "1970-01-01"},      {86400, "1970-01-02"},
               {951782400, "2000-02-29"}, {4102444799, "2099-12-31"}, {4102444800, "2100-01-01"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Tc3Date(c.timestamp), c.date) << c.timestamp;
  }
}

}  // namespace
}  // namespace korvu
