// The viewer page's files, built into the command from tools/serve/page/ so
// that the server never reads a file named by a request.
#ifndef KORVEL_TOOLS_SERVE_PAGE_ASSETS_H_
#define KORVEL_TOOLS_SERVE_PAGE_ASSETS_H_

#include <string_view>

namespace korvel_tool {

// index.html holds "{{TOKEN}}" wherever the page names its own files.
extern const std::string_view kViewerIndexHtml;
extern const std::string_view kViewerScript;
extern const std::string_view kViewerStyle;

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_SERVE_PAGE_ASSETS_H_
