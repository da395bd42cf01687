// The configuration examples that the manual (doc/korvu.8), the README and
// the shipped files show, read by korvu's own loader: what the documents
// promise is what korvu does.

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/address.h"
#include "korvu/config.h"
#include "korvu/daemon.h"
#include "tests/support/testing.h"

namespace {

using testing_support::ReadFile;
using testing_support::SourceDir;
using testing_support::TempDir;

// The file at `path` as korvu reads it at start.
korvu::Config ReadConfig(const std::string& path) {
  return korvu::GetIniConfig(path, korvu::WingSettingChecks());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasCommonSection(const std::string& block) {
  return block.find("\n[common]\n") != std::string::npos || block.rfind("[common]\n", 0) == 0;
}

// The README's indented code block that holds a [common] section and
// [domain<1>]: the installation's example, not one of a feature's.
std::string MarkdownExample(const std::string& text) {
  auto wanted = [](const std::string& block) {
    return HasCommonSection(block) && block.find("\n[domain<1>]\n") != std::string::npos;
  };
  std::string block;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (line.empty() && !block.empty()) {
      block += "\n";
    } else if (wanted(block)) {
      return block;
    } else {
      block.clear();
    }
  }
  return wanted(block) ? block : "";
}

// `line` of a manual with the roff escapes the examples use turned back into
// text.
std::string Unroff(std::string line) {
  for (const auto& [escape, plain] : std::vector<std::pair<std::string, std::string>>{
           {"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}, {"\\&", ""}}) {
    for (size_t at = line.find(escape); at != std::string::npos; at = line.find(escape, at)) {
      line.replace(at, escape.size(), plain);
      at += plain.size();
    }
  }
  return line;
}

// The manual's example (.EX ... .EE) that holds a [common] section, with the
// roff escapes it uses turned back into text.
std::string ManualExample(const std::string& text) {
  std::string block;
  bool inside = false;
  for (const std::string& line : Lines(text)) {
    if (line == ".EX") {
      inside = true;
      block.clear();
    } else if (line == ".EE") {
      inside = false;
      if (HasCommonSection(block)) return block;
    } else if (inside) {
      block += Unroff(line) + "\n";
    }
  }
  return "";
}

std::string WholeFile(const std::string& text) { return text; }

struct Case {
  const char* file;  // in the source tree
  std::string (*example)(const std::string& text);
  std::string loginToken;                                    // what GetIniConfig should give
  std::vector<std::pair<std::string, std::string>> domains;  // Domain, Prefix
};

TEST(DocsTest, ConfigurationExamplesLoad) {
  const std::string token = "123456,0123456789abcdef0123456789abcdef";
  const std::vector<std::pair<std::string, std::string>> two = {{"example.com", "www"},
                                                                {"example.com", "home"}};
  const Case cases[] = {
      {"doc/korvu.8", ManualExample, token, two},
      {"README.md", MarkdownExample, token, two},
      {"korvu.ini.example", WholeFile, token, two},
      // What the package installs as /etc/korvu/korvu.ini: nothing to do
      // until the administrator writes a token.
      {"packaging/korvu.ini", WholeFile, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string example = c.example(ReadFile(SourceDir() + "/" + c.file));
    ASSERT_FALSE(example.empty()) << "no example with a [common] section";
    TempDir dir;
    const korvu::Config config = ReadConfig(dir.WriteFile("korvu.ini", example));
    EXPECT_EQ(config.LoginToken, c.loginToken) << example;
    std::vector<std::pair<std::string, std::string>> domains;
    for (const korvu::DomainConfig& d : config.DomainList) domains.emplace_back(d.Domain, d.Prefix);
    EXPECT_EQ(domains, c.domains) << example;
    EXPECT_EQ(config.Empty(), c.loginToken.empty());
  }
}

// The example that sets an API key: from the "[common]" line before the
// first "secret_id" line, the lines indented as deep as that one (or empty),
// up to a manual's ".EE".
std::string ApiKeyExample(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("secret_id = ") == std::string::npos) continue;
    std::size_t start = i;
    while (start > 0 && lines[start].find("[common]") == std::string::npos) --start;
    const std::size_t indent = lines[start].find("[common]");
    std::string block;
    for (std::size_t k = start; k < lines.size() && lines[k] != ".EE"; ++k) {
      if (lines[k].empty()) {
        block += "\n";
      } else if (lines[k].find_first_not_of(' ') >= indent) {
        block += lines[k].substr(indent) + "\n";
      } else {
        break;
      }
    }
    return block;
  }
  return "";
}

TEST(DocsTest, ApiKeyExamplesLoad) {
  for (const char* file : {"doc/korvu.8", "README.md"}) {
    SCOPED_TRACE(file);
    const std::string example = ApiKeyExample(ReadFile(SourceDir() + "/" + file));
    ASSERT_FALSE(example.empty()) << "no example with secret_id";
    TempDir dir;
    const korvu::Config config = ReadConfig(dir.WriteFile("korvu.ini", example));
    EXPECT_EQ(config.SecretId, "AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE") << example;
    EXPECT_EQ(config.SecretKey, "Gu5t9xGARNpq86cd98joQYCN3EXAMPLE") << example;
    EXPECT_EQ(config.LoginToken, "");
    EXPECT_EQ(config.StartError, "");
    ASSERT_EQ(config.DomainList.size(), 1u);
    EXPECT_EQ(config.DomainList[0].Domain, "example.com");
    EXPECT_FALSE(config.Empty());
  }
}

// The README's indented code blocks, and the manual's examples (.EX ... .EE),
// that `wanted` picks, joined.
std::string Examples(const std::string& text,
                     const std::function<bool(const std::string&)>& wanted) {
  std::string all, block;
  bool manual = false, inside = false;
  auto take = [&] {
    if (wanted(block)) all += block + "\n";
    block.clear();
  };
  for (const std::string& line : Lines(text)) {
    if (line == ".EX") {
      manual = inside = true;
    } else if (line == ".EE") {
      inside = false;
      take();
    } else if (manual ? inside : line.rfind("    ", 0) == 0) {
      block += (manual ? line : line.substr(4)) + "\n";
    } else if (!manual && !line.empty()) {
      take();
    }
  }
  take();
  return all;
}

// The examples that keep records with line, ttl or create: what the sections
// that explain those keys show.
std::string KeepingExamples(const std::string& text) {
  return Examples(text, [](const std::string& block) {
    return block.find("[domain<") != std::string::npos &&
           (block.find("\nline = ") != std::string::npos ||
            block.find("\nttl = ") != std::string::npos ||
            block.find("\ncreate = ") != std::string::npos);
  });
}

TEST(DocsTest, KeepingExamplesLoad) {
  auto entry = [](const std::string& prefix, const std::string& line, int ttl, bool create) {
    korvu::DomainConfig e{"example.com", prefix};
    e.Line = line;
    e.Ttl = ttl;
    e.Create = create;
    return e;
  };
  const std::vector<korvu::DomainConfig> promised = {
      entry("www", "电信", 0, false), entry("www", "境外", 0, false), entry("home", "", 120, false),
      entry("nas", "", 0, true)};
  for (const char* file : {"doc/korvu.8", "README.md"}) {
    SCOPED_TRACE(file);
    const std::string examples = KeepingExamples(ReadFile(SourceDir() + "/" + file));
    TempDir dir;
    const korvu::Config config =
        ReadConfig(dir.WriteFile("korvu.ini", "[common]\nid = 1\ntoken = t\n" + examples));
    EXPECT_EQ(config.StartError, "") << examples;
    ASSERT_EQ(config.DomainList.size(), promised.size()) << examples;
    for (std::size_t i = 0; i < promised.size(); ++i) {
      const korvu::DomainConfig& got = config.DomainList[i];
      EXPECT_EQ(got.Prefix + " " + got.Line + " " + std::to_string(got.Ttl) +
                    (got.Create ? " create" : ""),
                promised[i].Prefix + " " + promised[i].Line + " " +
                    std::to_string(promised[i].Ttl) + (promised[i].Create ? " create" : ""));
    }
  }
}

// The example of every notification channel: from the "[notify<wecom>]"
// line, the lines indented as deep as that one (or empty), up to a manual's
// ".EE".
std::string NotifyExample(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t indent = lines[i].find("[notify<wecom>]");
    if (indent == std::string::npos) continue;
    std::string block;
    for (std::size_t k = i; k < lines.size() && lines[k] != ".EE"; ++k) {
      if (lines[k].empty()) {
        block += "\n";
      } else if (lines[k].find_first_not_of(' ') >= indent) {
        block += Unroff(lines[k].substr(indent)) + "\n";
      } else {
        break;
      }
    }
    return block;
  }
  return "";
}

TEST(DocsTest, NotifyExamplesLoad) {
  for (const char* file : {"doc/korvu.8", "README.md"}) {
    SCOPED_TRACE(file);
    const std::string example = NotifyExample(ReadFile(SourceDir() + "/" + file));
    ASSERT_FALSE(example.empty()) << "no example with [notify<wecom>]";
    TempDir dir;
    const korvu::Config config = ReadConfig(dir.WriteFile(
        "korvu.ini",
        "[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = d\nprefix = p\n" + example));
    EXPECT_EQ(config.StartError, "") << example;
    std::vector<std::string> types;
    for (const korvu::NotifyConfig& channel : config.NotifyList) types.push_back(channel.Type);
    EXPECT_EQ(types, (std::vector<std::string>{"wecom", "dingtalk", "feishu", "serverchan", "bark",
                                               "webhook"}))
        << example;
  }
}

// The router with a NAS and a camera behind it, as both documents show it.
TEST(DocsTest, RouterExampleLoads) {
  for (const char* file : {"doc/korvu.8", "README.md"}) {
    SCOPED_TRACE(file);
    const std::string example =
        Unroff(Examples(ReadFile(SourceDir() + "/" + file), [](const std::string& block) {
          return block.find("\nipv6_suffix = ") != std::string::npos;
        }));
    TempDir dir;
    const korvu::Config config = ReadConfig(dir.WriteFile("korvu.ini", example));
    EXPECT_EQ(config.StartError, "") << example;
    EXPECT_EQ(config.Ipv6Interface, "br-lan");
    std::vector<std::string> entries;
    for (const korvu::DomainConfig& e : config.DomainList) {
      entries.push_back(e.Prefix + " " +
                        (e.Ipv6Suffix ? korvu::AddressText(*e.Ipv6Suffix) : std::string("-")));
    }
    EXPECT_EQ(entries,
              (std::vector<std::string>{"router -", "nas ::211:22ff:fe33:4455", "camera ::1234"}));
  }
}

}  // namespace
