#include "korvu/login_pause.h"

#include <algorithm>
#include <utility>

namespace korvu {
namespace {

constexpr std::chrono::steady_clock::duration kFirstPause = std::chrono::minutes(5);
constexpr std::chrono::steady_clock::duration kLongestPause = std::chrono::hours(1);

}  // namespace

LoginPause::Ticket::Ticket(Ticket&& other) noexcept
    : pause_(std::exchange(other.pause_, nullptr)), sentAt_(other.sentAt_) {}

LoginPause::Ticket::~Ticket() { Settle(Verdict::kUnknown); }

void LoginPause::Ticket::Settle(Verdict verdict) {
  if (LoginPause* pause = std::exchange(pause_, nullptr)) pause->settle(*this, verdict);
}

LoginPause::LoginPause(Clock now) : now_(std::move(now)) {}

std::expected<LoginPause::Ticket, Error> LoginPause::Admit() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = now_();
  if (pause_ != std::chrono::steady_clock::duration::zero() && now < pausedUntil_) {
    return std::unexpected(Error("paused after the provider refused the login"));
  }
  return Ticket(this, now);
}

void LoginPause::settle(const Ticket&, Verdict verdict) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (verdict == Verdict::kAccepted) {
    pause_ = std::chrono::steady_clock::duration::zero();
    return;
  }
  if (verdict == Verdict::kUnknown) return;
  const auto now = now_();
  if (verdict == Verdict::kBanned) {
    pause_ = kLongestPause;
  } else if (pause_ == std::chrono::steady_clock::duration::zero()) {
    pause_ = kFirstPause;
  } else if (now < pausedUntil_) {
    // A request that was under way when the pause began: the pause holds
    // as it is.
    return;
  } else {
    pause_ = std::min(2 * pause_, kLongestPause);
  }
  pausedUntil_ = now + pause_;
}

}  // namespace korvu
