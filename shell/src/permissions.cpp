/*
 * Decides which page requests are carried out, from a catalogue of service operations and two
 * grant lists. Catalogue::permissions derives the allow/deny ids for one namespace.
 * Authority::check first sorts out bare commands from the local origin when those are unchecked,
 * then refuses anything matched by a denied grant or matched by no allowed grant. A grant matches
 * when its request name is equal to the request and some pattern in each of its window, web-view
 * and origin lists matches the sender, with '*' as the only wildcard. Refusals are worded "Command
 * <request> <reason>".
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace shell {
namespace {

constexpr std::string_view kDialogNamespace = "dialog";

// "emit_to" -> "emit-to"
std::string permission_name(std::string_view operation) {
  std::string name(operation);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// '*' matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Backtracking glob: `star` remembers the last '*' seen and `resume` the text position it began
  // absorbing. On a mismatch the star takes one more character and matching restarts after it:
  // "a*c" against "abbc" retries at 'b', then 'b', then matches 'c'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view value) {
  // An empty pattern list matches nothing, so a grant with no windows, web views or origins never
  // applies.
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, value); });
}

bool applies(const Grant& grant, std::string_view request, const RequestOrigin& from) {
  // Request names compare exactly; they are never globbed.
  if (grant.request != request) return false;
  if (!matches_any(grant.windows, from.window) || !matches_any(grant.webviews, from.webview)) {
    return false;
  }
  return std::any_of(grant.origins.begin(), grant.origins.end(), [&](const std::string& origin) {
    // A local sender matches only the literal "local". A remote sender never matches "local", even
    // if its origin text were "local", while "*" matches every remote origin.
    return from.local ? origin == "local" : origin != "local" && glob_match(origin, from.origin);
  });
}

bool listed(const std::vector<Grant>& grants, std::string_view request, const RequestOrigin& from) {
  return std::any_of(grants.begin(), grants.end(),
                     [&](const Grant& grant) { return applies(grant, request, from); });
}

AccessDecision refuse(std::string_view request, std::string_view why) {
  // e.g. refuse("dialog|message", "not allowed by ACL") gives "Command dialog|message not allowed
  // by ACL".
  return {false, "Command " + std::string(request) + " " + std::string(why)};
}

}  // namespace

Catalogue Catalogue::shell_default() {
  Catalogue catalogue;
  // Operation names are kept with underscores; permission ids use hyphens.
  catalogue.operations = {
      {"core", {}},  // its default set is the union of the nine below
      {"core:app",
       {"version", "name", "identifier", "app_show", "app_hide", "default_window_icon",
        "set_app_theme"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "items", "get", "popup",
        "set_as_window_menu", "set_text", "set_enabled"}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"core:resources", {"close"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_visible",
        "set_show_menu_on_left_click"}},
      {"core:webview",
       {"get_all_webviews", "create_webview_window", "webview_position", "webview_size",
        "set_webview_focus", "set_webview_zoom", "webview_close", "print"}},
      {"core:window", {"get_all_windows", "create",       "title",
                       "set_title",       "show",         "hide",
                       "close",           "destroy",      "minimize",
                       "maximize",        "unmaximize",   "set_focus",
                       "set_size",        "set_min_size", "set_position",
                       "outer_position",  "outer_size",   "inner_size",
                       "set_resizable",   "center",       "start_dragging"}},
      {std::string(kDialogNamespace), {"message", "open", "save"}},
  };
  return catalogue;
}

std::vector<std::string> Catalogue::permissions(std::string_view ns) const {
  std::vector<std::string> ids;
  auto entry = operations.find(ns);
  if (entry == operations.end()) return ids;
  for (const auto& operation : entry->second) {
    std::vector<std::string> names{permission_name(operation)};
    // The dialog's "message" operation yields three permission names, so "dialog" gives ten ids
    // (ask, confirm, message, open, save, each allowed and denied); "core" gives none.
    if (ns == kDialogNamespace && operation == "message") names = {"ask", "confirm", "message"};
    for (const auto& name : names) {
      ids.push_back("allow-" + name);
      ids.push_back("deny-" + name);
    }
  }
  return ids;
}

AccessDecision Authority::check(std::string_view request, const RequestOrigin& from,
                                bool has_command) const {
  // Any text without '|' counts as a bare application command.
  const bool command = request.find('|') == std::string_view::npos;
  // Unchecked local commands skip the grant lists entirely: only the presence of a handler
  // decides.
  if (command && from.local && !grants_.commands_from_local_checked) {
    return has_command ? AccessDecision{true, {}} : refuse(request, "not found");
  }
  // A deny wins over any allow, and a request absent from the allowed list is refused.
  if (listed(grants_.denied, request, from) || !listed(grants_.allowed, request, from)) {
    return refuse(request, "not allowed by ACL");
  }
  // A granted bare command still needs a registered handler.
  if (command && !has_command) return refuse(request, "not found");
  return {true, {}};
}

}  // namespace shell
