// What a request must show before any route looks at it, and what every answer tells the
// browser: other pages in the user's browser are hostile, and this server answers only to its
// own names and its own pages.
#pragma once
#include <string>
#include <string_view>

namespace vantelor {

// "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>" (names in any letter case): the
// names under which this server is reached. A page whose host name resolves to this machine
// under any other name (DNS rebinding) is refused.
bool is_local_authority(std::string_view authority, int port);
// "http://" and a local authority: the origin of this server's own pages.
bool is_local_origin(std::string_view origin, int port);

// The content security policy of an answer: only this server's own scripts and, in an HTML
// page, the inline scripts that the page itself holds, each allowed by its hash. Styles may be
// inline (chart tooltips are HTML with style attributes); images may be data: and blob: URLs
// (chart pictures, downloads); no plugins, no framing.
std::string content_policy(std::string_view content_type, std::string_view body);

}  // namespace vantelor
