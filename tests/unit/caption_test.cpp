// Caption cleaning of child windows and the QQ sign-in host test.
#include <gtest/gtest.h>

#include "app.hpp"
#include "build_settings.hpp"

namespace {

// Replaces every "S" in `pattern` by the site host.
std::string with_host(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == 'S') {
      out += tavimo::SITE_HOST;
    } else {
      out += c;
    }
  }
  return out;
}

struct CaptionCase {
  std::string_view title;  // "S" stands for the site host
  std::string_view caption;
};

TEST(SanitizeChildTitle, DocumentedCases) {
  const std::vector<CaptionCase> cases = {
      {"会员中心", "会员中心"},
      {"  会员中心  ", "会员中心"},
      {"- 会员中心 -", "- 会员中心 -"},
      {"会员中心 - Tavimo", "会员中心 - Tavimo"},
      {"会员中心 - S", "会员中心"},
      {"S", "Tavimo"},
      {"", "Tavimo"},
      {" \t\r\n ", "Tavimo"},
      {"https://S/vip/list", "/vip/list"},
      {"http://S/a_b_", "/a_b"},
      {"https://other.example/x", "other.example/x"},
      {"___会员中心---S", "会员中心"},
      {"- - 会员中心 - - S", "- 会员中心 -"},
      {"课程 _ S _", "课程 _"},
      {"S - https://S", "Tavimo"},
      {"HTTP://S", "HTTP://"},
      {"http://hthttp://tp://x", "http://x"},
      {"about:blank", "about:blank"},
      // The vertical bar.
      {"S | 会员中心 |", "会员中心"},
      {"S会员中心_|-", "会员中心"},
      {"S会员中心-|_", "会员中心-|"},
      // Matching is case-sensitive and joins are not scanned again.
      {"会员中心 - WWW.TAVIMO.COM", "会员中心 - WWW.TAVIMO.COM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavimo::sanitize_child_title(with_host(c.title)), c.caption) << c.title;
  }
}

TEST(SanitizeChildTitle, TrimsEveryUnicodeWhiteSpace) {
  const std::vector<std::string_view> spaces = {"\t",           "\n",           "\v",
                                                "\f",           "\r",           " ",
                                                "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                                                "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto space : spaces) {
    const std::string s(space);
    EXPECT_EQ(tavimo::sanitize_child_title(s + "课程" + s + s), "课程");
    // Inside the separator passes too: the dash goes once the space around it is trimmed.
    EXPECT_EQ(tavimo::sanitize_child_title(with_host("课程" + s + "-" + s + "S")), "课程");
    EXPECT_EQ(tavimo::sanitize_child_title(s), "Tavimo");
  }
  // Not white space: the zero-width space U+200B, the BOM and a lone continuation byte.
  for (std::string_view kept : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\x80"}) {
    const std::string s(kept);
    EXPECT_EQ(tavimo::sanitize_child_title(s + "课程"), s + "课程");
  }
}

TEST(SanitizeChildTitle, KeepsLongAndMalformedTitlesWhole) {
  const std::string long_title(100000, 'x');
  EXPECT_EQ(tavimo::sanitize_child_title(long_title), long_title);
  const std::string malformed = "\xE2\x80 \xff\xfe";
  EXPECT_EQ(tavimo::sanitize_child_title(malformed), "\xE2\x80 \xff\xfe");
}

TEST(IsQqAuth, DomainAndHostsBelowIt) {
  const std::string d(tavimo::QQ_AUTH_DOMAIN);
  struct Case {
    std::string host;
    bool qq;
  };
  const std::vector<Case> cases = {
      {d, true},
      {"a." + d, true},
      {"a.b." + d, true},
      {"." + d, true},
      {"GRAPH.QQ.COM", d == "graph.qq.com"},
      {"Login.Graph.Qq.Com", d == "graph.qq.com"},
      {"x" + d, false},
      {"evil-" + d, false},
      {d + ".", false},
      {d + ".evil.example", false},
      {d.substr(1), false},
      {"", false},
      {"qq.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tavimo::is_qq_auth(c.host), c.qq) << c.host;
}

}  // namespace
