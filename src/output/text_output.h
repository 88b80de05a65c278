// Output text on its way to a file, for every writer of the output layer.
#ifndef KORVEL_OUTPUT_TEXT_OUTPUT_H_
#define KORVEL_OUTPUT_TEXT_OUTPUT_H_

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace korvel_output {

// Text written to `file` in blocks as it is made, so that a large result
// never stands whole in memory. With no file it is all kept in `text`. Write
// errors show in the file's error flag; the caller checks it when it closes
// the file.
struct TextOutput {
  std::FILE* file = nullptr;
  std::string text;
  std::size_t most_held = 0;  // the largest `text` has been, for checking that output streams

  void write(std::string_view part) {
    text += part;
    flush_when_full();
  }
  // Writers that append to `text` directly call this between pieces.
  void flush_when_full() {
    most_held = std::max(most_held, text.size());
    if (file != nullptr && text.size() >= kBlockSize) flush();
  }
  // Hands what is held to the file; nothing when there is no file.
  void flush() {
    if (file == nullptr || text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), file);
    text.clear();
  }

  static constexpr std::size_t kBlockSize = 1 << 16;
};

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_TEXT_OUTPUT_H_
