// A channel's settings: what a [notify<...>] section may hold and what it
// must, checked where the configuration reads the section
// (SettingChecks::channel, korvu/config.h).

#ifndef KORVU_NOTIFY_SETTINGS_H_
#define KORVU_NOTIFY_SETTINGS_H_

#include <expected>
#include <string>

#include "korvu/config.h"

namespace korvu {

// The channel of `section`, or the problem that keeps korvu from starting, as
// "<key> in [<section>]: <problem>". The section holds "type" (a service of
// korvu/notify/services.h, in any case) and "url" (NotifyUrlProblem), and
// may hold "secret" (a service that signs), "events" (change, failure and
// recovery, separated by commas; all three when absent), and for a webhook
// "body" and "content_type" (BodyKindOf, WebhookBodyProblem). A key that is
// there holds a value. The text names the URL and the secret, never quotes
// them.
std::expected<NotifyConfig, std::string> ReadChannelSettings(const NotifySection& section);

}  // namespace korvu

#endif  // KORVU_NOTIFY_SETTINGS_H_
