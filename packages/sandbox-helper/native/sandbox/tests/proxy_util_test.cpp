// Pure helpers of the proxy's serving side: authority parsing, connect
// addresses, request targets, the upstream request, the proxy's own answers,
// SOCKS5 address encoding and the literal side of name resolution; and the
// byte relay of tunnels over loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "network/answers.h"
#include "network/forward.h"
#include "network/http_message.h"
#include "network/listeners.h"
#include "network/relay.h"
#include "network/resolve.h"
#include "network/runtime.h"
#include "network/socks.h"
#include "network/stderr_line.h"
#include "network/upstream_close.h"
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
        {"[::1]:70000x", "", -1, "number too large to fit in target type"},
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

TEST(FrameFieldsAsParsed, OneCodingListAndOneLength) {
    struct Case {
        HeaderList in;
        std::optional<std::uint64_t> length;
        HeaderList out;
    };
    const std::vector<Case> cases = {
        // Repeated coding lines join in the place of the first; other fields
        // keep their places and values.
        {{{"Transfer-Encoding", "gzip"}, {"X-A", "1"}, {"transfer-encoding", "chunked"}, {"X-A", "2"}},
         std::nullopt,
         {{"Transfer-Encoding", "gzip, chunked"}, {"X-A", "1"}, {"X-A", "2"}}},
        {{{"X-A", "1"}, {"Transfer-Encoding", "chunked"}},
         std::nullopt,
         {{"X-A", "1"}, {"Transfer-Encoding", "chunked"}}},
        // The length as the parser took it, on one line.
        {{{"Content-Length", "4, 4"}, {"X-A", "1"}}, 4, {{"Content-Length", "4"}, {"X-A", "1"}}},
        {{{"content-length", "4"}, {"X-A", "1"}, {"Content-Length", "04"}}, 4, {{"content-length", "4"}, {"X-A", "1"}}},
        {{{"X-A", "1"}}, std::nullopt, {{"X-A", "1"}}},
    };
    for (auto c : cases) {
        frame_fields_as_parsed(c.in, c.length);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(HeadWithoutOverriddenLength, DropsTheLengthOnlyBesideACoding) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        // Either order, any letter case, every length line, a folded one
        // with its continuation; the other lines stay as they were.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX-A: 1\r\nCONTENT-LENGTH: 5\r\ntransfer-encoding: gzip\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\ntransfer-encoding: gzip\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n 6\r\nX-A: 1\r\n\t2\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n\t2\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        // One of the two alone, or names that only look like them: unchanged.
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nX-A: 1\r\n Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(head_without_overridden_length(c.in), c.out);
    }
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
                                 {"Connection", "keep-alive, X-Named ,x-other"},
                                 {"Keep-Alive", "timeout=5"},
                                 {"X-Twice", "one"},
                                 {"x-twice", "two"},
                                 {"host", "evil.example"},
                                 {"x-named", "n"},
                                 {"X-Other", "o"},
                                 {"TE", "trailers"},
                                 {"Upgrade", "h2c"},
                                 {"connection", "Content-Length, transfer-encoding"},
                                 {"Content-Length", "0"}});
    request.version = 10;
    auto target = target_from_request(request);
    ASSERT_TRUE(target.has_value());
    auto up = build_upstream_request(std::move(request), *target);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->method, "POST");
    EXPECT_EQ(up->version, 10u);
    EXPECT_EQ(up->path_and_query, "/p?q");
    // The fields of the client's connection stay with it, but for those that
    // frame the body; the destination's connection is closed after its answer.
    const HeaderList expected = {{"accept", "a"},
                                 {"host", "example.com:8080"},
                                 {"x-twice", "one"},
                                 {"content-length", "0"},
                                 {"connection", "close"}};
    EXPECT_EQ(up->headers, expected);
}

TEST(BuildUpstreamRequest, HostAddedLastAndBracketed) {
    auto request = make_request("GET", "http://[::1]:8080/x", {{"Accept", "*/*"}});
    auto target = target_from_request(request);
    auto up = build_upstream_request(std::move(request), *target);
    ASSERT_TRUE(up.has_value());
    const HeaderList expected = {{"accept", "*/*"}, {"host", "[::1]:8080"}, {"connection", "close"}};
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
    EXPECT_TRUE(
        std::regex_match(http_date_now(), std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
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

TEST(StderrLines, ControlCharactersAreEscapedAndTheRestKept) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"plain text: 127.0.0.1:80", "plain text: 127.0.0.1:80"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("zero\0byte", 9), "zero\\0byte"},
        {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
        // C1 controls in UTF-8 (U+009B is a terminal's one-byte CSI); other
        // non-ASCII text stays as it is.
        // clang-format off
      {"\xc2\x9b" "2J caf\xc3\xa9 \xc2\xa0 end", "\\u{9b}2J caf\xc3\xa9 \xc2\xa0 end"},
        // clang-format on
        // A backslash is escaped too, so that a text holding a backslash and
        // an "n" never shows like one holding a line feed.
        {"x\\ny", "x\\\\ny"},
        {"x\ny", "x\\ny"},
        {"\\u{1b}\\", "\\\\u{1b}\\\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.shown) << c.text;
}

TEST(RuntimePlacement, FewestConnectionsFirstAndTheAcceptingWorkerKeepsItsOwn) {
    Runtime runtime(3);
    const asio::execution_context* first = &runtime.worker(0);
    std::vector<Placement> held;
    // One connection on each worker, whatever the order of turns.
    std::set<const asio::execution_context*> used;
    for (int i = 0; i < 3; ++i) {
        held.push_back(runtime.place());
        used.insert(held.back().context);
    }
    EXPECT_EQ(used.size(), 3u);
    // The accepting worker keeps its connections while it has at most one more
    // than the fewest (1 and 2 here); the next goes to another worker.
    for (int i = 0; i < 2; ++i) {
        held.push_back(runtime.place(first));
        EXPECT_EQ(held.back().context, first);
    }
    held.push_back(runtime.place(first));
    const asio::execution_context* elsewhere = held.back().context;
    EXPECT_NE(elsewhere, first);
    // A worker whose connections ended takes the next one.
    const asio::execution_context* emptied = nullptr;
    for (const auto* context : used) {
        if (context != first && context != elsewhere) emptied = context;
    }
    ASSERT_NE(emptied, nullptr);
    for (auto& p : held) {
        if (p.context == emptied) p.claim.reset();
    }
    EXPECT_EQ(static_cast<const asio::execution_context*>(runtime.place().context), emptied);
}

// The lookup pool starts with one thread and adds one only when a job finds
// every thread busy, never more than its limit; jobs beyond it wait their
// turn, and a stopped pool drops the jobs it has not started.
TEST(BlockingPoolGrowth, ThreadsStartWhenJobsNeedThem) {
    BlockingPool pool(3);
    EXPECT_EQ(pool.thread_count(), 0u);
    ASSERT_TRUE(pool.start());
    ASSERT_TRUE(pool.start());
    EXPECT_EQ(pool.thread_count(), 1u);

    // One job at a time: the threads that ran earlier ones take the next. A
    // thread that has just handed its result over may not be idle yet, which
    // can add a thread now and then on a slow machine, but never one a job.
    {
        BlockingPool reused(64);
        for (int i = 0; i < 20; ++i) {
            std::promise<void> done;
            reused.post([&] { done.set_value(); });
            done.get_future().wait();
        }
        EXPECT_LE(reused.thread_count(), 10u);
    }

    // Five jobs that block together: three threads, the last two jobs wait.
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int finished = 0;
    bool release = false;
    for (int i = 0; i < 5; ++i) {
        pool.post([&] {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            ++finished;
            changed.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == 3; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(running, 3);
        EXPECT_EQ(pool.thread_count(), 3u);
        release = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished == 5; }));
    }
    EXPECT_EQ(pool.thread_count(), 3u);

    // After stop() nothing more runs: a job posted then is dropped, not
    // queued for a thread, and no thread is started for it. join() waits for
    // every thread, so a job that one of them took would have run by then.
    pool.stop();
    std::atomic<bool> ran = false;
    pool.post([&] { ran = true; });
    pool.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.thread_count(), 0u);
}

// A job may stop and join the pool it runs on (as the process's exit does
// from whichever thread calls it): the other threads are joined, and the
// job's own thread, which cannot wait for itself, ends by itself afterwards.
TEST(BlockingPoolJoin, AJoinFromOneOfItsOwnThreadsLeavesThatThreadToEndByItself) {
    // Outlives the thread that ends by itself.
    static BlockingPool pool(4);
    ASSERT_TRUE(pool.start());
    // A thread busy until released, which the join must wait for; the joining
    // job then runs on another one.
    std::promise<void> release;
    std::promise<void> busy_started;
    std::atomic<bool> busy_ended = false;
    pool.post([&, done = release.get_future().share()] {
        busy_started.set_value();
        done.wait();
        busy_ended = true;
    });
    busy_started.get_future().wait();

    std::promise<pid_t> joined;
    pool.post([&] {
        release.set_value();
        pool.stop();
        pool.join();
        joined.set_value(::gettid());
    });
    auto result = joined.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const pid_t own = result.get();
    EXPECT_TRUE(busy_ended);
    EXPECT_EQ(pool.thread_count(), 0u);
    // The joining thread goes on, finds the pool stopped and ends.
    const std::string task = "/proc/self/task/" + std::to_string(own);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(::access(task.c_str(), F_OK), 0) << "the joining thread is still running";
}

TEST(AcceptErrors, OnlyConnectionFailuresAreRetriedAtOnce) {
    namespace error = boost::asio::error;
    EXPECT_TRUE(is_per_connection_accept_error(error::connection_aborted));
    EXPECT_TRUE(is_per_connection_accept_error(error::connection_reset));
    EXPECT_FALSE(is_per_connection_accept_error(error::no_descriptors));
    EXPECT_FALSE(is_per_connection_accept_error(error::no_buffer_space));
    EXPECT_FALSE(is_per_connection_accept_error(error::no_memory));
}

// A watch on waiting connections that cannot start, for want of descriptors,
// gives back what it made: with one descriptor free, its epoll set takes it
// and its wake-up descriptor is refused; with none free, nothing is made.
// Each case runs in a child of its own, whose watch is then never started.
TEST(CloseWatch, AStartRefusedForWantOfDescriptorsLeavesNoneOpen) {
    for (const int spare : {1, 0}) {
        SCOPED_TRACE(std::to_string(spare) + " descriptor(s) free");
        const pid_t child = ::fork();
        if (child == 0) {
            // Every number up to the highest in use taken, then the limit set
            // just above, so that exactly `spare` numbers are free.
            int highest = 0;
            for (int fd = 0; fd < 4096; ++fd) {
                if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
            }
            for (int fd = 0; fd < highest; ++fd) {
                if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDONLY) < 0) ::_exit(2);
            }
            const rlimit limit{static_cast<rlim_t>(highest + 1 + spare), static_cast<rlim_t>(highest + 1 + spare)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
            sandbox::start_close_watch();
            for (int fd = highest + 1; fd < highest + 1 + spare; ++fd) {
                if (::fcntl(fd, F_GETFD) >= 0) ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not leave exactly the free descriptors wanted";
        EXPECT_NE(WEXITSTATUS(status), 1) << "a descriptor of the watch was left open";
    }
}

// ---------------------------------------------------------------------------
// The byte relay, driven over real loopback sockets.

namespace relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair of loopback sockets: `near` on `ioc`, `far` blocking on a
// context of the test's own.
struct SocketPair {
    tcp::socket near;
    tcp::socket far;
};

SocketPair connected_pair(asio::io_context& ioc, asio::io_context& far_ioc) {
    auto acceptor = bind_loopback(ioc);
    if (!acceptor) throw std::runtime_error(acceptor.error());
    tcp::socket far(far_ioc);
    far.connect(acceptor->local_endpoint());
    tcp::socket near = acceptor->accept();
    return {std::move(near), std::move(far)};
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Reads until the end of the stream; the text of a failure ends it too.
std::string read_to_end(tcp::socket& socket, std::string* failure = nullptr) {
    std::string out;
    std::array<char, 65536> buffer;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        out.append(buffer.data(), n);
        if (ec) {
            if (ec != asio::error::eof && failure) *failure = ec.message();
            return out;
        }
    }
}

TEST(Relay, BulkBothWaysWithReadAheadFirstAndHalfCloses) {
    // Far more than the sockets' buffers hold, so that writes must wait for a
    // slow reader; each side ends its stream while the other still sends.
    const std::string up = pattern(24 << 20, 1);
    const std::string down = pattern(20 << 20, 2);
    asio::io_context setup;
    asio::io_context far_ioc;
    auto client = connected_pair(setup, far_ioc);
    auto target = connected_pair(setup, far_ioc);
    auto a_socket = std::make_shared<TcpByteStream>(std::move(client.near), std::string("ahead:"));
    auto b_socket = std::make_shared<TcpByteStream>(std::move(target.near));

    std::string got_up;
    std::string got_down;
    std::thread client_writer([&] {
        asio::write(client.far, asio::buffer(up));
        client.far.shutdown(tcp::socket::shutdown_send);
    });
    std::thread target_writer([&] {
        asio::write(target.far, asio::buffer(down));
        target.far.shutdown(tcp::socket::shutdown_send);
    });
    std::thread target_reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        got_up = read_to_end(target.far);
    });
    std::thread client_reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        got_down = read_to_end(client.far);
    });
    asio::co_spawn(
        setup,
        [&]() -> asio::awaitable<void> {
            auto failure = co_await relay_bytes(a_socket, b_socket);
            EXPECT_EQ(failure, std::nullopt);
            a_socket->abort();
            b_socket->abort();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    setup.run();
    for (auto* t : {&client_writer, &target_writer, &target_reader, &client_reader}) t->join();
    EXPECT_EQ(got_up.size(), up.size() + 6);
    EXPECT_TRUE(got_up == "ahead:" + up);
    EXPECT_EQ(got_down.size(), down.size());
    EXPECT_TRUE(got_down == down);
}

TEST(Relay, ResetEndsBothDirectionsWithTheSystemText) {
    asio::io_context setup;
    asio::io_context far_ioc;
    auto client = connected_pair(setup, far_ioc);
    auto target = connected_pair(setup, far_ioc);
    auto a_socket = std::make_shared<TcpByteStream>(std::move(client.near));
    auto b_socket = std::make_shared<TcpByteStream>(std::move(target.near));
    std::optional<std::string> failure;
    asio::co_spawn(
        setup,
        [&]() -> asio::awaitable<void> {
            failure = co_await relay_bytes(a_socket, b_socket);
            a_socket->abort();
            b_socket->abort();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    std::thread target_side([&] {
        // Take some bytes, then reset the connection.
        std::array<char, 5> first;
        asio::read(target.far, asio::buffer(first));
        target.far.set_option(asio::socket_base::linger(true, 0));
        target.far.close();
    });
    asio::write(client.far, asio::buffer(std::string("hello")));
    setup.run();
    target_side.join();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, "Connection reset by peer (os error 104)");
    // The client's connection was closed too.
    std::string error;
    EXPECT_EQ(read_to_end(client.far, &error), "");
}

// A stream that is not a TCP socket: hands out its input in small pieces and
// collects what is written to it.
class MemoryStream final : public ByteStream {
public:
    explicit MemoryStream(std::string input) : input_(std::move(input)) {}
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        const std::size_t n = std::min({buffer.size(), input_.size() - pos_, std::size_t{1000}});
        std::memcpy(buffer.data(), input_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    asio::awaitable<void> write_all(asio::const_buffer buffer) override {
        EXPECT_FALSE(ended);
        output.append(static_cast<const char*>(buffer.data()), buffer.size());
        co_return;
    }
    asio::awaitable<void> shutdown_send() override {
        ended = true;
        co_return;
    }
    void abort() override {}
    std::string output;
    bool ended = false;

private:
    std::string input_;
    std::size_t pos_ = 0;
};

TEST(Relay, TcpToAnotherKindOfStream) {
    const std::string up = pattern(6 << 20, 3);
    const std::string down = pattern(5 << 20, 4);
    asio::io_context setup;
    asio::io_context far_ioc;
    auto client = connected_pair(setup, far_ioc);
    auto a_socket = std::make_shared<TcpByteStream>(std::move(client.near), std::string("ahead:"));
    auto memory = std::make_shared<MemoryStream>(down);
    std::string got_down;
    std::thread client_side([&] {
        std::thread writer([&] {
            asio::write(client.far, asio::buffer(up));
            client.far.shutdown(tcp::socket::shutdown_send);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        got_down = read_to_end(client.far);
        writer.join();
    });
    std::optional<std::string> failure = std::string("not run");
    asio::co_spawn(
        setup,
        [&]() -> asio::awaitable<void> {
            failure = co_await relay_bytes(a_socket, memory);
            a_socket->abort();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    setup.run();
    client_side.join();
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_TRUE(memory->ended);
    EXPECT_TRUE(memory->output == "ahead:" + up);
    EXPECT_TRUE(got_down == down);
}

}  // namespace relay

}  // namespace
}  // namespace sandbox
