// The platform-neutral shell core: addresses, versions, assets, permissions, the page bridge
// and threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "app.hpp"
#include "build_settings.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"
#include "shell/url.hpp"

namespace {

using ::testing::ElementsAre;

// ---- Url ----------------------------------------------------------------------------------------

struct HostCase {
  // The address as written.
  std::string text;
  // The expected lower-case host; nullopt when parsing must fail.
  std::optional<std::string> host;  // nullopt: not an address
};

TEST(Url, HostOfEachAddress) {
  // The host is lower-cased. A user part up to the last "@" before the path is dropped. For https,
  // backslashes count as slashes, and "?" or "#" end the host. Brackets around IPv6 are kept, and
  // an empty port is allowed. Schemes without "//" give an empty host. Spaces, control bytes, bad
  // brackets, and ports above 65535 or with non-digits are refused.
  const std::vector<HostCase> cases = {
      {"https://www.tavimo.com", "www.tavimo.com"},
      {"HTTPS://WWW.Tavimo.COM/Path?Q#F", "www.tavimo.com"},
      {"https://graph.qq.com@evil.example/", "evil.example"},
      {"https://a@b@graph.qq.com.evil.example/", "graph.qq.com.evil.example"},
      {"https://user:pw@Graph.QQ.com:8443/x?y#z", "graph.qq.com"},
      {"https://evil.example\\@graph.qq.com/", "evil.example"},
      {"https:\\\\graph.qq.com\\path", "graph.qq.com"},
      {"https:///graph.qq.com/", "graph.qq.com"},
      {"https://graph.qq.com#@evil.example", "graph.qq.com"},
      {"https://graph.qq.com?@evil.example", "graph.qq.com"},
      {"https://[::1]:8080/", "[::1]"},
      {"https://[2001:DB8::1]/", "[2001:db8::1]"},
      {"http://127.0.0.1:8000", "127.0.0.1"},
      {"https://host:/", "host"},
      {"ftp://Files.Example:21/x", "files.example"},
      {"about:blank", ""},
      {"data:text/html,<p>hi</p>", ""},
      {"mailto:someone@example.com", ""},
      {"", std::nullopt},
      {"www.tavimo.com", std::nullopt},
      {"1http://x", std::nullopt},
      {":x", std::nullopt},
      {"ht tp://x", std::nullopt},
      {"https://", std::nullopt},
      {"https://?q", std::nullopt},
      {"https://user@/", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://example.com/\x01", std::nullopt},
      {"https://example.com/\x7f", std::nullopt},
      {"https://example.com\t/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://[::1]x/", std::nullopt},
      {"https://[zz]/", std::nullopt},
      {"https://[]/", std::nullopt},
      {"https://ex[ample.com/", std::nullopt},
      {"https://ex<ample.com/", std::nullopt},
      {"foo://a\\b/", std::nullopt},
      {"https://host:65536/", std::nullopt},
      {"https://host:80a/", std::nullopt},
      {"https://host:123456/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = shell::Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.host.has_value()) << c.text;
    if (url) {
      EXPECT_EQ(url->host(), *c.host) << c.text;
      // str() answers the text exactly as given, with no case folding or other normalising.
      EXPECT_EQ(url->str(), c.text);
    }
  }
}

TEST(Url, SchemeInLowerCase) {
  // Only the scheme and the host are lower-cased.
  EXPECT_EQ(shell::Url::parse("HtTpS://x.example")->scheme(), "https");
  EXPECT_EQ(shell::Url::parse("about:blank")->scheme(), "about");
}

// ---- SemVer -------------------------------------------------------------------------------------

TEST(SemVer, ParsesStrictly) {
  // The fields are major, minor, patch, pre-release and build.
  EXPECT_EQ(shell::SemVer::parse("1.0.0"), (shell::SemVer{1, 0, 0, "", ""}));
  EXPECT_EQ(shell::SemVer::parse("10.20.30-alpha.1+build.007"),
            (shell::SemVer{10, 20, 30, "alpha.1", "build.007"}));
  EXPECT_EQ(shell::SemVer::parse("1.0.0-0A.is.legal"), (shell::SemVer{1, 0, 0, "0A.is.legal", ""}));
  EXPECT_EQ(shell::SemVer::parse("1.2.3+-x-"), (shell::SemVer{1, 2, 3, "", "-x-"}));
  // The largest 64-bit value is accepted as a part; one more, in the list below, is refused.
  EXPECT_EQ(shell::SemVer::parse("18446744073709551615.0.0")->major, 18446744073709551615u);

  // Refused: missing or extra parts, leading zeros, a "v" prefix, surrounding spaces, an empty
  // pre-release or build, a numeric pre-release with a leading zero, empty identifiers,
  // underscores and a second "+".
  for (const char* bad :
       {"",          "1",          "1.0",    "1.0.0.0",     "01.0.0",
        "1.00.0",    "1.0.00",     "1..0",   "v1.0.0",      " 1.0.0",
        "1.0.0 ",    "1.0.0-",     "1.0.0+", "1.0.0-01",    "1.0.0-a..b",
        "1.0.0-a_b", "1.0.0+a..b", "-1.0.0", "1.0.0-a+b+c", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(shell::SemVer::parse(bad).has_value()) << bad;
  }
}

// ---- Embedded assets ----------------------------------------------------------------------------

std::string redirect_page(std::string_view title) {
  // The expected page, byte for byte: the title given and a script that replaces the location with
  // SITE_URL.
  return "<!DOCTYPE html>\n"
         "<html lang=\"zh-CN\">\n"
         "  <head>\n"
         "    <meta charset=\"UTF-8\">\n"
         "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
         "    <title>" +
         std::string(title) +
         "</title>\n"
         "  </head>\n"
         "  <body>\n"
         "    <p>正在跳转...</p>\n"
         "    <script>location.replace(\"" +
         std::string(tavimo::SITE_URL) +
         "\");</script>\n"
         "  </body>\n"
         "</html>\n";
}

TEST(AssetTable, HoldsExactlyTheRedirectPageAndItsCopy) {
  const auto assets = tavimo::embedded_assets();
  ASSERT_EQ(assets.entries().size(), 2u);
  const auto* page = assets.find("/index.html");
  const auto* copy = assets.find("/index.html.bak-tavimo-20261125");
  ASSERT_NE(page, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(page->bytes, redirect_page("Tavimo"));
  EXPECT_EQ(copy->bytes, redirect_page("Brevano"));
  EXPECT_EQ(page->mime_type, "text/html");

  // Lookup is by exact path: no case folding, no normalising of dots or slashes, and no match on a
  // prefix.
  for (const char* missing : {"", "/", "index.html", "/INDEX.HTML", "/index.html/",
                              "/../index.html", "/index.htm", "/index.html.bak-tavimo"}) {
    EXPECT_EQ(assets.find(missing), nullptr) << missing;
  }
}

// ---- Permissions --------------------------------------------------------------------------------

shell::RequestOrigin remote(std::string window = "main") {
  // The window and webview labels, the page origin, and a flag that local() sets for the
  // application's own origin.
  return {window, window, "https://www.tavimo.com", false};
}
shell::RequestOrigin local() {
  return {"main", "main", "app://localhost", true};
}

TEST(Authority, EmptyGrantsRefuseEverythingWithTheDocumentedTexts) {
  const shell::Authority authority(shell::Catalogue::shell_default(), shell::Grants{});
  struct Case {
    std::string request;
    shell::RequestOrigin from;
    std::string refusal;
  };
  // A bare command name from the local origin is reported as "not found" rather than refused by
  // the ACL when grants are empty.
  const std::vector<Case> cases = {
      {"core:window|set_title", remote(), "Command core:window|set_title not allowed by ACL"},
      {"core:app|version", remote("child-0"), "Command core:app|version not allowed by ACL"},
      {"core:window|set_title", local(), "Command core:window|set_title not allowed by ACL"},
      {"dialog|message", remote(), "Command dialog|message not allowed by ACL"},
      {"no:such|thing", remote(), "Command no:such|thing not allowed by ACL"},
      {"greet", remote(), "Command greet not allowed by ACL"},
      {"greet", local(), "Command greet not found"},
  };
  for (const auto& c : cases) {
    auto decision = authority.check(c.request, c.from);
    EXPECT_FALSE(decision.allowed) << c.request;
    EXPECT_EQ(decision.refusal, c.refusal);
  }
}

TEST(Authority, GrantsApplyByWindowWebviewAndOrigin) {
  shell::Grants grants;
  // Each grant lists a command, then the window, webview and origin patterns it applies to.
  grants.allowed = {{"core:window|set_title", {"main"}, {"*"}, {"https://*.tavimo.com"}},
                    {"core:app|version", {"*"}, {"*"}, {"local"}},
                    {"greet", {"*"}, {"*"}, {"*"}}};
  // A deny entry wins over an allow entry for the same command, so child-* windows lose local
  // access to version.
  grants.denied = {{"core:app|version", {"child-*"}, {"*"}, {"local"}}};
  // With this set, bare commands from the local origin are checked against the ACL too, as the
  // last check shows.
  grants.commands_from_local_checked = true;
  const shell::Authority authority(shell::Catalogue::shell_default(), grants);

  EXPECT_TRUE(authority.check("core:window|set_title", remote()).allowed);
  EXPECT_FALSE(authority.check("core:window|set_title", remote("child-0")).allowed);
  EXPECT_FALSE(
      authority.check("core:window|set_title", {"main", "main", "https://evil.example", false})
          .allowed);
  EXPECT_FALSE(authority.check("core:window|set_title", local()).allowed);
  EXPECT_TRUE(authority.check("core:app|version", local()).allowed);
  EXPECT_FALSE(authority.check("core:app|version", {"child-1", "child-1", "", true}).allowed);
  EXPECT_FALSE(authority.check("core:app|version", remote()).allowed);
  // A granted bare command still needs the application's handler.
  EXPECT_EQ(authority.check("greet", remote()).refusal, "Command greet not found");
  EXPECT_TRUE(authority.check("greet", remote(), true).allowed);
  EXPECT_EQ(authority.check("other", local()).refusal, "Command other not allowed by ACL");
}

TEST(Catalogue, NamespacesAndPermissionIds) {
  const auto catalogue = shell::Catalogue::shell_default();
  std::vector<std::string> namespaces;
  // Namespaces come out in byte order.
  for (const auto& [ns, operations] : catalogue.operations) namespaces.push_back(ns);
  EXPECT_THAT(namespaces,
              ElementsAre("core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                          "core:resources", "core:tray", "core:webview", "core:window", "dialog"));
  // Each operation gives an allow and a deny id, in that order; an unknown namespace has none.
  EXPECT_THAT(catalogue.permissions("dialog"),
              ElementsAre("allow-ask", "deny-ask", "allow-confirm", "deny-confirm", "allow-message",
                          "deny-message", "allow-open", "deny-open", "allow-save", "deny-save"));
  EXPECT_THAT(catalogue.permissions("core:event"),
              ::testing::IsSupersetOf({"allow-emit-to", "deny-emit-to", "allow-listen"}));
  EXPECT_TRUE(catalogue.permissions("nope").empty());
}

// ---- Bridge -------------------------------------------------------------------------------------

TEST(Bridge, ParsesOnlyWellFormedMessages) {
  // The payload may be any JSON and is not checked here.
  auto ok = shell::bridge::parse(R"({"id":1,"request":"core:app|version","payload":{"a":[1]}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 1u);
  EXPECT_EQ(ok->name, "core:app|version");
  EXPECT_EQ(shell::bridge::parse(R"({"request":"x","id":9007199254740991})")->id,
            9007199254740991u);

  // The padding alone is kMaxMessageBytes long, so the whole message exceeds the limit.
  std::string oversized = R"({"id":1,"request":"x","payload":")" +
                          std::string(shell::bridge::kMaxMessageBytes, 'a') + "\"}";
  // Refused: ids above 2^53 − 1, negative, fractional or quoted ids; a missing id; a missing,
  // empty or non-string request; anything that is not a top-level object; invalid UTF-8; and
  // oversized text.
  for (const std::string& bad : std::vector<std::string>{
           R"({"id":9007199254740992,"request":"x"})", R"({"id":-1,"request":"x"})",
           R"({"id":1.5,"request":"x"})", R"({"id":"1","request":"x"})", R"({"request":"x"})",
           R"({"id":1})", R"({"id":1,"request":""})", R"({"id":1,"request":5})",
           R"([{"id":1,"request":"x"}])", R"("text")", "{", "", "null",
           "{\"id\":1,\"request\":\"\xff\"}", oversized}) {
    EXPECT_FALSE(shell::bridge::parse(bad).has_value()) << bad.substr(0, 60);
  }
}

TEST(Bridge, RejectScriptEscapesTheReason) {
  EXPECT_EQ(
      shell::bridge::reject_script(7, "a\"b\\</script>\n\xE2\x80\xA8"),
      R"(window.__shell_bridge&&window.__shell_bridge.settle(7,false,"a\"b\\</script>\n\u2028");)");
  // Invalid UTF-8 is replaced, not thrown on.
  EXPECT_EQ(shell::bridge::reject_script(1, "\xff"),
            R"(window.__shell_bridge&&window.__shell_bridge.settle(1,false,"\ufffd");)");
}

TEST(Bridge, HandleAnswersEveryRequestWithARejection) {
  using shell::bridge::handle;
  using shell::bridge::reject_script;
  const shell::Authority none(shell::Catalogue::shell_default(), shell::Grants{});
  EXPECT_EQ(handle(none, remote(), R"({"id":3,"request":"core:window|set_title","payload":"x"})"),
            reject_script(3, "Command core:window|set_title not allowed by ACL"));
  EXPECT_EQ(handle(none, local(), R"({"id":4,"request":"greet"})"),
            reject_script(4, "Command greet not found"));
  // Text that does not parse gets no reply at all, since there is no id to settle.
  EXPECT_EQ(handle(none, remote(), "nonsense"), std::nullopt);

  shell::Grants grants;
  grants.allowed = {{"core:app|version", {"*"}, {"*"}, {"local"}}};
  const shell::Authority some(shell::Catalogue::shell_default(), grants);
  // A command that passes the ACL is still rejected as not supported.
  EXPECT_EQ(handle(some, local(), R"({"id":5,"request":"core:app|version"})"),
            reject_script(5, "Command core:app|version not supported"));
}

// ---- Threads ------------------------------------------------------------------------------------

TEST(RunOnOwnThread, GivesTheStackAndNameAsked) {
  std::size_t stack = 0;
  // Larger than the system limit, so the check below sees the cut name.
  char name[32] = {};
  // The task runs on a new thread with the stack size and name asked for, and the call waits for
  // it to finish.
  auto ran = shell::run_on_own_thread("app-context-init", 8 * 1024 * 1024, [&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran.value());
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "app-context-ini");  // cut to the system's 15 bytes
}

TEST(RunOnOwnThread, ReportsAnExceptionAndAFailedStart) {
  // A thread that starts is reported as ok; value() is false when the task threw.
  auto threw = shell::run_on_own_thread("t", 1 << 20, [] { throw std::runtime_error("x"); });
  ASSERT_TRUE(threw.ok());
  EXPECT_FALSE(threw.value());

  // A stack of one byte cannot be given, so the thread never starts and an error with a message is
  // answered.
  auto refused = shell::run_on_own_thread("t", 1, [] {});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(FatalDeathTest, WritesOneLineAndExits) {
  // The whole of stderr must be the message and a single newline, and the exit code must be the
  // one passed.
  EXPECT_EXIT(shell::fatal("boom: 坏了", 101), ::testing::ExitedWithCode(101), "^boom: 坏了\n$");
}

}  // namespace
