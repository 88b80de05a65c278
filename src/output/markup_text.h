// Text from a profile made safe for HTML and SVG.
#ifndef KORVEL_OUTPUT_MARKUP_TEXT_H_
#define KORVEL_OUTPUT_MARKUP_TEXT_H_

#include <string>
#include <string_view>

namespace korvel_output {

// `text` with &, <, >, " and ' written as character references, for HTML and
// SVG. Bytes that are not valid UTF-8, and characters XML cannot carry at all
// (controls but tab, line feed and carriage return; U+FFFE and U+FFFF), become
// U+FFFD, so the document stays well-formed XML.
void append_xml_escaped(std::string& out, std::string_view text);
std::string xml_escaped(std::string_view text);

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_MARKUP_TEXT_H_
