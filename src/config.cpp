// The application context: identity, package information, icon, permissions and the
// embedded local page, all fixed when the client is built.
#include <stdexcept>

#include "app.hpp"
#include "build_settings.hpp"
#include "shell/permissions.hpp"

namespace tavimo {

// The redirect page and its dated copy (frontend/), compiled in.
extern const std::string_view INDEX_HTML;
extern const std::string_view INDEX_HTML_BAK;

namespace {

constexpr std::string_view kIdentifier = "com.client.app";
// The name of the web-view shell the client is built on.
constexpr std::string_view kShellName = "Shell";

}  // namespace

const shell::Url& site_url() {
  static const shell::Url url = [] {
    auto parsed = shell::Url::parse(SITE_URL);
    if (!parsed) shell::fatal("SITE_URL is not an absolute address: " + std::string(SITE_URL));
    return *parsed;
  }();
  return url;
}

shell::AssetTable embedded_assets() {
  return shell::AssetTable({
      {"/index.html", {"text/html", INDEX_HTML}},
      {"/index.html.bak-tavimo-20261125", {"text/html", INDEX_HTML_BAK}},
  });
}

shell::Context create_context(shell::AssetTable assets, shell::Backend& backend,
                              std::string_view version) {
  shell::Context context;
  context.config.product_name = PRODUCT_NAME;
  context.config.version = version;
  context.config.identifier = kIdentifier;
  context.config.frontend_dir = "../frontend";
  context.config.icon_files = {"icons/icon.ico", "icons/icon.png"};
  context.assets = std::move(assets);
  context.default_icon = backend.load_default_icon();

  auto semver = shell::SemVer::parse(version);
  if (!semver) throw std::invalid_argument("not a semantic version: " + std::string(version));
  context.package = {
      .name = std::string(PRODUCT_NAME),
      .version = *semver,
      .authors = "user",
      .description = std::string(PRODUCT_NAME) + " " + std::string(kShellName) + " 原型",
      .build_name = "client-" + ascii_lower(kShellName),
  };
  context.authority = shell::Authority(shell::Catalogue::shell_default(), shell::Grants{});
  return context;
}

}  // namespace tavimo
