# Writes a header that holds the built-in pages as string constants.
file(READ ${SRC}/login.html LOGIN)
file(READ ${SRC}/select.html SELECT)
file(WRITE ${OUT} "#pragma once\n// Generated from server/pages/*.html at build time.\n"
  "inline constexpr const char* kLoginPageHtml = R\"VANTELOR_PAGE(${LOGIN})VANTELOR_PAGE\";\n"
  "inline constexpr const char* kSelectPageHtml = R\"VANTELOR_PAGE(${SELECT})VANTELOR_PAGE\";\n")
