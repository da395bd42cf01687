#include <grp.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "quirel/quirel.h"
#include "quirel/testing.h"
#include "tests/support/testing.h"

namespace quirel {
namespace {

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
