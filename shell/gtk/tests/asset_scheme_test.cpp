/*
 * Table-driven tests of resolve_asset and page_origin.
 */
#include "asset_scheme.hpp"

#include <gtest/gtest.h>

namespace shell::gtk {
namespace {

// Only the exact table path on host "localhost" resolves. A missing or trailing slash, a ".."
// segment, an unlisted path, another host and an empty host all give nullptr.
TEST(AssetScheme, ServesOnlyExactEntriesOnTheAppHost) {
  const AssetTable assets({{"/index.html", Asset{"text/html", "<p>x</p>"}}});
  const Asset* page = resolve_asset(assets, "localhost", "/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->bytes, "<p>x</p>");

  const struct {
    const char* host;
    const char* path;
  } missing[] = {
      {"localhost", "/"},
      {"localhost", "/index.htm"},
      {"localhost", "index.html"},
      {"localhost", "/../index.html"},
      {"localhost", "/etc/passwd"},
      {"localhost", "/index.html/"},
      {"example.com", "/index.html"},
      {"", "/index.html"},
  };
  for (const auto& c : missing)
    EXPECT_EQ(resolve_asset(assets, c.host, c.path), nullptr) << c.host << c.path;
}

TEST(AssetScheme, PageOriginOfRemoteAndLocalPages) {
  const struct {
    const char* uri;
    const char* origin;
    bool local;
  } cases[] = {
      {"https://www.example.com/a/b?c#d", "https://www.example.com", false},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080", false},
      {"http://[::1]:9/x", "http://[::1]:9", false},
      {"app://localhost/index.html", "app://localhost", true},
      {"app://evil.com/index.html", "app://evil.com", false},
      {"about:blank", "about:blank", false},
      {"", "", false},
      {"not a uri", "not a uri", false},
  };
  for (const auto& c : cases) {
    const PageOrigin got = page_origin(c.uri);
    EXPECT_EQ(got.origin, c.origin) << c.uri;
    EXPECT_EQ(got.local, c.local) << c.uri;
  }
}

}  // namespace
}  // namespace shell::gtk
