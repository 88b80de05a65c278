#include "output/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvel_output::cut_to_width;
using korvel_output::display_width;
using korvel_output::printable;

TEST(Printable, EscapesWhatCouldActOnATerminalAndNothingElse) {
  struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\x1b", "a\\x1b"},
      {"a\\x1b", "a\\\\x1b"},  // a literal backslash cannot pass for an escape
      {"tab\there\n", "tab\\x09here\\x0a"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b", "csi\\u009b"},               // C1 control
      {"rtl\xe2\x80\xae", "rtl\\u202e"},           // right-to-left override
      {"iso\xe2\x81\xa6x\xe2\x81\xa9", "iso\\u2066x\\u2069"},  // bidirectional isolates
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"bad \xff byte", "bad \\xff byte"},        // not UTF-8
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"caf\xc3\xa9 \xe6\x95\xb0 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x95\xb0 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

TEST(DisplayWidth, WideCharactersTakeTwoColumnsAndMarksNone) {
  EXPECT_EQ(display_width(""), 0u);
  EXPECT_EQ(display_width("gemm"), 4u);
  EXPECT_EQ(display_width("\xe6\x95\xb0\xe6\x8d\xae"), 4u);  // two CJK characters
  EXPECT_EQ(display_width("\xf0\x9f\x98\x80x"), 3u);         // an emoji and a letter
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);                 // e and a combining accent
  EXPECT_EQ(display_width("\xe2\x80\xa6"), 1u);
}

TEST(CutToWidth, CutsOnCharactersAndMarksTheCut) {
  EXPECT_EQ(cut_to_width("kernel", 6), "kernel");
  EXPECT_EQ(cut_to_width("kernels", 6), "kerne\xe2\x80\xa6");
  // A wide character that would cross the limit is left out whole.
  EXPECT_EQ(cut_to_width("ab\xe6\x95\xb0\xe6\x8d\xae", 4), "ab\xe2\x80\xa6");
  EXPECT_EQ(display_width(cut_to_width("ab\xe6\x95\xb0\xe6\x8d\xae", 4)), 3u);
  EXPECT_EQ(cut_to_width("abc", 0), "");
}

}  // namespace
