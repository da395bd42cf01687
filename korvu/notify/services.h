// The services a [notify<...>] section can name, in one table: what each is
// called, what it takes beside its URL, and how its channel is made. A new
// service is a file of its own (its payload and signature, as wecom.cc) and
// one row of the table.

#ifndef KORVU_NOTIFY_SERVICES_H_
#define KORVU_NOTIFY_SERVICES_H_

#include <memory>
#include <span>
#include <string_view>

#include "korvu/config.h"
#include "korvu/notify/channel.h"
#include "korvu/notify/event.h"

namespace korvu {

struct Service {
  const char* name;  // as the configuration names it, in lower case
  bool signs;        // takes a signing secret
  bool templated;    // takes a body template and a content_type (the webhook alone)
  // What the service takes of a text, as it documents it or, where it
  // documents nothing, a size that it surely takes; the webhook's texts are
  // the operator's to bound.
  TextLimit limit;
  std::unique_ptr<Channel> (*make)(const NotifyConfig& config, const ChannelSeams& seams,
                                   const TextLimit& limit);
};

// Every service, in the order the configuration's error line lists them.
std::span<const Service> Services();

// The service that `name` names, in any case; null for none.
const Service* FindService(std::string_view name);

// The channel `config` names. `config` must be one ReadChannelSettings gave
// (korvu/notify/settings.h). `seams` is for tests.
std::unique_ptr<Channel> MakeChannel(const NotifyConfig& config, const ChannelSeams& seams = {});

}  // namespace korvu

#endif  // KORVU_NOTIFY_SERVICES_H_
