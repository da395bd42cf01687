#include "korvu/notify/channel.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvu/notify/presets.h"
#include "korvu/notify/services.h"
#include "korvu/notify/webhook.h"
#include "tests/support/notify_standin.h"
#include "tests/support/standin.h"
#include "tests/support/testing.h"

namespace korvu {
namespace {

using Json = nlohmann::json;
using testing_support::NotifyStandIn;

// 2023-11-14 22:13:20 UTC, the time of the fixed signature vectors.
constexpr std::int64_t kMillis = 1700000000000;

Message ChangeMessage(long dropped = 0) {
  return {{.kind = EventKind::kChange,
           .subject = Subject::kRecords,
           .type = RecordType::kA,
           .address = "203.0.113.7",
           .old = "198.51.100.1",
           .records = {{"www.example.com", "203.0.113.7"}, {"home.example.com", "203.0.113.7"}},
           .time = "2026/12/16 08:30:00"},
          "nas",
          dropped};
}

const char kChangeTitle[] = "korvu（nas）：公网IP变化";
const char kChangeBody[] =
    "公网IP：203.0.113.7，原IP：198.51.100.1，域名记录（A）：www.example.com、home.example.com，"
    "刷新成功\n时间：2026/12/16 08:30:00";

// Signatures as the stand-in's own implementation computes them
// (tests/standins/notify.py --vectors).
TEST(NotifySignatureTest, FixedVectors) {
  EXPECT_EQ(DingtalkSign(NotifyStandIn::kDingtalkSecret, kMillis),
            "TSZbRFUuvaSQaRKUpF970OPCb2%2FLcQAP3wOvwZIzBZk%3D");
  EXPECT_EQ(FeishuSign(NotifyStandIn::kFeishuSecret, kMillis / 1000),
            "+1U0CMYEwDTNNFL+y2fnyQM4HJAMb/Bh4gSg7jklS/s=");
  EXPECT_EQ(DingtalkSignedUrl("https://oapi.dingtalk.com/robot/send?access_token=t#x", "SEC1", 5),
            "https://oapi.dingtalk.com/robot/send?access_token=t&timestamp=5&sign=" +
                DingtalkSign("SEC1", 5));
}

TEST(NotifyTextTest, EveryTextStartsWithTheKeywordAndNamesTheHost) {
  const MessageText change = TextOf(ChangeMessage());
  EXPECT_EQ(change.title, kChangeTitle);
  EXPECT_EQ(change.body, kChangeBody);

  struct Case {
    NotifyEvent event;
    std::string host;
    long dropped;
    std::string whole;
  } cases[] = {
      {{.kind = EventKind::kFailure,
        .subject = Subject::kRecords,
        .type = RecordType::kAaaa,
        .address = "2001:db8::5",
        .records = {{"www.example.com", "2001:db8::5"}},
        .failure = FailureCategory{FailureCategory::Kind::kProviderError, "InvalidParameter"},
        .time = "t"},
       "nas",
       0,
       "korvu（nas）：域名记录刷新失败\n公网IP：2001:db8::5，域名记录（AAAA）：www.example.com，"
       "连续3次刷新失败，原因：服务商错误 InvalidParameter\n时间：t"},
      {{.kind = EventKind::kFailure,
        .subject = Subject::kLookup,
        .type = RecordType::kA,
        .failure = FailureCategory{FailureCategory::Kind::kLookupFailed, {}},
        .time = "t"},
       "",
       2,
       "korvu：公网IP获取失败\n公网IP（A）：获取失败，已持续5分钟\n时间：t\n"
       "另有 2 条较早的通知因队列已满而未发送"},
      {{.kind = EventKind::kFailure,
        .subject = Subject::kAccount,
        .failure = FailureCategory{FailureCategory::Kind::kBanned, {}},
        .time = "t"},
       "nas",
       0,
       "korvu（nas）：DNSPod 拒绝请求\nDNSPod 拒绝了请求，原因：登录被封禁；korvu "
       "暂停向它发送请求，稍后自动重试\n时间：t"},
      {{.kind = EventKind::kRecovery,
        .subject = Subject::kLookup,
        .type = RecordType::kA,
        .address = "203.0.113.7",
        .time = "t"},
       "nas",
       0,
       "korvu（nas）：公网IP获取已恢复\n公网IP（A）：203.0.113.7，获取已恢复正常\n时间：t"},
      {{.kind = EventKind::kChange,
        .subject = Subject::kRecords,
        .type = RecordType::kA,
        .address = "203.0.113.7",
        .records = {{"www.example.com", "203.0.113.7"}},
        .time = "t",
        .merged = 3},
       "nas",
       0,
       "korvu（nas）：公网IP变化\n公网IP：203.0.113.7，域名记录（A）：www.example.com，刷新成功\n"
       "10分钟内的 3 次变化已合并为这一条\n时间：t"},
      // The hosts behind a router: each record that holds an address of its
      // own names it.
      {{.kind = EventKind::kChange,
        .subject = Subject::kRecords,
        .type = RecordType::kAaaa,
        .address = "2001:db8:9:2::1",
        .old = "2001:db8:1:2::1",
        .records = {{"router.example.com", "2001:db8:9:2::1"},
                    {"nas.example.com", "2001:db8:9:2:211:22ff:fe33:4455"},
                    {"cam.example.com", "2001:db8:9:2::1234"}},
        .time = "t"},
       "router",
       0,
       "korvu（router）：公网IP变化\n公网IP：2001:db8:9:2::1，原IP：2001:db8:1:2::"
       "1，域名记录（AAAA）："
       "router.example.com、nas.example.com（2001:db8:9:2:211:22ff:fe33:4455）、"
       "cam.example.com（2001:db8:9:2::1234），刷新成功\n时间：t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf({c.event, c.host, c.dropped}).Whole(), c.whole);
  }
}

// Each preset against its stand-in, which checks what the real service
// checks (the signatures with an implementation of its own) and logs the
// request.
class ChannelTest : public testing::Test {
 protected:
  Error Deliver(std::string type, const std::string& path, const std::string& secret = "",
                const Message& message = ChangeMessage()) {
    NotifyConfig config{
        .Section = "notify<1>", .Type = type, .Url = standIn_.Url(path), .Secret = secret};
    ChannelSeams seams{.http = {.caFile = standIn_.caFile()},
                       .unixMillis = [this] { return millis_; }};
    return MakeChannel(config, seams)->Deliver(message);
  }
  Json Last() {
    std::vector<Json> requests = standIn_.Requests();
    return requests.empty() ? Json() : requests.back();
  }

  NotifyStandIn standIn_{{{"now", kMillis / 1000}}};
  std::int64_t millis_ = kMillis;
};

TEST_F(ChannelTest, EachPresetSendsWhatItsServiceExpects) {
  const std::string whole = std::string(kChangeTitle) + "\n" + kChangeBody;
  const Json textBody = {{"msgtype", "text"}, {"text", {{"content", whole}}}};
  struct Case {
    std::string type;
    std::string path;
    std::string secret;
    std::string service;
    std::string contentType;
    Json query;
    Json body;  // parsed; null: a form, checked below
  } cases[] = {
      {"wecom",
       std::string("/cgi-bin/webhook/send?key=") + NotifyStandIn::kWecomKey,
       "",
       "wecom",
       "application/json",
       {{"key", NotifyStandIn::kWecomKey}},
       textBody},
      {"dingtalk",
       std::string("/robot/send?access_token=") + NotifyStandIn::kDingtalkToken,
       NotifyStandIn::kDingtalkSecret,
       "dingtalk",
       "application/json",
       {{"access_token", NotifyStandIn::kDingtalkToken},
        {"timestamp", "1700000000000"},
        {"sign", "TSZbRFUuvaSQaRKUpF970OPCb2/LcQAP3wOvwZIzBZk="}},
       textBody},
      {"feishu",
       std::string("/open-apis/bot/v2/hook/") + NotifyStandIn::kFeishuToken,
       NotifyStandIn::kFeishuSecret,
       "feishu",
       "application/json",
       Json::object(),
       {{"timestamp", "1700000000"},
        {"sign", "+1U0CMYEwDTNNFL+y2fnyQM4HJAMb/Bh4gSg7jklS/s="},
        {"msg_type", "text"},
        {"content", {{"text", whole}}}}},
      {"serverchan", std::string("/") + NotifyStandIn::kServerchanKey + ".send", "", "serverchan",
       "application/x-www-form-urlencoded", Json::object(), nullptr},
      {"bark",
       std::string("/") + NotifyStandIn::kBarkKey,
       "",
       "bark",
       "application/json; charset=utf-8",
       Json::object(),
       {{"title", kChangeTitle}, {"body", kChangeBody}, {"group", "korvu"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    Error error = Deliver(c.type, c.path, c.secret);
    EXPECT_FALSE(error) << error.message();
    Json request = Last();
    EXPECT_EQ(request["service"], c.service);
    EXPECT_EQ(request["verdict"], "ok");
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], c.path.substr(0, c.path.find('?')));
    EXPECT_EQ(request["query"], c.query);
    EXPECT_EQ(request["headers"]["Content-Type"], c.contentType);
    if (c.body.is_null()) {
      EXPECT_EQ(request["body"],
                "desp=" +
                    channel_detail::FormEscape(
                        "公网IP：203.0.113.7，原IP：198.51.100.1，域名记录（A）：www."
                        "example.com、home.example.com，刷新成功\n\n时间：2026/"
                        "12/16 08:30:00") +
                    "&title=" + channel_detail::FormEscape(kChangeTitle));
    } else {
      EXPECT_EQ(Json::parse(request["body"].get<std::string>()), c.body);
    }
  }
}

TEST_F(ChannelTest, UnsignedBotsSendNoSignatureAndEachTryIsSignedAnew) {
  standIn_.SetState({{"dingtalk_secret", nullptr}, {"feishu_secret", nullptr}});
  const std::string ding = std::string("/robot/send?access_token=") + NotifyStandIn::kDingtalkToken;
  const std::string feishu = std::string("/open-apis/bot/v2/hook/") + NotifyStandIn::kFeishuToken;
  EXPECT_FALSE(Deliver("dingtalk", ding));
  EXPECT_EQ(Last()["verdict"], "ok");
  EXPECT_FALSE(Last()["query"].contains("sign"));
  EXPECT_FALSE(Deliver("feishu", feishu));
  EXPECT_EQ(Last()["verdict"], "ok");

  // An hour and a half later, a try carries a signature of its own time.
  standIn_.SetState({{"now", kMillis / 1000 + 5400}});
  millis_ = kMillis + 5400 * 1000;
  EXPECT_FALSE(Deliver("dingtalk", ding, NotifyStandIn::kDingtalkSecret));
  EXPECT_EQ(Last()["query"]["timestamp"], std::to_string(millis_));
  EXPECT_FALSE(Deliver("feishu", feishu, NotifyStandIn::kFeishuSecret));
  EXPECT_EQ(Json::parse(Last()["body"].get<std::string>())["timestamp"],
            std::to_string(millis_ / 1000));
}

// A text over a service's limit is refused, and a refused text is refused
// again at every try: each is cut to its service's limit, keeping whole
// names and lines and saying how many it leaves out.
TEST(NotifyTextTest, CapTextKeepsWholeItemsAndCharacters) {
  const std::string kList = "title\nname-one、name-two、name-three\ntime 12:00:00";  // 52 bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string capped;
  } cases[] = {
      {kList, 100, kList},
      {kList, 52, kList},
      // Names and lines alike; the count is of everything left out.
      {kList, 51, "title\nname-one、name-two… and 2 more"},
      {kList, 38, "title\nname-one… and 3 more"},
      {kList, 25, "title… and 4 more"},
      // The first item alone is too long: cut between characters, never
      // inside one (each of these takes three bytes).
      {kList, 18, "titl… and 4 more"},
      {"公网IP变化很长很长", 10, "公网I…"},
      {"公网IP变化很长很长", 12, "公网IP…"},
      {"公网IP变化很长很长\nx", 20, "公网… and 1 more"},
      {"公网IP变化很长很长\nx", 19, "公… and 1 more"},
      // No room for the count: the text alone.
      {kList, 5, "title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
    EXPECT_EQ(CapText(c.text, c.limit), c.capped);
  }
}

// The form's values, decoded.
std::map<std::string, std::string> FormValues(const std::string& form) {
  std::map<std::string, std::string> values;
  std::size_t at = 0;
  while (at <= form.size()) {
    std::size_t end = std::min(form.find('&', at), form.size());
    const std::string pair = form.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    std::string value;
    for (std::size_t i = eq + 1; i < pair.size(); ++i) {
      if (pair[i] == '+') {
        value += ' ';
      } else if (pair[i] == '%' && i + 2 < pair.size()) {
        value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += pair[i];
      }
    }
    values[pair.substr(0, eq)] = value;
    at = end + 1;
  }
  return values;
}

std::size_t Characters(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

TEST_F(ChannelTest, EachServiceGetsTextsWithinItsLimit) {
  // A change naming 200 hosts behind a router, each with its own address,
  // on a machine whose name is long.
  Message message = ChangeMessage();
  message.host = "storage-cabinet-in-the-back-room-rack-2";
  message.event.type = RecordType::kAaaa;
  message.event.address = "2001:db8:9:2::1";
  message.event.records.clear();
  constexpr int kRecords = 200;
  for (int i = 0; i < kRecords; ++i) {
    message.event.records.emplace_back("host-" + std::to_string(i) + ".example.com",
                                       "2001:db8:9:2:211:22ff:fe33:" + std::to_string(1000 + i));
  }
  struct Case {
    std::string type;
    std::string path;
    std::string secret;
  } cases[] = {
      {"wecom", std::string("/cgi-bin/webhook/send?key=") + NotifyStandIn::kWecomKey, ""},
      {"dingtalk", std::string("/robot/send?access_token=") + NotifyStandIn::kDingtalkToken,
       NotifyStandIn::kDingtalkSecret},
      {"feishu", std::string("/open-apis/bot/v2/hook/") + NotifyStandIn::kFeishuToken,
       NotifyStandIn::kFeishuSecret},
      {"serverchan", std::string("/") + NotifyStandIn::kServerchanKey + ".send", ""},
      {"bark", std::string("/") + NotifyStandIn::kBarkKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Service* service = FindService(c.type);
    ASSERT_NE(service, nullptr);
    Error error = Deliver(c.type, c.path, c.secret, message);
    EXPECT_FALSE(error) << error.message();
    const Json request = Last();
    EXPECT_EQ(request["verdict"], "ok");
    std::string title;
    std::string body;
    if (c.type == "serverchan") {
      std::map<std::string, std::string> form = FormValues(request["body"].get<std::string>());
      title = form["title"];
      // desp is Markdown, its lines paragraphs.
      for (std::size_t i = 0; i < form["desp"].size(); ++i) {
        body += form["desp"][i];
        if (form["desp"][i] == '\n') ++i;
      }
    } else {
      const Json json = Json::parse(request["body"].get<std::string>());
      std::string whole;
      if (c.type == "feishu") {
        whole = json["content"]["text"];
      } else if (c.type == "bark") {
        whole = json["title"].get<std::string>() + "\n" + json["body"].get<std::string>();
      } else {
        whole = json["text"]["content"];
      }
      title = whole.substr(0, whole.find('\n'));
      body = whole.substr(whole.find('\n') + 1);
    }
    const TextLimit& limit = service->limit;
    EXPECT_TRUE(limit.whole || limit.body || limit.title);
    if (limit.whole) {
      EXPECT_LE(title.size() + 1 + body.size(), limit.whole);
    }
    if (limit.body) {
      EXPECT_LE(body.size(), limit.body);
    }
    if (limit.title) {
      EXPECT_LE(Characters(title), limit.title);
    }
    EXPECT_EQ(title.rfind("korvu", 0), 0u) << title;
    // Every name shown is whole, and the count says how many names and
    // lines (the time's) are left out.
    std::size_t shown = 0;
    for (std::size_t at = body.find(".example.com"); at != std::string::npos;
         at = body.find(".example.com", at + 1)) {
      ++shown;
    }
    const std::string more = " and " + std::to_string(kRecords + 1 - shown) + " more";
    ASSERT_GE(body.size(), more.size());
    EXPECT_EQ(body.substr(body.size() - more.size()), more) << body;
    EXPECT_NE(body.find("…"), std::string::npos);
  }
}

// Whatever goes wrong, the error says why in the service's terms and holds
// no key, secret or path.
TEST_F(ChannelTest, RefusalsAreErrorsThatNameNoSecret) {
  const std::string wrongSecret = "SECwrong0123456789";
  struct Case {
    std::string type;
    std::string path;
    std::string secret;
    Json state;
    std::string error;
  } cases[] = {
      {"wecom", "/cgi-bin/webhook/send?key=revoked-key-0123", "", {}, "errcode 93000"},
      {"dingtalk",
       std::string("/robot/send?access_token=") + NotifyStandIn::kDingtalkToken,
       wrongSecret,
       {},
       "errcode 310000"},
      {"feishu",
       std::string("/open-apis/bot/v2/hook/") + NotifyStandIn::kFeishuToken,
       wrongSecret,
       {},
       "code 19021"},
      {"serverchan", "/SCTrevoked0123456789.send", "", {}, "code 40001"},
      {"bark", "/revoked-bark-key-0123", "", {}, "the reply is not the service's JSON"},
      {"webhook", "/hook/secret-path-0123", "", {{"webhook_status", 500}}, "HTTP 500"},
      {"wecom",
       std::string("/cgi-bin/webhook/send?key=") + NotifyStandIn::kWecomKey,
       "",
       {{"down", true}},
       "HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    standIn_.SetState(c.state.is_null() ? Json::object() : c.state);
    Error error = Deliver(c.type, c.path, c.secret);
    EXPECT_EQ(error.message(), c.error);
  }

  // Nothing listens: the transport's own error, with neither path nor key.
  for (const char* path : {"/cgi-bin/webhook/send?key=key-on-a-closed-port", "/bark-key-closed"}) {
    NotifyConfig config{
        .Section = "notify<1>", .Type = "wecom", .Url = std::string("https://127.0.0.1:1") + path};
    Error error = MakeChannel(config)->Deliver(ChangeMessage());
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message().find("closed"), std::string::npos) << error.message();
  }
}

TEST(NotifyUrlTest, HttpsOrHttpToALocalAddress) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k", true},
      {"HTTPS://api.day.app/key", true},
      {"https://[2001:db8::1]:8443/hook", true},
      {"http://127.0.0.1:8080/hook", true},
      {"http://10.1.2.3/", true},
      {"http://172.16.0.1/", true},
      {"http://172.31.255.255/", true},
      {"http://192.168.1.5:8080/bark-key", true},
      {"http://[::1]:8080/", true},
      {"http://[fd12:3456::5]/", true},
      {"http://example.com/hook", false},  // a name could point anywhere
      {"http://localhost/hook", false},
      {"http://8.8.8.8/", false},
      {"http://172.32.0.1/", false},
      {"http://169.254.1.1/", false},  // link-local: not in the ranges
      {"http://[2001:db8::1]/", false},
      {"http://[fe80::1]/", false},
      {"http://[::ffff:8.8.8.8]/", false},
      {"ftp://192.168.1.5/", false},
      {"api.day.app/key", false},
      {"https:///cgi-bin/webhook/send", false},
      {"https://user:password@example.com/hook", false},
      {"https://exa mple.com/", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> problem = NotifyUrlProblem(c.url);
    EXPECT_EQ(!problem, c.ok) << c.url << ": " << problem.value_or("");
    if (problem) {
      // The problem never quotes the URL, which may hold a key.
      EXPECT_EQ(problem->find("/"), std::string::npos) << *problem;
    }
  }
}

TEST(BodyTemplateTest, ValuesNeverChangeTheStructure) {
  Message m = ChangeMessage(4);
  // A host name no one has, built to break out of a JSON string, a form
  // field and a line.
  m.host = "x\"},\"injected\":\"1&a=b \\ \n\xff";
  const std::string text = TextOf(m).Whole();
  struct Case {
    BodyKind kind;
    std::string body;
    std::string want;  // exact; for JSON compared as parsed
  } cases[] = {
      {BodyKind::kJson, R"({"h":"{host}","e":"{event}","n":{"x":"{old} → {address}"}})",
       Json{{"h", "x\"},\"injected\":\"1&a=b \\ \n\xef\xbf\xbd"},
            {"e", "change"},
            {"n", {{"x", "198.51.100.1 → 203.0.113.7"}}}}
           .dump()},
      {BodyKind::kForm, "h={host}&t={type}&d={dropped}",
       "h=x%22%7D%2C%22injected%22%3A%221%26a%3Db+%5C+%0A%FF&t=A&d=4"},
      {BodyKind::kText, "{event} {records}; {error}.",
       "change www.example.com 203.0.113.7, "
       "home.example.com 203.0.113.7; ."},
      {BodyKind::kText, "", text},
      {BodyKind::kText, "{text}", text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::expected<BodyTemplate, std::string> t = BodyTemplate::Parse(c.body, c.kind);
    ASSERT_TRUE(t) << t.error();
    std::string body = t->Render(m);
    if (c.kind == BodyKind::kJson) {
      EXPECT_EQ(Json::parse(body).dump(), Json::parse(c.want).dump());
    } else {
      EXPECT_EQ(body, c.want);
    }
  }

  // Without a template: JSON, every placeholder a key.
  std::expected<BodyTemplate, std::string> json = BodyTemplate::Parse("", BodyKind::kJson);
  ASSERT_TRUE(json);
  Json object = Json::parse(json->Render(ChangeMessage()));
  EXPECT_EQ(object, (Json{{"event", "change"},
                          {"type", "A"},
                          {"address", "203.0.113.7"},
                          {"old", "198.51.100.1"},
                          {"records", "www.example.com 203.0.113.7, home.example.com 203.0.113.7"},
                          {"error", ""},
                          {"time", "2026/12/16 08:30:00"},
                          {"host", "nas"},
                          {"text", std::string(kChangeTitle) + "\n" + kChangeBody},
                          {"dropped", "0"}}));
  std::expected<BodyTemplate, std::string> form = BodyTemplate::Parse("", BodyKind::kForm);
  ASSERT_TRUE(form);
  EXPECT_TRUE(
      form->Render(ChangeMessage()).starts_with("event=change&type=A&address=203.0.113.7&"));
}

TEST(BodyTemplateTest, TemplatesThatRefuseToStart) {
  struct Case {
    BodyKind kind;
    const char* body;
    const char* problem;  // empty: accepted
  } cases[] = {
      {BodyKind::kJson, R"({"a":"{addr}"})", "unknown placeholder {addr}"},
      {BodyKind::kText, "{Event}", "unknown placeholder {Event}"},
      {BodyKind::kJson, R"({"a":{address}})", "not valid JSON"},
      {BodyKind::kJson, R"({"a":{dropped}})", "not valid JSON"},
      {BodyKind::kJson, R"({"a":"{event}")", "not valid JSON"},
      {BodyKind::kJson, "text {event}", "not valid JSON"},
      {BodyKind::kJson, R"({"{event}":[1,{"b":"{}"}]})", ""},
      {BodyKind::kForm, "a={address}&{ b }", ""},
      {BodyKind::kText, "{ {event} }", ""},
  };
  for (const Case& c : cases) {
    std::expected<BodyTemplate, std::string> t = BodyTemplate::Parse(c.body, c.kind);
    if (*c.problem) {
      ASSERT_FALSE(t) << c.body;
      EXPECT_TRUE(t.error().starts_with(c.problem)) << c.body << ": " << t.error();
    } else {
      EXPECT_TRUE(t) << c.body << ": " << t.error();
    }
  }
}

TEST_F(ChannelTest, WebhookPostsItsBodyWithItsContentType) {
  struct Case {
    const char* contentType;
    const char* body;
    const char* header;
    std::string sent;
  } cases[] = {
      {"application/json", R"({"ip":"{address}"})", "application/json", R"({"ip":"203.0.113.7"})"},
      {"Application/X-WWW-Form-Urlencoded", "ip={address}", "application/x-www-form-urlencoded",
       "ip=203.0.113.7"},
      {"text/plain", "{address}", "text/plain; charset=utf-8", "203.0.113.7"},
  };
  for (const Case& c : cases) {
    NotifyConfig config{.Section = "notify<1>",
                        .Type = "webhook",
                        .Url = standIn_.Url("/hook/path-key-0123?token=query-key-0123"),
                        .Body = c.body,
                        .ContentType = c.contentType};
    EXPECT_FALSE(
        MakeChannel(config, {.http = {.caFile = standIn_.caFile()}})->Deliver(ChangeMessage()));
    Json request = Last();
    EXPECT_EQ(request["service"], "webhook");
    EXPECT_EQ(request["path"], "/hook/path-key-0123");
    EXPECT_EQ(request["headers"]["Content-Type"], c.header);
    EXPECT_EQ(request["body"], c.sent);
  }
}

}  // namespace
}  // namespace korvu

namespace korvu {
namespace {

// A notification service on the LAN, reached over plain http by its private
// address, never goes through a proxy: the proxy would see the message, and
// the key in the URL, in clear text, and could not reach the LAN anyway. In
// a network namespace of this thread's own where 192.168.1.20 is a local
// address; the channel delivers in a child process whose environment names
// a proxy for everything.
TEST(NotifyProxyTest, AnHttpServiceOnTheLanGoesStraight) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  testing_support::ThreadNetworkNamespace space;
  ASSERT_EQ(space.error(), "");
  ASSERT_EQ(testing_support::Run({"/bin/sh", "-ec", "ip addr add 192.168.1.20/32 dev lo"}).status,
            0);
  testing_support::StandIn service({"--host", "192.168.1.20"});
  testing_support::StandIn proxy({"--proxy-upstream", "192.168.1.20:" + service.port()});
  const std::string proxyUrl = "http://127.0.0.1:" + proxy.port();
  // The reply a Bark server gives, which a webhook takes too.
  const std::string path =
      "/respond?type=application/json&body=" + testing_support::QueryEscape(R"({"code":200})") +
      "&key=device-key";
  for (const char* type : {"webhook", "bark"}) {
    SCOPED_TRACE(type);
    testing_support::Subprocess::Options options;
    options.unsetEnv = {"HTTP_PROXY", "HTTPS_PROXY", "https_proxy",
                        "all_proxy",  "NO_PROXY",    "no_proxy"};
    options.env = {{"ALL_PROXY", proxyUrl}, {"http_proxy", proxyUrl}};
    const std::size_t before = service.Requests("POST /respond").size();
    testing_support::RunResult result = testing_support::Run(
        {KORVU_NOTIFY_PROBE, type, service.Url("http", path, "192.168.1.20")}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "DELIVERED\n");
    EXPECT_EQ(service.Requests("POST /respond").size(), before + 1);
    EXPECT_EQ(proxy.Lines("CONNECTION "), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace korvu
