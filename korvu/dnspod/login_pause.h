// The pause after a provider refused the login, a circuit breaker: while it
// holds, nothing is sent to the provider.

#ifndef KORVU_DNSPOD_LOGIN_PAUSE_H_
#define KORVU_DNSPOD_LOGIN_PAUSE_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>

#include "korvu/error.h"

namespace korvu {

// Providers ban an account's logins after many failed ones, and ask clients
// to stop at once when a login fails. So a reply that refuses the login
// pauses its client: its calls fail at once, sending nothing, until the pause
// has run out. Then exactly one request goes out as a probe, while every
// other call still fails at once, until the probe's reply has come:
// - a refusal doubles the pause (up to an hour);
// - any other decoded reply (the login was accepted) ends it;
// - no decodable reply (a time-out, an HTML page) leaves the pause as it was,
//   and the next call probes again.
// Only the reply to a request sent after the current pause began counts: a
// late reply to an older request neither ends the pause nor lengthens it.
// The first pause lasts 5 minutes; a refusal less than an hour after the last
// pause ran out doubles that pause (even when logins were accepted in
// between), up to an hour; after an hour without a refusal the next one
// pauses 5 minutes again; a ban pauses an hour at once. The pause lives in memory
// only. Thread-safe: one pause serves every call of a client, and admitting a
// request (the probe included) is one step under the lock.
class LoginPause {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What a reply said about the login.
  enum class Verdict {
    kAccepted,  // a decoded reply that does not refuse the login
    kRefused,   // the login was refused, or the account is over its limit
    kBanned,    // logins are banned for a while: pause the longest at once
    kUnknown,   // no reply that says (a time-out, an undecodable body)
  };

  // Leave to send one request, taken just before it is sent; the verdict of
  // its reply is given back with Settle. A ticket destroyed unsettled settles
  // as kUnknown (so an early return frees a probe). Move-only; must not
  // outlive its LoginPause.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    void Settle(Verdict verdict);

   private:
    friend class LoginPause;
    Ticket(LoginPause* pause, std::uint64_t serial, bool probe)
        : pause_(pause), serial_(serial), probe_(probe) {}
    LoginPause* pause_;     // null once settled or moved from
    std::uint64_t serial_;  // the order in which tickets were issued
    bool probe_;
  };

  // `now` is the clock the pauses run on.
  explicit LoginPause(Clock now = std::chrono::steady_clock::now);
  LoginPause(const LoginPause&) = delete;
  LoginPause& operator=(const LoginPause&) = delete;

  // A ticket when a request may be sent now, else the error to fail with.
  std::expected<Ticket, Error> Admit();

 private:
  void settle(const Ticket& ticket, Verdict verdict);

  const Clock now_;

  // Guards the state below: a refusal seen by one call holds for every call,
  // and two calls never both take the probe.
  std::mutex mutex_;
  // The serial number the next ticket gets. Tickets are ordered by it, not by
  // the clock, which may stand still between two requests.
  std::uint64_t nextSerial_ = 0;
  // True from a refusal until a later request's login is accepted.
  bool open_ = false;
  // True while the probe is out.
  bool probing_ = false;
  // The length of the current (or last) pause, which the next refusal within
  // the hour doubles; zero before the first refusal.
  std::chrono::steady_clock::duration pause_{};
  std::chrono::steady_clock::time_point pausedUntil_{};
  // The first serial issued after the current (or last) pause began: only
  // tickets from there on may end it or lengthen it.
  std::uint64_t pauseBeganAt_ = 0;
};

}  // namespace korvu

#endif  // KORVU_DNSPOD_LOGIN_PAUSE_H_
