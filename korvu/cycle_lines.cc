#include "korvu/cycle_lines.h"

namespace korvu {

namespace {

std::string RecordName(const DomainConfig& entry) { return entry.Prefix + "." + entry.Domain; }

// What a refusal was, in the operator's words. The provider's code is kept
// to the characters codes are made of, so a reply cannot forge log lines.
std::string RefusalWords(const SetError& refusal) {
  std::string code;
  for (char c : refusal.code()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      code += c;
    }
  }
  switch (refusal.failure()) {
    case Failure::kLoginRefused:
      return "登录被拒绝";
    case Failure::kBanned:
      return "登录被封禁";
    case Failure::kOverRate:
      return "请求超出频率限制";
    case Failure::kKeyNotAllowed:
      return "密钥无权操作该域名";
    case Failure::kNetwork:
    case Failure::kPaused:
    case Failure::kRecordNotFound:
    case Failure::kProviderError:
      break;
  }
  return code.empty() ? "服务商错误" : "服务商错误 " + code;
}

}  // namespace

std::string LookupFailedLine(const std::string& reason) {
  return "公网IP：获取失败，" + reason + "\n";
}

std::string EntryLine(const std::string& address, const DomainConfig& entry, bool ok) {
  return "公网IP：" + address + "，域名记录：" + RecordName(entry) +
         (ok ? "，刷新成功\n" : "，刷新失败\n");
}

std::string CreatedLine(const std::string& address, const DomainConfig& entry) {
  return "公网IP：" + address + "，域名记录：" + RecordName(entry) + "，创建成功\n";
}

std::string MissingLine(const DomainConfig& entry) {
  std::string kind = RecordTypeName(entry.Type);
  if (!entry.Line.empty()) kind += "，线路：" + entry.Line;
  return "域名记录：" + RecordName(entry) + "（" + kind +
         "）不存在，在其配置段中设置 create = yes 可由 korvu 创建\n";
}

std::string CreateRefusedLine(const DomainConfig& entry, const SetError& refusal) {
  return "域名记录：" + RecordName(entry) + "（" + RecordTypeName(entry.Type) +
         "）创建被 DNSPod 拒绝：" + RefusalWords(refusal) + "，之后的周期会再试\n";
}

std::string ListedTtlRefusedLine(const DomainConfig& entry, const std::string& refused,
                                 const std::string& held) {
  return "域名记录：" + RecordName(entry) + "，记录原有的 TTL " + refused +
         " 被 DNSPod 拒绝（低于域名套餐允许的最小值），已只更新记录值，记录现在的 TTL 为 " +
         (held.empty() ? "未知" : held) + "\n";
}

std::string TtlRefusedLine(const DomainConfig& entry) {
  return "域名记录：" + RecordName(entry) + "，TTL " + std::to_string(entry.Ttl) +
         " 被 DNSPod 拒绝（低于域名套餐允许的最小值），保留记录原有的 TTL，直到 korvu 重启\n";
}

std::string UnchangedLine(const std::string& address) {
  return "公网IP：" + address + "，没有变化\n";
}

}  // namespace korvu
