// Masking of secrets in texts that came from outside, such as a provider's
// message that echoes the request's parameters.

#ifndef KORVU_REDACT_H_
#define KORVU_REDACT_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvu {

// `message` with every byte that lies inside any occurrence of any of
// `secrets` masked, overlapping occurrences included, and each maximal run of
// masked bytes replaced by one "***": nothing of a secret is left from which
// it could be rebuilt, and the length of what was masked is not told. Empty
// secrets are ignored. Time and memory grow in proportion to the lengths of
// the message and the secrets, whatever they hold.
std::string MaskSecrets(std::string_view message, std::initializer_list<std::string_view> secrets);

}  // namespace korvu

#endif  // KORVU_REDACT_H_
