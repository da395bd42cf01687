#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quirel/quirel.h"
#include "quirel/testing.h"
#include "quirel/unicode.h"

namespace quirel {
namespace {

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

}  // namespace
}  // namespace quirel
