#include "korvu/kept_at_start.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace korvu {
namespace {

// A provider whose records hold fixed values ("!" + text: the listing fails
// with that text), and which counts its listings. Setting is never asked.
class ListedValues : public Provider {
 public:
  explicit ListedValues(std::map<std::string, std::string> values) : values_(std::move(values)) {}

  std::expected<SetResult, SetError> SetDdnsRecord(const DomainConfig&, const std::string&,
                                                   const SetRequest&) override {
    ADD_FAILURE() << "a record was set";
    return std::unexpected(Error("not here"));
  }
  std::expected<std::string, Error> GetDdnsRecordValue(const DomainConfig& entry) override {
    listed.push_back(entry.Prefix);
    const std::string& value = values_.at(entry.Prefix);
    if (value.starts_with('!')) return std::unexpected(Error(value.substr(1)));
    return value;
  }

  std::vector<std::string> listed;

 private:
  std::map<std::string, std::string> values_;
};

TEST(AddressHeldByAllTest, Table) {
  auto aaaa = [](const char* prefix) {
    return DomainConfig{"example.com", prefix, RecordType::kAaaa};
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    std::vector<DomainConfig> entries;
    std::string held;
    std::vector<std::string> listed;  // in order
  } cases[] = {
      {"no entries", {}, {}, "", {}},
      {"one entry", {{"a", "2001:db8::7"}}, {aaaa("a")}, "2001:db8::7", {"a"}},
      {"all hold one address",
       {{"a", "2001:db8::7"}, {"b", "2001:db8::7"}},
       {aaaa("a"), aaaa("b")},
       "2001:db8::7",
       {"a", "b"}},
      {"one address spelt two ways, given canonical",
       {{"a", "2001:DB8:0:0:0:0:0:7"}, {"b", "2001:db8::7"}},
       {aaaa("a"), aaaa("b")},
       "2001:db8::7",
       {"a", "b"}},
      {"two addresses",
       {{"a", "2001:db8::7"}, {"b", "2001:db8::8"}, {"c", "2001:db8::7"}},
       {aaaa("a"), aaaa("b"), aaaa("c")},
       "",
       {"a", "b"}},
      {"a listing fails",
       {{"a", "2001:db8::7"}, {"b", "!time-out"}},
       {aaaa("a"), aaaa("b")},
       "",
       {"a", "b"}},
      // A record that is missing holds nothing, and is no reason to keep
      // nothing for the others.
      {"a record is missing",
       {{"a", "!record not found"}, {"b", "2001:db8::7"}, {"c", "2001:db8::7"}},
       {aaaa("a"), aaaa("b"), aaaa("c")},
       "2001:db8::7",
       {"a", "b", "c"}},
      {"every record is missing", {{"a", "!record not found"}}, {aaaa("a")}, "", {"a"}},
      {"a value that is no address", {{"a", "host.example.net."}}, {aaaa("a")}, "", {"a"}},
      {"an empty value", {{"a", ""}}, {aaaa("a")}, "", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListedValues provider(c.values);
    EXPECT_EQ(AddressHeldByAll(provider, c.entries), c.held);
    EXPECT_EQ(provider.listed, c.listed);
  }
}

// The records that hold the interface's own address count first: the plain
// AAAA entries, never an A entry. Without them, the hosts behind the router
// (ipv6_suffix) say the /64 their records hold, whose candidate the
// interface keeps: a restart on a LAN with two prefixes moves no record.
TEST(AddressKeptAtStartTest, OnlyPlainAaaaEntriesAreListed) {
  auto entry = [](const char* prefix, RecordType type, const char* suffix = nullptr) {
    DomainConfig e{"example.com", prefix, type};
    if (suffix) e.Ipv6Suffix = ParseAddress(suffix);
    return e;
  };
  const std::map<std::string, std::string> values = {{"www", "203.0.113.7"},
                                                     {"router", "2001:db8:1:2::1"},
                                                     {"nas", "2001:db8:1:2:211:22ff:fe33:4455"},
                                                     {"cam", "2001:db8:1:2::1234"}};
  const DomainConfig www = entry("www", RecordType::kA);
  const DomainConfig router = entry("router", RecordType::kAaaa);
  const DomainConfig nas = entry("nas", RecordType::kAaaa, "::211:22ff:fe33:4455");
  const DomainConfig cam = entry("cam", RecordType::kAaaa, "::1234");

  ListedValues withRouter(values);
  EXPECT_EQ(AddressKeptAtStart(withRouter, {www, nas, router, cam}), "2001:db8:1:2::1");
  EXPECT_EQ(withRouter.listed, (std::vector<std::string>{"router"}));

  ListedValues hostsAlone(values);
  EXPECT_EQ(AddressKeptAtStart(hostsAlone, {www, nas, cam}), "2001:db8:1:2::/64");
  EXPECT_EQ(hostsAlone.listed, (std::vector<std::string>{"nas", "cam"}));

  std::map<std::string, std::string> apart = values;
  apart["cam"] = "2001:db8:9:2::1234";
  ListedValues hostsApart(apart);
  EXPECT_EQ(AddressKeptAtStart(hostsApart, {nas, cam}), "");

  std::map<std::string, std::string> missing = values;
  missing["router"] = "!record not found";
  missing["nas"] = "!record not found";
  ListedValues routerMissing(missing);
  EXPECT_EQ(AddressKeptAtStart(routerMissing, {router, nas, cam}), "2001:db8:1:2::/64");
}

}  // namespace
}  // namespace korvu
