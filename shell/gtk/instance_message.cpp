/*
 * Turns an InstanceMessage into a length-prefixed JSON frame and parses it back. Encoding drops
 * args, then cwd, then startup_id until the body fits kMaxInstanceMessage. On the reading side,
 * instance_body_length checks the four header bytes before decode_instance_message parses the body
 * they announce.
 */
#include "instance_message.hpp"

#include <nlohmann/json.hpp>

namespace shell::gtk {

namespace {

std::string body_of(const InstanceMessage& message) {
  nlohmann::json json = {
      {"args", message.args}, {"cwd", message.cwd}, {"startup_id", message.startup_id}};
  // The replace handler turns invalid UTF-8 into U+FFFD instead of letting dump throw on raw
  // command-line bytes.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  std::string body = body_of(message);
  if (body.size() > kMaxInstanceMessage) {
    InstanceMessage smaller = message;
    smaller.args.clear();
    body = body_of(smaller);
    if (body.size() > kMaxInstanceMessage) {
      smaller.cwd.clear();
      body = body_of(smaller);
    }
    if (body.size() > kMaxInstanceMessage) {
      smaller.startup_id.clear();
      body = body_of(smaller);
    }
  }
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string framed;
  framed.reserve(kInstanceHeaderBytes + body.size());
  // Writes the size big-endian, most significant byte first; a size of 300 becomes the bytes 0, 0,
  // 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<char>(size >> shift));
  framed += body;
  return framed;
}

std::optional<std::size_t> instance_body_length(
    const std::array<std::uint8_t, kInstanceHeaderBytes>& header) {
  std::uint32_t size = 0;
  for (const std::uint8_t byte : header) size = (size << 8) | byte;
  if (size > kMaxInstanceMessage) return std::nullopt;
  return size;
}

std::optional<InstanceMessage> decode_instance_message(std::string_view body) {
  if (body.size() > kMaxInstanceMessage) return std::nullopt;
  // With exceptions off, malformed input yields a discarded value, which the is_object check then
  // rejects.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto args = json.find("args");
  const auto cwd = json.find("cwd");
  if (args == json.end() || !args->is_array() || cwd == json.end() || !cwd->is_string())
    return std::nullopt;
  InstanceMessage message;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    message.args.push_back(arg.get<std::string>());
  }
  message.cwd = cwd->get<std::string>();
  // A missing startup_id is accepted and leaves the field empty.
  if (const auto id = json.find("startup_id"); id != json.end()) {
    if (!id->is_string()) return std::nullopt;
    message.startup_id = id->get<std::string>();
  }
  return message;
}

}  // namespace shell::gtk
