// The application's own origin: the embedded assets served on a custom URI scheme, and the
// origin a page's request to the shell is judged by.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/context.hpp"

namespace shell::gtk {

// Pages of the application's own origin live at "app://localhost/<path>".
inline constexpr const char* kAppScheme = "app";
inline constexpr std::string_view kAppHost = "localhost";

// The asset for a request of the app scheme, or nullptr (served as 404): only exact entries of
// the table, and only on the app host.
const Asset* resolve_asset(const AssetTable& assets, std::string_view host, std::string_view path);

struct PageOrigin {
  std::string origin;  // "scheme://host[:port]", or the whole address when it has no host
  bool local = false;  // the application's own origin
};

// The origin of the page at `uri`, as the permission authority sees it.
PageOrigin page_origin(std::string_view uri);

// Serves `context`'s assets on the app scheme of `web_context`, marked secure and local (pages
// of other origins can neither load nor link to them). `context` must outlive `web_context`.
void register_asset_scheme(WebKitWebContext* web_context, const Context& context);

}  // namespace shell::gtk
