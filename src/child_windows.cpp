// The child window: routing of new-window requests, creation, placement on the main window,
// and the cleaning of page titles into captions.
#include <algorithm>
#include <array>
#include <limits>

#include "app.hpp"
#include "build_settings.hpp"

namespace tavimo {

// Numbers the child labels child-0, child-1 and so on. open_child takes each number with
// fetch_add, so a number is never handed out twice in a process, even after its window has closed.
std::atomic<std::uint64_t> CHILD_SEQ{0};

namespace {

constexpr std::string_view kChildPrefix = "child-";
// Serves as both the starting and the minimum inner size, so a child can be enlarged but never
// made smaller than this.
constexpr shell::LogicalSize kChildSize{1230.0, 740.0};

// ---- Caption cleaning ------------------------------------------------------------------

// The UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Repeats whole passes over the table until a pass removes nothing, because a removal can expose a
// form checked earlier in that pass. For a space then a tab before A, the first pass skips the tab
// entry and drops the space; only the second pass drops the tab.
std::string_view trim(std::string_view text) {
  bool trimmed = true;
  while (trimmed) {
    trimmed = false;
    for (auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// One left-to-right scan deleting every non-overlapping occurrence of `pattern`.
std::string remove_all(std::string_view text, std::string_view pattern) {
  std::string out;
  out.reserve(text.size());
  for (auto at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern)) {
    out.append(text.substr(0, at));
    text.remove_prefix(at + pattern.size());
  }
  out.append(text);
  return out;
}

// Example with '-': " - Lesson 3 - " trims to "- Lesson 3 -", loses both dashes, and is trimmed
// again to "Lesson 3".
std::string_view strip_separator(std::string_view text, char separator) {
  text = trim(text);
  while (text.starts_with(separator)) text.remove_prefix(1);
  while (text.ends_with(separator)) text.remove_suffix(1);
  return trim(text);
}

const std::string& site_host() {
  static const std::string host = [] {
    auto url = shell::Url::parse(SITE_URL);
    return url && !url->host().empty() ? url->host() : std::string(SITE_HOST);
  }();
  return host;
}

std::string caption_or_product_name(std::string_view caption) {
  return caption.empty() ? std::string(PRODUCT_NAME) : std::string(caption);
}

}  // namespace

std::string sanitize_child_title(std::string_view title) {
  const std::string& host = site_host();
  const std::string_view t = trim(title);
  // A title that neither mentions the site host nor starts with a scheme is returned trimmed and
  // otherwise untouched.
  const bool carries_address = t.find(host) != std::string_view::npos || t.starts_with("http://") ||
                               t.starts_with("https://");
  if (!carries_address) return caption_or_product_name(t);

  std::string cleaned = remove_all(remove_all(remove_all(t, "https://"), "http://"), host);
  std::string_view rest = cleaned;
  // The separators are stripped in this order, each pass trimming again. With host H, "A | - H"
  // becomes "A | - " after removal, then "A |" and finally "A". But "A - | H" ends as "A -", since
  // '-' is not at an end when its pass runs.
  for (char separator : {'-', '|', '_'}) rest = strip_separator(rest, separator);
  return caption_or_product_name(rest);
}

void child_title_changed(const shell::Window& window, const std::string& title) {
  (void)window.set_title(sanitize_child_title(title));
}

// ---- Routing -----------------------------------------------------------------------------

std::string ascii_lower(std::string_view text) {
  // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they never fall in A..Z and pass
  // through unchanged.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_qq_auth(std::string_view host) {
  if (host.empty()) return false;
  const std::string lower = ascii_lower(host);
  if (lower == QQ_AUTH_DOMAIN) return true;
  // A longer host matches only when a dot precedes the domain: with domain D, x.D matches and xD
  // does not. Only host is lowered, so a match needs QQ_AUTH_DOMAIN itself to be in lower case.
  return lower.size() > QQ_AUTH_DOMAIN.size() &&
         std::string_view(lower).ends_with(QQ_AUTH_DOMAIN) &&
         lower[lower.size() - QQ_AUTH_DOMAIN.size() - 1] == '.';
}

shell::NewWindowResponse route_new_window(const shell::App& app, const shell::Url& url,
                                          const shell::WindowFeatures& /*features*/) {
  if (!url.host().empty() && is_qq_auth(url.host())) return shell::NewWindowResponse::allow();
  // The request is also denied when open_child reused the open child. It is then served by
  // navigating that window, and the engine is told to open nothing.
  if (auto child = open_child(app, url)) return shell::NewWindowResponse::use(std::move(*child));
  return shell::NewWindowResponse::deny();
}

shell::NewWindowHook routing_hook(const shell::App& app) {
  return [app](const shell::Url& url, const shell::WindowFeatures& features) {
    return route_new_window(app, url, features);
  };
}

// ---- Creation and placement ------------------------------------------------------------

std::optional<shell::Window> open_child(const shell::App& app, const shell::Url& url) {
  auto children = child_windows(app);
  // At most one child is kept: the first by label is sent to url and brought forward instead of
  // another being opened.
  if (!children.empty()) {
    const shell::Window& child = children.front();
    (void)child.navigate(url);
    place_child(app, child, true);
    return std::nullopt;
  }

  const std::uint64_t number = CHILD_SEQ.fetch_add(1, std::memory_order_seq_cst);
  shell::WindowBuilder builder(app, std::string(kChildPrefix) + std::to_string(number), url);
  builder.title("加载中...")
      .inner_size(kChildSize)
      .min_inner_size(kChildSize)
      .resizable(true)
      .visible(false)
      .init_script(std::string(CHILD_PAGE_SCRIPT))
      .on_page_title(child_title_changed)
      .on_new_window(routing_hook(app));
  if (auto main = main_window(app)) {
    if (auto owned = builder.owner(*main); !owned) {
      shell::fatal("设置父窗口失败: " + owned.error().message);
    }
  }
  auto built = builder.build();
  if (!built) shell::fatal("创建子窗口失败: " + built.error().message);

  shell::Window child = std::move(built.value());
  (void)child.remove_menu();
  place_child(app, child, true);
  return child;
}

// Each of the four queries must succeed. On any failure it returns before moving, showing or
// focusing, so activate then has no effect.
void place_child(const shell::App& app, const shell::Window& child, bool activate) {
  auto main = main_window(app);
  if (!main) return;
  auto position = main->outer_position();
  if (!position) return;
  auto main_size = main->outer_size();
  if (!main_size) return;
  auto child_size = child.outer_size();
  if (!child_size) return;

  const auto [x, y] = position.value();
  const auto [mw, mh] = main_size.value();
  const auto [cw, ch] = child_size.value();
  shell::PhysicalPosition corner{x, y};
  // The child is centred only when it fits in both directions; otherwise its corner goes to the
  // main window's corner. Example: main at (100, 50), 1600 by 900, child 1230 by 740: differences
  // 370 and 160, halves 185 and 80, corner (285, 130).
  if (mw >= cw && mh >= ch) {
    // Halving the unsigned differences drops a remainder of one; the sum is taken in 64 bits
    // and kept within the coordinate range.
    auto offset = [](std::int32_t origin, std::uint32_t difference) {
      const std::int64_t moved = std::int64_t{origin} + difference / 2;
      return static_cast<std::int32_t>(
          std::min<std::int64_t>(moved, std::numeric_limits<std::int32_t>::max()));
    };
    corner = {offset(x, mw - cw), offset(y, mh - ch)};
  }
  (void)child.set_outer_position(corner);
  if (activate) {
    (void)child.show();
    (void)child.focus();
  }
}

std::vector<shell::Window> child_windows(const shell::App& app) {
  std::vector<shell::Window> children;
  for (auto& window : app.windows()) {
    if (window.label().starts_with(kChildPrefix)) children.push_back(std::move(window));
  }
  // Labels compare bytewise, so child-10 sorts before child-2; children.front() in open_child is
  // the lowest label in that order.
  std::stable_sort(
      children.begin(), children.end(),
      [](const shell::Window& a, const shell::Window& b) { return a.label() < b.label(); });
  return children;
}

}  // namespace tavimo
