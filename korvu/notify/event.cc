#include "korvu/notify/event.h"

#include <algorithm>

namespace korvu {
namespace {

// "（A）" for records of `type`, nothing without one.
std::string TypeMark(const std::optional<RecordType>& type) {
  return type ? std::string("（") + RecordTypeName(*type) + "）" : "";
}

// The records' names; a record that holds an address of its own (a host
// behind the router, beside the family's address) has it after its name.
std::string Names(const NotifyEvent& event, std::string_view separator) {
  std::string names;
  for (const auto& [name, address] : event.records) {
    if (!names.empty()) names += separator;
    names += name;
    if (address != event.address) names += "（" + address + "）";
  }
  return names;
}

}  // namespace

const char* EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kChange:
      return "change";
    case EventKind::kFailure:
      return "failure";
    case EventKind::kRecovery:
      return "recovery";
  }
  return "";
}

FailureCategory FailureCategory::Of(const SetError& error) {
  switch (error.failure()) {
    case Failure::kNetwork:
      return {Kind::kNetwork, {}};
    case Failure::kLoginRefused:
    case Failure::kPaused:
      return {Kind::kLoginRefused, {}};
    case Failure::kBanned:
      return {Kind::kBanned, {}};
    case Failure::kOverRate:
      return {Kind::kOverRate, {}};
    case Failure::kKeyNotAllowed:
      return {Kind::kKeyNotAllowed, {}};
    case Failure::kRecordNotFound:
      return {Kind::kRecordNotFound, {}};
    case Failure::kProviderError:
      break;
  }
  // The code is the provider's own text: only what a code is made of is
  // kept, so that nothing else it may carry reaches a message.
  std::string code;
  for (char c : error.code()) {
    if (code.size() == 64) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      code += c;
    }
  }
  return {Kind::kProviderError, code};
}

std::string FailureCategory::Name() const {
  switch (kind) {
    case Kind::kNetwork:
      return "network error";
    case Kind::kLoginRefused:
      return "login refused";
    case Kind::kBanned:
      return "banned";
    case Kind::kOverRate:
      return "over the rate";
    case Kind::kKeyNotAllowed:
      return "key not allowed for the domain";
    case Kind::kRecordNotFound:
      return "record not found";
    case Kind::kProviderError:
      return code.empty() ? "provider error" : "provider error " + code;
    case Kind::kLookupFailed:
      return "lookup failed";
  }
  return "";
}

std::string FailureCategory::Words() const {
  switch (kind) {
    case Kind::kNetwork:
      return "网络错误";
    case Kind::kLoginRefused:
      return "登录被拒绝";
    case Kind::kBanned:
      return "登录被封禁";
    case Kind::kOverRate:
      return "请求超出频率限制";
    case Kind::kKeyNotAllowed:
      return "密钥无权操作该域名";
    case Kind::kRecordNotFound:
      return "记录不存在";
    case Kind::kProviderError:
      return code.empty() ? "服务商错误" : "服务商错误 " + code;
    case Kind::kLookupFailed:
      return "公网IP获取失败";
  }
  return "";
}

std::string MessageText::Whole() const { return title + "\n" + body; }

std::string CapText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  constexpr std::string_view kSeparator = "、";
  std::vector<std::size_t> ends;  // where each item but the last ends
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ends.push_back(i);
    } else if (text.substr(i, kSeparator.size()) == kSeparator) {
      ends.push_back(i);
      i += kSeparator.size() - 1;
    }
  }
  const std::size_t items = ends.size() + 1;
  auto more = [](std::size_t left) {
    return left == 0 ? std::string("…") : "… and " + std::to_string(left) + " more";
  };
  for (std::size_t kept = ends.size(); kept > 0; --kept) {
    const std::string tail = more(items - kept);
    if (ends[kept - 1] + tail.size() <= limit) {
      return std::string(text.substr(0, ends[kept - 1])) + tail;
    }
  }
  // Not even the first item fits: it is cut after a whole character.
  std::string tail = more(items - 1);
  if (tail.size() > limit) tail.clear();
  std::size_t end = limit - tail.size();
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + tail;
}

MessageText CapText(const MessageText& text, const TextLimit& limit) {
  MessageText capped = text;
  if (limit.title) {
    // Where its limit-th character starts, if it has that many.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < capped.title.size(); ++i) {
      if ((static_cast<unsigned char>(capped.title[i]) & 0xc0) == 0x80) continue;
      if (++characters == limit.title) {
        std::size_t next = i + 1;
        while (next < capped.title.size() &&
               (static_cast<unsigned char>(capped.title[next]) & 0xc0) == 0x80) {
          ++next;
        }
        if (next < capped.title.size()) capped.title = capped.title.substr(0, i) + "…";
        break;
      }
    }
  }
  std::size_t body = limit.body ? limit.body : capped.body.size();
  if (limit.whole) {
    // The title is short and names the host: it keeps at least half.
    if (capped.title.size() + 1 > limit.whole / 2)
      capped.title = CapText(capped.title, limit.whole / 2);
    body = std::min(body, limit.whole - capped.title.size() - 1);
  }
  capped.body = CapText(capped.body, body);
  return capped;
}

MessageText TextOf(const Message& message) {
  const NotifyEvent& e = message.event;
  const std::string type = TypeMark(e.type);
  const std::string reason = e.failure ? "，原因：" + e.failure->Words() : "";
  std::string headline;
  std::string body;
  switch (e.kind) {
    case EventKind::kChange:
      headline = "公网IP变化";
      body = "公网IP：" + e.address + (e.old.empty() ? "" : "，原IP：" + e.old) + "，域名记录" +
             type + "：" + Names(e, "、") + "，刷新成功";
      if (e.merged > 1) {
        body += "\n10分钟内的 " + std::to_string(e.merged) + " 次变化已合并为这一条";
      }
      break;
    case EventKind::kFailure:
      switch (e.subject) {
        case Subject::kRecords:
          headline = "域名记录刷新失败";
          body = "公网IP：" + e.address + "，域名记录" + type + "：" + Names(e, "、") +
                 "，连续3次刷新失败" + reason;
          break;
        case Subject::kLookup:
          headline = "公网IP获取失败";
          body = "公网IP" + type + "：获取失败，已持续5分钟";
          break;
        case Subject::kAccount:
          headline = "DNSPod 拒绝请求";
          body = "DNSPod 拒绝了请求" + reason + "；korvu 暂停向它发送请求，稍后自动重试";
          break;
      }
      break;
    case EventKind::kRecovery:
      switch (e.subject) {
        case Subject::kRecords:
          headline = "域名记录已恢复";
          body = "公网IP：" + e.address + "，域名记录" + type + "：" + Names(e, "、") +
                 "，刷新成功，已恢复正常";
          break;
        case Subject::kLookup:
          headline = "公网IP获取已恢复";
          body = "公网IP" + type + "：" + e.address + "，获取已恢复正常";
          break;
        case Subject::kAccount:
          headline = "DNSPod 已恢复";
          body = "DNSPod 已接受登录，恢复正常";
          break;
      }
      break;
  }
  body += "\n时间：" + e.time;
  if (message.dropped > 0) {
    body += "\n另有 " + std::to_string(message.dropped) + " 条较早的通知因队列已满而未发送";
  }
  const std::string host = message.host.empty() ? "" : "（" + message.host + "）";
  return {"korvu" + host + "：" + headline, body};
}

std::array<std::string, kPlaceholders.size()> PlaceholderValues(const Message& message) {
  const NotifyEvent& e = message.event;
  std::string records;
  for (const auto& [name, address] : e.records) {
    if (!records.empty()) records += ", ";
    records += name + " " + address;
  }
  return {EventKindName(e.kind),
          e.type ? RecordTypeName(*e.type) : "",
          e.address,
          e.old,
          records,
          e.failure ? e.failure->Name() : "",
          e.time,
          message.host,
          TextOf(message).Whole(),
          std::to_string(message.dropped)};
}

}  // namespace korvu
