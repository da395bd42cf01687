#include "korvu/notify/settings.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace korvu {
namespace {

using testing_support::TempDir;

// The file at `path` read with the channels' checks alone: the other wings'
// settings are taken as they are.
Config ReadChannels(const std::string& path) {
  return GetIniConfig(
      path, {.echoUrls = [](std::optional<std::string_view>, AddressFamily)
                 -> std::expected<std::vector<std::string>, std::string> { return {}; },
             .interfaceName = [](std::string_view) { return std::optional<std::string>(); },
             .channel = ReadChannelSettings});
}

// [notify<...>] sections: every problem refuses to start with one line that
// names the section and the key, and never quotes the URL or the secret.
TEST(ChannelSettingsTest, Sections) {
  const std::string common = "[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = d\nprefix = p\n";
  const std::string wecom = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=KEY0123";
  struct Case {
    const char* name;
    std::string sections;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a preset", "[notify<1>]\ntype = WeCom\nurl = " + wecom + "\n", ""},
      {"signed, some events",
       "[notify<1>]\ntype = dingtalk\nurl = https://oapi.dingtalk.com/robot/send?access_token=T0K"
       "\nsecret = SECsecret0123\nevents = Failure , recovery\n",
       ""},
      {"a webhook on the LAN",
       "[notify<x>]\ntype = webhook\nurl = http://192.168.1.5:8080/hook/KEY0123\n"
       "content_type = application/x-www-form-urlencoded\nbody = ip={address}&e={event}\n",
       ""},
      {"no type", "[notify<1>]\nurl = " + wecom + "\n",
       "type in [notify<1>]: missing; one of webhook, wecom, dingtalk, feishu, serverchan or bark"},
      {"an unknown type", "[notify<1>]\ntype = telegram\nurl = " + wecom + "\n",
       "type in [notify<1>]: \"telegram\" is not webhook, wecom, dingtalk, feishu, serverchan or "
       "bark"},
      {"no url", "[notify<1>]\ntype = bark\n", "url in [notify<1>]: missing"},
      {"an http url", "[notify<1>]\ntype = bark\nurl = http://api.day.app/KEY0123\n",
       "url in [notify<1>]: http is allowed only to an IP address in a loopback, private or "
       "unique-local range; use https"},
      {"a secret without signing",
       "[notify<1>]\ntype = wecom\nurl = " + wecom + "\nsecret = SECsecret0123\n",
       "secret in [notify<1>]: wecom has no signing; only dingtalk and feishu take a secret"},
      {"an empty secret", "[notify<1>]\ntype = feishu\nurl = " + wecom + "\nsecret =\n",
       "secret in [notify<1>]: empty"},
      {"an empty body", "[notify<1>]\ntype = webhook\nurl = " + wecom + "\nbody = \"\"\n",
       "body in [notify<1>]: empty"},
      {"an unknown event", "[notify<1>]\ntype = bark\nurl = " + wecom + "\nevents = change,up\n",
       "events in [notify<1>]: \"up\" is not change, failure or recovery"},
      {"an empty event", "[notify<1>]\ntype = bark\nurl = " + wecom + "\nevents = change,\n",
       "events in [notify<1>]: an empty event in the list"},
      {"a body on a preset", "[notify<1>]\ntype = bark\nurl = " + wecom + "\nbody = {text}\n",
       "body in [notify<1>]: bark sends what its service expects; only a webhook takes a body and "
       "a content_type"},
      {"another content type",
       "[notify<1>]\ntype = webhook\nurl = " + wecom + "\ncontent_type = text/html\n",
       "content_type in [notify<1>]: \"text/html\" is not application/json, "
       "application/x-www-form-urlencoded or text/plain"},
      {"an unknown placeholder",
       "[notify<1>]\ntype = webhook\nurl = " + wecom + "\nbody = {\"ip\":\"{ip}\"}\n",
       "body in [notify<1>]: unknown placeholder {ip}"},
      {"the first bad section is named",
       "[notify<1>]\ntype = bark\nurl = " + wecom + "\n[notify<2>]\ntype = bark\n" +
           "[notify<3>]\ntype = x\n",
       "url in [notify<2>]: missing"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ReadChannels(dir.WriteFile("korvu.ini", common + c.sections));
    EXPECT_EQ(config.StartError, c.error);
    for (const char* secret : {"KEY0123", "T0K", "SECsecret0123"}) {
      EXPECT_EQ(config.StartError.find(secret), std::string::npos);
    }
  }

  Config config = ReadChannels(dir.WriteFile("korvu.ini", common + cases[1].sections));
  ASSERT_EQ(config.NotifyList.size(), 1u);
  const NotifyConfig& ding = config.NotifyList[0];
  EXPECT_EQ(ding.Section, "notify<1>");
  EXPECT_EQ(ding.Type, "dingtalk");
  EXPECT_EQ(ding.Secret, "SECsecret0123");
  EXPECT_FALSE(ding.Events[0]);
  EXPECT_TRUE(ding.Events[1]);
  EXPECT_TRUE(ding.Events[2]);
  EXPECT_TRUE(ReadChannels(dir.WriteFile("korvu.ini", common)).NotifyList.empty());
}

}  // namespace
}  // namespace korvu
