// The decision log: its text helpers, the exact lines, opening and its
// notices, close-on-exec, and whole lines when two processes append at once.
#include "network/logging.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace sandbox {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// 2024-02-29T12:34:56Z as 100-nanosecond units since 1601.
constexpr std::uint64_t kLeapDay = 1709210096ULL * 10'000'000ULL + win32::kFileTimeUnixEpoch;

using sandbox_test::read_file;
using sandbox_test::TempDir;

// Captures what is written to file descriptor 2 while `body` runs.
template <class F>
std::string capture_stderr(F&& body) {
    // Text already buffered for the real stderr has to leave before descriptor 2 is switched, or
    // it would land in the capture and break the exact comparisons below.
    std::fflush(stderr);
    const TempDir dir("sbx-stderr");
    const int capture = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // This duplicate is what brings the real stderr back. The restore is plain code after the
    // call, so `body` has to return normally for it to run.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture, STDERR_FILENO);
    body();
    // Flushed while descriptor 2 still points at the capture file; any later and buffered output
    // of `body` would go to the real stderr.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(capture);
    return read_file(dir / "stderr");
}

// A final newline adds no empty entry, and a tail without one is kept as a line: "a\nb\n" and
// "a\nb" both give {"a", "b"}. Empty lines in the middle stay, so a stray blank line changes the
// count the callers check. Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Replacement goes by code point, not by byte: the two bytes of U+00E9 become one underscore, and
// the three characters of the Japanese and emoji case become three. Neighbouring replacements are
// not merged, so ": " turns into "__". An empty token becomes "_", which keeps the field from
// being blank.
TEST(LogText, SanitizeLogToken) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", "_"},
        {"\u00e9", "_"},
        {"two words", "two_words"},
        {"net log.jsonl", "net_log.jsonl"},
        {"a*b-c.d_e09AZ", "a*b-c.d_e09AZ"},
        {"\u65e5\u672c\U0001F600", "___"},
        {"proxy policy error: x (y)", "proxy_policy_error__x__y_"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_log_token(c.in), c.out) << c.in;
}

TEST(LogText, Sha256Hex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LogText, NormalizeAndSanitizeHost) {
    struct Case {
        std::string_view host;
        std::string_view normalized;
        std::string_view logged;
    };
    const Case cases[] = {
        {"Example.COM.", "example.com", "example.com"},
        {"[::1]:443", "::1", "__1"},
        {"::1", ":", "_"},
        {"2001:db8::1", "2001:db8:", "2001_db8_"},
        {"fe80::1ab", "fe80::1ab", "fe80__1ab"},
        {"user@Host.example:8080", "host.example", "host.example"},
        {"a@b@C.org", "c.org", "c.org"},
        {"[::1", "[::1", "___1"},
        {" example.com.:443 ", "example.com", "example.com"},
        {"example.com:", "example.com", "example.com"},
        {"", "", "_"},
        {"\u00c9COLE.fr", "\u00e9cole.fr", "_cole.fr"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_log_host(c.host), c.normalized) << c.host;
        // The log applies both steps in this order. Sanitizing first would turn the '@', ':' and
        // brackets that normalizing looks for into underscores.
        EXPECT_EQ(sanitize_log_token(normalize_log_host(c.host)), c.logged) << c.host;
    }
}

// The input counts 100-nanosecond ticks, and the fraction takes the shortest of zero, three, six
// or nine digits that loses nothing. 1'230'000 ticks are 123 ms and print as ".123"; 1'234'567
// ticks need nine digits, the last two being 00 because a tick is 100 ns.
TEST(LogText, Rfc3339Fractions) {
    EXPECT_EQ(format_rfc3339(win32::kFileTimeUnixEpoch), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339(kLeapDay), "2024-02-29T12:34:56+00:00");
    EXPECT_EQ(format_rfc3339(kLeapDay + 1'230'000), "2024-02-29T12:34:56.123+00:00");
    EXPECT_EQ(format_rfc3339(kLeapDay + 1'234'560), "2024-02-29T12:34:56.123456+00:00");
    EXPECT_EQ(format_rfc3339(kLeapDay + 1'234'567), "2024-02-29T12:34:56.123456700+00:00");
    // One tick short of 366 days after the leap day. It crosses a year end and a February of 28
    // days, and its fraction is the largest one possible, so rounding up would show as 12:34:56.
    EXPECT_EQ(format_rfc3339(kLeapDay + 10'000'000ULL * 86'400 * 366 - 1), "2025-03-01T12:34:55.999999900+00:00");
}

TEST(LogText, AddressTexts) {
    struct Case {
        const char* in;
        std::string_view out;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"::", "::"},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "::102:304"},
        {"fe80::1ab", "fe80::1ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_ip_address(ip::make_address(c.in)), c.out) << c.in;
}

TEST(LogText, SessionId) {
    const std::string id = generate_session_id();
    // The match covers the whole id: this process's pid, then a positive number without leading
    // zeros.
    EXPECT_TRUE(std::regex_match(id, std::regex("sbx-" + std::to_string(::getpid()) + "-[1-9][0-9]*"))) << id;
}

TEST(LogLines, DecisionLineExactly) {
    // The largest 32-bit pid shows that the number is printed unsigned; a signed conversion would
    // give -1. Formatting needs no log file, so the last field is null.
    DecisionLogger logger{"sbx-42-1700000000000", 4294967295u, nullptr};
    const auto resolved = std::vector<ip::address>{ip::make_address("127.0.0.1"), ip::make_address("::1")};
    const std::string line = format_decision_line(logger, kLeapDay + 1'230'000, "connect", "Example.COM", 443, resolved,
                                                  Decision::Allow, DecisionReason::AllowList, "*.Example.com");
    // The host is lowercased, but the matched rule keeps its capitals. Resolved addresses appear
    // as digests in the order given, not as readable text. The comparison is byte for byte, so key
    // order and the absence of spaces are part of the format.
    EXPECT_EQ(line, R"({"timestamp":"2024-02-29T12:34:56.123+00:00","session_id":"sbx-42-1700000000000",)"
                    R"("pid":4294967295,"url":"connect://example.com:443",)"
                    R"("url_hash":"eaede4d08195502b359b675fdddbbc0380bc8dbf90cc3b7fc7c5229cf8661e03",)"
                    R"("host":"example.com",)"
                    R"("host_hash":"78bf3867d93a44c63b54337fec18517c54021b72e709d188227fccaf507a490e",)"
                    R"("port":443,"protocol":"connect",)"
                    R"("resolved_ips":["12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0",)"
                    R"("eff8e7ca506627fe15dda5e0e512fcaad70b6d520f37cc76597fdb4f2d83a1a3"],)"
                    R"("decision":"allow","reason":"allow_list","matched_rule":"*.Example.com",)"
                    R"("matched_rule_hash":"bc089158da707412b688e19d5de4b29597b3c9ae4fefa59fb609dfa5cbf8748c"})");
}

TEST(LogLines, DecisionLineKeyByKey) {
    DecisionLogger logger{"s\"1", 7u, nullptr};
    const std::string line = format_decision_line(logger, kLeapDay, "http", "user@Host.example:8080", 80, {},
                                                  Decision::Deny, DecisionReason::DefaultDeny, std::nullopt);
    // ordered_json keeps the keys as they stand in the text; plain nlohmann::json would sort them,
    // and the order check below would mean nothing.
    const auto parsed = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "session_id", "pid", "url", "url_hash", "host", "host_hash",
                                              "port", "protocol", "resolved_ips", "decision", "reason", "matched_rule",
                                              "matched_rule_hash"}));
    EXPECT_EQ(parsed["timestamp"], "2024-02-29T12:34:56+00:00");
    EXPECT_EQ(parsed["session_id"], "s\"1");
    EXPECT_EQ(parsed["pid"], 7);
    // The port comes from the port argument, 80, and not from the 8080 inside the host text, which
    // is dropped along with the user name.
    EXPECT_EQ(parsed["url"], "http://host.example:80");
    EXPECT_EQ(parsed["url_hash"], "a96dca820286720ba33a7630ccbdddd12800927fc4c7773394084e2108c87f25");
    EXPECT_EQ(parsed["host"], "host.example");
    EXPECT_EQ(parsed["host_hash"], "994b51e5790293f50efae8e5a7fdaf72df06082cb4017dda1065988c69eff599");
    EXPECT_EQ(parsed["resolved_ips"], nlohmann::json::array());
    EXPECT_TRUE(line.find(R"("resolved_ips":[],)") != std::string::npos);
    EXPECT_EQ(parsed["decision"], "deny");
    EXPECT_EQ(parsed["reason"], "default_deny");
    // A missing rule gives JSON null in both rule fields, which differs from a rule that is
    // present but empty, checked below.
    EXPECT_TRUE(parsed["matched_rule"].is_null());
    EXPECT_TRUE(parsed["matched_rule_hash"].is_null());

    const std::string empty_host = format_decision_line(logger, kLeapDay, "socks5", "", 0, {}, Decision::Deny,
                                                        DecisionReason::DenyList, std::string());
    const auto e = nlohmann::json::parse(empty_host);
    EXPECT_EQ(e["host"], "_");
    EXPECT_EQ(e["url"], "socks5://_:0");
    // The digest is taken before sanitizing: the host reads "_" but hashes as the empty text. The
    // same holds for the rule.
    EXPECT_EQ(e["host_hash"], sha256_hex(""));
    EXPECT_EQ(e["matched_rule"], "_");
    EXPECT_EQ(e["matched_rule_hash"], sha256_hex(""));
}

TEST(LogLines, EventLineEscapes) {
    DecisionLogger logger{"sbx-1-2", 3u, nullptr};
    const std::string line = format_event_line(logger, kLeapDay, "say \"hi\"\\\n\t\x01\x1f\u00e9");
    EXPECT_EQ(line, R"({"event":"debug","timestamp":"2024-02-29T12:34:56+00:00","session_id":"sbx-1-2",)"
                    R"("pid":3,"message":"say \"hi\"\\\n\t\u0001\u001f)"
                    "\u00e9\"}");
}

TEST(DecisionLog, NoPathMeansNoFileAndNoNotice) {
    std::shared_ptr<DecisionLogger> logger;
    // Two ways to have no path are covered: no config at all, and a config without a path. Both
    // still return a logger that can be passed to the log calls, which then do nothing.
    const std::string err = capture_stderr([&] {
        logger = open_decision_log(std::nullopt, "s", NoticeWriting::WholeLines);
        log_event(*logger, "nothing");
        auto no_path = open_decision_log(LoggingConfig{}, "s", NoticeWriting::WholeLines);
        log_decision(*no_path, "connect", "a.com", 443, {}, Decision::Deny, DecisionReason::DefaultDeny, std::nullopt);
    });
    EXPECT_EQ(err, "");
    EXPECT_FALSE(logger->log_file);
    EXPECT_EQ(logger->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(logger->session_id, "s");
}

TEST(DecisionLog, UnavailableLogIsReportedOnce) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string label;
        std::string error;
    };
    // The label is the last path component after sanitizing, and ".." has no usable name, so it
    // falls back to "decision.log". The second case expects the scratch folder's name unchanged,
    // so that name may hold only characters the sanitizer keeps.
    const std::vector<Case> cases = {
        {(dir.path() / "missing" / "net log.jsonl").string(), "net_log.jsonl",
         "No such file or directory (os error 2)"},
        {dir.path().string(), dir.path().filename().string(), "Is a directory (os error 21)"},
        {(dir.path() / "..").string(), "decision.log", "Is a directory (os error 21)"},
    };
    // The launcher's notice and the proxy process's read the same.
    for (const auto notices : {NoticeWriting::WholeLines, NoticeWriting::NeverWait}) {
        for (const auto& c : cases) {
            std::shared_ptr<DecisionLogger> logger;
            const std::string err = capture_stderr([&] {
                logger = open_decision_log(LoggingConfig{c.path, LogFormat::Jsonl}, "s", notices);
                log_event(*logger, "dropped");
            });
            // Exact equality also proves the "once": the log_event after the failed open adds
            // nothing. The digest is of the path as configured, not of the label.
            EXPECT_EQ(err, "sandbox: network decision log unavailable (label=" + c.label +
                               ", hash=" + sha256_hex(c.path) + ", err=" + c.error + ")\n")
                << c.path;
            EXPECT_FALSE(logger->log_file);
        }
    }
}

// Only a regular file becomes the log; opening anything else never waits
// (a FIFO without a reader would hold the open until one comes) and leaves
// the logger without a file, with the notice of a failed open.
TEST(DecisionLog, OnlyARegularFileIsOpened) {
    TempDir dir;
    const fs::path lonely = dir / "lonely.fifo";
    // This FIFO gets a reader below, so a write-only open of it would succeed. It is refused for
    // its file type, whereas `lonely` would already fail a non-blocking open for want of a reader.
    const fs::path read = dir / "read.fifo";
    const fs::path link = dir / "link";
    const fs::path regular = dir / "regular.jsonl";
    ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(read.c_str(), 0600), 0);
    fs::create_symlink(read, link);
    sandbox_test::write_file(regular, "");
    // O_NONBLOCK lets this open return without a writer, and later keeps the read of this
    // descriptor from hanging.
    const int reader = ::open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    // Should an open wait for a reader of `lonely`, this one comes after 5
    // seconds and the test fails instead of hanging.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool waited = false;
    // Until the join below, use EXPECT and not ASSERT: an early return would destroy a joinable
    // thread, which ends the process through std::terminate.
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups and the case where `done` was set before this
        // thread began to wait.
        if (done_cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return;
        waited = true;
        const int unblock = ::open(lonely.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Released before the sleep, so that the main thread can set `done` meanwhile. The reader
        // stays open for that half second to let the blocked open finish.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (unblock >= 0) ::close(unblock);
    });

    struct Case {
        std::string path;
        std::string label;
    };
    // The link leads to the FIFO with a reader, so what counts is the target's type, while the
    // label still comes from the link's own name.
    const std::vector<Case> refused = {
        {lonely.string(), "lonely.fifo"},
        {read.string(), "read.fifo"},
        {link.string(), "link"},
        {"/dev/null", "null"},
    };
    for (const auto& c : refused) {
        std::shared_ptr<DecisionLogger> logger;
        const std::string err = capture_stderr([&] {
            logger = open_decision_log(LoggingConfig{c.path, LogFormat::Jsonl}, "s", NoticeWriting::WholeLines);
            log_event(*logger, "dropped");
        });
        EXPECT_EQ(err, "sandbox: network decision log unavailable (label=" + c.label + ", hash=" + sha256_hex(c.path) +
                           ", err=No such device or address (os error 6))\n")
            << c.path;
        EXPECT_FALSE(logger->log_file) << c.path;
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    done_cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(waited) << "the open of a FIFO waited for a reader";
    char byte = 0;
    // Zero means end of file: no byte was written and no writer is left. A writer still holding
    // the FIFO open would make this non-blocking read return -1, so this also shows that the
    // refused descriptor was closed.
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing reaches a FIFO's reader";
    ::close(reader);

    // A regular file opens as before, and its descriptor blocks as usual.
    auto logger = open_decision_log(LoggingConfig{regular.string(), LogFormat::Jsonl}, "s", NoticeWriting::WholeLines);
    ASSERT_TRUE(logger->log_file);
    const int status = ::fcntl(logger->log_file->file.get(), F_GETFL);
    // O_NONBLOCK is in the mask but not in the expected value, so the check fails if the flag is
    // still set after opening.
    EXPECT_EQ(status & (O_NONBLOCK | O_APPEND | O_ACCMODE), O_APPEND | O_WRONLY);
    log_event(*logger, "kept");
    EXPECT_NE(read_file(regular).find("\"message\":\"kept\""), std::string::npos);
}

TEST(DecisionLog, UnavailableLogLabelOfDriveAndRootPaths) {
    // Relative paths with a drive prefix, opened in a scratch folder where each
    // names a directory, so that every open fails.
    TempDir dir;
    fs::create_directory(dir.path() / "C:");
    fs::create_directory(dir.path() / "C:net log");
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process. It is put back at the end, before `dir`
    // is destroyed, and an ASSERT in between would skip that.
    fs::current_path(dir.path());
    struct Case {
        std::string path;
        std::string label;
    };
    // A "C:" prefix and a trailing slash are left out of the label; when no name remains, as for
    // "C:", "/" and "./.", the fallback is used. The digest still covers the relative path as
    // written.
    const std::vector<Case> cases = {
        {"C:", "decision.log"}, {"C:net log", "net_log"}, {"C:net log/", "net_log"},
        {"/", "decision.log"},  {"./.", "decision.log"},
    };
    for (const auto& c : cases) {
        const std::string err = capture_stderr([&] {
            auto logger = open_decision_log(LoggingConfig{c.path, LogFormat::Jsonl}, "s", NoticeWriting::WholeLines);
            EXPECT_FALSE(logger->log_file) << c.path;
        });
        EXPECT_EQ(err, "sandbox: network decision log unavailable (label=" + c.label + ", hash=" + sha256_hex(c.path) +
                           ", err=Is a directory (os error 21))\n")
            << c.path;
    }
    fs::current_path(previous);
}

TEST(DecisionLog, AppendsAfterExistingContentAndIsCloseOnExec) {
    TempDir dir;
    const fs::path path = dir.path() / "decisions.jsonl";
    sandbox_test::write_file(path, "kept line\n");
    auto logger =
        open_decision_log(LoggingConfig{path.string(), LogFormat::Jsonl}, "sbx-9-9", NoticeWriting::WholeLines);
    ASSERT_TRUE(logger->log_file);
    const int flags = ::fcntl(logger->log_file->file.get(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    log_decision(*logger, "connect", "[::1]:443", 443, {}, Decision::Deny, DecisionReason::DenyList, "::1");
    log_event(*logger, "second");
    const auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kept line");
    const auto first = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(first["host"], "__1");
    // The rule is sanitized but not normalized. Normalizing "::1" would give ":" and then "_", as
    // the host table above shows; the host gets "__1" because its brackets protect the address.
    EXPECT_EQ(first["matched_rule"], "__1");
    EXPECT_EQ(first["session_id"], "sbx-9-9");
    EXPECT_TRUE(std::regex_match(first["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{7}00))?\+00:00)")));
    EXPECT_EQ(nlohmann::json::parse(lines[2])["message"], "second");
    // Checked separately because split_lines gives the same result with or without the final
    // newline.
    EXPECT_EQ(read_file(path).back(), '\n');
}

TEST(DecisionLog, ConcurrentWritersLoseAndInterleaveNothing) {
    TempDir dir;
    const fs::path path = dir.path() / "shared.jsonl";
    constexpr int kProcesses = 2;
    constexpr int kThreads = 3;
    constexpr int kLinesPerThread = 300;
    // Long lines make a torn or interleaved write visible.
    const std::string payload(5000, 'x');

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child opens the log itself, so the two processes share the file but no logger,
        // while the threads of one child share a single logger.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto logger =
                open_decision_log(LoggingConfig{path.string(), LogFormat::Jsonl}, "shared", NoticeWriting::WholeLines);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                // `t` is copied because the loop changes it while the threads run. The rest can be
                // captured by reference, as it outlives the join.
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kLinesPerThread; ++i) {
                        log_event(*logger, std::to_string(t) + ":" + std::to_string(i) + ":" + payload);
                    }
                });
            }
            // Joined before _exit, which would otherwise stop the threads partway. _exit also
            // keeps the child from running the parent's cleanup, such as removing the shared
            // folder, and from going on with the test run.
            for (auto& th : threads) th.join();
            ::_exit(logger->log_file ? 0 : 3);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    const std::string text = read_file(path);
    const auto lines = split_lines(text);
    // 2 processes * 3 threads * 300 lines = 1800.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kThreads * kLinesPerThread));
    std::map<std::pair<std::uint32_t, std::string>, int> seen;
    for (const auto& line : lines) {
        // With exceptions turned off, a torn line yields a discarded value, and the test can then
        // print its first 80 characters.
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 80);
        const std::string message = parsed["message"];
        ASSERT_TRUE(message.ends_with(":" + payload));
        // The key is the pid plus the "thread:index:" prefix, such as "2:17:". Both children write
        // the same prefixes, so the pid is needed to tell their lines apart.
        ++seen[{parsed["pid"].get<std::uint32_t>(), message.substr(0, message.size() - payload.size())}];
    }
    EXPECT_EQ(seen.size(), lines.size());  // every line once
    std::set<std::uint32_t> pids;
    for (const auto& [key, count] : seen) pids.insert(key.first);
    EXPECT_EQ(pids.size(), static_cast<std::size_t>(kProcesses));
}

TEST(DecisionLog, LineAfterAWriteCutShortStartsOnALineOfItsOwn) {
    // A file size limit stands in for a full disk: the write stores the bytes
    // that fit, and the next write fails.
    TempDir dir;
    const fs::path path = dir.path() / "decisions.jsonl";
    auto logger = open_decision_log(LoggingConfig{path.string(), LogFormat::Jsonl}, "s", NoticeWriting::WholeLines);
    ASSERT_TRUE(logger->log_file);
    log_event(*logger, "first");
    const auto size = static_cast<rlim_t>(fs::file_size(path));
    // By default SIGXFSZ kills the process when a write passes the limit; ignored, the write fails
    // with an error that the logger can report.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    rlimit tight = original;
    // Ten more bytes fit, exactly the text {"event":" expected below. Only the soft limit is
    // lowered, so it can be raised again without privileges. The limit also applies to the capture
    // file, but the 52-byte notice is shorter than the first log line and fits.
    tight.rlim_cur = size + 10;
    const std::string err = capture_stderr([&] {
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        log_event(*logger, "cut short");
        ::setrlimit(RLIMIT_FSIZE, &original);
    });
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(err, "sandbox: failed to write network decision log entry\n");
    // The logger has to end the fragment with a newline before this line, or the two would run
    // together and neither would parse.
    log_event(*logger, "third");
    log_event(*logger, "fourth");

    const auto lines = split_lines(read_file(path));
    // First line, fragment, "third" and "fourth". A count of four also shows that the extra
    // newline is added once and not again before "fourth".
    ASSERT_EQ(lines.size(), 4u) << read_file(path);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["message"], "first");
    EXPECT_EQ(lines[1], R"({"event":")");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["message"], "third");
    EXPECT_EQ(nlohmann::json::parse(lines[3])["message"], "fourth");
}

}  // namespace
}  // namespace sandbox
