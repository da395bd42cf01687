#include "quirel/testing.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "quirel/unicode.h"

namespace quirel {

Document Dump(const Quirel& ini) {
  Document document;
  for (const std::string& name : ini.GetNames("")) {
    Keys keys;
    for (const std::string& key : ini.GetNameKeys(name, "")) {
      keys.emplace_back(key, ini.GetString(name, key));
    }
    document.emplace_back(name, std::move(keys));
  }
  return document;
}

Document ReadByTheRules(std::string_view text) {
  Document document{{"BuiltCommon", {}}};
  std::size_t current = 0;
  text = TrimWhiteSpace(text);
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = TrimWhiteSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.size() < 3 || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = TrimWhiteSpace(line.substr(1, line.size() - 2));
      if (name.empty()) continue;
      auto found = std::find_if(document.begin(), document.end(),
                                [&](const auto& section) { return section.first == name; });
      current = static_cast<std::size_t>(found - document.begin());
      if (found == document.end()) document.emplace_back(std::string(name), Keys{});
      continue;
    }
    std::size_t separator = line.find('=');
    if (separator == std::string_view::npos) separator = line.find(' ');
    if (separator == std::string_view::npos) continue;
    std::string_view key = TrimWhiteSpace(line.substr(0, separator));
    std::string_view value = TrimWhiteSpace(line.substr(separator + 1));
    Keys& keys = document[current].second;
    if (key.empty() || std::any_of(keys.begin(), keys.end(),
                                   [&](const auto& entry) { return entry.first == key; })) {
      continue;
    }
    if (value.size() >= 2 && value.front() == value.back() &&
        std::string_view("\"'`").find(value.front()) != std::string_view::npos) {
      value = value.substr(1, value.size() - 2);
    }
    keys.emplace_back(key, value);
  }
  return document;
}

// Renders `document` by the writer's rules written out plainly. Built by
// appending, because g++ 12 at -O3 misreads `quote = "\""` inside this loop
// as an overlapping copy (-Wrestrict).
std::string WriteByTheRules(const Document& document) {
  std::string text;
  auto start_line = [&text] {
    if (!text.empty()) text += '\n';
  };
  for (const auto& [name, keys] : document) {
    if (name != "BuiltCommon") {
      // A blank line parts a section from what stands above it.
      if (!text.empty()) text += "\n\n";
      text.append("[").append(name).append("]");
    }
    for (const auto& [key, value] : keys) {
      char quote = 0;
      if (RE2::PartialMatch(value, "^\\s|\\s$")) {
        quote = '"';
      } else if (value.size() >= 2 && value.front() == value.back() &&
                 (value[0] == '"' || value[0] == '\'' || value[0] == '`')) {
        quote = value[0] == '"' ? '`' : '"';
      }
      start_line();
      text.append(key).append(" = ");
      if (quote != 0) text += quote;
      text.append(value);
      if (quote != 0) text += quote;
    }
  }
  return text;
}

}  // namespace quirel
