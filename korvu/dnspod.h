// The client for DNSPod's record API: list a domain's records and point one
// sub-domain's A record at an address.

#ifndef KORVU_DNSPOD_H_
#define KORVU_DNSPOD_H_

#include <string>
#include <vector>

#include "korvu/build_config.h"
#include "korvu/error.h"
#include "korvu/http.h"

namespace korvu {

// One DNS record of a Record.List reply. Every field is a text, as the
// provider sends it.
struct RecordInfo {
  std::string Id;
  std::string Ttl;
  std::string Value;
  std::string Enabled;
  std::string Status;
  std::string UpdatedOn;
  std::string Name;
  std::string Line;
  std::string LineId;
  std::string Type;
  std::string MonitorStatus;
  std::string Remark;
  std::string UseAqb;
  std::string Mx;
};

struct ReplyStatus {
  std::string Code;  // "1" means success
  std::string Message;
  std::string CreatedAt;
};

// The Record.List reply.
struct RecordList {
  ReplyStatus Status;
  std::vector<RecordInfo> Records;
};

// (The helper that builds this fills in the class: see the DNSPod client
// issue. Public interface:)
//
// class DNSPod {
//  public:
//   explicit DNSPod(std::string loginToken, std::string apiBaseUrl = kApiBaseUrl,
//                   HttpSettings http = {});
//   Error GetRecordList(const std::string& domain);
//   Error SetDdnsRecord(const std::string& domain, const std::string& subDomain,
//                       const std::string& address);
// };

}  // namespace korvu

#endif  // KORVU_DNSPOD_H_
