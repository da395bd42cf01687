// The result of every korvu operation that can fail.

#ifndef KORVU_ERROR_H_
#define KORVU_ERROR_H_

#include "quirel/quirel.h"

namespace korvu {

// Empty on success, otherwise one message text, which may itself be empty (a
// provider that fails without a message). Test it before using any other
// result. korvu shares the type with its INI library rather than keeping a
// second copy of the same few lines.
using Error = quirel::Error;

}  // namespace korvu

#endif  // KORVU_ERROR_H_
