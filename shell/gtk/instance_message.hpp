// The message a second launch sends to the running instance over the single-instance socket:
// a 4-byte big-endian length followed by that many bytes of JSON
//   {"args": ["..."], "cwd": "...", "startup_id": "..."}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::gtk {

// The largest body either side writes or reads.
inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;
inline constexpr std::size_t kInstanceHeaderBytes = 4;
// The byte the running instance answers with once it has taken a message.
inline constexpr char kInstanceAck = 'A';

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
  std::string startup_id;  // the launcher's startup-notification id, empty when none

  friend bool operator==(const InstanceMessage&, const InstanceMessage&) = default;
};

// The framed message (header and body), never longer than the header plus
// kMaxInstanceMessage: when the arguments do not fit they are left out, and then the working
// directory, so that a launch with an oversized command line still reaches the running
// instance. Bytes that are not UTF-8 are replaced by U+FFFD.
std::string encode_instance_message(const InstanceMessage& message);

// The body length announced by a header; nullopt when it exceeds kMaxInstanceMessage.
std::optional<std::size_t> instance_body_length(
    const std::array<std::uint8_t, kInstanceHeaderBytes>& header);

// Parses a body. nullopt for anything but an object with an array of strings "args", a string
// "cwd" and, optionally, a string "startup_id".
std::optional<InstanceMessage> decode_instance_message(std::string_view body);

}  // namespace shell::gtk
