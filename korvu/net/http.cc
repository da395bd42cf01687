#include "korvu/net/http.h"

#include <charconv>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "korvu/address.h"
#include "korvu/net/curl_handles.h"
#include "korvu/net/exchange.h"
#include "quirel/unicode.h"

namespace korvu {
namespace {

// What korvu accepts as the reply to a POST, far above the largest real
// provider reply (3,000 records are about 750 KB): a larger body fails the
// call once this much has arrived, instead of being held whole.
constexpr std::size_t kMaxPostReply = 16 * 1024 * 1024;
// An address, even padded with white space or leading zeros, is far shorter:
// a longer echo reply is cut off instead of being held in memory whole.
constexpr std::size_t kMaxEchoBody = 64 * 1024;

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
}

}  // namespace

std::string EncodeForm(const Form& form) {
  std::string out;
  bool first = true;
  // std::map orders its names byte by byte, as unsigned bytes.
  for (const auto& [name, texts] : form) {
    for (const std::string& text : texts) {
      if (!first) out += '&';
      first = false;
      AppendEscaped(out, name);
      out += '=';
      AppendEscaped(out, text);
    }
  }
  return out;
}

HttpReply PostFormRequest(const std::string& url, const Form& form, const HttpSettings& settings) {
  std::string body = EncodeForm(form);
  ExchangeResult result =
      Perform({.url = url, .postBody = &body, .settings = settings, .bodyLimit = kMaxPostReply});
  if (result.overLimit) result.reply.error = Error("reply larger than 16 MiB");
  return result.reply;
}

HttpReply PostRequest(const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers, const HttpSettings& settings) {
  ExchangeResult result = Perform({.url = url,
                                   .postBody = &body,
                                   .settings = settings,
                                   .bodyLimit = kMaxPostReply,
                                   .headers = &headers});
  if (result.overLimit) result.reply.error = Error("reply larger than 16 MiB");
  return result.reply;
}

std::string WithoutTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string HostOfUrl(const std::string& url) {
  Url parsed(curl_url());
  CurlString host;
  CurlString port;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
    return "";
  }
  std::string authority = host.text;
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port.text, 0) == CURLUE_OK) {
    // Appended, not concatenated: g++ 12 at -O3 misreads ":" + text as an
    // overlapping copy (-Wrestrict).
    authority.append(1, ':').append(port.text);
  }
  return authority;
}

std::string ServiceName(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // A user name or password sits between "//" and an "@" before the path.
  if (std::size_t authority = url.find("//"); authority != std::string_view::npos) {
    authority += 2;
    std::size_t pathStart = url.find('/', authority);
    std::size_t at = url.substr(0, pathStart).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
      return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
    }
  }
  return std::string(url);
}

std::expected<std::string, Error> GetPublicNetworkIp(const std::string& url,
                                                     const HttpSettings& settings,
                                                     AddressFamily family) {
  ExchangeResult result = Perform({.url = url,
                                   .postBody = nullptr,
                                   .settings = settings,
                                   .bodyLimit = kMaxEchoBody,
                                   .directFamily = family});
  // A reply too long to be an address is not one.
  if (result.overLimit) return std::unexpected(Error("ip not found"));
  if (result.reply.error) return std::unexpected(result.reply.error);
  return ParseEchoBody(result.reply.body, family);
}

std::optional<std::string> EchoUrlProblem(const std::string& url, AddressFamily family) {
  Url parsed(curl_url());
  if (!parsed) return "cannot be checked";
  // Appended, as above.
  std::string quoted;
  quoted.append(1, '"').append(ServiceName(url)).append(1, '"');
  const std::string notHttps = quoted + " is not an https URL";
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    // What it holds before an "@" may be meant as a password.
    if (url.find('@') != std::string::npos) return "a URL with an \"@\" is not an https URL";
    return notHttps;
  }
  // Credentials are looked for first: such a URL is never quoted back.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    CurlString text;
    if (curl_url_get(parsed.get(), part, &text.text, 0) == CURLUE_OK) {
      return "a URL holds a user name or password, and an echo URL carries no secret";
    }
  }
  CurlString scheme;
  CurlString host;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      std::string_view(scheme.text) != "https" ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !*host.text) {
    return notHttps;
  }
  // A direct connection uses the list's own family alone, so an address of
  // the other family can never be reached. (libcurl has already turned the
  // other spellings of an IPv4 address into dotted text.)
  const std::string_view hostText = host.text;
  const bool ipv6Literal = hostText.starts_with('[');
  const bool ipv4Literal = !ipv6Literal && CanonicalAddress(hostText).has_value();
  if (family == AddressFamily::kIpv4 && ipv6Literal) {
    return quoted + " names an IPv6 address, and the IPv4 services are reached over IPv4 only";
  }
  if (family == AddressFamily::kIpv6 && ipv4Literal) {
    return quoted + " names an IPv4 address, and the IPv6 services are reached over IPv6 only";
  }
  return std::nullopt;
}

std::expected<std::string, Error> ParseEchoBody(std::string_view body, AddressFamily family) {
  if (body.size() > kMaxEchoBody) return std::unexpected(Error("ip not found"));
  std::optional<std::string> address = CanonicalAddress(quirel::TrimWhiteSpace(body));
  if (!address) return std::unexpected(Error("ip not found"));
  const bool ipv6 = address->find(':') != std::string::npos;
  if (family == AddressFamily::kIpv4) {
    // An A record holds IPv4 only: an echo reached over IPv6 after all (a
    // proxy's choice) must not publish an IPv6 address.
    if (ipv6) return std::unexpected(Error("ip not found"));
    return std::move(*address);
  }
  // An AAAA record holds a global unicast address (2000::/3) only: the
  // first group of the canonical text runs from 2000 to 3fff.
  const std::string_view first = std::string_view(*address).substr(0, address->find(':'));
  unsigned group = 0;
  std::from_chars(first.data(), first.data() + first.size(), group, 16);
  if (!ipv6 || first.size() != 4 || (group >> 13) != 1) {
    return std::unexpected(Error("ip not found"));
  }
  return std::move(*address);
}

}  // namespace korvu
