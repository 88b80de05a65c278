// Text from a profile made safe for HTML and SVG.
#ifndef KORVEL_OUTPUT_MARKUP_TEXT_H_
#define KORVEL_OUTPUT_MARKUP_TEXT_H_

#include <string>
#include <string_view>

namespace korvel_output {

// `text` with &, <, >, " and ' written as character references, for HTML and
// SVG; bytes that are not valid UTF-8 become U+FFFD so the document stays valid.
void append_xml_escaped(std::string& out, std::string_view text);
std::string xml_escaped(std::string_view text);

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_MARKUP_TEXT_H_
