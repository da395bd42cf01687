#include "korvu/net/interface_address.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "tests/support/testing.h"

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

namespace korvu {
namespace {

InterfaceAddress At(const char* text, std::uint32_t preferred = kInfiniteLifetime) {
  InterfaceAddress address;
  address.bytes = *ParseAddress(text);
  address.preferredLifetime = preferred;
  return address;
}

InterfaceAddress With(InterfaceAddress address, bool InterfaceAddress::*flag) {
  address.*flag = true;
  return address;
}

TEST(ChooseAddressTest, Table) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::string kept;
    std::string chosen;  // empty: none
  } cases[] = {
      {"none", {}, "", ""},
      {"only addresses that never count",
       {At("fe80::1"), At("fd00::1"), At("fc00::1"), At("::1"), At("ff02::1"),
        At("::ffff:203.0.113.7"), At("4000::1"), At("1fff:ffff::1"), At("::")},
       "",
       ""},
      {"2000::/3 at both ends", {At("3fff:ffff::1", 10), At("2000::1", 5)}, "", "3fff:ffff::1"},
      {"documentation prefix counts", {At("2001:db8::7")}, "", "2001:db8::7"},
      {"temporary, deprecated, tentative, optimistic, duplicate never count",
       {With(At("2001:db8::1"), &InterfaceAddress::temporary),
        With(At("2001:db8::2"), &InterfaceAddress::deprecated),
        With(At("2001:db8::3"), &InterfaceAddress::tentative),
        With(At("2001:db8::4"), &InterfaceAddress::optimistic),
        With(At("2001:db8::5"), &InterfaceAddress::dadFailed), At("2001:db8::6", 0),
        At("2001:db8::9", 60)},
       "",
       "2001:db8::9"},
      {"longest preferred lifetime",
       {At("2001:db8:1::1", 3000), At("2001:db8:2::1", 7000)},
       "",
       "2001:db8:2::1"},
      {"infinite is longest",
       {At("2001:db8:2::1", 4000000000u), At("2001:db8:9::1")},
       "",
       "2001:db8:9::1"},
      {"ties: numerically lowest",
       {At("2001:db8:2::1", 600), At("2001:db8:1::ff", 600), At("2001:db8:1::1:0", 600)},
       "",
       "2001:db8:1::ff"},
      {"kept while within an hour of the longest",
       {At("2001:db8:1::1", 3000), At("2001:db8:2::1", 6600)},
       "2001:db8:1::1",
       "2001:db8:1::1"},
      {"kept gives way past an hour",
       {At("2001:db8:1::1", 3000), At("2001:db8:2::1", 6601)},
       "2001:db8:1::1",
       "2001:db8:2::1"},
      {"kept infinite beside infinite",
       {At("2001:db8:2::1"), At("2001:db8:1::1")},
       "2001:db8:2::1",
       "2001:db8:2::1"},
      {"kept finite loses to infinite",
       {At("2001:db8:2::1", 86400), At("2001:db8:9::1")},
       "2001:db8:2::1",
       "2001:db8:9::1"},
      {"kept but deprecated",
       {At("2001:db8:1::1", 0), At("2001:db8:2::1", 10)},
       "2001:db8:1::1",
       "2001:db8:2::1"},
      {"kept but temporary now",
       {With(At("2001:db8:1::1"), &InterfaceAddress::temporary), At("2001:db8:2::1", 10)},
       "2001:db8:1::1",
       "2001:db8:2::1"},
      {"kept gone", {At("2001:db8:2::1", 10)}, "2001:db8:1::1", "2001:db8:2::1"},
      {"kept spelt another way is the same address",
       {At("2001:db8:1::1", 100), At("2001:db8:2::1", 200)},
       "2001:DB8:1:0:0:0:0:1",
       "2001:db8:1::1"},
      {"kept is IPv4 text", {At("2001:db8:2::1", 10)}, "203.0.113.7", "2001:db8:2::1"},
      // A kept /64, what the hosts behind the router held at start.
      {"a kept /64 keeps its candidate",
       {At("2001:db8:1:2::1", 3000), At("2001:db8:9:2::1", 6600)},
       "2001:db8:1:2::/64",
       "2001:db8:1:2::1"},
      {"a kept /64 keeps its best candidate",
       {At("2001:db8:1:2::7", 100), At("2001:db8:1:2::1", 3000), At("2001:db8:9:2::1", 6600)},
       "2001:db8:1:2::/64",
       "2001:db8:1:2::1"},
      {"a kept /64 gives way past an hour",
       {At("2001:db8:1:2::1", 3000), At("2001:db8:9:2::1", 6601)},
       "2001:db8:1:2::/64",
       "2001:db8:9:2::1"},
      {"a kept /64 without a candidate",
       {At("2001:db8:9:2::1", 10)},
       "2001:db8:1:2::/64",
       "2001:db8:9:2::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseAddress(c.addresses, c.kept), c.chosen);
  }
}

// The BSD kernels' lifetime fields, as SIOCGIFALIFETIME_IN6 gives them: the
// end on the kernel's own clock (FreeBSD: seconds since boot) and the whole
// lifetime. That code runs only there; its arithmetic runs everywhere.
TEST(PreferredLifetimeLeftTest, Table) {
  constexpr std::uint32_t kInfinite = 0xffffffff;  // ND6_INFINITE_LIFETIME
  struct Case {
    const char* name;
    std::int64_t end;
    std::uint32_t lifetime;
    std::int64_t now;
    std::uint32_t left;
  } cases[] = {
      // Set 100 s after boot with 3,600 s, read at 1,000 s after boot.
      {"on the uptime clock", 3700, 3600, 1000, 2700},
      {"just set", 3700, 3600, 100, 3600},
      {"one second left", 3700, 3600, 3699, 1},
      {"at its end", 3700, 3600, 3700, 0},
      {"past its end", 3700, 3600, 9000, 0},
      {"infinite", 0, kInfinite, 1000, kInfiniteLifetime},
      {"infinite, whatever the end says", 3700, kInfinite, 1000, kInfiniteLifetime},
      {"no end", 0, 3600, 1000, kInfiniteLifetime},
      // An end further away than the whole lifetime (a kernel's saturated
      // end, or a clock misread) gives the lifetime at most.
      {"end beyond the lifetime", std::numeric_limits<std::int64_t>::max(), 3600, 1000, 3600},
      {"the longest finite lifetime", std::numeric_limits<std::int64_t>::max(), kInfinite - 1, 0,
       kInfinite - 1},
      // DragonFly keeps the end on the wall clock, which is read then.
      {"on the wall clock", 1'700'003'600, 7200, 1'700'000'000, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PreferredLifetimeLeft(c.end, c.lifetime, c.now), c.left);
  }
}

#if defined(__linux__)
// Netlink messages built byte by byte, as the kernel would send them.
class Dump {
 public:
  // An RTM_NEWADDR message; attributes appended by the calls below.
  // `local`: an IFA_LOCAL attribute after IFA_ADDRESS, as the kernel sends
  // for a point-to-point address, whose IFA_ADDRESS is then the peer's.
  Dump& Address(unsigned index, const char* text, std::uint32_t flags = 0,
                std::uint32_t preferred = kInfiniteLifetime, unsigned char family = AF_INET6,
                const char* local = nullptr) {
    Begin(RTM_NEWADDR);
    ifaddrmsg message{};
    message.ifa_family = family;
    message.ifa_prefixlen = local ? 128 : 64;
    message.ifa_flags = static_cast<unsigned char>(flags & 0xff);
    message.ifa_index = index;
    Append(&message, sizeof message);
    AddressBytes bytes = *ParseAddress(text);
    Attribute(IFA_ADDRESS, bytes.data(), bytes.size());
    if (local) {
      AddressBytes own = *ParseAddress(local);
      Attribute(IFA_LOCAL, own.data(), own.size());
    }
    Attribute(IFA_FLAGS, &flags, sizeof flags);
    ifa_cacheinfo info{
        .ifa_prefered = preferred, .ifa_valid = kInfiniteLifetime, .cstamp = 0, .tstamp = 0};
    Attribute(IFA_CACHEINFO, &info, sizeof info);
    return End();
  }
  // The dump's end; `error` (an errno) when the dump failed part-way.
  Dump& Done(int error = 0) {
    Begin(NLMSG_DONE);
    int carried = -error;
    Append(&carried, sizeof carried);
    return End();
  }
  Dump& Failure(int error) {
    Begin(NLMSG_ERROR);
    nlmsgerr e{};
    e.error = -error;
    Append(&e, sizeof e);
    return End();
  }
  Dump& Attribute(unsigned short type, const void* data, std::size_t size) {
    rtattr a{.rta_len = static_cast<unsigned short>(RTA_LENGTH(size)), .rta_type = type};
    Append(&a, sizeof a);
    Append(data, size);
    Pad(RTA_ALIGN(bytes_.size()));
    return *this;
  }

  std::vector<std::byte>& bytes() { return bytes_; }
  std::size_t lastMessage() const { return start_; }

  std::uint32_t sequence = 7;
  std::uint16_t flags = NLM_F_MULTI;

 private:
  void Begin(std::uint16_t type) {
    start_ = bytes_.size();
    nlmsghdr header{.nlmsg_len = 0,
                    .nlmsg_type = type,
                    .nlmsg_flags = flags,
                    .nlmsg_seq = sequence,
                    .nlmsg_pid = 0};
    Append(&header, sizeof header);
  }
  Dump& End() {
    auto length = static_cast<std::uint32_t>(bytes_.size() - start_);
    std::memcpy(bytes_.data() + start_, &length, sizeof length);
    Pad(NLMSG_ALIGN(bytes_.size()));
    return *this;
  }
  void Append(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::byte*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void Pad(std::size_t to) { bytes_.resize(to); }

  std::vector<std::byte> bytes_;
  std::size_t start_ = 0;
};

std::expected<bool, Error> Parse(Dump& dump, std::vector<InterfaceAddress>& out,
                                 unsigned index = 3) {
  return ParseAddressDump(dump.bytes(), 7, index, out);
}

TEST(ParseAddressDumpTest, ReadsFlagsAndLifetimesOfTheInterfaceAlone) {
  Dump dump;
  dump.Address(3, "2001:db8::1", IFA_F_PERMANENT, 1234)
      .Address(4, "2001:db8::2")                                 // another interface
      .Address(3, "203.0.113.7", 0, kInfiniteLifetime, AF_INET)  // another family, 16 bytes
      .Address(3, "2001:db8::3", IFA_F_TEMPORARY | IFA_F_DEPRECATED, 0)
      .Address(3, "2001:db8::4", IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED)
      .Address(3, "2001:db8::5", IFA_F_MANAGETEMPADDR | IFA_F_STABLE_PRIVACY)
      // A point-to-point address: the far end first, then the machine's own.
      .Address(3, "2001:db8:1::2", IFA_F_NODAD, 5000, AF_INET6, "2001:db8:1::1");
  std::vector<InterfaceAddress> out;
  std::expected<bool, Error> done = Parse(dump, out);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(*done);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(AddressText(out[0].bytes), "2001:db8::1");
  EXPECT_EQ(out[0].preferredLifetime, 1234u);
  EXPECT_TRUE(IsCandidate(out[0]));
  EXPECT_TRUE(out[1].temporary && out[1].deprecated && !out[1].tentative);
  EXPECT_TRUE(out[2].tentative && out[2].optimistic && out[2].dadFailed && !out[2].temporary);
  // Flags above the low 8 bits come from IFA_FLAGS and mark no exclusion.
  EXPECT_TRUE(IsCandidate(out[3]));
  EXPECT_EQ(AddressText(out[4].bytes), "2001:db8:1::1");
  EXPECT_EQ(out[4].preferredLifetime, 5000u);

  Dump end;
  end.Done();
  EXPECT_EQ(Parse(end, out), true);
}

TEST(ParseAddressDumpTest, TruncatedOrMalformedFails) {
  struct Case {
    const char* name;
    std::function<void(Dump&)> damage;
    std::string error;
  } cases[] = {
      {"empty", [](Dump& d) { d.bytes().clear(); }, "malformed netlink reply"},
      {"cut inside a header", [](Dump& d) { d.bytes().resize(d.lastMessage() + 10); },
       "malformed netlink reply"},
      // Erased rather than resized to the size less 4, which g++ 12 under ASan
      // at -O1 takes for a size that may wrap round (-Wstringop-overflow).
      {"cut inside a message",
       [](Dump& d) { d.bytes().erase(d.bytes().end() - 4, d.bytes().end()); },
       "malformed netlink reply"},
      {"message length below a header",
       [](Dump& d) {
         std::uint32_t length = 8;
         std::memcpy(d.bytes().data() + d.lastMessage(), &length, 4);
       },
       "malformed netlink reply"},
      {"message length past the end",
       [](Dump& d) {
         std::uint32_t length = 4096;
         std::memcpy(d.bytes().data() + d.lastMessage(), &length, 4);
       },
       "malformed netlink reply"},
      {"attribute past its message",
       [](Dump& d) {
         unsigned short length = 400;  // the first attribute, after the ifaddrmsg
         std::memcpy(d.bytes().data() + d.lastMessage() + NLMSG_HDRLEN + sizeof(ifaddrmsg), &length,
                     2);
       },
       "malformed address message"},
      {"attribute length below its header",
       [](Dump& d) {
         unsigned short length = 2;
         std::memcpy(d.bytes().data() + d.lastMessage() + NLMSG_HDRLEN + sizeof(ifaddrmsg), &length,
                     2);
       },
       "malformed address message"},
      {"an address of 4 bytes",
       [](Dump& d) {
         d.bytes().resize(d.lastMessage());
         d.Address(3, "2001:db8::9");
         // The first attribute's length says 4 bytes of data instead of 16.
         unsigned short length = RTA_LENGTH(4);
         std::memcpy(d.bytes().data() + d.lastMessage() + NLMSG_HDRLEN + sizeof(ifaddrmsg), &length,
                     2);
       },
       "malformed address message"},
      {"another request's reply",
       [](Dump& d) {
         d.sequence = 8;
         d.Done();
       },
       "netlink reply to another request"},
      {"an interrupted dump",
       [](Dump& d) {
         d.flags |= NLM_F_DUMP_INTR;
         d.Done();
       },
       "the interface's addresses changed while being read"},
      {"an error reply", [](Dump& d) { d.Failure(EPERM); }, "netlink: Operation not permitted"},
      // The interface went away during the dump: the two addresses before
      // are not the whole list.
      {"an end that carries an error", [](Dump& d) { d.Done(ENODEV); }, "netlink: No such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dump dump;
    dump.Address(3, "2001:db8::1").Address(3, "2001:db8::2");
    c.damage(dump);
    std::vector<InterfaceAddress> out;
    std::expected<bool, Error> done = Parse(dump, out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
  }
}

TEST(ParseAddressDumpTest, HundredsOfAddressesAreReadAndTheCountIsBounded) {
  Dump dump;
  for (int i = 0; i < 500; ++i) {
    dump.Address(3, ("2001:db8::" + std::to_string(i + 1)).c_str(), 0,
                 static_cast<std::uint32_t>(i));
  }
  std::vector<InterfaceAddress> out;
  ASSERT_TRUE(Parse(dump, out));
  EXPECT_EQ(out.size(), 500u);
  // The last one, "2001:db8::500", has the longest lifetime.
  EXPECT_EQ(ChooseAddress(out, ""), "2001:db8::500");

  out.resize(kMaxInterfaceAddresses - 1);
  std::expected<bool, Error> done = Parse(dump, out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "more addresses than korvu reads");
}

#endif  // __linux__

TEST(ReadInterfaceAddressesTest, AnInterfaceThatDoesNotExistFailsTheLookup) {
  std::expected<std::string, Error> found = LookupInterfaceAddress("korvu-none0", "");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "no interface named korvu-none0");
}

#if defined(__linux__)
// A veth pair in a network namespace of this thread's own, left again at the
// end: the real kernel's addresses, flags and lifetimes.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    namespace_ = std::make_unique<testing_support::ThreadNetworkNamespace>();
    ASSERT_EQ(namespace_->error(), "");
    Sh("ip link add v0 type veth peer name v1 && "
       "echo 2 > /proc/sys/net/ipv6/conf/v0/use_tempaddr && "
       "ip link set v0 up && ip link set v1 up");
  }
  void TearDown() override { namespace_.reset(); }

  // Runs `command` in this namespace (a child inherits the thread's).
  static void Sh(const std::string& command) {
    testing_support::RunResult r = testing_support::Run({"/bin/sh", "-ec", command});
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
  }

  // v0's addresses once duplicate address detection has ended for all but
  // `stillTentative` of them.
  static std::vector<InterfaceAddress> Settled(std::size_t stillTentative = 0) {
    std::vector<InterfaceAddress> addresses;
    for (int i = 0; i < 100; ++i) {
      auto read = ReadInterfaceAddresses("v0");
      EXPECT_TRUE(read) << read.error().message();
      if (!read) return {};
      addresses = *read;
      std::size_t tentative = 0;
      for (const InterfaceAddress& a : addresses) tentative += a.tentative && !a.dadFailed;
      if (tentative == stillTentative) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return addresses;
  }

  static const InterfaceAddress* Find(const std::vector<InterfaceAddress>& addresses,
                                      const std::string& text) {
    for (const InterfaceAddress& a : addresses) {
      if (AddressText(a.bytes) == text) return &a;
    }
    return nullptr;
  }

  std::unique_ptr<testing_support::ThreadNetworkNamespace> namespace_;
};

TEST_F(NamespaceTest, TheKernelsAddressesAndTheChoiceOverTime) {
  // A duplicate: v1 holds it already, so v0's detection fails.
  Sh("ip addr add 2001:db8:9::1/64 dev v1 nodad");
  Sh("ip addr add 2001:db8:1::10/64 dev v0 nodad preferred_lft 3600 valid_lft 7200 && "
     "ip addr add 2001:db8:2::10/64 dev v0 nodad preferred_lft 1800 valid_lft 7200 && "
     "ip addr add 2001:db8:3::10/64 dev v0 nodad preferred_lft 0 valid_lft 7200 && "
     "ip addr add 2001:db8:4::1/64 dev v0 mngtmpaddr nodad preferred_lft 600 valid_lft 7200 && "
     "ip addr add fd00:1::10/64 dev v0 nodad && "
     "ip addr add 2001:db8:9::1/64 dev v0");
  std::vector<InterfaceAddress> addresses = Settled();
  // Detection slowed down past the test's end: this one stays tentative.
  Sh("echo 200 > /proc/sys/net/ipv6/conf/v0/dad_transmits && "
     "ip addr add 2001:db8:8::1/64 dev v0");
  addresses = Settled(1);

  const InterfaceAddress* temporary = nullptr;
  const InterfaceAddress* linkLocal = nullptr;
  for (const InterfaceAddress& a : addresses) {
    if (a.temporary) temporary = &a;
    if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) linkLocal = &a;
  }
  ASSERT_NE(temporary, nullptr) << "the kernel made no temporary address";
  EXPECT_TRUE(IsGlobalUnicastIpv6(temporary->bytes));
  EXPECT_FALSE(IsCandidate(*temporary));
  ASSERT_NE(linkLocal, nullptr);
  EXPECT_FALSE(IsCandidate(*linkLocal));
  ASSERT_NE(Find(addresses, "2001:db8:3::10"), nullptr);
  EXPECT_TRUE(Find(addresses, "2001:db8:3::10")->deprecated);
  ASSERT_NE(Find(addresses, "2001:db8:9::1"), nullptr);
  EXPECT_TRUE(Find(addresses, "2001:db8:9::1")->dadFailed);
  ASSERT_NE(Find(addresses, "2001:db8:8::1"), nullptr);
  EXPECT_TRUE(Find(addresses, "2001:db8:8::1")->tentative);
  ASSERT_NE(Find(addresses, "fd00:1::10"), nullptr);
  EXPECT_EQ(Find(addresses, "fd00:1::10")->preferredLifetime, kInfiniteLifetime);
  const InterfaceAddress* stable = Find(addresses, "2001:db8:1::10");
  ASSERT_NE(stable, nullptr);
  EXPECT_GT(stable->preferredLifetime, 3500u);
  EXPECT_LE(stable->preferredLifetime, 3600u);
  EXPECT_TRUE(IsCandidate(*Find(addresses, "2001:db8:4::1")));

  // The longest preferred lifetime among the candidates.
  std::string kept = LookupInterfaceAddress("v0", "").value_or("");
  EXPECT_EQ(kept, "2001:db8:1::10");
  // A new address whose lifetime is longer by less than an hour: no flap.
  Sh("ip addr add 2001:db8:5::10/64 dev v0 nodad preferred_lft 5400 valid_lft 7200");
  EXPECT_EQ(LookupInterfaceAddress("v0", kept).value_or(""), "2001:db8:1::10");
  EXPECT_EQ(LookupInterfaceAddress("v0", "").value_or(""), "2001:db8:5::10");
  // The kept address removed: the longest of the rest.
  Sh("ip addr del 2001:db8:1::10/64 dev v0");
  kept = LookupInterfaceAddress("v0", kept).value_or("");
  EXPECT_EQ(kept, "2001:db8:5::10");
  // A fresh prefix, longer by more than an hour: it wins over the kept one.
  Sh("ip addr add 2001:db8:6::10/64 dev v0 nodad preferred_lft 14400 valid_lft 14400");
  EXPECT_EQ(LookupInterfaceAddress("v0", kept).value_or(""), "2001:db8:6::10");
  // Nothing left to publish: the lookup fails.
  Sh("ip -6 addr flush dev v0 scope global");
  std::expected<std::string, Error> none = LookupInterfaceAddress("v0", kept);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "interface v0: no global IPv6 address to publish");
}

// A point-to-point address (PPPoE, a tunnel): the kernel reports the far end
// beside the machine's own, and only the machine's own is ever published.
TEST_F(NamespaceTest, APointToPointAddressPublishesTheMachinesOwnEnd) {
  Sh("ip -6 addr add 2001:db8:1::1/128 peer 2001:db8:1::2 dev v0 nodad");
  std::vector<InterfaceAddress> addresses = Settled();
  EXPECT_NE(Find(addresses, "2001:db8:1::1"), nullptr);
  EXPECT_EQ(Find(addresses, "2001:db8:1::2"), nullptr);
  std::expected<std::string, Error> chosen = LookupInterfaceAddress("v0", "");
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, "2001:db8:1::1");
}
#endif  // __linux__

}  // namespace
}  // namespace korvu
