// Masking of secrets in texts that came from outside, such as a provider's
// message that echoes the request's parameters.

#ifndef KORVU_REDACT_H_
#define KORVU_REDACT_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvu {

// `message` with every occurrence of each of `secrets` replaced by "***".
// Empty secrets are ignored.
std::string MaskSecrets(std::string_view message, std::initializer_list<std::string_view> secrets);

}  // namespace korvu

#endif  // KORVU_REDACT_H_
