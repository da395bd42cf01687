#include "korvu/dnspod/login_pause.h"

#include <algorithm>
#include <utility>

namespace korvu {
namespace {

constexpr std::chrono::steady_clock::duration kFirstPause = std::chrono::minutes(5);
constexpr std::chrono::steady_clock::duration kLongestPause = std::chrono::hours(1);
// A refusal this long after the last pause ran out (an hour in which
// requests could go and none was refused) starts again at kFirstPause.
constexpr std::chrono::steady_clock::duration kForgetAfter = std::chrono::hours(1);

}  // namespace

LoginPause::Ticket::Ticket(Ticket&& other) noexcept
    : pause_(std::exchange(other.pause_, nullptr)), serial_(other.serial_), probe_(other.probe_) {}

LoginPause::Ticket::~Ticket() { Settle(Verdict::kUnknown); }

void LoginPause::Ticket::Settle(Verdict verdict) {
  if (LoginPause* pause = std::exchange(pause_, nullptr)) pause->settle(*this, verdict);
}

LoginPause::LoginPause(Clock now) : now_(std::move(now)) {}

std::expected<LoginPause::Ticket, Error> LoginPause::Admit() {
  std::lock_guard<std::mutex> lock(mutex_);
  bool probe = false;
  if (open_) {
    if (probing_ || now_() < pausedUntil_) {
      return std::unexpected(Error("paused after the provider refused the login"));
    }
    probe = probing_ = true;
  }
  return Ticket(this, nextSerial_++, probe);
}

void LoginPause::settle(const Ticket& ticket, Verdict verdict) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ticket.probe_) probing_ = false;
  // A request sent before the current pause began was under way when it
  // began: its reply changes nothing.
  const bool current = ticket.serial_ >= pauseBeganAt_;
  switch (verdict) {
    case Verdict::kUnknown:
      return;
    case Verdict::kAccepted:
      if (current) open_ = false;
      return;
    case Verdict::kRefused:
    case Verdict::kBanned:
      break;
  }
  if (!current) return;
  const auto now = now_();
  if (verdict == Verdict::kBanned) {
    pause_ = kLongestPause;
  } else if (pause_ == std::chrono::steady_clock::duration::zero() ||
             now - pausedUntil_ >= kForgetAfter) {
    pause_ = kFirstPause;
  } else {
    pause_ = std::min(2 * pause_, kLongestPause);
  }
  open_ = true;
  pausedUntil_ = now + pause_;
  pauseBeganAt_ = nextSerial_;
}

}  // namespace korvu
