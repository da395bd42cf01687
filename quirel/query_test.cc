#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quirel/quirel.h"
#include "quirel/testing.h"

namespace quirel {
namespace {

TEST_F(QuirelTest, GetStringAnswersEmptyForWhatIsMissing) {
  Quirel ini = Load("top=1\nempty=\"\"\n[S]\nk=v\n[T]");
  EXPECT_EQ(ini.GetString("", "top"), "1");
  EXPECT_EQ(ini.GetString("BuiltCommon", "top"), "1");
  EXPECT_EQ(ini.GetString("S", "k"), "v");
  EXPECT_EQ(ini.GetString("", "empty"), "");
  EXPECT_EQ(ini.GetString("S", "missing"), "");
  EXPECT_EQ(ini.GetString("S", ""), "");
  EXPECT_EQ(ini.GetString("T", "k"), "");
  EXPECT_EQ(ini.GetString("missing", "k"), "");
  EXPECT_EQ(ini.GetString("s", "k"), "");
  EXPECT_EQ(ini.GetString("", "k"), "");
}

TEST_F(QuirelTest, GetNamesFiltersWithARegexpSearch) {
  Quirel ini = Load(
      "[common]\n[domain<1>]\n[domains]\n[Domain<2>]\n[xdomain<3>]\n[domain<>]\n"
      "[domain<4>x]\n[\xE5\x9F\x9F\xE5\x90\x8D]\n[a1]");
  const std::vector<std::string> all = {"BuiltCommon", "common",     "domain<1>",
                                        "domains",     "Domain<2>",  "xdomain<3>",
                                        "domain<>",    "domain<4>x", "\xE5\x9F\x9F\xE5\x90\x8D",
                                        "a1"};
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", all},
      {"^domain", {"domain<1>", "domains", "domain<>", "domain<4>x"}},
      {"^domain<.+>$", {"domain<1>"}},
      {"(?i)^domain<.+>$", {"domain<1>", "Domain<2>"}},
      {"domain<.+>", {"domain<1>", "xdomain<3>", "domain<4>x"}},
      {"\\d$", {"a1"}},
      {"^\\w+$", {"BuiltCommon", "common", "domains", "a1"}},
      {"^.+?<", {"domain<1>", "Domain<2>", "xdomain<3>", "domain<>", "domain<4>x"}},
      {"^\\p{Han}+$", {"\xE5\x9F\x9F\xE5\x90\x8D"}},
      {"^..$", {"\xE5\x9F\x9F\xE5\x90\x8D", "a1"}},
      {"nothing", {}},
      {"[", {}},
      {"(", {}},
      {"a{1001}", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.GetNames(c.pattern), c.want) << "pattern " << c.pattern;
  }
}

// Bytes that are not valid UTF-8 (a file saved in GBK, say) are each one
// character to a pattern, as U+FFFD would be; names and keys come back
// byte for byte.
TEST_F(QuirelTest, PatternsSeeEachInvalidByteAsOneCharacter) {
  const std::string gbk = "\xD6\xF7\xD2\xB3";  // 主页 in GBK
  Quirel ini = Load("[domain<" + gbk + ">]\n" + gbk + "=1\nk\x80=2\n[domain<\xE4\xB8>]\n" +
                    "[domain<\xC0\xAF>]\n[domain<\xED\xA0\x80>]\n[x\xFF]\n");
  const std::string names[] = {"domain<" + gbk + ">", "domain<\xE4\xB8>", "domain<\xC0\xAF>",
                               "domain<\xED\xA0\x80>", "x\xFF"};
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"^domain<.+>$", {names[0], names[1], names[2], names[3]}},
      {"^domain<[^>]+>$", {names[0], names[1], names[2], names[3]}},
      // A truncated sequence, an overlong form, a surrogate: a character a byte.
      {"^domain<..>$", {names[1], names[2]}},
      {"^domain<...>$", {names[0], names[3]}},
      {"^x.$", {names[4]}},
      {"^x\\x{FFFD}$", {names[4]}},
      {"^domain<\\p{Han}+>$", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.GetNames(c.pattern), c.want) << "pattern " << c.pattern;
  }
  EXPECT_EQ(ini.GetNameKeys(names[0], "^.+$"), (std::vector<std::string>{gbk, "k\x80"}));
  EXPECT_EQ(ini.GetNameKeys(names[0], "^k.$"), (std::vector<std::string>{"k\x80"}));
  EXPECT_EQ(ini.GetString(names[0], gbk), "1");
}

TEST_F(QuirelTest, BadPatternPrintsNothing) {
  Quirel ini = Load("[a]\nk=v");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ini.GetNames("(a"), std::vector<std::string>{});
  EXPECT_EQ(ini.GetNameKeys("a", "k["), std::vector<std::string>{});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(QuirelTest, GetNameKeysListsOneSection) {
  Quirel ini = Load("top=1\n[S]\nid=1\ntoken=2\nid2=3\n[Empty]\n[T]\nx=1");
  struct Case {
    const char* section;
    const char* pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", "", {"top"}},
      {"BuiltCommon", "", {"top"}},
      {"S", "", {"id", "token", "id2"}},
      {"S", "^id", {"id", "id2"}},
      {"S", "^id$", {"id"}},
      {"S", "(?i)TOKEN", {"token"}},
      {"S", "[", {}},
      {"S", "zzz", {}},
      {"s", "", {}},
      {"Empty", "", {}},
      {"missing", "", {}},
      {"missing", "x", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.GetNameKeys(c.section, c.pattern), c.want)
        << "section " << c.section << ", pattern " << c.pattern;
  }
}

TEST_F(QuirelTest, QueriesFromManyThreads) {
  Quirel ini = Load("a=1\n[domain<1>]\ndomain=x\n[domain<2>]\nprefix=y\n[common]\nid=1");
  const std::string rendered = ini.String();
  std::vector<std::thread> threads;
  std::vector<int> failures(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ini, &rendered, &failures, t] {
      for (int i = 0; i < 200; ++i) {
        if (ini.GetNames("^domain<.+>$").size() != 2) ++failures[t];
        if (ini.GetNameKeys("domain<1>", "^d").size() != 1) ++failures[t];
        if (ini.GetString("common", "id") != "1") ++failures[t];
        if (ini.String() != rendered) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quirel
