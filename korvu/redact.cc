#include "korvu/redact.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korvu {
namespace {

// Marks in `masked` the bytes of every occurrence of `needle` in `text`, with
// Knuth-Morris-Pratt: one pass over the text, overlapping occurrences found
// as they end, and each byte marked at most once.
void MarkOccurrences(std::string_view text, std::string_view needle, std::vector<bool>& masked) {
  // border[i]: the length of the longest proper prefix of needle[0..i] that
  // is also its suffix.
  std::vector<std::size_t> border(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  std::size_t markedUntil = 0;  // bytes before it are marked already
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != needle[k]) k = border[k - 1];
    if (text[i] == needle[k]) ++k;
    if (k == needle.size()) {
      const std::size_t end = i + 1;
      for (std::size_t p = std::max(end - needle.size(), markedUntil); p < end; ++p) {
        masked[p] = true;
      }
      markedUntil = end;
      k = border[k - 1];
    }
  }
}

}  // namespace

std::string MaskSecrets(std::string_view message, std::initializer_list<std::string_view> secrets) {
  std::vector<bool> masked(message.size(), false);
  for (std::string_view secret : secrets) {
    if (!secret.empty()) MarkOccurrences(message, secret, masked);
  }
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (!masked[i]) {
      out += message[i];
    } else if (i == 0 || !masked[i - 1]) {
      out += "***";
    }
  }
  return out;
}

}  // namespace korvu
