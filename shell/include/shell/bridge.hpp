// The page bridge: how pages send requests to the shell, and how the shell answers them.
//
// Every page gets page_script() at document start. It defines a non-enumerable
// `window.__shell_bridge` with `invoke(request, payload)`, which posts one JSON message
//   {"id": <integer>, "request": "<name>", "payload": <any JSON>}
// through the engine's message channel (WebKit script message handler "shell", or the
// WebView2 web-message channel) and returns a promise. The shell settles it by evaluating
// settle_script() in the sending page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/permissions.hpp"

namespace shell::bridge {

// The largest message the shell reads; longer ones are dropped unread.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

struct Request {
  std::uint64_t id = 0;  // the page's call number, at most 2^53 - 1
  std::string name;      // "<namespace>|<operation>" or a bare command
};

// Parses one message. nullopt for anything malformed: not JSON, not an object, a missing or
// non-integer id, a missing, empty or non-string request name, or more than kMaxMessageBytes.
std::optional<Request> parse(std::string_view message);

// The script that settles the page's call `id` by rejecting it with `reason`.
std::string reject_script(std::uint64_t id, std::string_view reason);

// Checks one message against `authority` and answers the script that settles the call
// (this shell carries out no page request: allowed ones are answered as unsupported too).
// nullopt for a malformed message, which changes nothing.
std::optional<std::string> handle(const Authority& authority, const RequestOrigin& from,
                                  std::string_view message);

// The bridge itself, injected into every page at document start.
std::string_view page_script();
// The message-dialog service's page script: alert() sends "dialog|message" and returns at
// once; confirm() sends "dialog|message" with OK/Cancel buttons and returns the promise.
std::string_view dialog_page_script();

}  // namespace shell::bridge
