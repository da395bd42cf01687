#include "korvu/ipv6_suffix.h"

#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

// The interface's address (of a /64, a /56 or a /48 prefix: only its upper
// 64 bits count, the bits of a longer prefix's subnet among them) and the
// suffix, as an operator writes it.
TEST(Ipv6SuffixTest, TheHostTakesTheUpper64BitsOfTheInterfacesAddress) {
  struct Case {
    const char* interface;
    const char* suffix;
    const char* host;
  } cases[] = {
      // A /64 on the LAN bridge: the router's own address, then EUI-64 and a
      // fixed token.
      {"2001:db8:1:2::1", "::211:22ff:fe33:4455", "2001:db8:1:2:211:22ff:fe33:4455"},
      {"2001:db8:1:2::1", "::1234", "2001:db8:1:2::1234"},
      // The interface's own lower 64 bits are dropped, whatever they are.
      {"2001:db8:1:2:a8bb:ccff:fedd:eeff", "::1234", "2001:db8:1:2::1234"},
      // A /56 delegated, the LAN on its subnet 12: the subnet stays.
      {"2001:db8:ab:cd12::1", "::211:22ff:fe33:4455", "2001:db8:ab:cd12:211:22ff:fe33:4455"},
      // A /48 whose LAN is subnet 0, and one on subnet ffff.
      {"2001:db8:ab::1", "::1234", "2001:db8:ab::1234"},
      {"2001:db8:ab:ffff:1:2:3:4", "::1234", "2001:db8:ab:ffff::1234"},
      // Leading zeros, groups written out, upper case: the same suffix.
      {"2001:db8:1:2::1", "::0000:0000:0000:1234", "2001:db8:1:2::1234"},
      {"2001:db8:1:2::1", "0:0:0:0:0211:22FF:FE33:4455", "2001:db8:1:2:211:22ff:fe33:4455"},
      {"2001:db8:1:2::1", "0000:0000:0000:0000:0000:0000:0000:0001", "2001:db8:1:2::1"},
      {"2001:db8:1:2::1", "::0001:0002:0003:0004", "2001:db8:1:2:1:2:3:4"},
      {"2001:db8:1:2::1", "::ffff:ffff:ffff:ffff", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
      // A suffix that ends in dotted form is an IPv6 address like any other.
      {"2001:db8:1:2::1", "::1.2.3.4", "2001:db8:1:2::102:304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface) + " + " + c.suffix);
    std::expected<AddressBytes, std::string> suffix = ParseIpv6Suffix(c.suffix);
    ASSERT_TRUE(suffix) << suffix.error();
    EXPECT_EQ(AddressText(JoinIpv6Suffix(*ParseAddress(c.interface), *suffix)), c.host);

    DomainConfig entry{"example.com", "nas", RecordType::kAaaa};
    EXPECT_EQ(EntryAddress(entry, c.interface), c.interface);  // no suffix: the family's own
    entry.Ipv6Suffix = *suffix;
    EXPECT_EQ(EntryAddress(entry, c.interface), c.host);
  }
  // An IPv4 address, which the configuration never lets meet a suffix, has
  // no upper 64 bits to give.
  DomainConfig entry{"example.com", "nas", RecordType::kAaaa};
  entry.Ipv6Suffix = ParseIpv6Suffix("::1234").value();
  EXPECT_EQ(EntryAddress(entry, "203.0.113.7"), "203.0.113.7");
}

TEST(Ipv6SuffixTest, RefusedValues) {
  const std::string notIpv6 = "is not an IPv6 address";
  const std::string upper =
      "sets bits of the upper 64, which the interface's prefix gives: write the host's "
      "interface identifier alone, such as ::1234";
  const std::string zero = "is zero, which names no host";
  struct Case {
    const char* suffix;
    const std::string& problem;
  } cases[] = {
      {"::", zero},
      {"0::0", zero},
      {"0:0:0:0:0:0:0:0", zero},
      {"2001:db8:1:2::1234", upper},  // a whole address
      {"0:0:0:1::", upper},           // the last bit of the upper 64
      {"::1:0:0:0:0", upper},         // five groups at the end reach into it
      {"fe80::1234", upper},          // a link-local address
      {"8000::1", upper},
      {"1.2.3.4", notIpv6},
      {"::ffff:1.2.3.4", notIpv6},  // IPv4-mapped: an IPv4 address
      {"::ffff:102:304", notIpv6},
      {"", notIpv6},
      {"nas", notIpv6},
      {"1234", notIpv6},
      {"::1234/64", notIpv6},
      {"::1234%br-lan", notIpv6},
      {"[::1234]", notIpv6},
      {" ::1234", notIpv6},
      {":::1234", notIpv6},
      {"::1:2:3:4:5:6:7:8", notIpv6},
      {"::g", notIpv6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    std::expected<AddressBytes, std::string> suffix = ParseIpv6Suffix(c.suffix);
    ASSERT_FALSE(suffix) << AddressText(*suffix);
    EXPECT_EQ(suffix.error(), c.problem);
  }
}

}  // namespace
}  // namespace korvu
