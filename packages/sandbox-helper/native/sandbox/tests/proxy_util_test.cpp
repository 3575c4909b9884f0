// Pure helpers of the proxy's serving side: authority parsing, connect
// addresses, request targets, the upstream request, the proxy's own answers,
// SOCKS5 address encoding and the literal side of name resolution.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "network/proxy.h"
#include "network/socks.h"
#include "network/util.h"

namespace sandbox {
namespace {

struct AuthorityCase {
  std::string input;
  std::string host;
  int port;           // -1 when an error is expected
  std::string error;  // the message after "proxy request error: "
};

TEST(ParseAuthority, TableWithDefaultPort443) {
  const std::vector<AuthorityCase> cases = {
      {"example.com", "example.com", 443, ""},
      {"example.com:8443", "example.com", 8443, ""},
      {"  example.com:8443 \t", "example.com", 8443, ""},
      {"\u00a0example.com:8443\u3000", "example.com", 8443, ""},
      {"user@localhost:8080", "localhost", 8080, ""},
      {"a@b@localhost", "localhost", 443, ""},
      {"example.com:0", "example.com", 0, ""},
      {"example.com:00080", "example.com", 80, ""},
      {"example.com:", "", -1, "cannot parse integer from empty string"},
      {"example.com:70000", "", -1, "number too large to fit in target type"},
      {"example.com:65535", "example.com", 65535, ""},
      {"example.com:65536", "", -1, "number too large to fit in target type"},
      {"example.com:https", "example.com:https", 443, ""},
      {"Example.COM", "Example.COM", 443, ""},
      {"[::1]", "::1", 443, ""},
      {"[::1]:8443", "::1", 8443, ""},
      {"[::1]:+8443", "::1", 8443, ""},
      {"[::1]tail", "::1", 443, ""},
      {"[]:80", "", 80, ""},
      {"[::1", "", -1, "invalid IPv6 host"},
      {"[::1]:", "", -1, "cannot parse integer from empty string"},
      {"[::1]:x", "", -1, "invalid digit found in string"},
      {"[::1]:+", "", -1, "invalid digit found in string"},
      {"[::1]:-1", "", -1, "invalid digit found in string"},
      {"[::1]:99999", "", -1, "number too large to fit in target type"},
      {"::1", ":", 1, ""},
      {"fe80::abcd", "fe80::abcd", 443, ""},
      {"", "", 443, ""},
      {"user@", "", 443, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: '" + c.input + "'");
    auto r = parse_authority(c.input, 443);
    if (c.port < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ProxyErrorKind::Request);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(format_proxy_error(r.error()), "proxy request error: " + c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(ParseAuthority, DefaultPortIsTheCallers) {
  EXPECT_EQ(parse_authority("example.com", 80)->port, 80);
  EXPECT_EQ(parse_authority("[::1]junk", 80)->port, 80);
}

TEST(FormatHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(format_host_port("::1", 443), "[::1]:443");
  EXPECT_EQ(format_host_port("example.com", 80), "example.com:80");
  EXPECT_EQ(format_host_port("", 0), ":0");
  EXPECT_EQ(format_host_port("a:b", 65535), "[a:b]:65535");
}

TEST(BlockPage, LinesAndSanitizedTokens) {
  EXPECT_EQ(block_page_body("blocked.example", 443, DecisionReason::DenyList, std::string("*.example")),
            "Blocked by sandbox network policy\nDestination: blocked.example:443\nReason: deny list\n"
            "Matched rule: *.example\n");
  EXPECT_EQ(block_page_body("::1", 443, DecisionReason::DenyList, std::string("10.0.0.0/8")),
            "Blocked by sandbox network policy\nDestination: __1:443\nReason: deny list\n"
            "Matched rule: 10.0.0.0_8\n");
  EXPECT_EQ(block_page_body("", 80, DecisionReason::AllowList, std::nullopt),
            "Blocked by sandbox network policy\nDestination: _:80\nReason: not on allow list\n");

  const std::vector<std::pair<DecisionReason, std::string>> reasons = {
      {DecisionReason::DenyList, "deny list"},
      {DecisionReason::AllowList, "not on allow list"},
      {DecisionReason::DefaultDeny, "not on allow list"},
      {DecisionReason::DefaultAllow, "allowed by default"},
      {DecisionReason::PolicyInvalid, "policy invalid"},
      {DecisionReason::UnsupportedProtocol, "unsupported protocol"},
  };
  for (const auto& [reason, text] : reasons) {
    EXPECT_EQ(block_page_body("h", 1, reason, std::nullopt),
              "Blocked by sandbox network policy\nDestination: h:1\nReason: " + text + "\n");
  }
}

TEST(PlainTextResponses, StatusOneHeaderAndBodyUnchanged) {
  std::vector<std::pair<ProxyResponse, unsigned>> cases;
  cases.emplace_back(forbidden_response("page\n"), 403);
  cases.emplace_back(bad_request_response("Missing CONNECT authority"), 400);
  cases.emplace_back(bad_gateway_response("Failed to connect to target: x"), 502);
  for (const auto& [response, status] : cases) {
    EXPECT_EQ(response.status, status);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Content-Type");
    EXPECT_EQ(response.headers[0].second, "text/plain");
    EXPECT_FALSE(response.forwarded);
    EXPECT_FALSE(response.upgrade);
  }
  EXPECT_EQ(cases[1].first.body, "Missing CONNECT authority");
}

TEST(RequestUri, Forms) {
  auto origin = parse_request_uri("/index.html?q=1");
  EXPECT_FALSE(origin.scheme);
  EXPECT_FALSE(origin.authority);
  EXPECT_EQ(origin.path_and_query, "/index.html?q=1");

  auto absolute = parse_request_uri("HTTP://Example.com:8080/a/b?c#frag");
  EXPECT_EQ(absolute.scheme, "http");
  EXPECT_EQ(absolute.authority, "Example.com:8080");
  EXPECT_EQ(absolute.path_and_query, "/a/b?c");

  auto no_path = parse_request_uri("https://example.com");
  EXPECT_EQ(no_path.scheme, "https");
  EXPECT_EQ(no_path.authority, "example.com");
  EXPECT_EQ(no_path.path_and_query, "");

  auto other = parse_request_uri("FTP://host/x");
  EXPECT_EQ(other.scheme, "FTP");

  auto authority = parse_request_uri("example.com:443");
  EXPECT_FALSE(authority.scheme);
  EXPECT_EQ(authority.authority, "example.com:443");
}

ProxyRequest make_request(std::string method, std::string target, HeaderList headers) {
  ProxyRequest r;
  r.method = std::move(method);
  r.uri = parse_request_uri(target);
  r.headers = std::move(headers);
  return r;
}

TEST(TargetFromRequest, Table) {
  struct Case {
    std::string target;
    HeaderList headers;
    RequestTarget expected;
  };
  const std::vector<Case> cases = {
      {"/index.html?q=1", {{"Host", "example.com"}}, {"http", "example.com", 80, "/index.html?q=1"}},
      {"http://example.com:8080", {{"Host", "other.example"}}, {"http", "example.com", 8080, "/"}},
      {"HTTP://Example.com/", {}, {"http", "Example.com", 80, "/"}},
      {"https://example.com/", {}, {"https", "example.com", 443, "/"}},
      {"ftp://example.com/f", {}, {"ftp", "example.com", 80, "/f"}},
      {"http://user:pw@example.com/", {}, {"http", "example.com", 80, "/"}},
      {"http://[::1]:8080/x", {}, {"http", "::1", 8080, "/x"}},
      {"example.com:81", {}, {"http", "example.com", 81, "/"}},
      {"http:///p", {{"host", "h.example:9"}}, {"http", "h.example", 9, "/p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = target_from_request(make_request("GET", c.target, c.headers));
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(*t, c.expected);
  }
}

TEST(TargetFromRequest, Errors) {
  const std::vector<std::pair<HeaderList, std::string>> cases = {
      {{}, "missing host header"},
      {{{"Host", "caf\xc3\xa9.example"}}, "failed to convert header to a str"},
      {{{"Host", "example.com:"}}, "cannot parse integer from empty string"},
  };
  for (const auto& [headers, message] : cases) {
    auto t = target_from_request(make_request("GET", "/", headers));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(format_proxy_error(t.error()), "proxy request error: " + message);
  }
  // A tab is accepted in the Host value; the parsed host keeps it trimmed.
  auto tab = target_from_request(make_request("GET", "/", {{"Host", "\texample.com"}}));
  ASSERT_TRUE(tab.has_value());
  EXPECT_EQ(tab->host, "example.com");
}

TEST(BuildUpstreamRequest, HeaderRules) {
  auto request = make_request("POST", "http://example.com:8080/p?q",
                              {{"Accept", "a"},
                               {"Host", "client.example"},
                               {"Proxy-Authorization", "Basic x"},
                               {"PROXY-CONNECTION", "keep-alive"},
                               {"Connection", "keep-alive"},
                               {"Keep-Alive", "timeout=5"},
                               {"X-Twice", "one"},
                               {"x-twice", "two"},
                               {"host", "evil.example"}});
  request.version = 10;
  auto target = target_from_request(request);
  ASSERT_TRUE(target.has_value());
  auto up = build_upstream_request(std::move(request), *target);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->method, "POST");
  EXPECT_EQ(up->version, 10u);
  EXPECT_EQ(up->path_and_query, "/p?q");
  const HeaderList expected = {{"accept", "a"},
                               {"host", "example.com:8080"},
                               {"connection", "keep-alive"},
                               {"keep-alive", "timeout=5"},
                               {"x-twice", "one"}};
  EXPECT_EQ(up->headers, expected);
}

TEST(BuildUpstreamRequest, HostAddedLastAndBracketed) {
  auto request = make_request("GET", "http://[::1]:8080/x", {{"Accept", "*/*"}});
  auto target = target_from_request(request);
  auto up = build_upstream_request(std::move(request), *target);
  ASSERT_TRUE(up.has_value());
  const HeaderList expected = {{"accept", "*/*"}, {"host", "[::1]:8080"}};
  EXPECT_EQ(up->headers, expected);
}

TEST(BuildUpstreamRequest, AuthorityMustBeValid) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exa mple.com", "invalid uri character"},
      {"a/b", "invalid uri character"},
      {"a%41", "invalid authority"},
  };
  for (const auto& [host, message] : cases) {
    auto request = make_request("GET", "/", {{"Host", host}});
    auto target = target_from_request(request);
    ASSERT_TRUE(target.has_value());
    auto up = build_upstream_request(std::move(request), *target);
    ASSERT_FALSE(up.has_value()) << host;
    EXPECT_EQ(format_proxy_error(up.error()), "proxy request error: " + message);
  }
  EXPECT_EQ(check_uri_authority("a:b:c:d:e:f:g:h:i:j"), "invalid authority");
  EXPECT_EQ(check_uri_authority("[::1]:80"), std::nullopt);
  EXPECT_EQ(check_uri_authority("[fe80::1%25eth0]:80"), std::nullopt);
}

TEST(Resolution, LiteralsAnswerThemselves) {
  auto v4 = lookup_host_blocking("127.0.0.1", 80);
  ASSERT_EQ(v4.addresses.size(), 1u);
  EXPECT_EQ(v4.addresses[0].to_string(), "127.0.0.1");
  auto v6 = lookup_host_blocking("::1", 80);
  ASSERT_EQ(v6.addresses.size(), 1u);
  EXPECT_EQ(v6.addresses[0].to_string(), "::1");
}

TEST(Resolution, ZeroByteNameResolvesToNothing) {
  // "localhost\0.evil" must not be looked up as "localhost".
  auto r = lookup_host_blocking(std::string("localhost\0.evil", 15), 80);
  EXPECT_TRUE(r.addresses.empty());
  // Nor is an address literal cut short at the zero byte.
  auto literal = lookup_host_blocking(std::string("127.0.0.1\0.evil", 15), 80);
  EXPECT_TRUE(literal.addresses.empty());
}

TEST(Socks, BoundAddressEncoding) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(encode_bound_address(tcp::endpoint(make_address("10.1.2.3"), 0x1F90)),
            (std::vector<std::uint8_t>{0x01, 10, 1, 2, 3, 0x1F, 0x90}));
  auto v6 = encode_bound_address(tcp::endpoint(make_address("::1"), 443));
  ASSERT_EQ(v6.size(), 19u);
  EXPECT_EQ(v6[0], 0x04);
  EXPECT_EQ(v6[16], 1);
  EXPECT_EQ(v6[17], 0x01);
  EXPECT_EQ(v6[18], 0xBB);
  EXPECT_EQ(fallback_bound_address(), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0}));
}

TEST(Socks, Ipv6HostTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"::", "::"},
      {"::1", "::1"},
      {"::2", "::2"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {"fe80::", "fe80::"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
  };
  for (const auto& [input, text] : cases) {
    EXPECT_EQ(ipv6_host_text(boost::asio::ip::make_address_v6(input).to_bytes()), text) << input;
  }
}

TEST(HttpDate, ImfFixdate) {
  EXPECT_TRUE(std::regex_match(http_date_now(),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << http_date_now();
}

TEST(Socks, ErrorTexts) {
  EXPECT_EQ((SocksError{SocksError::Kind::Io, "early eof"}.text()), "SOCKS IO error: early eof");
  EXPECT_EQ((SocksError{SocksError::Kind::Protocol, "x"}.text()), "SOCKS protocol error: x");
  EXPECT_EQ((SocksError{SocksError::Kind::PolicyDenied, "h:1 denied by policy"}.text()),
            "SOCKS policy denied: h:1 denied by policy");
}

TEST(AcceptErrors, OnlyConnectionFailuresAreRetriedAtOnce) {
  namespace error = boost::asio::error;
  EXPECT_TRUE(is_per_connection_accept_error(error::connection_aborted));
  EXPECT_TRUE(is_per_connection_accept_error(error::connection_reset));
  EXPECT_FALSE(is_per_connection_accept_error(error::no_descriptors));
  EXPECT_FALSE(is_per_connection_accept_error(error::no_buffer_space));
  EXPECT_FALSE(is_per_connection_accept_error(error::no_memory));
}

}  // namespace
}  // namespace sandbox
