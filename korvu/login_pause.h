// The pause after a provider refused the login: while it holds, nothing is
// sent to the provider.

#ifndef KORVU_LOGIN_PAUSE_H_
#define KORVU_LOGIN_PAUSE_H_

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>

#include "korvu/error.h"

namespace korvu {

// Providers ban an account's logins after many failed ones, and ask clients
// to stop at once when a login fails. So a reply that refuses the login
// pauses its client: it sends nothing until the pause has passed, and its
// calls fail at once meanwhile. The first pause lasts 5 minutes, each refusal
// after a pause doubles it up to an hour, a ban pauses an hour at once; an
// accepted login ends the pausing. The pause lives in memory only.
// Thread-safe: one pause serves every call of a client.
class LoginPause {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What a reply said about the login.
  enum class Verdict {
    kAccepted,  // the login was accepted
    kRefused,   // the login was refused, or the account is over its limit
    kBanned,    // logins are banned for a while: pause as long as ever
    kUnknown,   // no reply that says (a time-out, an undecodable body)
  };

  // Leave to send one request, taken before it is sent; its reply's verdict
  // is given back with Settle. A ticket destroyed unsettled settles as
  // kUnknown. Move-only; must not outlive its LoginPause.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    void Settle(Verdict verdict);

   private:
    friend class LoginPause;
    Ticket(LoginPause* pause, std::chrono::steady_clock::time_point sentAt)
        : pause_(pause), sentAt_(sentAt) {}
    LoginPause* pause_;  // null once settled or moved from
    std::chrono::steady_clock::time_point sentAt_;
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

  // Guards the state below: a refusal seen by one call holds for every call.
  mutable std::mutex mutex_;
  // How long the pause that holds or held last lasts; zero once a login was
  // accepted (or no reply came yet).
  std::chrono::steady_clock::duration pause_{};
  std::chrono::steady_clock::time_point pausedUntil_{};
};

}  // namespace korvu

#endif  // KORVU_LOGIN_PAUSE_H_
