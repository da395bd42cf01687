// What the tests of korvu/net share: a mark that tells a test's requests
// apart, and a fixture with one CA and two stand-ins trusted through it.

#ifndef KORVU_NET_TESTING_H_
#define KORVU_NET_TESTING_H_

#include <atomic>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "korvu/net/http.h"
#include "tests/support/standin.h"
#include "tests/support/testing.h"

namespace korvu {

// A unique mark for URLs, so a test finds its own requests in the log.
inline std::string Mark() {
  static std::atomic<int> next{0};
  return "mark" + std::to_string(next++);
}

// One CA for the suite, a plain-HTTP and an HTTPS stand-in trusted through it.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    ca_ = testing_support::MakeTestCa(dir_->path(), {"echo.korvu.test"});
    plain_ = new testing_support::StandIn({});
    tls_ = new testing_support::StandIn({"--cert", ca_.certFile, "--key", ca_.keyFile});
    settings_.caFile = ca_.caFile;
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    delete dir_;
  }

  static std::string Expected(std::string_view host, std::string_view port) {
    return "Host: " + std::string(host) + ":" + std::string(port);
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline testing_support::TestCa ca_;
  static inline testing_support::StandIn* plain_ = nullptr;
  static inline testing_support::StandIn* tls_ = nullptr;
  static inline HttpSettings settings_;
};

}  // namespace korvu

#endif  // KORVU_NET_TESTING_H_
