#include "korvu/notify/sender.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

namespace korvu {

Sender::Sender(std::vector<Target> targets, std::string host, Logger& logger,
               std::function<Clock::time_point()> now)
    : targets_(std::move(targets)),
      host_(std::move(host)),
      logger_(logger),
      now_(std::move(now)),
      dropped_(targets_.size(), 0),
      tried_(targets_.size()) {}

Sender::~Sender() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sender::Start() {
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had at start: the messages wait in the queue, which
    // stays bounded, and the daemon goes on without them.
    logger_.Log("通知发送失败：无法启动发送线程\n");
  }
}

void Sender::Send(const NotifyEvent& event) {
  const auto kind = static_cast<std::size_t>(event.kind);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      if (!targets_[t].events[kind]) continue;
      const auto held = std::count_if(queue_.begin(), queue_.end(),
                                      [t](const Pending& p) { return p.target == t; });
      if (static_cast<std::size_t>(held) >= kQueueBound) {
        auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                   [t](const Pending& p) { return p.target == t && !p.sending; });
        if (oldest != queue_.end()) {
          ++dropped_[oldest->target];
          queue_.erase(oldest);
        }
      }
      queue_.push_back({.serial = nextSerial_++, .target = t, .event = event});
    }
    woken_ = true;
  }
  wake_.notify_all();
}

std::optional<Sender::Try> Sender::takeDue(Clock::time_point now,
                                           std::optional<Clock::time_point>& next) {
  next.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first message of each channel may go: its messages keep their
  // order, and a channel that is down waits for its first one.
  std::set<std::size_t> seen;
  for (Pending& p : queue_) {
    if (!seen.insert(p.target).second || p.sending) continue;
    Clock::time_point due = p.tries == 0 || flushing_ ? now : p.firstTry + kTries[p.tries];
    std::deque<Clock::time_point>& tried = tried_[p.target];
    while (!tried.empty() && now - tried.front() >= kPaceWindow) tried.pop_front();
    if (tried.size() >= kPace) due = std::max(due, tried[tried.size() - kPace] + kPaceWindow);
    if (due > now) {
      if (!next || due < *next) next = due;
      continue;
    }
    if (p.tries == 0) p.firstTry = now;
    tried.push_back(now);
    p.sending = true;
    return Try{p.serial, p.target, Message{p.event, host_, dropped_[p.target]}};
  }
  return std::nullopt;
}

std::optional<Sender::Clock::time_point> Sender::DeliverDue() {
  for (;;) {
    std::optional<Clock::time_point> next;
    std::optional<Try> due = takeDue(now_(), next);
    if (!due) return next;
    Error error = targets_[due->target].channel->Deliver(due->message);
    bool giveUp = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(queue_.begin(), queue_.end(),
                             [&](const Pending& p) { return p.serial == due->serial; });
      if (it == queue_.end()) continue;  // never: a message being sent is not dropped
      if (!error) {
        dropped_[due->target] -= due->message.dropped;
        queue_.erase(it);
        continue;
      }
      it->sending = false;
      if (++it->tries == static_cast<int>(kTries.size())) {
        queue_.erase(it);
        giveUp = true;
        ++givenUp_;
      }
    }
    if (giveUp) {
      logger_.Log("通知发送失败：" + targets_[due->target].name + "，已尝试" +
                  std::to_string(kTries.size()) + "次，" + error.message() + "\n");
    }
  }
}

std::size_t Sender::Queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::size_t Sender::Flush(Clock::duration within) {
  const Clock::time_point deadline = now_() + within;
  std::size_t givenUpBefore = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flushing_ = true;
    woken_ = true;
    givenUpBefore = givenUp_;
  }
  wake_.notify_all();
  // Polled rather than waited for on a condition: the sender's clock may run
  // faster than the condition's (a test's), and a stop waits a few seconds
  // at most.
  while (Queued() != 0 && now_() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t undelivered = queue_.size() + (givenUp_ - givenUpBefore);
  for (long dropped : dropped_) undelivered += static_cast<std::size_t>(dropped);
  return undelivered;
}

void Sender::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    woken_ = false;
    lock.unlock();
    const std::optional<Clock::time_point> next = DeliverDue();
    lock.lock();
    // A message that came during the deliveries is looked at at once.
    if (stopping_ || woken_) continue;
    auto woken = [this] { return stopping_ || woken_; };
    if (next) {
      wake_.wait_until(lock, *next, woken);
    } else {
      wake_.wait(lock, woken);
    }
  }
}

}  // namespace korvu
