/*
 * Tests the parser with two tables, one of command lines that must give a path and one of those
 * that must give a message, and then compares the usage text whole. The default path is a shared
 * constant, so a row that expects it shows that no -c was taken.
 */
#include "korvu/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvu {
namespace {

const std::string kDefault = "/opt/updater/korvu.ini";

TEST(ParseFlagsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{}, kDefault},
      {{"-c", "/etc/k.ini"}, "/etc/k.ini"},
      {{"--c", "/etc/k.ini"}, "/etc/k.ini"},
      {{"-c=/etc/k.ini"}, "/etc/k.ini"},
      {{"--c=/etc/k.ini"}, "/etc/k.ini"},
      {{"-c=a=b"}, "a=b"},
      {{"-c="}, ""},
      {{"-c", ""}, ""},
      {{"-c", "-h"}, "-h"},  // the argument after a bare -c is always its value
      {{"-c", "--"}, "--"},
      {{"-c", "a", "-c", "b"}, "b"},                  // the last one counts
      {{"extra", "-c", "/etc/other.ini"}, kDefault},  // stops at the first non-option
      {{"-c", "a", "extra", "-x"}, "a"},
      {{"--", "-c", "b"}, kDefault},
      {{"-", "-c", "b"}, kDefault},  // a lone dash is not an option
      {{"relative/k.ini"}, kDefault},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets keep the argument borders visible in a failure trace: "-c" followed by an empty
    // argument is shown as "[-c][]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto flags = ParseFlags(c.args, kDefault);
    // Stops the test at a refused row, since reading configPath from a result that holds an error
    // is undefined.
    ASSERT_TRUE(flags.has_value()) << flags.error().message;
    EXPECT_EQ(flags->configPath, c.path);
  }
}

TEST(ParseFlagsTest, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: a help request
  } cases[] = {
      {{"-h"}, ""},
      {{"--h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-c", "a", "-h"}, ""},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-C", "a"}, "flag provided but not defined: -C"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-c", "a", "--c"}, "flag needs an argument: -c"},
      {{"---c", "a"}, "bad flag syntax: ---c"},
      {{"-=c"}, "bad flag syntax: -=c"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    // Reads the first argument unchecked, so each row of this table needs at least one.
    SCOPED_TRACE(c.args[0]);
    auto flags = ParseFlags(c.args, kDefault);
    ASSERT_FALSE(flags.has_value());
    // The exact text also fixes how an unknown option is shown, with one dash and without its
    // value: "--verbose=1" is reported as "-verbose".
    EXPECT_EQ(flags.error().message, c.message);
  }
}

TEST(UsageTest, NamesProgramOptionAndDefault) {
  EXPECT_EQ(Usage("./korvu", kDefault),
            "Usage of ./korvu:\n"
            "  -c string\n"
            "        (default \"/opt/updater/korvu.ini\")\n");
}

}  // namespace
}  // namespace korvu
