#include <signal.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/dnspod/dnspod.h"
#include "korvu/dnspod/dnspod_testing.h"

namespace korvu {
namespace dnspod_testing {
namespace {

// The token client against a local HTTPS stand-in of the provider: the
// requests it sends, how a failed exchange passes up, what its errors may
// say, and many threads on one client.

TEST_F(DNSPodTest, UpdatesTheRecordWithExactlyTheseTwoRequests) {
  WriteState({Record("16894439", "www", "A", "198.51.100.1")});
  DNSPod client = Client();
  ASSERT_FALSE(Set(client, "example.com", "www", "203.0.113.7"));

  std::vector<Json> requests = TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/Record.List");
  EXPECT_EQ(requests[0]["body"], std::string("domain=example.com&format=json&") + kTokenForm +
                                     "&record_type=A&sub_domain=www");
  EXPECT_EQ(requests[1]["path"], "/Record.Ddns");
  EXPECT_EQ(requests[1]["body"], std::string("domain=example.com&format=json&") + kTokenForm +
                                     "&record_id=16894439&record_line=" + kDefaultLineForm +
                                     "&sub_domain=www&value=203.0.113.7");
  for (const Json& request : requests) {
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    // The credential travels in the form and nowhere else.
    EXPECT_EQ(request["path"].dump().find("4b1f0e2d9c3a7f86"), std::string::npos);
    EXPECT_EQ(request["headers"].dump().find("4b1f0e2d9c3a7f86"), std::string::npos);
  }
  EXPECT_EQ(ReadState()["domains"]["example.com"]["records"][0]["value"], "203.0.113.7");

  // The cache keeps the listing as it was before the update, whole.
  std::shared_ptr<const RecordList> cached = client.CachedRecordListForTesting("example.com");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Status.Code, "1");
  EXPECT_EQ(cached->Status.Message, "Action completed successful");
  EXPECT_FALSE(cached->Status.CreatedAt.empty());
  ASSERT_EQ(cached->Records.size(), 1u);
  EXPECT_EQ(cached->Records[0], (RecordInfo{.Id = "16894439",
                                            .Ttl = "600",
                                            .Value = "198.51.100.1",
                                            .Enabled = "1",
                                            .Status = "enable",
                                            .UpdatedOn = "2024-04-30 09:00:00",
                                            .Name = "www",
                                            .Line = kDefaultLine,
                                            .LineId = "0",
                                            .Type = "A",
                                            .MonitorStatus = "",
                                            .Remark = "",
                                            .UseAqb = "no",
                                            .Mx = "0",
                                            .Weight = ""}));

  // Now the value is equal: one listing, no update.
  ASSERT_FALSE(Set(client, "example.com", "www", "203.0.113.7"));
  requests = TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/Record.List");
  EXPECT_NE(client.CachedRecordListForTesting("example.com"), cached);
}

// A base URL written with a slash at its end still posts to /Record.List.
TEST_F(DNSPodTest, ABaseUrlEndingInSlashesPostsToTheMethodsPath) {
  WriteState({Record("11", "www", "A", "198.51.100.1")});
  DNSPod client(kToken, SecretOf(kToken), baseUrl_ + "//", HttpSettings{ca_.caFile});
  ASSERT_FALSE(Set(client, "example.com", "www", "203.0.113.7"));
  std::vector<Json> requests = TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/Record.List");
  EXPECT_EQ(requests[1]["path"], "/Record.Ddns");
}

TEST_F(DNSPodTest, ExchangeFailuresPassUpAndKeepTheCache) {
  WriteState({Record("11", "www", "A", "198.51.100.1")});
  DNSPod client = Client();
  ASSERT_FALSE(client.GetRecordList("example.com"));
  std::shared_ptr<const RecordList> before = client.CachedRecordListForTesting("example.com");
  EXPECT_EQ(TakeRequests().size(), 1u);

  // A server that the default trust store does not know: refused, unheard.
  DNSPod untrusting(kToken, kSecret, baseUrl_);
  Error error = Set(untrusting, "example.com", "www", "203.0.113.7");
  EXPECT_TRUE(error);
  ExpectNoSecret(error);
  EXPECT_TRUE(TakeRequests().empty());

  // Nobody listening.
  server_->Kill(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
  server_.reset();
  error = Set(client, "example.com", "www", "203.0.113.7");
  EXPECT_TRUE(error);
  ExpectNoSecret(error);
  EXPECT_EQ(client.CachedRecordListForTesting("example.com"), before);
}

// A provider that echoes the credential in its message: masked in the error,
// every byte of every occurrence of the credential or of its secret half,
// each masked run as one "***" (the masking itself: korvu/redact_test.cc).
TEST_F(DNSPodTest, ProviderMessagesNeverCarryTheToken) {
  auto repeat = [](const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    std::string loginToken;
    std::string secret;
    std::string message;
    std::string masked;
  };
  const Case cases[] = {
      {kToken, kSecret, std::string("login_token ") + kToken + " is not valid",
       "login_token *** is not valid"},
      {kToken, kSecret, "token 4b1f0e2d9c3a7f86 expired", "token *** expired"},
      {kToken, kSecret, "user 520 unknown", "user 520 unknown"},
      {kToken, kSecret, "4b1f0e2d9c3a7f864b1f0e2d9c3a7f86520,520,4b1f0e2d9c3a7f86", "***520,***"},
      // A message of the secret repeated, 64 KiB: one run.
      {kToken, kSecret, repeat(kSecret, 4096), "***"},
      // An id that holds a comma: the secret is the configured one, not what
      // follows the first comma.
      {"12,34,a1b2a", "a1b2a", "token a1b2a1b2a for 12,34", "token *** for 12,34"},
      {"12,34,a1b2a", "a1b2a", "12,34,a1b2a1b2a", "***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    WriteState({}, Json::array({{{"status", {{"code", "-15"}, {"message", c.message}}}}}));
    DNSPod client(c.loginToken, c.secret, baseUrl_, HttpSettings{ca_.caFile});
    EXPECT_EQ(client.GetRecordList("example.com").message(), c.masked);
  }
}

// Many threads on one client, for one domain and several, with listings and
// updates interleaved. Overlapping updates of one record may both be sent;
// every call must still succeed and the records end at the address.
TEST_F(DNSPodTest, ConcurrentCallsOnOneClient) {
  Json state = {{"login_token", kToken}, {"domains", Json::object()}};
  const std::vector<std::string> domains = {"a.example", "b.example", "c.example"};
  for (size_t d = 0; d < domains.size(); ++d) {
    state["domains"][domains[d]]["records"] = {
        Record(std::to_string(100 + d), "www", "A", "198.51.100.1"),
        Record(std::to_string(200 + d), "mail", "A", "198.51.100.1")};
  }
  WriteWholeState(state);
  DNSPod client = Client();
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const std::string& domain = domains[(t + i) % domains.size()];
        Error error = (t % 4 == 3) ? client.GetRecordList(domain)
                                   : Set(client, domain, t % 2 ? "mail" : "www", "203.0.113.7");
        if (error) ++failures;
        std::shared_ptr<const RecordList> cached = client.CachedRecordListForTesting(domain);
        // The domain's listing, or one entry's.
        if (!cached || cached->Records.empty() || cached->Records.size() > 2) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  Json after = ReadState();
  for (const std::string& domain : domains) {
    for (const Json& record : after["domains"][domain]["records"]) {
      EXPECT_EQ(record["value"], "203.0.113.7") << domain << " " << record["name"];
    }
  }
}

}  // namespace
}  // namespace dnspod_testing
}  // namespace korvu
