/*
 * Turns one message from a page into the script that settles the page's pending call. parse()
 * checks the JSON envelope, handle() asks the Authority about the request name, and
 * reject_script() builds the settling call. Every request that parses is answered with a
 * rejection: a refused one carries the authority's refusal text, a permitted one gets "Command
 * <name> not supported". A message that fails parsing gets no answer at all (nullopt), so its call
 * in the page stays pending. The two page-script getters hand out the compiled-in scripts
 * unchanged.
 */
#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

namespace shell::bridge {

// The two page scripts, compiled in from bridge.js and dialog.js.
extern const std::string_view BRIDGE_SCRIPT;
extern const std::string_view DIALOG_SCRIPT;

namespace {

// 2^53 - 1, the largest integer a JavaScript number holds exactly; a larger id could not be
// matched back to the page's call.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// A JSON string literal that is also a safe JavaScript string literal: every non-ASCII
// character is escaped (U+2028 and U+2029 included) and invalid UTF-8 is replaced.
std::string js_string(std::string_view text) {
  // ensure_ascii (the third argument) escapes every non-ASCII character, and
  // error_handler_t::replace swaps invalid UTF-8 for U+FFFD instead of throwing.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<Request> parse(std::string_view message) {
  // Oversized messages are dropped before any parsing work is done.
  if (message.size() > kMaxMessageBytes) return std::nullopt;
  auto json = nlohmann::json::parse(message, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;

  auto id = json.find("id");
  if (id == json.end() || !id->is_number_integer()) return std::nullopt;
  // An unsigned id must not exceed 2^53 - 1 and a signed one must not be negative, so the uint64
  // read below cannot wrap: id -1 and id 9007199254740992 are both dropped.
  if (id->is_number_unsigned() ? id->get<std::uint64_t>() > kMaxSafeInteger
                               : id->get<std::int64_t>() < 0) {
    return std::nullopt;
  }
  auto name = json.find("request");
  if (name == json.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return Request{id->get<std::uint64_t>(), name->get<std::string>()};
}

std::string reject_script(std::uint64_t id, std::string_view reason) {
  // The "window.__shell_bridge&&" guard makes the script do nothing on a page without the bridge.
  // Example: id 7, reason "x" gives
  // window.__shell_bridge&&window.__shell_bridge.settle(7,false,"x");
  return "window.__shell_bridge&&window.__shell_bridge.settle(" + std::to_string(id) + ",false," +
         js_string(reason) + ");";
}

std::optional<std::string> handle(const Authority& authority, const RequestOrigin& from,
                                  std::string_view message) {
  auto request = parse(message);
  if (!request) return std::nullopt;
  auto decision = authority.check(request->name, from);
  if (!decision.allowed) return reject_script(request->id, decision.refusal);
  // A permitted request still fails, because no service operation is carried out here.
  return reject_script(request->id, "Command " + request->name + " not supported");
}

std::string_view page_script() {
  return BRIDGE_SCRIPT;
}

std::string_view dialog_page_script() {
  return DIALOG_SCRIPT;
}

}  // namespace shell::bridge
