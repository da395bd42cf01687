/*
 * Runs the public address functions over tables of spellings, both those that must give a
 * canonical text and those that must be refused. The first tests share one row type and one
 * checking helper, with a table each for dotted text, colon-separated text and text with neither
 * separator. The later ones check that canonical text parses back to itself and that comparison
 * goes by address, not by spelling. Each test stands alone, so they can run in any order.
 */
#include "korvu/address.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

struct Case {
  std::string text;
  std::optional<std::string> canonical;  // nothing: not an address
};

// Optionals are compared whole, so a row without a canonical text passes only when the input is
// refused. EXPECT_EQ does not stop the loop, and the printed input tells which row failed.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalAddress(c.text), c.canonical) << "input: \"" << c.text << "\"";
  }
}

// The rows with a thousand zeros show that length alone is no reason to refuse a part, while a
// thousand nines fail at the third digit, when 99 becomes 999. An address with a port is read as
// IPv4, since its first separator is a dot, and fails on the text left over.
TEST(CanonicalAddressTest, DottedIpv4) {
  ExpectCases({
      {"203.0.113.7", "203.0.113.7"},
      {"010.000.000.001", "10.0.0.1"},  // leading zeros are decimal, not octal
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {std::string(1000, '0') + "1.2.3.4", "1.2.3.4"},
      {"1.2.3." + std::string(1000, '0') + "255", "1.2.3.255"},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3." + std::string(1000, '9'), std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"203.0.113.7.", std::nullopt},
      {".203.0.113.7", std::nullopt},
      {"1..2.3", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"203.0.113.7:8080", std::nullopt},
      {"203.0.113.7/32", std::nullopt},
      {"203.0.113.7 198.51.100.1", std::nullopt},
      {" 203.0.113.7", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"1.2::3", std::nullopt},  // a dot first makes it IPv4
  });
}

// In "1:0:0:1:0:0:0:1" the run of three zero groups wins over the earlier run of two. For
// "1:2:3:4:5:6:7::" the gap stands for one group only, so it comes back as a plain 0.
TEST(CanonicalAddressTest, Ipv6) {
  ExpectCases({
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},     // the leftmost of two equal runs
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},  // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:0:0:0:1:0:0:0", "1::1:0:0:0"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"abcd:EF01:0:0:0:0:0:0", "abcd:ef01::"},
      {std::string(1000, '0') + "1::" + std::string(1000, '0'), "1::"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::FFFF:CB00:7107", "203.0.113.7"},
      {"0:0:0:0:0:ffff:203.0.113.7", "203.0.113.7"},
      {"::ffff:010.000.000.001", "10.0.0.1"},
      {"::203.0.113.7", "::cb00:7107"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::1%eth0", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"[2001:db8::1]:443", std::nullopt},
      {"2001:db8::1/64", std::nullopt},
      {"1::2::3", std::nullopt},
      {":::", std::nullopt},
      {"1:::2", std::nullopt},
      {":1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:", std::nullopt},
      {":", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"::1:2:3:4:5:6:7:8", std::nullopt},  // "::" must stand for a group
      {"1:2:3:4::5:6:7:8", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"10000::", std::nullopt},
      {"1::" + std::string(1000, 'f'), std::nullopt},
      {"1::" + std::string(996, '0') + "10000", std::nullopt},
      {"g::1", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"::1.2.3.4:5", std::nullopt},  // a dotted tail must be last
      {"1.2.3.4::", std::nullopt},
      {"::ffff:1.2.3", std::nullopt},
      {"::ffff:256.1.1.1", std::nullopt},
      {"2001:db8::1 ", std::nullopt},
  });
}

TEST(CanonicalAddressTest, TextWithoutDotOrColonIsNotAnAddress) {
  ExpectCases({
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"3405803783", std::nullopt},
      {std::string("\0\x01\x02", 3), std::nullopt},
  });
}

TEST(CanonicalAddressTest, CanonicalTextIsAFixedPoint) {
  // Whatever comes back parses again to itself: the text compared and
  // published is stable.
  for (const char* text : {"2001:DB8:0:0:0:0:0:1", "::ffff:203.0.113.7", "1:0:0:1:0:0:1:1",
                           "::203.0.113.7", "0:0:0:0:0:0:0:0", "010.000.000.001"}) {
    std::optional<std::string> once = CanonicalAddress(text);
    // ASSERT rather than EXPECT, because the next line dereferences the optional, which must not
    // be empty.
    ASSERT_TRUE(once) << text;
    EXPECT_EQ(CanonicalAddress(*once), once) << text;
  }
}

// A listed record value and korvu's address are compared as addresses.
TEST(SameAddressTest, Table) {
  // This local type hides the Case above: a row here holds two texts and the expected answer.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2001:db8::7", "2001:db8::7", true},
      {"2001:DB8:0:0:0:0:0:7", "2001:db8::7", true},
      {"2001:0db8:0000::0007", "2001:db8::7", true},
      {"203.0.113.7", "203.0.113.7", true},
      {"203.0.113.007", "203.0.113.7", true},
      {"2001:db8::7", "2001:db8::8", false},
      {"203.0.113.7", "203.0.113.8", false},
      // An IPv4-mapped address is the IPv4 address itself, as korvu reads it.
      {"::ffff:203.0.113.7", "203.0.113.7", true},
      {"::203.0.113.7", "203.0.113.7", false},
      // Text that is no address is never the same, not even as itself.
      {"", "", false},
      {"cname.example.net.", "cname.example.net.", false},
      {" 2001:db8::7", "2001:db8::7", false},
      {"2001:db8::7/64", "2001:db8::7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameAddress(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The swapped order must give the same answer, so each row also checks that the comparison is
    // symmetric.
    EXPECT_EQ(SameAddress(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace korvu
