/*
 * Tests the instance message framing: encode_instance_message writes a header of
 * kInstanceHeaderBytes followed by the body, instance_body_length reads the body length from the
 * header, and decode_instance_message parses the body. The cases cover round trips, bytes that are
 * not UTF-8, oversized fields, header limits and malformed bodies.
 */
#include "instance_message.hpp"

#include <gtest/gtest.h>

namespace shell::gtk {
namespace {

// Copies the first kInstanceHeaderBytes bytes, so `framed` must be at least that long.
std::array<std::uint8_t, kInstanceHeaderBytes> header_of(const std::string& framed) {
  std::array<std::uint8_t, kInstanceHeaderBytes> header{};
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(framed[i]);
  return header;
}

// Also checks that the length in the header equals the body that follows it.
InstanceMessage round_trip(const InstanceMessage& message) {
  const std::string framed = encode_instance_message(message);
  const auto length = instance_body_length(header_of(framed));
  EXPECT_TRUE(length.has_value());
  EXPECT_EQ(*length, framed.size() - kInstanceHeaderBytes);
  const auto decoded =
      decode_instance_message(std::string_view(framed).substr(kInstanceHeaderBytes));
  EXPECT_TRUE(decoded.has_value());
  // An empty message on failure makes the caller's comparison fail instead of the test crashing.
  return decoded.value_or(InstanceMessage{});
}

TEST(InstanceMessage, RoundTripsArgumentsDirectoryAndStartupId) {
  const InstanceMessage message{{"/usr/bin/tavimo", "--x=\"y\"", "会员中心", ""},
                                "/home/用户/dir with space",
                                "launcher-1234_TIME5678"};
  EXPECT_EQ(round_trip(message), message);
}

// Each invalid byte becomes U+FFFD (EF BF BD), so the two bad bytes give two replacements between
// 'a' and 'b'.
TEST(InstanceMessage, BytesThatAreNotUtf8AreReplacedNotFatal) {
  const InstanceMessage message{{std::string("a\xff\xfe"
                                             "b")},
                                "/tmp",
                                ""};
  const InstanceMessage got = round_trip(message);
  ASSERT_EQ(got.args.size(), 1u);
  EXPECT_EQ(got.args[0],
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

// Three arguments of 40 KiB each, about 120 KiB in all, exceed the limit, so the arguments are
// left out but cwd and startup_id survive. A cwd of the full limit is then dropped as well, and
// the encoded size stays within the header plus the limit.
TEST(InstanceMessage, OversizedCommandLineIsLeftOutButTheMessageStillGoes) {
  InstanceMessage message{std::vector<std::string>(3, std::string(40 * 1024, 'x')), "/work",
                          "id_TIME1"};
  InstanceMessage got = round_trip(message);
  EXPECT_TRUE(got.args.empty());
  EXPECT_EQ(got.cwd, "/work");
  EXPECT_EQ(got.startup_id, "id_TIME1");

  message.cwd = std::string(kMaxInstanceMessage, 'd');
  got = round_trip(message);
  EXPECT_TRUE(got.cwd.empty());
  EXPECT_EQ(got.startup_id, "id_TIME1");
  EXPECT_LE(encode_instance_message(message).size(), kInstanceHeaderBytes + kMaxInstanceMessage);
}

TEST(InstanceMessage, HeaderAnnouncingMoreThanTheLimitIsRefused) {
  // The header is read big-endian: {0,1,0,0} is 65536 and accepted, {0,1,0,1} is 65537 and
  // refused, so 65536 is the largest body allowed.
  EXPECT_EQ(instance_body_length({0, 1, 0, 0}), std::optional<std::size_t>(65536));
  EXPECT_FALSE(instance_body_length({0, 1, 0, 1}).has_value());
  EXPECT_FALSE(instance_body_length({0xff, 0xff, 0xff, 0xff}).has_value());
}

TEST(InstanceMessage, MalformedBodiesAreRefused) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"cwd": "/"})",
      R"({"args": [], "cwd": 1})",
      R"({"args": "a", "cwd": "/"})",
      R"({"args": ["a", 2], "cwd": "/"})",
      R"({"args": [], "cwd": "/", "startup_id": null})",
      R"({"args": [], "cwd": "/")",
  };
  for (const char* body : cases) EXPECT_FALSE(decode_instance_message(body)) << body;
  EXPECT_FALSE(decode_instance_message(std::string(kMaxInstanceMessage + 1, ' ')));
  // startup_id may be missing and cwd may be empty, but a null startup_id in the cases above is
  // refused.
  EXPECT_TRUE(decode_instance_message(R"({"args": [], "cwd": ""})"));
}

}  // namespace
}  // namespace shell::gtk
