// Url::parse and is_qq_auth on arbitrary bytes: a parsed host is in lower case and holds no
// byte that would end or split an authority.
#include <cstdint>
#include <cstdlib>

#include "app.hpp"
#include "shell/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavimo::is_qq_auth(text);
  auto url = shell::Url::parse(text);
  if (!url) return 0;
  const std::string& host = url->host();
  for (char c : host) {
    if ((c >= 'A' && c <= 'Z') || c == '@' || c == '/' || c == '\\' || c == '?' || c == '#' ||
        static_cast<unsigned char>(c) <= 0x20) {
      std::abort();
    }
  }
  if (url->str() != text) std::abort();
  (void)tavimo::is_qq_auth(host);
  return 0;
}
