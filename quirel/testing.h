// What quirel's tests share: a fixture that loads documents from real files,
// a whole document as the queries see it, and the reader's and the writer's
// rules written out plainly, as references the library must agree with.

#ifndef QUIREL_TESTING_H_
#define QUIREL_TESTING_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quirel/quirel.h"
#include "tests/support/testing.h"

namespace quirel {

using Keys = std::vector<std::pair<std::string, std::string>>;
// A whole document as the queries see it: every section in order with every
// key and value in order.
using Document = std::vector<std::pair<std::string, Keys>>;

Document Dump(const Quirel& ini);

class QuirelTest : public ::testing::Test {
 protected:
  // A document loaded from a real file that holds exactly `text`.
  Quirel Load(const std::string& text) {
    Quirel ini;
    Error error = ini.LoadFile(dir_.WriteFile("test.ini", text));
    EXPECT_FALSE(error) << error.message();
    return ini;
  }

  testing_support::TempDir dir_;
};

// Appends every part to `text`. (Building lines with operator+ on
// temporaries trips a false -Wrestrict warning in g++ 12.)
template <typename... Parts>
void Append(std::string& text, const Parts&... parts) {
  (text.append(std::string_view(parts)), ...);
}

// Reads `text` by the rules written out plainly, line by line, with linear
// searches: the reference that the indexed reader must agree with.
Document ReadByTheRules(std::string_view text);

// Renders `document` by the writer's rules written out plainly.
std::string WriteByTheRules(const Document& document);

}  // namespace quirel

#endif  // QUIREL_TESTING_H_
