#include "korvu/cycle_lines.h"

namespace korvu {

namespace {

std::string RecordName(const DomainConfig& entry) { return entry.Prefix + "." + entry.Domain; }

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

std::string TtlRefusedLine(const DomainConfig& entry) {
  return "域名记录：" + RecordName(entry) + "，TTL " + std::to_string(entry.Ttl) +
         " 被 DNSPod 拒绝（低于域名套餐允许的最小值），保留记录原有的 TTL，直到 korvu 重启\n";
}

std::string UnchangedLine(const std::string& address) {
  return "公网IP：" + address + "，没有变化\n";
}

}  // namespace korvu
