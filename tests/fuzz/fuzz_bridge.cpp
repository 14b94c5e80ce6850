// The page bridge on arbitrary messages: a message that parses is answered with one settle
// call in plain ASCII; one that does not is not answered.
#include <cstdint>
#include <cstdlib>

#include "shell/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const shell::Authority authority(shell::Catalogue::shell_default(), shell::Grants{});
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const shell::RequestOrigin from{"main", "main", "https://www.tavimo.com", size % 2 == 0};
  auto parsed = shell::bridge::parse(message);
  auto answer = shell::bridge::handle(authority, from, message);
  if (parsed.has_value() != answer.has_value()) std::abort();
  if (!answer) return 0;
  if (!answer->starts_with("window.__shell_bridge&&") || !answer->ends_with(");")) std::abort();
  for (char c : *answer) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) std::abort();
  }
  return 0;
}
