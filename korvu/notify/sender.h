// The one sender of notifications: a bounded queue and one thread that
// delivers, so that a message never delays an update cycle.

#ifndef KORVU_NOTIFY_SENDER_H_
#define KORVU_NOTIFY_SENDER_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvu/log.h"
#include "korvu/notify/channel.h"
#include "korvu/notify/event.h"

namespace korvu {

// Each channel's messages are delivered in the order they came, each tried
// up to three times: at once, 30 seconds and 2 minutes after its first try
// (a message raised during a re-dial arrives once the line is back). A
// message still undelivered after its third try logs one line that names
// the channel by its type and host. Each channel's tries are paced: at most
// 20 in any minute, which group bots take (DingTalk refuses a robot for 10
// minutes after more); the rest wait their turn. Each channel holds 32
// messages at most, of its own, so that a channel that is down or slow
// costs no other its messages: a new one drops the channel's oldest that is
// not being sent, and the next message of that channel says how many of its
// messages were dropped.
//
// Thread-safe: Send may be called from any thread. DeliverDue is the
// thread's work, also called directly by tests that run on a clock of their
// own and start no thread.
class Sender {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kQueueBound = 32;  // by channel
  // At most kPace tries of one channel within any kPaceWindow.
  static constexpr std::size_t kPace = 20;
  static constexpr auto kPaceWindow = std::chrono::minutes(1);
  // When the tries fall, after the first.
  static constexpr std::array<Clock::duration, 3> kTries = {
      std::chrono::seconds(0), std::chrono::seconds(30), std::chrono::minutes(2)};

  // One channel and the events it takes.
  struct Target {
    std::unique_ptr<Channel> channel;
    std::string name;                              // ChannelName: type and host only
    std::array<bool, 3> events{true, true, true};  // by EventKind
  };

  // `host` is the machine's name that each message carries. `logger` must
  // outlive the sender; `now` is the clock the tries are timed on.
  Sender(std::vector<Target> targets, std::string host, Logger& logger,
         std::function<Clock::time_point()> now = Clock::now);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // Stops the thread, once the delivery under way (if any) has ended.
  ~Sender();

  // Queues `event` for every channel that takes its kind. Never waits for
  // the network.
  void Send(const NotifyEvent& event);

  // Starts the one thread that delivers. At most once.
  void Start();

  // Delivers, one after the other, every message whose try is due: the
  // first message of each channel, when its time has come. Returns when
  // none is due any more, with the time the next one will be, or nothing
  // when the queue is empty.
  std::optional<Clock::time_point> DeliverDue();

  // How many messages wait (those being sent included).
  std::size_t Queued() const;

  // For a stop: every message still queued becomes due at once, whatever
  // try it waits for (as the pace allows), and the call waits until the
  // queue is empty or `within` has passed on the sender's clock. Returns how
  // many messages go undelivered: those still queued, those given up on
  // while it waited, and those a full queue dropped that no later message
  // told of. A message that a cycle still under way sends is queued as
  // ever. Needs the thread (Start).
  std::size_t Flush(Clock::duration within);

 private:
  struct Pending {
    std::uint64_t serial;
    std::size_t target;
    NotifyEvent event;
    int tries = 0;  // made so far
    Clock::time_point firstTry{};
    bool sending = false;
  };

  // A try to make now, taken from the queue's message `serial`.
  struct Try {
    std::uint64_t serial;
    std::size_t target;
    Message message;
  };
  // The try due now, its message marked as being sent; nothing when none is
  // due, and then `next` is when the next one will be.
  std::optional<Try> takeDue(Clock::time_point now, std::optional<Clock::time_point>& next);
  void run();

  std::vector<Target> targets_;
  const std::string host_;
  Logger& logger_;
  const std::function<Clock::time_point()> now_;

  // Guards the members below. Never held across a delivery, so that Send
  // returns at once whatever the network does.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;  // in the order the messages came
  std::vector<long> dropped_;  // by target: dropped and not yet told
  // By target: when its tries within the last kPaceWindow began, oldest
  // first.
  std::vector<std::deque<Clock::time_point>> tried_;
  std::uint64_t nextSerial_ = 0;
  std::size_t givenUp_ = 0;  // messages given up on after their last try
  bool woken_ = false;       // a message came while the thread was busy
  bool flushing_ = false;    // korvu stops: every try is due at once
  bool stopping_ = false;

  std::thread thread_;  // last: it uses everything above
};

}  // namespace korvu

#endif  // KORVU_NOTIFY_SENDER_H_
