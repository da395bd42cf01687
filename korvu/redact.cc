#include "korvu/redact.h"

#include <vector>

namespace korvu {

std::string MaskSecrets(std::string_view message, std::initializer_list<std::string_view> secrets) {
  // One pass from left to right: the earliest occurrence of any secret is
  // masked (the longest where several start at once) and the scan goes on
  // after it.
  struct Needle {
    std::string_view text;
    std::size_t next;
  };
  std::vector<Needle> needles;
  for (std::string_view secret : secrets) {
    if (!secret.empty()) needles.push_back({secret, message.find(secret)});
  }
  std::string masked;
  masked.reserve(message.size());
  std::size_t at = 0;
  while (at < message.size()) {
    const Needle* hit = nullptr;
    for (Needle& needle : needles) {
      if (needle.next != std::string_view::npos && needle.next < at) {
        needle.next = message.find(needle.text, at);
      }
      if (needle.next == std::string_view::npos) continue;
      if (!hit || needle.next < hit->next ||
          (needle.next == hit->next && needle.text.size() > hit->text.size())) {
        hit = &needle;
      }
    }
    if (!hit) break;
    masked.append(message, at, hit->next - at);
    masked += "***";
    at = hit->next + hit->text.size();
  }
  if (at < message.size()) masked.append(message, at);
  return masked;
}

}  // namespace korvu
