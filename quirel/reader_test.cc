#include "quirel/quirel.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "quirel/unicode.h"
#include "tests/support/testing.h"

namespace quirel {
namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;
// A whole document as the queries see it: every section in order with every
// key and value in order.
using Document = std::vector<std::pair<std::string, Keys>>;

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

class QuirelTest : public ::testing::Test {
 protected:
  // A document loaded from a real file that holds exactly `text`.
  Quirel Load(const std::string& text) {
    Quirel ini;
    Error error = ini.LoadFile(dir_.WriteFile("test.ini", text));
    EXPECT_FALSE(error) << error.message();
    return ini;
  }

  testing_support::TempDir dir_;
};

TEST_F(QuirelTest, ReadsLinesByTheRules) {
  using namespace std::string_literals;
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string text;
    Document want;
  };
  const Case cases[] = {
      {"empty file", "", {{"BuiltCommon", {}}}},
      {"white space and comments only",
       " \n\t# one\n; two\r\n   #three\n\xE3\x80\x80",
       {{"BuiltCommon", {}}}},
      {"keys before the first header go to the implicit section",
       "a=1\n[S]\nb=2\n",
       {{"BuiltCommon", {{"a", "1"}}}, {"S", {{"b", "2"}}}}},
      {"byte-order mark hides the first header",
       bom + "[common]\nid=1\n[S]\nk=v",
       {{"BuiltCommon", {{"id", "1"}}}, {"S", {{"k", "v"}}}}},
      {"byte-order mark starts the first key",
       bom + "id=1",
       {{"BuiltCommon", {{bom + "id", "1"}}}}},
      {"carriage-return line feed endings",
       "a=1\r\n[S]\r\nb = 2\r\n",
       {{"BuiltCommon", {{"a", "1"}}}, {"S", {{"b", "2"}}}}},
      {"carriage returns alone end no line",
       "[S]\rk=v\rx=y\r",
       {{"BuiltCommon", {{"[S]\rk", "v\rx=y"}}}}},
      {"unclosed bracket is no header",
       "[abc\n[abc = 1\n[abc def",
       {{"BuiltCommon", {{"[abc", "1"}}}}},
      {"header with white space only is ignored",
       "[S]\n[ \t\xC2\xA0 ]\nk=v",
       {{"BuiltCommon", {}}, {"S", {{"k", "v"}}}}},
      {"header name is trimmed and may hold anything",
       "[  a=b  ]\nk=v\n[ x y ]\n[;z]",
       {{"BuiltCommon", {}}, {"a=b", {{"k", "v"}}}, {"x y", {}}, {";z", {}}}},
      {"separators: equals first, then a space, never a tab",
       "key value\na b = c\nt\tu\nk  =  v = w",
       {{"BuiltCommon", {{"key", "value"}, {"a b", "c"}, {"k", "v = w"}}}}},
      {"three-byte minimum counts bytes",
       "k=\nkk=\n\xC3\xA9=\n=abc\n= \n[]",
       {{"BuiltCommon", {{"kk", ""}, {"\xC3\xA9", ""}}}}},
      {"comment only at the start of a line",
       "a = b ; c\nd = e # f\n#g = h\n;i = j\n  ;k = l",
       {{"BuiltCommon", {{"a", "b ; c"}, {"d", "e # f"}}}}},
      {"quotes",
       "q1 = \"\nq2 = \"\"\nq3 = \"x'\nq4 = '  x'\nq5 = \"a\"b\"\nq6 = `b`\n"
       "q7 = ``\nq8 = ''\nq9 = 'a'b\nq10 = \"\"x\"\"",
       {{"BuiltCommon",
         {{"q1", "\""},
          {"q2", ""},
          {"q3", "\"x'"},
          {"q4", "  x"},
          {"q5", "a\"b"},
          {"q6", "b"},
          {"q7", ""},
          {"q8", ""},
          {"q9", "'a'b"},
          {"q10", "\"x\""}}}}},
      {"repeated keys and sections",
       "k=1\n[A]\nx=1\n[B]\ny=2\n[A]\nx=3\nz=4\n[BuiltCommon]\nk=2\nm=5",
       {{"BuiltCommon", {{"k", "1"}, {"m", "5"}}},
        {"A", {{"x", "1"}, {"z", "4"}}},
        {"B", {{"y", "2"}}}}},
      {"same key in two sections",
       "[A]\nk=1\n[B]\nk=2",
       {{"BuiltCommon", {}}, {"A", {{"k", "1"}}}, {"B", {{"k", "2"}}}}},
      {"Unicode white space cut at the ends, kept inside quotes",
       "a =\xE3\x80\x80v\xC2\xA0\n\xE2\x80\x83\x62\xE2\x80\xA8=\xC2\x85w x\xE2\x81\x9F\n"
       "c = \"\xE3\x80\x80v\xC2\xA0\"",
       {{"BuiltCommon", {{"a", "v"}, {"b", "w x"}, {"c", "\xE3\x80\x80v\xC2\xA0"}}}}},
      {"zero-width space, byte-order mark and lone bytes are not white space",
       "a = \xE2\x80\x8Bv\xEF\xBB\xBF\nb = \xA0v\x85",
       {{"BuiltCommon", {{"a", "\xE2\x80\x8Bv\xEF\xBB\xBF"}, {"b", "\xA0v\x85"}}}}},
      {"NUL bytes are ordinary bytes",
       "a\0b=v\0w\n[\0]\nk=\0"s,
       {{"BuiltCommon", {{"a\0b"s, "v\0w"s}}}, {"\0"s, {{"k", "\0"s}}}}},
      {"case counts",
       "[s]\nK=1\nk=2\n[S]\nk=3",
       {{"BuiltCommon", {}}, {"s", {{"K", "1"}, {"k", "2"}}}, {"S", {{"k", "3"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dump(Load(c.text)), c.want);
  }
}

TEST_F(QuirelTest, LineEndingsDoNotChangeTheDocument) {
  const std::string lf = "\xEF\xBB\xBF;c\nx=1\n[A]\nk = 'v '\n\n[B]\nkey value\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Dump(Load(crlf)), Dump(Load(lf)));
  EXPECT_EQ(Load(crlf).String(), Load(lf).String());
}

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

TEST_F(QuirelTest, FailedLoadReportsTheReasonAndKeepsTheDocument) {
  const std::string missing = dir_.path() + "/missing.ini";
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {missing, "No such file or directory"},
      {dir_.path(), "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Quirel fresh;
    Error error = fresh.LoadFile(c.path);
    ASSERT_TRUE(error);
    EXPECT_NE(error.message().find(c.path), std::string::npos) << error.message();
    EXPECT_NE(error.message().find(c.reason), std::string::npos) << error.message();
    // Not even the implicit section exists in a document that never loaded.
    EXPECT_EQ(Dump(fresh), Document{});
    EXPECT_EQ(fresh.GetNameKeys("", ""), std::vector<std::string>{});
    EXPECT_EQ(fresh.GetString("", "k"), "");
    EXPECT_EQ(fresh.String(), "");

    Quirel loaded = Load("a=1\n[S]\nk=v");
    const Document before = Dump(loaded);
    EXPECT_TRUE(loaded.LoadFile(c.path));
    EXPECT_EQ(Dump(loaded), before);
    EXPECT_EQ(loaded.String(), "a = 1\n\n[S]\nk = v");
  }
}

TEST_F(QuirelTest, LoadReplacesEverythingOfTheLastLoad) {
  Quirel ini = Load("a=1\n[Old]\nk=old\n[Both]\nx=1\ny=2");
  ASSERT_FALSE(ini.LoadFile(dir_.WriteFile("second.ini", "[Both]\ny=3\n[New]")));
  EXPECT_EQ(Dump(ini), (Document{{"BuiltCommon", {}}, {"Both", {{"y", "3"}}}, {"New", {}}}));
  EXPECT_EQ(ini.GetString("Old", "k"), "");
  EXPECT_EQ(ini.GetString("", "a"), "");
}

TEST_F(QuirelTest, LoadsAFileWithoutAFixedSize) {
  // /proc files report a size of 0 and still hold text; its line
  // "State:<tab>R (running)" is the one with a space.
  Quirel ini;
  ASSERT_FALSE(ini.LoadFile("/proc/self/status"));
  EXPECT_EQ(ini.GetNameKeys("", "^State:").size(), 1u);
}

TEST_F(QuirelTest, LoadsLargeFiles) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += "[s" + std::to_string(i) + "]\nkey = " + std::string(100, 'v') + "\n";
  }
  Quirel ini = Load(text);
  EXPECT_EQ(ini.GetNames("").size(), 20001u);
  EXPECT_EQ(ini.GetString("s19999", "key"), std::string(100, 'v'));
}

TEST_F(QuirelTest, StringRendersTheDocument) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"implicit section alone", "# nothing", ""},
      {"implicit keys, then a section", "a=1\nb=2\n[S]\nc=3", "a = 1\nb = 2\n\n[S]\nc = 3"},
      {"sections without keys", "[A]\n[B]", "[A]\n\n[B]"},
      {"section without keys between others", "[A]\nx=1\n[B]\n[C]\ny=2",
       "[A]\nx = 1\n\n[B]\n\n[C]\ny = 2"},
      {"space separator and empty values", "key value\nkk=\nq=''", "key = value\nkk = \nq = "},
      {"white space at an end is quoted", "a=' x'\nb=\"x\t\"\nc=\"\fx\"\nd=\"x\r\"\ne='  '",
       "a = \" x\"\nb = \"x\t\"\nc = \"\fx\"\nd = \"x\r\"\ne = \"  \""},
      {"enclosing quotes get a pair of another kind", "a='\"x\"'\nb=\"'x'\"\nc=\"`x`\"\nd='\"\"'",
       "a = `\"x\"`\nb = \"'x'\"\nc = \"`x`\"\nd = `\"\"`"},
      {"white space wins over enclosing quotes", "a='\"x\" '", "a = \"\"x\" \""},
      {"lone or unequal quotes are written as they are", "a=\"\nb=\"x'\nc=x\"y=z",
       "a = \"\nb = \"x'\nc = x\"y=z"},
      {"white space outside RE2's \\s class is not quoted",
       "a=\"\vx\"\nb=\"x\xC2\xA0\"\nc=\"\xE3\x80\x80x\"",
       "a = \vx\nb = x\xC2\xA0\nc = \xE3\x80\x80x"},
      {"explicit header of the implicit section", "[BuiltCommon]\nk=v\n[S]\nx=y",
       "k = v\n\n[S]\nx = y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(c.text).String(), c.want);
  }
}

TEST_F(QuirelTest, StringReadsBackToTheSameDocument) {
  const std::string texts[] = {
      "a=1\nb=2\n[S]\nc=3\n[E]\n[T]\nx = y",
      "a=' x'\nb=\"x\t\"\nc=\"\fx\"\nd=\"x\r\"\ne='  '\nf=\"\"\ng=\"\n",
      "a='\"x\"'\nb=\"'x'\"\nc=\"`x`\"\nd='\"\"'\ne='\"x\" '\nf=``\n",
      "key value\nx=a=b\ny=#z\n;c\n[ s p ]\nk=v ; w\n[a=b]\n[x]y]\nk=[v]",
      "\xEF\xBB\xBFk=v\n[\xE5\x9F\x9F]\n\xE5\x90\x8D=\xE5\x80\xBC",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Quirel first = Load(text);
    Quirel second = Load(first.String());
    EXPECT_EQ(Dump(second), Dump(first));
    EXPECT_EQ(second.String(), first.String());
  }
}

TEST_F(QuirelTest, StringLosesWhatTheReaderCannotTellApart) {
  // White space that RE2's \s does not hold is written bare, so reading back
  // cuts it away.
  Quirel spaces = Load(Load("a=\"\vx\xC2\xA0\"\nb=\"\xE3\x80\x80y\"").String());
  EXPECT_EQ(spaces.GetString("", "a"), "x");
  EXPECT_EQ(spaces.GetString("", "b"), "y");

  // A key that begins with "[" and a value that ends with "]" make a header.
  Quirel header = Load(Load("[k = \"v]\"").String());
  EXPECT_EQ(Dump(header), (Document{{"BuiltCommon", {}}, {"k = v", {}}}));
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

TEST_F(QuirelTest, StringLosesExactlyWhatTheWriterCannotKeep) {
  // Loaded, rendered and loaded again: what each document turns into.
  struct Case {
    const char* name;
    std::string text;
    Document want;
  };
  const Case cases[] = {
      {"vertical tab at the start", "a=\"\vx\"", {{"BuiltCommon", {{"a", "x"}}}}},
      {"vertical tab alone", "a=\"\v\"", {{"BuiltCommon", {{"a", ""}}}}},
      {"no-break space at the end", "a=\"x\xC2\xA0\"", {{"BuiltCommon", {{"a", "x"}}}}},
      {"ideographic space at the start", "a=\"\xE3\x80\x80y\"", {{"BuiltCommon", {{"a", "y"}}}}},
      {"next line and line separator",
       "a=\"\xC2\x85z\xE2\x80\xA8\"",
       {{"BuiltCommon", {{"a", "z"}}}}},
      {"a space at one end keeps the other end too",
       "a=\"\v \"\nb=\" \xC2\xA0\"",
       {{"BuiltCommon", {{"a", "\v "}, {"b", " \xC2\xA0"}}}}},
      {"key with [ and value with ] become a header",
       "x=1\n[k = \"v]\"\n[S]\ny=2",
       {{"BuiltCommon", {{"x", "1"}}}, {"k = v", {}}, {"S", {{"y", "2"}}}}},
      {"key with [ and another value stays a key", "[k = v", {{"BuiltCommon", {{"[k", "v"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dump(Load(Load(c.text).String())), c.want);
  }
}

// Appends every part to `text`. (Building lines with operator+ on
// temporaries trips a false -Wrestrict warning in g++ 12.)
template <typename... Parts>
void Append(std::string& text, const Parts&... parts) {
  (text.append(std::string_view(parts)), ...);
}

// Reads `text` by the rules written out plainly, line by line, with linear
// searches: the reference that the indexed reader must agree with.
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

// Renders `document` by the writer's rules written out plainly.
std::string WriteByTheRules(const Document& document) {
  std::vector<std::string> lines;
  for (const auto& [name, keys] : document) {
    if (name != "BuiltCommon") lines.push_back((lines.empty() ? "[" : "\n[") + name + "]");
    for (const auto& [key, value] : keys) {
      std::string quote;
      if (RE2::PartialMatch(value, "^\\s|\\s$")) {
        quote = "\"";
      } else if (value.size() >= 2 && value.front() == value.back() &&
                 (value[0] == '"' || value[0] == '\'' || value[0] == '`')) {
        quote = value[0] == '"' ? "`" : "\"";
      }
      lines.push_back(key + " = " + quote + value + quote);
    }
  }
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// Text made of the pieces that matter to the reader: line ends, separators,
// brackets, comment marks, quotes, white space in and outside ASCII, broken
// UTF-8, NUL bytes and names that repeat.
std::string Jumble(std::mt19937& random, std::size_t pieces) {
  using namespace std::string_literals;
  static const std::string kPieces[] = {
      "\n",          "\n",
      "\n",          "\r\n",
      "\r",          " ",
      " ",           "\t",
      "=",           "=",
      "[",           "]",
      "#",           ";",
      "'",           "\"",
      "`",           "k",
      "k",           "key",
      "v",           "S",
      "BuiltCommon", "\xEF\xBB\xBF",
      "\xC2\xA0",    "\xE3\x80\x80",
      "\xC2\x85",    "\v",
      "\f",          "\xE2\x80\x8B",
      "\xC2",        "\xE3\x80",
      "\x80",        "\xFF",
      "\0"s,         "\xE5\x80\xBC",
      "ab",          "[S]\n",
      "[T]\n",       "k=v\n",
  };
  std::string text;
  for (std::size_t i = 0; i < pieces; ++i) text += kPieces[random() % std::size(kPieces)];
  return text;
}

TEST_F(QuirelTest, AgreesWithTheRulesOnJumbledText) {
  for (unsigned seed = 0; seed < 400; ++seed) {
    std::mt19937 random(seed);
    const std::string text = Jumble(random, random() % 300);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << testing::PrintToString(text));
    Quirel ini = Load(text);
    const Document want = ReadByTheRules(text);
    ASSERT_EQ(Dump(ini), want);
    ASSERT_EQ(ini.String(), WriteByTheRules(want));
    // The same bytes handed over in memory read the same.
    Quirel fromText;
    ASSERT_FALSE(fromText.LoadText(text));
    ASSERT_EQ(Dump(fromText), want);
  }
}

TEST_F(QuirelTest, AgreesWithTheRulesOnManyKeysAndSectionsEnteredAgain) {
  // Key tables grow far beyond their first size, and sections entered again
  // after others continue their key lists where they left off.
  std::mt19937 random(7);
  std::string text;
  for (int block = 0; block < 300; ++block) {
    Append(text, "[s", std::to_string(random() % 12), "]\n");
    const int lines = static_cast<int>(random() % 40);
    for (int i = 0; i < lines; ++i) {
      Append(text, "k", std::to_string(random() % 3000), " = ", std::to_string(block), "\n");
    }
  }
  for (int i = 0; i < 5000; ++i)
    Append(text, "big", std::to_string(i), "=", std::to_string(i), "\n");
  Quirel ini = Load(text);
  const Document want = ReadByTheRules(text);
  EXPECT_EQ(Dump(ini), want);
  EXPECT_EQ(ini.String(), WriteByTheRules(want));
  for (const auto& [name, keys] : want) {
    for (const auto& [key, value] : keys) ASSERT_EQ(ini.GetString(name, key), value) << key;
  }
  EXPECT_EQ(ini.GetString("s1", "missing"), "");
}

// A random document within what the writer keeps (see
// StringLosesExactlyWhatTheWriterCannotKeep), and a text that reads as it,
// written with all the freedom the reader allows: space or "=" separators,
// quotes, indentation, CRLF endings, comments, repeated keys whose later
// values do not count and sections entered again.
struct Generated {
  Document document;
  std::string text;
};

Generated GenerateDocument(std::mt19937& random) {
  using namespace std::string_literals;
  auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
  // Inner pieces may be anything but a line feed. Ends of names and keys
  // are no white space, no comment mark, no "[" and no "="; ends of values
  // are no white space or white space that the writer quotes.
  static const char* const kInner[] = {"a",
                                       "b",
                                       "Z",
                                       " ",
                                       "\t",
                                       "=",
                                       "[",
                                       "]",
                                       "#",
                                       ";",
                                       "'",
                                       "\"",
                                       "`",
                                       "\r",
                                       "\v",
                                       "\xC2\xA0",
                                       "\xE3\x80\x80",
                                       "\x80",
                                       "\xFF",
                                       "\xE5\x80\xBC",
                                       "\xEF\xBB\xBF",
                                       "."};
  static const char* const kEnd[] = {"a",
                                     "b",
                                     "x",
                                     "9",
                                     "]",
                                     "'",
                                     "\"",
                                     "`",
                                     "\xE5\x80\xBC",
                                     "\x80",
                                     "\xC2",
                                     "\xEF\xBB\xBF",
                                     "\xE2\x80\x8B",
                                     "-"};
  static const char* const kValueEnd[] = {"a",  "=",  "[",          "]",    "#",
                                          "'",  "\"", "`",          " ",    "\t",
                                          "\r", "\f", " \xC2\xA0 ", "\x80", "\xE5\x80\xBC"};
  // Both ends from `ends`, anything between.
  auto text = [&](const auto& ends, std::size_t maxInner) {
    std::string s = pick(ends);
    if (random() % 3 == 0) return s;
    for (std::size_t n = random() % (maxInner + 1); n > 0; --n) s += pick(kInner);
    return s + pick(ends);
  };
  auto isQuoted = [](const std::string& v) {
    return v.size() >= 2 && v.front() == v.back() && (v[0] == '"' || v[0] == '\'' || v[0] == '`');
  };

  // Candidate section names; a section exists once a header names it.
  std::vector<std::string> names = {"BuiltCommon"};
  for (std::size_t n = random() % 6; n > 0; --n) {
    std::string name = text(kEnd, 4);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::vector<std::size_t> position(names.size(), SIZE_MAX);
  position[0] = 0;

  Generated out;
  Document& document = out.document;
  document.emplace_back("BuiltCommon", Keys{});
  const std::size_t lines = random() % 10 == 0 ? 400 : random() % 30;
  std::size_t current = 0;
  const std::string ends[] = {"\n", "\n", "\r\n"};
  std::string& source = out.text;
  if (random() % 4 == 0) source += "\xEF\xBB\xBF;\n";  // no separator: skipped
  for (std::size_t line = 0; line < lines; ++line) {
    const std::size_t choice = random() % 10;
    if (choice == 0) {
      const std::size_t name = random() % names.size();
      if (position[name] == SIZE_MAX) {
        position[name] = document.size();
        document.emplace_back(names[name], Keys{});
      }
      current = position[name];
      const std::string pad = random() % 2 ? " " : "";
      source += "[" + pad + names[name] + pad + "]" + pick(ends);
      continue;
    }
    if (choice == 1) {
      source += pick(std::array{"; note = x", "#", "   ", "\t# x"}) + pick(ends);
      continue;
    }
    std::string key = text(kEnd, 3);
    std::replace(key.begin(), key.end(), '=', '.');
    std::string value = random() % 5 == 0 ? "" : text(kValueEnd, 6);
    Keys& keys = document[current].second;
    const bool repeated =
        std::any_of(keys.begin(), keys.end(), [&](const auto& e) { return e.first == key; });
    if (!repeated) keys.emplace_back(key, value);
    // Quotes where the reader would otherwise cut white space or take a
    // pair of quotes away; sometimes where they are not needed.
    const bool cut = TrimWhiteSpace(value) != value;
    std::string written = value;
    if (cut || isQuoted(value) || random() % 4 == 0) {
      const std::string quote = pick(std::array{"\"", "'", "`"});
      written = quote + value + quote;
    }
    const bool spaceWorks = key.find(' ') == std::string::npos &&
                            key.find('\t') == std::string::npos &&
                            written.find('=') == std::string::npos && !written.empty();
    std::string separator = pick(std::array{"=", " = ", "\t=  ", "=\xE3\x80\x80"});
    if (spaceWorks && random() % 3 == 0) separator = " ";
    if (written.empty() && key.size() < 2) separator = " = ";  // "k=" is too short
    const std::string indent = pick(std::array{"", "", "  ", "\t", "\xC2\xA0"});
    source += indent + key + separator + written + pick(ends);
  }
  return out;
}

TEST_F(QuirelTest, GeneratedDocumentsSurviveStringAndLoad) {
  for (unsigned seed = 0; seed < 500; ++seed) {
    std::mt19937 random(seed);
    const Generated generated = GenerateDocument(random);
    SCOPED_TRACE(testing::Message()
                 << "seed " << seed << ": " << testing::PrintToString(generated.text));
    Quirel first = Load(generated.text);
    ASSERT_EQ(Dump(first), generated.document);
    const std::string rendered = first.String();
    Quirel second = Load(rendered);
    ASSERT_EQ(Dump(second), generated.document) << testing::PrintToString(rendered);
    ASSERT_EQ(second.String(), rendered);
  }
}

TEST_F(QuirelTest, BadInputLoads) {
  using namespace std::string_literals;
  std::mt19937 random(1);
  std::string junk;
  for (int i = 0; i < 1 << 20; ++i) junk += static_cast<char>(random());
  std::string invalidUtf8;
  for (int c = 0x80; c < 0x100; ++c) {
    const std::string byte(1, static_cast<char>(c));
    Append(invalidUtf8, "k", std::to_string(c), " = ", byte, "x", byte, "\n[", byte, "]\n");
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"only [", "["},
      {"only =", "="},
      {"only ]", "]"},
      {"only []", "[]"},
      {"only NUL bytes", std::string(4096, '\0')},
      {"only line feeds", std::string(100000, '\n')},
      {"only carriage returns", std::string(100000, '\r')},
      {"brackets and separators", std::string(50000, '[') + std::string(50000, '=')},
      {"cut UTF-8 sequences", "\xE3\x80\n\xC2\n=\xE2\x80\n[\xE3]\n\xF0\x9F\x98"},
      {"invalid UTF-8 bytes", invalidUtf8},
      {"binary junk", junk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quirel ini = Load(c.text);
    EXPECT_EQ(Dump(ini), ReadByTheRules(c.text));
    Quirel again = Load(ini.String());
    EXPECT_EQ(again.GetNames("").front(), "BuiltCommon");
  }
}

TEST_F(QuirelTest, LoadsAHundredMegabyteLine) {
  const std::size_t size = std::size_t{100} << 20;
  std::string text = "key = \"";
  text.resize(size - 1, 'v');
  for (std::size_t i = 1000; i < text.size(); i += 1000) text[i] = ' ';
  text += '"';
  Quirel ini = Load(text);
  text.clear();
  text.shrink_to_fit();
  const std::string value = ini.GetString("", "key");
  EXPECT_EQ(value.size(), size - 8);
  EXPECT_EQ(value.substr(0, 3), "vvv");
  EXPECT_EQ(ini.GetNameKeys("", ""), std::vector<std::string>{"key"});
}

TEST_F(QuirelTest, LoadsFromAPipe) {
  // A pipe reports no size, and what it carries outgrows every first guess.
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text;
  for (int i = 0; i < 200000; ++i)
    Append(text, "[s", std::to_string(i % 1000), "]\nk=", std::to_string(i), "\n");
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
  Quirel ini;
  Error error = ini.LoadFile(fifo);
  writer.join();
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(Dump(ini), ReadByTheRules(text));
}

// Runs `body` in a child process, for loads that need limits the test
// itself must not live under, and returns the text it reports.
std::string ReportFromChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(fds[0]);
    std::string report = body();
    _exit(write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0
                                                                                             : 1);
  }
  close(fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += " (child status " + std::to_string(status) + ")";
  return report;
}

TEST_F(QuirelTest, NoPermissionIsAnError) {
  // Root reads every file, so as root the load runs in a child that has
  // given up root first.
  const std::string path = dir_.WriteFile("secret.ini", "k=v");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::string report = ReportFromChild([&] {
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      return std::string("cannot give up root");
    }
    Quirel ini;
    Error error = ini.LoadFile(path);
    std::string text = error ? error.message() : "loaded";
    if (!ini.GetNames("").empty()) text += " and changed the document";
    return text;
  });
  EXPECT_EQ(report, "open " + path + ": Permission denied");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(QuirelTest, FileLargerThanMemoryIsAnErrorAndKeepsTheDocument) {
  // The sanitizers reserve far more address space than the limit below.
  if (const std::string emulator = testing_support::Emulator(); !emulator.empty()) {
    GTEST_SKIP() << emulator << " ignores RLIMIT_AS, so no memory limit can be set";
  }
  std::string big;
  while (big.size() < (64 << 20)) big += "[s]\nkey = a value of some length\n";
  const std::string bigPath = dir_.WriteFile("big.ini", big);
  const std::string smallPath = dir_.WriteFile("small.ini", "[kept]\nk = v\n");
  std::string report = ReportFromChild([&] {
    Quirel ini;
    if (ini.LoadFile(smallPath)) return std::string("small file not loaded");
    // Room for what the process has now and a little more, not for the file.
    std::ifstream status("/proc/self/statm");
    std::size_t pages = 0;
    status >> pages;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = pages * 4096 + (16 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
    Error error = ini.LoadFile(bigPath);
    std::string text = error ? error.message() : "loaded";
    return text + "; " + ini.GetString("kept", "k");
  });
  EXPECT_EQ(report, "read " + bigPath + ": out of memory; v");
}
#endif

TEST_F(QuirelTest, CopiesAndMovesOwnTheirText) {
  std::string big;
  for (int i = 0; i < 100000; ++i)
    Append(big, "[s", std::to_string(i % 7), "]\nk", std::to_string(i), "=v\n");
  for (const std::string& text : {std::string("a=1\n[S]\nk=v"), big}) {
    SCOPED_TRACE(text.size());
    Quirel original = Load(text);
    const Document want = Dump(original);
    Quirel copy = original;
    Quirel assigned;
    assigned = original;
    ASSERT_FALSE(original.LoadFile(dir_.WriteFile("other.ini", "[Other]\nx=y")));
    EXPECT_EQ(Dump(copy), want);
    EXPECT_EQ(Dump(assigned), want);
    Quirel moved = std::move(copy);
    EXPECT_EQ(Dump(moved), want);
    assigned = std::move(moved);
    EXPECT_EQ(Dump(assigned), want);
    EXPECT_EQ(assigned.String(), WriteByTheRules(want));
    Quirel& self = assigned;
    assigned = self;
    EXPECT_EQ(Dump(assigned), want);
    EXPECT_EQ(Dump(original), (Document{{"BuiltCommon", {}}, {"Other", {{"x", "y"}}}}));
  }
}

}  // namespace
}  // namespace quirel
