// Texts from files reach the terminal through messages: a name or token that
// holds a character able to act on the terminal is shown escaped.
#include <gtest/gtest.h>

#include <string>

#include "korvel/package/profile_file.h"
#include "korvel/package/terminal_text.h"

namespace {

std::string message_text(std::string_view text) {
  std::string out;
  korvel_package::append_message_text(out, text);
  return out;
}

TEST(MessageText, EscapesWhatActsOnATerminal) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain caf\xC3\xA9 \xF0\x9F\x98\x80", "plain caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"a\x1B[31m", "a\\u001b[31m"},
      {"tab\tnl\n", "tab\\tnl\\n"},
      {"del\x7F", "del\\u007f"},
      {"nel\xC2\x85", "nel\\u0085"},
      {"csi\xC2\x9B" "2J", "csi\\u009b2J"},
      {"rlo\xE2\x80\xAEgpj.exe", "rlo\\u202egpj.exe"},
      {"isolate\xE2\x81\xA6x\xE2\x81\xA9", "isolate\\u2066x\\u2069"},
      {"mark\xE2\x80\x8F\xD8\x9C", "mark\\u200f\\u061c"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
      {"bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC2\xA0nbsp stays", "\xC2\xA0nbsp stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(message_text(c.text), c.shown);
  }
}

// An unknown member is named by its path; its name may come raw or escaped
// in the file, and is shown escaped either way.
TEST(MessageText, MemberNamesInMessagesAreEscaped) {
  const struct {
    std::string name;  // as written in the file
    std::string shown;
  } cases[] = {
      {"a\xE2\x80\xAE" "b", R"(["a\u202eb"])"},
      {R"(a\u202Eb)", R"(["a\u202eb"])"},
      {"\xE2\x81\xA7x", R"(["\u2067x"])"},
      {R"(\u2028)", R"(["\u2028"])"},
      {R"(\u0085)", R"(["\u0085"])"},
      {"\xC2\x9B" "31m", R"(["\u009b31m"])"},
      {R"(\u001b[2J)", R"(["\u001b[2J"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string json = R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]}],")" + c.name + R"(":1})";
    const auto read = korvel_package::parse_profile_columns(json, "doc.json", {});
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error, "doc.json: " + c.shown +
                              R"(: unknown member, expected one of "version", "clock_hz", "tiles")");
    const auto in_a_tile = korvel_package::parse_profile_columns(
        R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[],")" + c.name + R"(":1}]})", "doc.json", {});
    ASSERT_FALSE(in_a_tile.ok());
    EXPECT_EQ(in_a_tile.error.rfind("doc.json: tiles[0]" + c.shown + ": unknown member", 0), 0u) << in_a_tile.error;
  }
}

// A token quoted in a message shows such characters as \uNNNN too.
TEST(MessageText, TokensInMessagesAreEscaped) {
  const auto read = korvel_package::parse_profile_columns(
      "{\"clock_hz\":1,\"tiles\":[{\"physical_tile\":0,\"samples\":[{\"start_cycle\":1,\"end_cycle\":2,"
      "\"step\":{\"kind\":\"idle\xE2\x80\xAE\xC2\x9B\"}}]}]}",
      "doc.json", {});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error, R"(doc.json: tiles[0].samples[0].step.kind: expected one of "exchange", "compute", )"
                        R"("synchronization", "idle", got "idle\u202E\u009B")");
}

}  // namespace
