// A 5 x 7 pixel font of printable ASCII for labels in raster pictures, which
// have no text of their own.
#ifndef KORVEL_OUTPUT_BITMAP_FONT_H_
#define KORVEL_OUTPUT_BITMAP_FONT_H_

#include <cstdint>
#include <string_view>

namespace korvel_output {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
inline constexpr int kGlyphAdvance = 6;  // pixels from one character to the next

// The five columns of a character, left to right, bit 0 the top row. Bytes
// outside printable ASCII (control characters, UTF-8 sequences) show as '?'.
const std::uint8_t* glyph_columns(unsigned char c) noexcept;

// Width in pixels of `text` drawn with this font.
constexpr int text_width(std::string_view text) noexcept {
  return text.empty() ? 0 : static_cast<int>(text.size()) * kGlyphAdvance - 1;
}

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_BITMAP_FONT_H_
