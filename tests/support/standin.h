// tests/standins/httpd.py as a child process, for tests that need a real
// HTTP or HTTPS peer: its events (connections, handshakes, the exact bytes of
// every request) are read back from its standard output.

#ifndef TESTS_SUPPORT_STANDIN_H_
#define TESTS_SUPPORT_STANDIN_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/testing.h"

namespace testing_support {

// Every byte as %XX, so the stand-in gets exactly these bytes back out of
// its query.
std::string QueryEscape(std::string_view bytes);

// One request as the server received it.
struct SeenRequest {
  std::string requestLine;
  std::multiset<std::string> headers;  // "Name: value", order set aside
  std::string body;
};

// The request in `raw`, the exact bytes of its head and body.
SeenRequest ParseRequest(std::string_view raw);

// httpd.py started with --events and `args`; stopped with its process.
class StandIn {
 public:
  explicit StandIn(std::vector<std::string> args);

  const std::string& port() const { return port_; }
  std::string Url(std::string_view scheme, std::string_view path,
                  std::string_view host = "127.0.0.1") const;

  // The lines of standard output that start with `prefix`, without it.
  std::vector<std::string> Lines(std::string_view prefix) const;

  // The requests received whose request line starts with `start`.
  std::vector<SeenRequest> Requests(std::string_view start) const;

  Subprocess& process() { return process_; }

 private:
  Subprocess process_;
  std::string port_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_STANDIN_H_
