#include "korvu/notify/channel.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "korvu/address.h"
#include "korvu/crypto.h"
#include "korvu/redact.h"

namespace korvu {
namespace {

// The host of an authority as HostOfUrl gives it, without the port and the
// brackets of an IPv6 address.
std::string_view BareHost(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t end = authority.find(']');
    return end == std::string_view::npos ? authority : authority.substr(1, end - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// True for an address of a loopback (127.0.0.0/8, ::1), private (10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16) or unique-local (fc00::/7) range.
bool IsLocalAddress(const AddressBytes& b) {
  static constexpr AddressBytes kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = b[10] == 0xff && b[11] == 0xff &&
                      std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
  if (mapped) {
    return b[12] == 127 || b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) ||
           (b[12] == 192 && b[13] == 168);
  }
  return b == kLoopback6 || (b[0] & 0xfe) == 0xfc;
}

// The part of `url` after its authority: the path, query and fragment.
std::string_view PathOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t path = url.find_first_of("/?#", scheme + 3);
  return path == std::string_view::npos ? std::string_view() : url.substr(path);
}

}  // namespace

std::string ChannelName(const NotifyConfig& config) {
  return config.Type + "（" + HostOfUrl(config.Url) + "）";
}

std::optional<std::string> NotifyUrlProblem(const std::string& url) {
  const std::string lower = channel_detail::AsciiLower(url.substr(0, 8));
  const bool https = lower.starts_with("https://");
  if (!https && !lower.starts_with("http://")) return "not an https URL";
  const std::string_view rest = std::string_view(url).substr(https ? 8 : 7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return "a URL with a user name or password; the service's key belongs in its path or query";
  }
  const std::string host = HostOfUrl(url);
  if (authority.empty() || host.empty() || BareHost(host).empty()) return "not a URL with a host";
  if (https) return std::nullopt;
  // Plain http crosses the LAN at most: a self-hosted service at an address
  // that no router forwards, named by the address itself.
  std::optional<AddressBytes> address = ParseAddress(BareHost(host));
  if (!address || !IsLocalAddress(*address)) {
    return "http is allowed only to an IP address in a loopback, private or unique-local range; "
           "use https";
  }
  return std::nullopt;
}

namespace channel_detail {

HttpReply Post(const std::string& url, const std::string& body, std::string_view contentType,
               const std::string& secret, const HttpSettings& http) {
  // A redirect that turns the POST into a GET would drop the message: its
  // reply is a failure of its own (CheckReply names the status).
  HttpSettings settings = http;
  settings.postRedirectsToGet = false;
  // NotifyUrlProblem admits plain http only to a loopback, private or
  // unique-local address: a service on the LAN, which no proxy may see the
  // message and key of in clear text.
  settings.neverProxied = AsciiLower(url.substr(0, 7)) == "http://";
  // A message comes seldom: its connection is not kept (closeAfter).
  settings.closeAfter = true;
  HttpReply reply = PostRequest(url, body, {"Content-Type: " + std::string(contentType)}, settings);
  if (reply.error) {
    // The transport names a URL by its path (ServiceName), where the
    // services keep their keys.
    const std::string name = ServiceName(url);
    const std::string_view path = PathOf(url);
    const std::string_view namedPath = PathOf(name);
    reply.error = Error(MaskSecrets(
        reply.error.message(), {url, name, path.size() > 1 ? path : std::string_view(),
                                namedPath.size() > 1 ? namedPath : std::string_view(), secret}));
  }
  return reply;
}

Error CheckReply(const HttpReply& reply, std::string_view field, long expected) {
  if (reply.error) return reply.error;
  if (reply.status < 200 || reply.status > 299) {
    return Error("HTTP " + std::to_string(reply.status));
  }
  if (field.empty()) return Error();
  const nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
  if (!answer.is_object()) return Error("the reply is not the service's JSON");
  const auto code = answer.find(field);
  if (code == answer.end() || !code->is_number_integer()) {
    return Error("the reply has no " + std::string(field));
  }
  const long value = code->get<long>();
  if (value != expected) return Error(std::string(field) + " " + std::to_string(value));
  return Error();
}

std::string HmacSha256Base64(std::string_view key, std::string_view data) {
  crypto::Sha256Digest digest;
  if (!crypto::HmacSha256(key, data, digest)) return "";
  return crypto::Base64(digest.data(), digest.size());
}

namespace {

class PresetChannel : public Channel {
 public:
  PresetChannel(const NotifyConfig& config, const ChannelSeams& seams, const Preset& preset,
                const TextLimit& limit)
      : url_(config.Url), http_(seams.http), preset_(preset), limit_(limit) {}

  Error Deliver(const Message& message) override {
    HttpReply reply =
        Post(url_, preset_.body(CapText(TextOf(message), limit_)), preset_.contentType, "", http_);
    return CheckReply(reply, preset_.field, preset_.expected);
  }

 private:
  const std::string url_;  // holds the service's key
  const HttpSettings http_;
  const Preset preset_;
  const TextLimit limit_;
};

}  // namespace

std::unique_ptr<Channel> MakePresetChannel(const NotifyConfig& config, const ChannelSeams& seams,
                                           const Preset& preset, const TextLimit& limit) {
  return std::make_unique<PresetChannel>(config, seams, preset, limit);
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string FormEscape(std::string_view text) {
  // EncodeForm writes "x=" and the value's encoding.
  return EncodeForm({{"x", {std::string(text)}}}).substr(2);
}

}  // namespace channel_detail

}  // namespace korvu
