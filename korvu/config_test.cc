#include "korvu/config.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/daemon.h"
#include "tests/support/testing.h"

namespace korvu {

bool operator==(const DomainConfig& a, const DomainConfig& b) {
  return a.Domain == b.Domain && a.Prefix == b.Prefix && a.Type == b.Type && a.Line == b.Line &&
         a.Ttl == b.Ttl && a.Create == b.Create && a.Ipv6Suffix == b.Ipv6Suffix;
}

void PrintTo(const DomainConfig& entry, std::ostream* out) {
  *out << "{" << entry.Domain << ", " << entry.Prefix << ", " << RecordTypeName(entry.Type)
       << ", line \"" << entry.Line << "\", ttl " << entry.Ttl << (entry.Create ? ", create" : "")
       << (entry.Ipv6Suffix ? ", suffix " + AddressText(*entry.Ipv6Suffix) : "") << "}";
}

namespace {

using testing_support::TempDir;

const std::string kBom = "\xEF\xBB\xBF";

// The file at `path` as korvu reads it at start: with the wings' own checks.
Config ReadConfig(const std::string& path) { return GetIniConfig(path, WingSettingChecks()); }

TEST(GetIniConfigTest, Files) {
  struct Case {
    const char* name;
    std::string text;
    std::string token;
    std::vector<DomainConfig> domains;
  } cases[] = {
      {"complete",
       "[common]\nid = 12345\ntoken = abcdef\n\n[domain<1>]\ndomain = example.com\nprefix = www\n"
       "[domain<2>]\ndomain = example.org\nprefix = home\n",
       "12345,abcdef",
       {{"example.com", "www"}, {"example.org", "home"}}},
      {"empty file", "", "", {}},
      {"no common section",
       "[domain<1>]\ndomain = example.com\nprefix = www\n",
       "",
       {{"example.com", "www"}}},
      {"token missing",
       "[common]\nid = 1\n[domain<1>]\ndomain = d\nprefix = p\n",
       "",
       {{"d", "p"}}},
      {"id empty", "[common]\nid =\ntoken = t\n", "", {}},
      {"token empty in quotes", "[common]\nid = 1\ntoken = \"\"\n", "", {}},
      {"quoted values, comma is the only thing added",
       "[common]\nid = \"12 3\"\ntoken = 'a,b'\n[domain<x>]\ndomain = `example.com`\nprefix = "
       "\"@\"\n",
       "12 3,a,b",
       {{"example.com", "@"}}},
      {"keys before the first header are not read",
       "id = 1\ntoken = t\n[domain<1>]\ndomain = d\nprefix = p\n",
       "",
       {{"d", "p"}}},
      {"common last, CRLF",
       "[domain<1>]\r\ndomain = d\r\nprefix = p\r\n[common]\r\nid = 1\r\ntoken = t\r\n",
       "1,t",
       {{"d", "p"}}},
      {"which sections are domain sections",
       "[domain<>]\ndomain = a\nprefix = a\n"
       "[Domain<1>]\ndomain = b\nprefix = b\n"
       "[domain<1>x]\ndomain = c\nprefix = c\n"
       "[xdomain<1>]\ndomain = d\nprefix = d\n"
       "[domain<1>2>]\ndomain = e\nprefix = e\n"
       "[domain< >]\ndomain = f\nprefix = f\n",
       "",
       {{"e", "e"}, {"f", "f"}}},
      {"incomplete domain sections give no entry",
       "[domain<1>]\ndomain = d\n[domain<2>]\nprefix = p\n[domain<3>]\ndomain = d\nprefix =\n"
       "[domain<4>]\ndomain = ok\nprefix = p\n",
       "",
       {{"ok", "p"}}},
      {"a repeated section is one entry at its first place, first values win",
       "[domain<1>]\ndomain = a\n[domain<2>]\ndomain = b\nprefix = b\n"
       "[domain<1>]\ndomain = z\nprefix = a\n",
       "",
       {{"a", "a"}, {"b", "b"}}},
      {"identical entries stay two",
       "[domain<1>]\ndomain = d\nprefix = p\n[domain<2>]\ndomain = d\nprefix = p\n",
       "",
       {{"d", "p"}, {"d", "p"}}},
      {"no change of case or form",
       "[domain<1>]\ndomain = Example.COM.\nprefix = WWW\n",
       "",
       {{"Example.COM.", "WWW"}}},
      {"byte-order mark loses a common header on the first line",
       kBom + "[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = d\nprefix = p\n",
       "",
       {{"d", "p"}}},
      {"byte-order mark before a comment keeps common",
       kBom + "# korvu\n[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = d\nprefix = p\n",
       "1,t",
       {{"d", "p"}}},
      {"byte-order mark loses the first domain section instead",
       kBom + "[domain<1>]\ndomain = a\nprefix = a\n[domain<2>]\ndomain = b\nprefix = b\n"
              "[common]\nid = 1\ntoken = t\n",
       "1,t",
       {{"b", "b"}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ReadConfig(dir.WriteFile("korvu.ini", c.text));
    EXPECT_EQ(config.LoginToken, c.token);
    EXPECT_EQ(config.DomainList, c.domains);
    EXPECT_EQ(config.Empty(), c.token.empty() || c.domains.empty());
  }
}

TEST(GetIniConfigTest, IpEchoUrl) {
  const std::vector<std::string> builtIn = {"https://api.ipify.org/", "https://ipv4.icanhazip.com/",
                                            "https://checkip.amazonaws.com/"};
  struct Case {
    const char* name;
    std::string lines;  // in [common], after id and token
    std::vector<std::string> urls;
    std::string error;
  } cases[] = {
      {"no key: the built-in list", "", builtIn, ""},
      {"one URL", "ip_echo_url = https://echo.example/\n", {"https://echo.example/"}, ""},
      {"three URLs",
       "ip_echo_url = https://a.example/ https://b.example:8443/ip https://c.example/?f=t\n",
       {"https://a.example/", "https://b.example:8443/ip", "https://c.example/?f=t"},
       ""},
      {"tabs, runs of spaces and an ideographic space between them",
       "ip_echo_url = https://a.example/\t\t https://b.example/  \xE3\x80\x80https://c.example/\n",
       {"https://a.example/", "https://b.example/", "https://c.example/"},
       ""},
      {"quoted", "ip_echo_url = \" https://a.example/ \"\n", {"https://a.example/"}, ""},
      {"the key repeated: the first counts",
       "ip_echo_url = https://first.example/\nip_echo_url = http://second.example/\n",
       {"https://first.example/"},
       ""},
      {"an http URL",
       "ip_echo_url = https://a.example/ http://b.example/\n",
       {},
       "ip_echo_url in [common]: \"http://b.example/\" is not an https URL"},
      {"no scheme",
       "ip_echo_url = echo.example\n",
       {},
       "ip_echo_url in [common]: \"echo.example\" is not an https URL"},
      {"an empty value", "ip_echo_url =\n", {}, "ip_echo_url in [common]: no URL given"},
      {"a value of spaces", "ip_echo_url = \"   \"\n", {}, "ip_echo_url in [common]: no URL given"},
      {"a user name",
       "ip_echo_url = https://me@a.example/\n",
       {},
       "ip_echo_url in [common]: a URL holds a user name or password, and an echo URL carries "
       "no secret"},
      {"a password",
       "ip_echo_url = https://a.example/ https://me:pa55w0rd@b.example/\n",
       {},
       "ip_echo_url in [common]: a URL holds a user name or password, and an echo URL carries "
       "no secret"},
      {"a malformed URL with a password",
       "ip_echo_url = https://me:pa55w0rd@/\n",
       {},
       "ip_echo_url in [common]: a URL with an \"@\" is not an https URL"},
      {"a query or fragment is never quoted",
       "ip_echo_url = https://a.example/ip?token=S3CR3T http://b.example/ip?token=S3CR3T#S3CR3T\n",
       {},
       "ip_echo_url in [common]: \"http://b.example/ip\" is not an https URL"},
      {"an IPv6 address, which the IPv4 list never reaches",
       "ip_echo_url = https://a.example/ https://[2001:db8::1]/ip?token=S3CR3T\n",
       {},
       "ip_echo_url in [common]: \"https://[2001:db8::1]/ip\" names an IPv6 address, and the "
       "IPv4 services are reached over IPv4 only"},
      {"an IPv4 address", "ip_echo_url = https://192.0.2.1/ip\n", {"https://192.0.2.1/ip"}, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ReadConfig(
        dir.WriteFile("korvu.ini", "[common]\nid = 1\ntoken = t\n" + c.lines +
                                       "[domain<1>]\ndomain = example.com\nprefix = www\n"));
    EXPECT_EQ(config.IpEchoUrls, c.urls);
    EXPECT_EQ(config.StartError, c.error);
    EXPECT_EQ(config.LoginToken, "1,t");
  }
}

TEST(GetIniConfigTest, ApiKey) {
  const std::string entry = "[domain<1>]\ndomain = example.com\nprefix = www\n";
  const std::string both =
      "[common] holds two kinds of credential, a token (id, token) and an API key "
      "(secret_id, secret_key): keep one";
  const std::string noKey = "secret_id in [common] needs secret_key, which is missing";
  const std::string noId = "secret_key in [common] needs secret_id, which is missing";
  struct Case {
    const char* name;
    std::string common;  // the lines of [common]
    std::string entries = "";
    std::string secretId = "";
    std::string secretKey = "";
    std::string error = "";
    bool empty = true;
  } cases[] = {
      {"a whole key", "secret_id = AKIDexample\nsecret_key = k3y\n", entry, "AKIDexample", "k3y",
       "", false},
      {"a whole key and no entry", "secret_id = AKIDexample\nsecret_key = k3y\n", "", "AKIDexample",
       "k3y"},
      {"a key beside the empty template keys", "id =\ntoken =\nsecret_id = i\nsecret_key = k\n",
       entry, "i", "k", "", false},
      {"the token beside empty key values", "id = 1\ntoken = t\nsecret_id =\nsecret_key = \"\"\n",
       entry, "", "", "", false},
      {"both kinds", "id = 1\ntoken = t\nsecret_id = i\nsecret_key = k\n", entry, "i", "k", both,
       false},
      {"both kinds and no entry", "id = 1\ntoken = t\nsecret_id = i\nsecret_key = k\n", "", "i",
       "k", both},
      {"secret_id alone", "secret_id = i\n", entry, "i", "", noKey},
      {"secret_key alone", "secret_key = k\n", entry, "", "k", noId},
      {"secret_key empty", "secret_id = i\nsecret_key =\n", entry, "i", "", noKey},
      {"half a key beside the token", "id = 1\ntoken = t\nsecret_key = k\n", entry, "", "k", noId,
       false},
      {"half a token beside a whole key", "id = 1\nsecret_id = i\nsecret_key = k\n", entry, "i",
       "k", "", false},
      {"neither", "id =\ntoken =\n", entry},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ReadConfig(dir.WriteFile("korvu.ini", "[common]\n" + c.common + c.entries));
    EXPECT_EQ(config.SecretId, c.secretId);
    EXPECT_EQ(config.SecretKey, c.secretKey);
    EXPECT_EQ(config.StartError, c.error);
    EXPECT_EQ(config.Empty(), c.empty);
    // The key never appears in the text korvu prints.
    EXPECT_EQ(config.StartError.find("k3y"), std::string::npos);
  }
  // A bad echo URL is named first, as before.
  Config config = ReadConfig(dir.WriteFile(
      "korvu.ini", "[common]\nsecret_id = i\nip_echo_url = http://a.example/\n" + entry));
  EXPECT_EQ(config.StartError,
            "ip_echo_url in [common]: \"http://a.example/\" is not an https URL");
}

TEST(GetIniConfigTest, RecordType) {
  struct Case {
    const char* name;
    std::string sections;
    std::vector<DomainConfig> domains;
    std::string error;
  } cases[] = {
      {"absent: A", "[domain<1>]\ndomain = d\nprefix = p\n", {{"d", "p", RecordType::kA}}, ""},
      {"A and AAAA in any case, file order kept",
       "[domain<1>]\ndomain = d\nprefix = p\ntype = aaaa\n"
       "[domain<2>]\ndomain = d\nprefix = p\ntype = A\n"
       "[domain<3>]\ndomain = e\nprefix = q\ntype = \"AaAa\"\n"
       "[domain<4>]\ndomain = e\nprefix = q\ntype = a\n",
       {{"d", "p", RecordType::kAaaa},
        {"d", "p", RecordType::kA},
        {"e", "q", RecordType::kAaaa},
        {"e", "q", RecordType::kA}},
       ""},
      {"another type",
       "[domain<1>]\ndomain = d\nprefix = p\n[domain<v6>]\ndomain = d\nprefix = p\ntype = MX\n",
       {{"d", "p", RecordType::kA}},
       "type in [domain<v6>]: \"MX\" is not A or AAAA"},
      {"empty",
       "[domain<1>]\ndomain = d\nprefix = p\ntype =\n",
       {},
       "type in [domain<1>]: \"\" is not A or AAAA"},
      {"a near miss",
       "[domain<1>]\ndomain = d\nprefix = p\ntype = AAAA6\n",
       {},
       "type in [domain<1>]: \"AAAA6\" is not A or AAAA"},
      {"an incomplete entry is checked too",
       "[domain<1>]\ndomain = d\ntype = CNAME\n",
       {},
       "type in [domain<1>]: \"CNAME\" is not A or AAAA"},
      {"the first bad one is named",
       "[domain<1>]\ndomain = d\nprefix = p\ntype = TXT\n[domain<2>]\ndomain = d\nprefix = "
       "p\ntype = NS\n",
       {},
       "type in [domain<1>]: \"TXT\" is not A or AAAA"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config =
        ReadConfig(dir.WriteFile("korvu.ini", "[common]\nid = 1\ntoken = t\n" + c.sections));
    EXPECT_EQ(config.DomainList, c.domains);
    EXPECT_EQ(config.StartError, c.error);
  }
}

// How each entry's record is kept: its line, its TTL, and whether a missing
// one is made.
TEST(GetIniConfigTest, LineTtlAndCreate) {
  auto entry = [](std::string line, int ttl, bool create) {
    DomainConfig e{"d", "p"};
    e.Line = std::move(line);
    e.Ttl = ttl;
    e.Create = create;
    return e;
  };
  struct Case {
    const char* name;
    std::string keys;  // after domain and prefix
    std::vector<DomainConfig> domains;
    std::string error = "";
  } cases[] = {
      {"none of them", "", {entry("", 0, false)}},
      {"all three", "line = 电信\nttl = 120\ncreate = yes\n", {entry("电信", 120, true)}},
      {"create in any case, no", "create = YES\n", {entry("", 0, true)}},
      {"create = no", "create = No\n", {entry("", 0, false)}},
      {"the TTL range's ends, leading zeros", "ttl = 1\n", {entry("", 1, false)}},
      {"604800", "ttl = 0604800\n", {entry("", 604800, false)}},
      {"a line kept as written", "line = \" 境外 \"\n", {entry(" 境外 ", 0, false)}},
      // Values korvu cannot use: the entry is read all the same, and korvu
      // refuses to start naming the first.
      {"an empty line",
       "line =\n",
       {entry("", 0, false)},
       "line in [domain<1>]: \"\" names no line"},
      {"TTL 0",
       "ttl = 0\n",
       {entry("", 0, false)},
       "ttl in [domain<1>]: \"0\" is not a whole number from 1 to 604800"},
      {"TTL 604801",
       "ttl = 604801\n",
       {entry("", 0, false)},
       "ttl in [domain<1>]: \"604801\" is not a whole number from 1 to 604800"},
      {"TTL beyond any integer",
       "ttl = 99999999999999999999999\n",
       {entry("", 0, false)},
       "ttl in [domain<1>]: \"99999999999999999999999\" is not a whole number from 1 to 604800"},
      {"TTL with a sign",
       "ttl = +600\n",
       {entry("", 0, false)},
       "ttl in [domain<1>]: \"+600\" is not a whole number from 1 to 604800"},
      {"TTL with a unit",
       "ttl = 10m\n",
       {entry("", 0, false)},
       "ttl in [domain<1>]: \"10m\" is not a whole number from 1 to 604800"},
      {"TTL with a fraction",
       "ttl = 600.0\n",
       {entry("", 0, false)},
       "ttl in [domain<1>]: \"600.0\" is not a whole number from 1 to 604800"},
      {"TTL empty",
       "ttl =\n",
       {entry("", 0, false)},
       "ttl in [domain<1>]: \"\" is not a whole number from 1 to 604800"},
      {"create = true",
       "create = true\n",
       {entry("", 0, false)},
       "create in [domain<1>]: \"true\" is not yes or no"},
      {"create empty",
       "create =\n",
       {entry("", 0, false)},
       "create in [domain<1>]: \"\" is not yes or no"},
      {"the first bad value is named",
       "create = 1\nttl = x\nline =\n",
       {entry("", 0, false)},
       "line in [domain<1>]: \"\" names no line"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ReadConfig(dir.WriteFile(
        "korvu.ini",
        "[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = d\nprefix = p\n" + c.keys));
    EXPECT_EQ(config.DomainList, c.domains);
    EXPECT_EQ(config.StartError, c.error);
  }
}

// Two entries that would keep one record refuse to start with one line that
// names both sections; entries with records of their own are fine.
TEST(GetIniConfigTest, EntriesThatWouldFightOverOneRecord) {
  struct Case {
    const char* name;
    std::string sections;
    std::string error;
    std::size_t entries = 2;  // all are read, whatever the error
  } cases[] = {
      {"one name on two lines",
       "[domain<a>]\ndomain = d\nprefix = www\nline = 电信\n"
       "[domain<b>]\ndomain = d\nprefix = www\nline = 默认\n",
       ""},
      {"one name, A and AAAA",
       "[domain<a>]\ndomain = d\nprefix = www\n"
       "[domain<b>]\ndomain = d\nprefix = www\ntype = AAAA\n",
       ""},
      {"one name in two domains",
       "[domain<a>]\ndomain = d\nprefix = www\n"
       "[domain<b>]\ndomain = e\nprefix = www\n",
       ""},
      {"@ and * are names of their own",
       "[domain<a>]\ndomain = d\nprefix = @\n"
       "[domain<b>]\ndomain = d\nprefix = *\n",
       ""},
      {"identical entries",
       "[domain<1>]\ndomain = d\nprefix = p\n[domain<2>]\ndomain = d\nprefix = p\n",
       "[domain<1>] and [domain<2>] would both keep the A record p.d: one of them has no line, so "
       "it takes the record of any line"},
      {"one with a line, one without",
       "[domain<a>]\ndomain = d\nprefix = www\nline = 电信\n"
       "[domain<b>]\ndomain = d\nprefix = www\n",
       "[domain<a>] and [domain<b>] would both keep the A record www.d: one of them has no line, "
       "so it takes the record of any line"},
      {"the same line, names and domains in other cases",
       "[domain<a>]\ndomain = Example.com\nprefix = WWW\nline = 电信\ntype = aaaa\n"
       "[domain<b>]\ndomain = example.COM\nprefix = www\nline = 电信\ntype = AAAA\nttl = 60\n",
       "[domain<a>] and [domain<b>] would both keep the AAAA record WWW.Example.com on line "
       "\"电信\": give each a line of its own"},
      {"the first pair is named",
       "[domain<1>]\ndomain = d\nprefix = p\n[domain<2>]\ndomain = e\nprefix = q\n"
       "[domain<3>]\ndomain = e\nprefix = q\n[domain<4>]\ndomain = d\nprefix = p\n",
       "[domain<1>] and [domain<4>] would both keep the A record p.d: one of them has no line, so "
       "it takes the record of any line",
       4},
      {"a bad value is named first",
       "[domain<1>]\ndomain = d\nprefix = p\n[domain<2>]\ndomain = d\nprefix = p\nttl = 0\n",
       "ttl in [domain<2>]: \"0\" is not a whole number from 1 to 604800"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config =
        ReadConfig(dir.WriteFile("korvu.ini", "[common]\nid = 1\ntoken = t\n" + c.sections));
    EXPECT_EQ(config.StartError, c.error);
    EXPECT_EQ(config.DomainList.size(), c.entries);
  }
}

TEST(GetIniConfigTest, Ipv6Source) {
  const std::vector<std::string> builtIn = {"https://api6.ipify.org/", "https://6.ipw.cn/",
                                            "https://ipv6.icanhazip.com/"};
  struct Case {
    const char* name;
    std::string lines;  // in [common], after id and token
    std::string interface;
    std::vector<std::string> urls;
    std::string error;
  } cases[] = {
      {"neither key: the built-in list", "", "", builtIn, ""},
      {"an interface", "ipv6_interface = br-lan\n", "br-lan", {}, ""},
      {"an interface that may come later, 15 bytes",
       "ipv6_interface = ppp0.wan-line1\n",
       "ppp0.wan-line1",
       {},
       ""},
      {"an empty interface",
       "ipv6_interface =\n",
       "",
       {},
       "ipv6_interface in [common]: no interface named"},
      {"a name too long",
       "ipv6_interface = abcdefghijklmnop\n",
       "",
       {},
       "ipv6_interface in [common]: \"abcdefghijklmnop\" is longer than an interface name can "
       "be (15 bytes)"},
      {"a name with a slash",
       "ipv6_interface = ../eth0\n",
       "",
       {},
       "ipv6_interface in [common]: \"../eth0\" cannot name an interface"},
      {"a name with a space",
       "ipv6_interface = \"eth 0\"\n",
       "",
       {},
       "ipv6_interface in [common]: \"eth 0\" cannot name an interface"},
      {"a list",
       "ipv6_echo_url = https://a.example/ https://[2001:db8::1]:8443/ip\n",
       "",
       {"https://a.example/", "https://[2001:db8::1]:8443/ip"},
       ""},
      {"an http URL",
       "ipv6_echo_url = http://a.example/\n",
       "",
       {},
       "ipv6_echo_url in [common]: \"http://a.example/\" is not an https URL"},
      {"an empty list", "ipv6_echo_url =\n", "", {}, "ipv6_echo_url in [common]: no URL given"},
      {"a password",
       "ipv6_echo_url = https://me:pw@a.example/\n",
       "",
       {},
       "ipv6_echo_url in [common]: a URL holds a user name or password, and an echo URL carries "
       "no secret"},
      {"both keys",
       "ipv6_interface = eth0\nipv6_echo_url = https://a.example/\n",
       "",
       {},
       "ipv6_interface and ipv6_echo_url in [common]: the IPv6 address comes from one of them, "
       "never both"},
      {"both keys, one empty",
       "ipv6_echo_url =\nipv6_interface = eth0\n",
       "",
       {},
       "ipv6_interface and ipv6_echo_url in [common]: the IPv6 address comes from one of them, "
       "never both"},
      {"the IPv4 list is named first",
       "ip_echo_url = http://a.example/\nipv6_interface =\n",
       "",
       {},
       "ip_echo_url in [common]: \"http://a.example/\" is not an https URL"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ReadConfig(dir.WriteFile(
        "korvu.ini", "[common]\nid = 1\ntoken = t\n" + c.lines +
                         "[domain<1>]\ndomain = example.com\nprefix = www\ntype = AAAA\n"));
    EXPECT_EQ(config.Ipv6Interface, c.interface);
    EXPECT_EQ(config.Ipv6EchoUrls, c.urls);
    EXPECT_EQ(config.StartError, c.error);
  }
}

// The hosts behind a router: an AAAA entry's suffix, taken only where the
// prefix comes from an interface.
TEST(GetIniConfigTest, Ipv6Suffix) {
  auto host = [](const char* prefix, const char* suffix) {
    DomainConfig entry{"example.com", prefix, RecordType::kAaaa};
    if (suffix) entry.Ipv6Suffix = ParseAddress(suffix);
    return entry;
  };
  const std::string lan = "ipv6_interface = br-lan\n";
  auto nas = [](const std::string& lines) {
    return "[domain<nas>]\ndomain = example.com\nprefix = nas\n" + lines;
  };
  struct Case {
    const char* name;
    std::string common;  // after id and token
    std::string sections;
    std::vector<DomainConfig> domains;
    std::string error;
  } cases[] = {
      {"the router and two hosts",
       lan,
       "[domain<router>]\ndomain = example.com\nprefix = router\ntype = AAAA\n" +
           nas("type = AAAA\nipv6_suffix = ::211:22FF:FE33:4455\n") +
           "[domain<cam>]\ndomain = example.com\nprefix = cam\ntype = aaaa\n"
           "ipv6_suffix = 0:0:0:0:0:0:0:1234\n",
       {host("router", nullptr), host("nas", "::211:22ff:fe33:4455"), host("cam", "::1234")},
       ""},
      {"a whole address",
       lan,
       nas("type = AAAA\nipv6_suffix = 2001:db8::1234\n"),
       {host("nas", nullptr)},
       "ipv6_suffix in [domain<nas>]: \"2001:db8::1234\" sets bits of the upper 64, which the "
       "interface's prefix gives: write the host's interface identifier alone, such as ::1234"},
      {"zero",
       lan,
       nas("type = AAAA\nipv6_suffix = ::\n"),
       {host("nas", nullptr)},
       "ipv6_suffix in [domain<nas>]: \"::\" is zero, which names no host"},
      {"no IPv6 address",
       lan,
       nas("type = AAAA\nipv6_suffix = 1234\n"),
       {host("nas", nullptr)},
       "ipv6_suffix in [domain<nas>]: \"1234\" is not an IPv6 address"},
      {"empty",
       lan,
       nas("type = AAAA\nipv6_suffix =\n"),
       {host("nas", nullptr)},
       "ipv6_suffix in [domain<nas>]: \"\" is not an IPv6 address"},
      {"an A entry, by its type or without one",
       lan,
       nas("ipv6_suffix = ::1234\n") + "[domain<2>]\ndomain = d\nprefix = p\ntype = A\n" +
           "ipv6_suffix = ::1234\n",
       {{"example.com", "nas"}, {"d", "p"}},
       "ipv6_suffix in [domain<nas>]: an A entry takes no suffix; a host's AAAA record needs "
       "type = AAAA"},
      {"the IPv6 echo services, built in",
       "",
       nas("type = AAAA\nipv6_suffix = ::1234\n"),
       {host("nas", nullptr)},
       "ipv6_suffix in [domain<nas>]: the prefix comes from ipv6_interface in [common] alone, "
       "naming the LAN interface that holds it; the IPv6 echo services answer this machine's "
       "own address"},
      {"the IPv6 echo services, listed",
       "ipv6_echo_url = https://a.example/\n",
       nas("type = AAAA\nipv6_suffix = ::1234\n"),
       {host("nas", nullptr)},
       "ipv6_suffix in [domain<nas>]: the prefix comes from ipv6_interface in [common] alone, "
       "naming the LAN interface that holds it; the IPv6 echo services answer this machine's "
       "own address"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ReadConfig(
        dir.WriteFile("korvu.ini", "[common]\nid = 1\ntoken = t\n" + c.common + c.sections));
    EXPECT_EQ(config.DomainList, c.domains);
    EXPECT_EQ(config.StartError, c.error);
  }
}

TEST(GetIniConfigTest, UnreadableFileGivesEmptyConfig) {
  TempDir dir;
  for (const std::string& path : {dir.path() + "/missing.ini", dir.path(), std::string()}) {
    SCOPED_TRACE(path);
    Config config = ReadConfig(path);
    EXPECT_TRUE(config.Empty());
    EXPECT_EQ(config.LoginToken, "");
    EXPECT_TRUE(config.DomainList.empty());
  }
}

TEST(GetIniConfigTest, ShippedExampleIsComplete) {
  Config config = ReadConfig(testing_support::SourceDir() + "/korvu.ini.example");
  EXPECT_FALSE(config.Empty());
  EXPECT_EQ(config.LoginToken, "123456,0123456789abcdef0123456789abcdef");
  EXPECT_EQ(config.DomainList,
            (std::vector<DomainConfig>{{"example.com", "www"}, {"example.com", "home"}}));
}

}  // namespace
}  // namespace korvu
