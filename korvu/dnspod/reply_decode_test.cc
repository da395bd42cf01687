#include "korvu/dnspod/reply_decode.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvu {
namespace {

// A reply shaped as API replies nest theirs: {"R": {"N": <int64>, "U":
// <uint64>, "L": [{"T": <text>, "I": <int64>}], "D": <text or integer>}}.
enum : int { kR, kN, kU, kL, kT, kI, kD };
constexpr ReplyKey kKeys[] = {
    {kReplyTop, "R", ReplyType::kObject}, {kR, "N", ReplyType::kInteger},
    {kR, "U", ReplyType::kUnsigned},      {kR, "L", ReplyType::kObjectList, "thing"},
    {kL, "T", ReplyType::kText},          {kL, "I", ReplyType::kInteger},
    {kR, "D", ReplyType::kTextOrInteger},
};

// Writes every event as a line, so a case shows exactly what a sink is told.
class Recorder : public ReplySink {
 public:
  void Reset(int key) override { events.push_back("reset " + name(key)); }
  void AddItem(int key) override { events.push_back("item " + name(key)); }
  void SetText(int key, std::string text) override {
    events.push_back(name(key) + "=\"" + text + "\"");
  }
  void SetInteger(int key, std::int64_t value) override {
    events.push_back(name(key) + "=" + std::to_string(value));
  }
  void SetUnsigned(int key, std::uint64_t value) override {
    events.push_back(name(key) + "=" + std::to_string(value) + "u");
  }
  std::vector<std::string> events;

 private:
  static std::string name(int key) { return std::string(kKeys[key].name); }
};

TEST(DecodeReply, IntegersAreExactTo64BitsAndOtherNumbersFail) {
  struct Case {
    std::string body;
    std::vector<std::string> events;  // when it decodes
    std::string error = "";           // else the whole error text
  };
  const Case cases[] = {
      {R"({"R":{"N":9223372036854775807,"U":18446744073709551615}})",
       {"reset R", "N=9223372036854775807", "U=18446744073709551615u"}},
      {R"({"R":{"N":-9223372036854775808,"U":0}})", {"reset R", "N=-9223372036854775808", "U=0u"}},
      {R"({"R":{"N":-0,"L":[{"T":"a","I":42},null,{"I":null,"T":null}]}})",
       {"reset R", "N=0", "reset L", "item L", "T=\"a\"", "I=42", "item L", "item L", "reset I",
        "reset T"}},
      // Numbers in keys nothing reads: any size, any form.
      {R"({"x":1e400,"R":{"y":-)" + std::string(40, '9') + R"(,"z":[0.5,18446744073709551616]}})",
       {"reset R"}},
      {R"({"R":{"N":9223372036854775808}})", {}, R"(reply key "R.N" is not a 64-bit integer)"},
      {R"({"R":{"N":1.0}})", {}, R"(reply key "R.N" is not a 64-bit integer)"},
      {R"({"R":{"N":1e2}})", {}, R"(reply key "R.N" is not a 64-bit integer)"},
      {R"({"R":{"N":"1"}})", {}, R"(reply key "R.N" is not a 64-bit integer)"},
      {R"({"R":{"U":-1}})", {}, R"(reply key "R.U" is not an unsigned 64-bit integer)"},
      {R"({"R":{"U":18446744073709551616}})",
       {},
       R"(reply key "R.U" is not an unsigned 64-bit integer)"},
      {R"({"R":{"L":[{"I":1e400}]}})", {}, R"(reply key "I" is not a 64-bit integer)"},
      {R"({"R":{"L":[{"T":5}]}})", {}, R"(reply key "T" is not a text)"},
      {R"({"R":{"L":[5]}})", {}, "reply has a thing that is not an object"},
      {R"({"R":{"L":{}}})", {}, R"(reply key "R.L" is not a list)"},
      {R"({"R":[]})", {}, R"(reply key "R" is not an object)"},
      // An id: a text as it stands, an integer of either range as its
      // decimal text, anything else fails.
      {R"({"R":{"D":"0012"}})", {"reset R", "D=\"0012\""}},
      {R"({"R":{"D":-12}})", {"reset R", "D=\"-12\""}},
      {R"({"R":{"D":18446744073709551615}})", {"reset R", "D=\"18446744073709551615\""}},
      {R"({"R":{"D":null}})", {"reset R", "reset D"}},
      {R"({"R":{"D":1.5}})", {}, R"(reply key "R.D" is not a text or an integer)"},
      {R"({"R":{"D":18446744073709551616}})", {}, R"(reply key "R.D" is not a text or an integer)"},
      {R"({"R":{"D":true}})", {}, R"(reply key "R.D" is not a text or an integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Recorder sink;
    Error error = DecodeReply(c.body, kKeys, sink);
    EXPECT_EQ(error.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(sink.events, c.events);
    }
  }
}

// The byte an error names is one of the body received, whatever numbers the
// decoder had to rewrite before it: each case has the same error as the body
// with every such number written as a text of the same length, which the
// decoder takes as it stands.
TEST(DecodeReply, ErrorsNameTheByteOfTheBodyReceived) {
  struct Case {
    std::string body;
    std::string sameLength;
  };
  const std::string digits400(400, '9');
  const std::string text400 = "\"" + std::string(398, 'a') + "\"";
  const Case cases[] = {
      {R"({"x":1e400,"y":tru})", R"({"x":"abc","y":tru})"},
      {R"({"x":[1.5,-2.5e-3,)" + digits400 + R"(],"y":@})",
       R"({"x":["a","abcde",)" + text400 + R"(],"y":@})"},
      {R"({"x":0.5 1})", R"({"x":"a" 1})"},
      {R"({"x":"\ud800","y":[)" + digits400 + " x]}", R"({"x":"\ud800","y":[)" + text400 + " x]}"},
      // A number the parser refuses where it stands: its last byte.
      {R"({"x":1,)" + digits400 + "}", R"({"x":1,)" + std::string(399, ' ') + "9}"},
      {R"({"x":1.0,"y":1e5)", R"({"x":"a","y":"a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Recorder a, b;
    const std::string error = DecodeReply(c.body, kKeys, a).message();
    EXPECT_EQ(error, DecodeReply(c.sameLength, kKeys, b).message());
    EXPECT_NE(error.find("(at byte "), std::string::npos) << error;
  }
  Recorder sink;
  EXPECT_EQ(DecodeReply(R"({"x":1e400,"y":tru})", kKeys, sink).message(),
            "reply is not valid JSON (at byte 19)");
}

}  // namespace
}  // namespace korvu
