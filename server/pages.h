// The built-in pages, the reports page with the bridge script, and the static tree.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace vantelor {

const std::string& login_page_html();
const std::string& select_page_html();

// The reports page text with the bridge script tag inserted before "</body>" when missing.
std::string reports_page_html(const std::filesystem::path& static_root);
// Inserts the bridge tag into a page's text (line ends already folded to "\n").
std::string insert_bridge_script(std::string page);

// The file that a path under /static/ names, when it lies inside the root and is a regular file.
std::optional<std::filesystem::path> static_file_for(const std::filesystem::path& static_root, std::string rest);
// Media type by extension, with the overrides for scripts, styles and SVG.
std::string media_type_for(const std::filesystem::path& file);

}  // namespace vantelor
