#include "quirel/quirel.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quirel
