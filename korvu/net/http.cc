#include "korvu/net/http.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "korvu/net/curl_handles.h"
#include "korvu/net/exchange.h"

namespace korvu {
namespace {

// What korvu accepts as the reply to a POST, far above the largest real
// provider reply (3,000 records are about 750 KB): a larger body fails the
// call once this much has arrived, instead of being held whole.
constexpr std::size_t kMaxPostReply = 16 * 1024 * 1024;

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

}  // namespace korvu
