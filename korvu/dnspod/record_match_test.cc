#include "korvu/dnspod/record_match.h"

#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

// Which listed record is an entry's: the one rule both provider clients keep.
TEST(RecordMatchesTest, NameWithoutRegardToCaseTypeAndLineWhenSet) {
  struct Case {
    const char* name;
    DomainConfig entry;
    std::string listedName, listedType, listedLine;
    bool matches;
  };
  auto onLine = [](DomainConfig entry, std::string line) {
    entry.Line = std::move(line);
    return entry;
  };
  const DomainConfig www{"example.com", "www"};
  const DomainConfig apex{"example.com", "@"};
  const DomainConfig wildcard{"example.com", "*"};
  const DomainConfig v6{"example.com", "www", RecordType::kAaaa};
  const Case cases[] = {
      {"the same name", www, "www", "A", "默认", true},
      {"another case of the name", www, "WwW", "A", "默认", true},
      {"an entry in another case", {"example.com", "NAS"}, "nas", "A", "默认", true},
      {"a longer name", www, "www2", "A", "默认", false},
      {"a name below it", www, "a.www", "A", "默认", false},
      {"letters beyond ASCII keep their case", {"example.com", "Äb"}, "äb", "A", "默认", false},
      {"the type exactly", www, "www", "a", "默认", false},
      {"another type", www, "www", "AAAA", "默认", false},
      {"a CNAME", www, "www", "CNAME", "默认", false},
      {"AAAA", v6, "www", "AAAA", "默认", true},
      {"AAAA is not A", v6, "www", "A", "默认", false},
      {"no line: any line", www, "www", "A", "电信", true},
      {"the entry's line", onLine(www, "电信"), "www", "A", "电信", true},
      {"another line", onLine(www, "电信"), "www", "A", "默认", false},
      {"the default line by name", onLine(www, "默认"), "www", "A", "默认", true},
      {"a line compared as it stands", onLine(www, "Default"), "www", "A", "default", false},
      {"the apex", apex, "@", "A", "默认", true},
      {"the apex's NS records", apex, "@", "NS", "默认", false},
      {"@ is not an empty name", apex, "", "A", "默认", false},
      {"@ is not the zone's name", apex, "example.com", "A", "默认", false},
      {"@ is not any name", apex, "www", "A", "默认", false},
      {"the wildcard", wildcard, "*", "A", "默认", true},
      {"* is no pattern", wildcard, "www", "A", "默认", false},
      {"a name is not the wildcard", www, "*", "A", "默认", false},
      {"a wildcard below a name", {"example.com", "*.lab"}, "*.LAB", "A", "默认", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordMatches(c.entry, c.listedName, c.listedType, c.listedLine), c.matches);
  }
}

TEST(RecordMatchesTest, WhatARecordMadeForAnEntryIsMadeOf) {
  DomainConfig entry{"example.com", "NAS-2"};
  EXPECT_EQ(NewRecordName(entry), "nas-2");
  EXPECT_EQ(NewRecordLine(entry), "默认");
  // Whole strings moved in: g++ 12 at -O3 misreads assigning "@" to the
  // longer name as an overlapping copy (-Wrestrict).
  entry.Prefix = std::string("@");
  entry.Line = std::string("境外");
  EXPECT_EQ(NewRecordName(entry), "@");
  EXPECT_EQ(NewRecordLine(entry), "境外");
  EXPECT_TRUE(RecordMatches(entry, NewRecordName(entry), "A", NewRecordLine(entry)));
}

}  // namespace
}  // namespace korvu
