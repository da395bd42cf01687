#include "korvu/dnspod/api3_testing.h"

namespace korvu {
namespace api3_testing {

Error Set(Provider& client, const std::string& domain, const std::string& prefix,
          const std::string& address, RecordType type) {
  std::expected<SetResult, Error> set =
      client.SetDdnsRecord(DomainConfig{domain, prefix, type}, address);
  return set ? Error() : set.error();
}

Json Record(std::int64_t id, const std::string& name, const std::string& type,
            const std::string& value, std::int64_t ttl) {
  return Json{{"RecordId", id},
              {"Value", value},
              {"Status", "ENABLE"},
              {"UpdatedOn", "2024-04-30 09:00:00"},
              {"Name", name},
              {"Line", kDefaultLine},
              {"LineId", "0"},
              {"Type", type},
              {"Weight", nullptr},
              {"MonitorStatus", ""},
              {"Remark", ""},
              {"TTL", ttl},
              {"MX", 0},
              {"DefaultNS", false}};
}

void ExpectNoCredential(const Error& error) {
  EXPECT_EQ(error.message().find(kSecretKey), std::string::npos) << error.message();
  EXPECT_EQ(error.message().find(kSecretId), std::string::npos) << error.message();
}

}  // namespace api3_testing
}  // namespace korvu
