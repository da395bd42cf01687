// What the token client's tests share: a local HTTPS stand-in of the
// provider (tests/standins/dnspod.py) started for each test, with the
// provider's state it reads and the requests it logs; the test credential;
// records as the provider lists them and entries as users write them.

#ifndef KORVU_DNSPOD_TESTING_H_
#define KORVU_DNSPOD_TESTING_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvu/config.h"
#include "korvu/dnspod/dnspod.h"
#include "korvu/error.h"
#include "korvu/provider.h"
#include "tests/support/testing.h"

namespace korvu {
namespace dnspod_testing {

using Json = nlohmann::json;
using testing_support::TempDir;

constexpr char kToken[] = "520,4b1f0e2d9c3a7f86";
constexpr char kSecret[] = "4b1f0e2d9c3a7f86";
constexpr char kTokenForm[] = "login_token=520%2C4b1f0e2d9c3a7f86";
constexpr char kDefaultLine[] = "默认";
constexpr char kDefaultLineForm[] = "%E9%BB%98%E8%AE%A4";
constexpr char kListForm[] = "domain=example.com&format=json&login_token=520%2C4b1f0e2d9c3a7f86";

// Sets an A record, as the update cycle does, and keeps only the error.
Error Set(Provider& client, const std::string& domain, const std::string& subDomain,
          const std::string& address);

// One record as the provider lists it: every field a text, "weight" null.
Json Record(const std::string& id, const std::string& name, const std::string& type,
            const std::string& value, const std::string& line = kDefaultLine);

// An entry of example.com.
DomainConfig Entry(const std::string& prefix, RecordType type = RecordType::kA,
                   const std::string& line = "", int ttl = 0, bool create = false);

// No error text may carry the credential's secret part.
void ExpectNoSecret(const Error& error);

class DNSPodTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The provider's state: `records` for example.com, `faults` as the
  // stand-in's rules. Written atomically: the stand-in reads it per request.
  // `settings` go into example.com beside its records (min_ttl,
  // hide_new_for, max_same).
  void WriteState(const std::vector<Json>& records, const Json& faults = Json::array(),
                  const Json& settings = Json::object());
  void WriteWholeState(const Json& state);
  Json ReadState() const { return Json::parse(testing_support::ReadFile(statePath_)); }

  // The requests the stand-in received since the last call.
  std::vector<Json> TakeRequests();

  // Waits until the stand-in has received `count` requests since the last
  // TakeRequests (it logs each before answering it).
  void WaitForRequests(size_t count);

  // The secret half of a test credential: every one here is "<id>,<secret>"
  // with an id without a comma.
  static std::string SecretOf(const std::string& token) {
    return token.substr(token.find(',') + 1);
  }

  DNSPod Client(const std::string& token = kToken) const {
    return DNSPod(token, SecretOf(token), baseUrl_, HttpSettings{ca_.caFile});
  }

  TempDir dir_;
  testing_support::TestCa ca_;
  std::string statePath_, logPath_, baseUrl_;
  std::unique_ptr<testing_support::Subprocess> server_;
  size_t seen_ = 0;
};

}  // namespace dnspod_testing
}  // namespace korvu

#endif  // KORVU_DNSPOD_TESTING_H_
