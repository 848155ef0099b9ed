// What a request must show before any route looks at it, and what every answer tells the
// browser: other pages in the user's browser are hostile, and this server answers only to its
// own names and its own pages.
#pragma once
#include <string>
#include <string_view>

namespace vantelor {

// A Host header naming this machine: "127.0.0.1", "localhost" or "[::1]" (any letter case),
// with any port or none. The name decides a rebinding attack (a rebinding page names its own
// host), not the port.
bool is_local_host(std::string_view host);
// "http://", a local name and exactly this server's port: the origin of its own pages (a page
// of another port is another site).
bool is_local_origin(std::string_view origin, int port);

// The content security policy of an answer: only this server's own scripts and, in an HTML
// page, the inline scripts that the page itself holds, each allowed by its hash. Styles may be
// inline (chart tooltips are HTML with style attributes); images may be data: and blob: URLs
// (chart pictures, downloads); no plugins, no framing.
std::string content_policy(std::string_view content_type, std::string_view body);

}  // namespace vantelor
