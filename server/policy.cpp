// Host and origin names of this server, and the content security policy of its answers.
#include "server/policy.h"

#include <sodium.h>

#include "common/text.h"

namespace vantelor {

namespace {

std::string sha256_base64(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

}  // namespace

bool is_local_host(std::string_view host) {
  std::string h = ascii_lower(trim(host));
  size_t colon = h.find(':', starts_with(h, "[") ? h.find(']') : 0);
  if (colon != std::string::npos) {
    std::string_view port = std::string_view(h).substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    h.resize(colon);
  }
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

bool is_local_origin(std::string_view origin, int port) {
  std::string o = ascii_lower(trim(origin));
  if (!starts_with(o, "http://")) return false;
  std::string a = o.substr(7);
  std::string p = ":" + std::to_string(port);
  return a == "127.0.0.1" + p || a == "localhost" + p || a == "[::1]" + p;
}

std::string content_policy(std::string_view content_type, std::string_view body) {
  std::string scripts = "'self'";
  if (starts_with(content_type, "text/html")) {
    // the pages are ours (built in, or files of the static tree): their inline scripts are
    // hashed as they are sent, so a page that changes keeps working
    for (size_t at = body.find("<script"); at != std::string_view::npos; at = body.find("<script", at + 7)) {
      size_t open_end = body.find('>', at);
      if (open_end == std::string_view::npos) break;
      size_t close = body.find("</script>", open_end);
      if (close == std::string_view::npos) break;
      if (body.substr(at, open_end - at).find(" src=") != std::string_view::npos) continue;
      scripts += " 'sha256-" + sha256_base64(body.substr(open_end + 1, close - open_end - 1)) + "'";
    }
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
         "form-action 'self'; frame-ancestors 'none'";
}

}  // namespace vantelor
