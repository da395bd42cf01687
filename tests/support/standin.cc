/*
 * Starts httpd.py and turns its standard output back into data. The constructor blocks until a
 * READY line gives the port; after that Lines() picks event lines by prefix, and Requests()
 * decodes the hex of the REQUEST ones and parses the bytes. Nothing is cached: each query rereads
 * the output from its beginning.
 */
#include "tests/support/standin.h"

#include <chrono>
#include <optional>
#include <stdexcept>

namespace testing_support {
namespace {

std::string HexDecode(std::string_view hex) {
  std::string out;
  // Takes two digits a byte, "4869" giving "Hi"; an odd last digit is dropped, and stoi throws
  // where a pair doesn't start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::vector<std::string> Command(std::vector<std::string> args) {
  args.insert(args.begin(), {PythonPath(), StandInPath("httpd.py"), "--events"});
  return args;
}

}  // namespace

SeenRequest ParseRequest(std::string_view raw) {
  SeenRequest seen;
  std::size_t headEnd = raw.find("\r\n\r\n");
  // Without the blank line that ends a head, all fields stay empty.
  if (headEnd == std::string_view::npos) return seen;
  seen.body = raw.substr(headEnd + 4);
  // Keeps the last header's CRLF, so each find() in the loop has one to stop at. For "GET /
  // HTTP/1.1\r\nA: b\r\n\r\nhi", headEnd is 20 and head 22 bytes long; the loop takes bytes 16 to
  // 19 and ends at 22.
  std::string_view head = raw.substr(0, headEnd + 2);
  std::size_t lineEnd = head.find("\r\n");
  seen.requestLine = head.substr(0, lineEnd);
  for (std::size_t start = lineEnd + 2; start < head.size();) {
    std::size_t end = head.find("\r\n", start);
    seen.headers.insert(std::string(head.substr(start, end - start)));
    start = end + 2;
  }
  return seen;
}

std::string QueryEscape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since a negative char would index before kHex.
  for (unsigned char c : bytes) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

StandIn::StandIn(std::vector<std::string> args) : process_(Command(std::move(args))) {
  std::optional<std::string> port = process_.WaitForLine("READY ", std::chrono::seconds(60));
  if (!port) throw std::runtime_error("stand-in did not start: " + process_.Stderr());
  port_ = *port;
}

std::string StandIn::Url(std::string_view scheme, std::string_view path,
                         std::string_view host) const {
  return std::string(scheme) + "://" + std::string(host) + ":" + port_ + std::string(path);
}

std::vector<std::string> StandIn::Lines(std::string_view prefix) const {
  std::vector<std::string> lines;
  std::string out = process_.Stdout();
  // Only lines ended by a newline count; one still being written is left for a later call.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string_view line(out.data() + start, end - start);
    if (line.starts_with(prefix)) lines.emplace_back(line.substr(prefix.size()));
  }
  return lines;
}

std::vector<SeenRequest> StandIn::Requests(std::string_view start) const {
  std::vector<SeenRequest> requests;
  for (const std::string& hex : Lines("REQUEST ")) {
    SeenRequest seen = ParseRequest(HexDecode(hex));
    if (seen.requestLine.starts_with(start)) requests.push_back(std::move(seen));
  }
  return requests;
}

}  // namespace testing_support
