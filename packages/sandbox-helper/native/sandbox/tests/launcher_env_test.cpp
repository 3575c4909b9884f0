// The command's environment: null-device values, pager defaults, the deny and
// proxy variables, the merged NO_PROXY and restore text, the deny-command
// folder, PATH, the PATHEXT order and the block order.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "network/env.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace sandbox {
namespace {

using sandbox_test::read_file;
using sandbox_test::TempDir;

// The search for the separator starts at the second character, so "=C:=C:\x" gives the name "=C:"
// and the value "C:\x", while "B==2" splits at its first sign and keeps "=2". A repeated name
// takes its last value (A ends as 3). An entry with no separator, or with bytes that are not valid
// UTF-8, is dropped without an error.
TEST(EnvMapFromEntries, SplitsAtFirstEqualsAfterTheFirstCharacter) {
    const EnvMap env = env_map_from_entries({"A=1", "=C:=C:\\x", "B==2", "NOEQUALS", "A=3", "E=", "BAD=\xff"});
    EXPECT_EQ(env.at("A"), "3");
    EXPECT_EQ(env.at("=C:"), "C:\\x");
    EXPECT_EQ(env.at("B"), "=2");
    EXPECT_EQ(env.at("E"), "");
    EXPECT_FALSE(env.contains("NOEQUALS"));
    EXPECT_FALSE(env.contains("BAD"));
}

// The whole value has to be the device path once outer white space is trimmed and case is ignored.
// A longer path such as /dev/null/x is left as it was, so paths that merely begin alike are not
// damaged.
TEST(NullDevice, UnixAndEscapedFormsBecomeNul) {
    struct Case {
        std::string value;
        std::string expected;
    };
    // Each pair of backslashes in these literals is one character. The escaped form that matches
    // has four backslashes before "dev" and four before "null"; the case with two and two has to
    // come back unchanged.
    const Case cases[] = {
        {"/dev/null", "NUL"},
        {"  /DEV/NULL\t", "NUL"},
        {"\xc2\xa0/dev/null", "NUL"},  // non-breaking space is white space
        {"\\\\\\\\dev\\\\\\\\null", "NUL"},
        {" \\\\\\\\DEV\\\\\\\\Null ", "NUL"},
        {"/dev/null/x", "/dev/null/x"},
        {"/dev/nul", "/dev/nul"},
        {"\\\\dev\\\\null", "\\\\dev\\\\null"},
        {"NUL", "NUL"},
    };
    // The replacement edits the map in place, so each case gets a map of its own.
    for (const auto& c : cases) {
        EnvMap env{{"X", c.value}};
        replace_null_device_values(env);
        EXPECT_EQ(env.at("X"), c.expected) << c.value;
    }
}

TEST(PagerDefaults, SetOnlyWhereAbsent) {
    EnvMap env{{"PAGER", "less"}, {"LESS", "-R"}};
    apply_pager_defaults(env);
    EXPECT_EQ(env.at("PAGER"), "less");
    EXPECT_EQ(env.at("LESS"), "-R");
    EXPECT_EQ(env.at("GIT_PAGER"), "more.com");
    EnvMap empty;
    apply_pager_defaults(empty);
    EXPECT_EQ(empty.at("PAGER"), "more.com");
    // LESS gets an entry with an empty value, which is not the same as having no entry: at() would
    // throw if the name were missing.
    EXPECT_EQ(empty.at("LESS"), "");
}

// Names in the map are case-sensitive: https_proxy is a different entry from HTTPS_PROXY, keeps
// its "x" and does not stop the upper-case default from being considered.
TEST(DenyVariables, KeepExistingValuesExceptTheMarker) {
    EnvMap env{{"HTTPS_PROXY", "http://corp:3128"}, {"SBX_NONET_ACTIVE", "0"}, {"https_proxy", "x"}};
    apply_deny_variables(env);
    EXPECT_EQ(env.at("HTTPS_PROXY"), "http://corp:3128");
    // The marker is the one value that is overwritten, so an inherited "0" cannot make a denied
    // command look as if the network were open.
    EXPECT_EQ(env.at("SBX_NONET_ACTIVE"), "1");
    EXPECT_EQ(env.at("HTTP_PROXY"), "http://127.0.0.1:9");
    EXPECT_EQ(env.at("ALL_PROXY"), "http://127.0.0.1:9");
    EXPECT_EQ(env.at("NO_PROXY"), "localhost,127.0.0.1,::1");
    EXPECT_EQ(env.at("PIP_NO_INDEX"), "1");
    EXPECT_EQ(env.at("PIP_DISABLE_PIP_VERSION_CHECK"), "1");
    EXPECT_EQ(env.at("NPM_CONFIG_OFFLINE"), "true");
    EXPECT_EQ(env.at("CARGO_NET_OFFLINE"), "true");
    EXPECT_EQ(env.at("GIT_HTTP_PROXY"), "http://127.0.0.1:9");
    EXPECT_EQ(env.at("GIT_HTTPS_PROXY"), "http://127.0.0.1:9");
    EXPECT_EQ(env.at("GIT_SSH_COMMAND"), "cmd /c exit 1");
    EXPECT_EQ(env.at("GIT_ALLOW_PROTOCOLS"), "");
    EXPECT_EQ(env.at("https_proxy"), "x");
    // Deny mode adds the upper-case names only. The lower-case forms are set by
    // apply_proxy_variables, so the two modes differ here.
    EXPECT_FALSE(env.contains("http_proxy"));
    EXPECT_FALSE(env.contains("no_proxy"));
}

// Every deny-mode variable but the marker is set only where absent: given
// alone, each keeps the launcher's value (an empty one too) while the others
// take their defaults; the marker is always "1".
TEST(DenyVariables, EachSetOnlyWhereAbsent) {
    const std::pair<std::string, std::string> defaults[] = {
        {"HTTP_PROXY", "http://127.0.0.1:9"},
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
        {"ALL_PROXY", "http://127.0.0.1:9"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"},
        {"PIP_NO_INDEX", "1"},
        {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
        {"NPM_CONFIG_OFFLINE", "true"},
        {"CARGO_NET_OFFLINE", "true"},
        {"GIT_HTTP_PROXY", "http://127.0.0.1:9"},
        {"GIT_HTTPS_PROXY", "http://127.0.0.1:9"},
        {"GIT_SSH_COMMAND", "cmd /c exit 1"},
        {"GIT_ALLOW_PROTOCOLS", ""},
    };
    // Twelve names with two values each make 24 maps. The empty value matters because it must
    // count as present: a test for emptiness instead of absence would replace it with the default.
    for (const auto& [given, _] : defaults) {
        for (const std::string value : {"from-the-launcher", ""}) {
            EnvMap env{{given, value}, {"SBX_NONET_ACTIVE", "0"}};
            apply_deny_variables(env);
            EnvMap expected{{"SBX_NONET_ACTIVE", "1"}};
            for (const auto& [name, fallback] : defaults) expected[name] = name == given ? value : fallback;
            // Comparing whole maps also catches a variable that was added without being listed
            // above. A new deny variable therefore needs a row in the table.
            EXPECT_EQ(env, expected) << given << "='" << value << "'";
        }
    }
}

// The pieces are split at commas, trimmed, joined with the three local names and put in byte order
// without duplicates. In the second case "localhost" is given and also added, yet appears once,
// and ".corp" comes first because '.' sorts before the digits.
TEST(NoProxyMerge, SortsAndDropsEmptyPieces) {
    EXPECT_EQ(merge_no_proxy(std::nullopt), "127.0.0.1,::1,localhost");
    EXPECT_EQ(merge_no_proxy(std::string(" example.com,   ,localhost,.corp ")),
              ".corp,127.0.0.1,::1,example.com,localhost");
    EXPECT_EQ(merge_no_proxy(std::string("")), "127.0.0.1,::1,localhost");
    // Byte order puts upper case before lower case, so "B" precedes "a"; the second "B" is
    // dropped.
    EXPECT_EQ(merge_no_proxy(std::string("B,a,B")), "127.0.0.1,::1,B,a,localhost");
}

// Port 0 in the second place means that there is no SOCKS proxy. The HTTP address then goes into
// both spellings of the proxy names, and an SSH command that was already set is kept.
TEST(ProxyVariables, WithoutSocksPort) {
    EnvMap env{{"no_proxy", "internal"}, {"GIT_SSH_COMMAND", "ssh -v"}};
    ASSERT_TRUE(apply_proxy_variables(env, ProxyPorts{8080, 0}));
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "GIT_HTTP_PROXY",
                             "GIT_HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        EXPECT_EQ(env.at(name), "http://127.0.0.1:8080") << name;
    }
    for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
        EXPECT_FALSE(env.contains(name)) << name;
    }
    // An existing no_proxy without NO_PROXY is not merged.
    EXPECT_EQ(env.at("NO_PROXY"), "127.0.0.1,::1,localhost");
    EXPECT_EQ(env.at("no_proxy"), "127.0.0.1,::1,localhost");
    EXPECT_EQ(env.at("GIT_SSH_COMMAND"), "ssh -v");
    EXPECT_EQ(env.at("GIT_ALLOW_PROTOCOLS"), "http,https");
    // The restore text is a list of shell statements joined by "; " with nothing after the last
    // one. The exact comparison pins both the order and the set of names: GIT_SSH_COMMAND and
    // GIT_ALLOW_PROTOCOLS are set in the map but are not exported here.
    EXPECT_EQ(env.at("__VELMORA_SANDBOX_ENV_RESTORE"),
              "builtin export HTTP_PROXY='http://127.0.0.1:8080'; "
              "builtin export HTTPS_PROXY='http://127.0.0.1:8080'; "
              "builtin export http_proxy='http://127.0.0.1:8080'; "
              "builtin export https_proxy='http://127.0.0.1:8080'; "
              "builtin export GIT_HTTP_PROXY='http://127.0.0.1:8080'; "
              "builtin export GIT_HTTPS_PROXY='http://127.0.0.1:8080'; "
              "builtin export ALL_PROXY='http://127.0.0.1:8080'; "
              "builtin export all_proxy='http://127.0.0.1:8080'; "
              "builtin export NO_PROXY='127.0.0.1,::1,localhost'; "
              "builtin export no_proxy='127.0.0.1,::1,localhost'");
}

// Unlike deny mode, proxy mode overwrites an existing HTTP_PROXY: the old address must not
// survive. ALL_PROXY keeps the HTTP address even when a SOCKS port is given.
TEST(ProxyVariables, WithSocksPortAndQuotedNoProxy) {
    EnvMap env{{"NO_PROXY", "a'b"}, {"HTTP_PROXY", "http://old:1"}};
    ASSERT_TRUE(apply_proxy_variables(env, ProxyPorts{1, 65535}));
    EXPECT_EQ(env.at("HTTP_PROXY"), "http://127.0.0.1:1");
    for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
        EXPECT_EQ(env.at(name), "socks5://127.0.0.1:65535") << name;
    }
    EXPECT_EQ(env.at("ALL_PROXY"), "http://127.0.0.1:1");
    EXPECT_EQ(env.at("NO_PROXY"), "127.0.0.1,::1,a'b,localhost");
    const std::string& restore = env.at("__VELMORA_SANDBOX_ENV_RESTORE");
    EXPECT_NE(restore.find("builtin export SOCKS5_PROXY='socks5://127.0.0.1:65535'; builtin export socks_proxy="),
              std::string::npos);
    // A single quote cannot be escaped inside single quotes in a shell, so the text closes the
    // quotes, adds an escaped quote and opens them again: a'b becomes a'\''b.
    EXPECT_NE(restore.find("builtin export NO_PROXY='127.0.0.1,::1,a'\\''b,localhost'"), std::string::npos);
    // The restore variable must not export itself, so its own name does not occur in its text.
    EXPECT_EQ(restore.find("__VELMORA"), std::string::npos);
}

// Absent ports are an error, which is different from a SOCKS port of 0. CommandEnvironment below
// expects the same message from the whole build.
TEST(ProxyVariables, MissingPortsFail) {
    EnvMap env;
    auto r = apply_proxy_variables(env, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Proxy ports missing for network policy");
}

// The folder starts with one script of the user's own and two download scripts. Only the missing
// ssh and scp scripts are written; an existing one keeps its content, whatever it is.
TEST(DenyShims, WritesMissingScriptsKeepsOthersAndRemovesDownloaders) {
    const TempDir dir("launcher-env-shims");
    const fs::path& home = dir.path();
    const fs::path folder = home / ".sbx-denybin";
    fs::create_directories(folder);
    { std::ofstream(folder / "ssh.bat") << "custom"; }
    { std::ofstream(folder / "curl.cmd") << "x"; }
    { std::ofstream(folder / "wget.bat") << "x"; }
    auto made = ensure_deny_shims_in(home.string());
    // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
    // result that holds a value.
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, folder.string());
    EXPECT_EQ(read_file(folder / "ssh.bat"), "custom");
    for (const char* name : {"ssh.cmd", "scp.bat", "scp.cmd"}) {
        EXPECT_EQ(read_file(folder / name), "@echo off\r\nexit /b 1\r\n") << name;
        // Two lines of 9 characters, each with a two-byte line ending, make 22 bytes. A bare
        // newline in either line would change the count.
        EXPECT_EQ(read_file(folder / name).size(), 22u);
    }
    // This call takes the folder that was returned, whereas ensure_deny_shims_in takes the home
    // folder above it.
    remove_download_shims(*made);
    EXPECT_FALSE(fs::exists(folder / "curl.cmd"));
    EXPECT_FALSE(fs::exists(folder / "wget.bat"));
}

// A check that follows links would report scp.cmd as missing, and an ordinary create would then
// make victim.txt through the link. The call has to fail instead, with the link left in place and
// no file at its target.
TEST(DenyShims, NeverWritesThroughAPlantedLink) {
    const TempDir dir("launcher-env-shimlink");
    const fs::path& home = dir.path();
    const fs::path folder = home / ".sbx-denybin";
    fs::create_directories(folder);
    const fs::path victim = home / "victim.txt";
    fs::create_symlink(victim, folder / "scp.cmd");  // dangling: its target does not exist
    auto made = ensure_deny_shims_in(home.string());
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("(os error "), std::string::npos) << made.error();
    EXPECT_FALSE(fs::exists(victim));
    EXPECT_TRUE(fs::is_symlink(folder / "scp.cmd"));
}

// A link planted in the folder's place points at a folder of the user's own:
// nothing is written there and nothing deleted from it.
TEST(DenyShims, LinkInTheFoldersPlaceIsNeverFollowed) {
    const TempDir dir("launcher-env-shimfolderlink");
    const fs::path& home = dir.path();
    const fs::path target = home / "own-tools";
    fs::create_directories(target);
    { std::ofstream(target / "curl.cmd") << "mine"; }
    { std::ofstream(target / "wget.bat") << "mine"; }
    fs::create_directory_symlink(target, home / ".sbx-denybin");

    auto made = ensure_deny_shims_in(home.string());
    ASSERT_FALSE(made);
    // Error 20 is ENOTDIR on Linux. It is expected although the link leads to a real folder,
    // because the entry itself is judged and not what it points at.
    EXPECT_EQ(made.error(), "Not a directory (os error 20)");
    // The removal reports nothing, so its effect shows only in the folder listing below.
    remove_download_shims((home / ".sbx-denybin").string());

    // The complete listing is compared, which catches an added script as well as a deleted one. A
    // set is used because directory iteration has no fixed order.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(target)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"curl.cmd", "wget.bat"}));
    EXPECT_EQ(read_file(target / "curl.cmd"), "mine");
}

// Inside the real folder a link named like a download script goes, and the
// file it points at stays.
TEST(DenyShims, DownloadScriptThatIsALinkIsRemovedNotItsTarget) {
    const TempDir dir("launcher-env-shimscriptlink");
    const fs::path& home = dir.path();
    const fs::path folder = home / ".sbx-denybin";
    fs::create_directories(folder);
    { std::ofstream(home / "precious") << "keep"; }
    fs::create_symlink(home / "precious", folder / "curl.bat");
    // This link dangles, so an existence check that follows links would take it for absent and
    // leave it behind.
    fs::create_symlink(home / "nowhere", folder / "wget.cmd");
    remove_download_shims(folder.string());
    // The entry itself is examined here. For wget.cmd, fs::exists would be false even if the link
    // were still there.
    EXPECT_FALSE(fs::is_symlink(folder / "curl.bat"));
    EXPECT_FALSE(fs::is_symlink(folder / "wget.cmd"));
    EXPECT_EQ(read_file(home / "precious"), "keep");
}

// A plain file holds the folder's name, so the failure has to come back as an error rather than be
// taken for a folder that already exists.
TEST(DenyShims, FolderThatCannotBeCreated) {
    const TempDir dir("launcher-env-shimfile");
    const fs::path& home = dir.path();
    { std::ofstream(home / ".sbx-denybin") << "a file"; }
    auto made = ensure_deny_shims_in(home.string());
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("(os error 20)"), std::string::npos) << made.error();
}

// Only the first entry is compared, ignoring case, and a match keeps its spelling. The folder
// further back does not count: it is put in front and the later copy stays. An empty PATH gives
// the folder alone, with no trailing semicolon.
TEST(PrependPath, FolderFirstUnlessAlreadyFirst) {
    struct Case {
        EnvMap env;
        std::string expected_path;
    };
    const Case cases[] = {
        {{{"PATH", "C:\\bin;D:\\x"}}, "C:\\deny;C:\\bin;D:\\x"},
        {{{"PATH", "c:\\DENY;C:\\bin"}}, "c:\\DENY;C:\\bin"},
        {{{"PATH", "C:\\bin;C:\\deny"}}, "C:\\deny;C:\\bin;C:\\deny"},
        {{{"PATH", ""}}, "C:\\deny"},
    };
    for (const auto& c : cases) {
        EnvMap env = c.env;
        prepend_path(env, "C:\\deny");
        EXPECT_EQ(env.at("PATH"), c.expected_path);
    }
}

// When the map has no entry spelled exactly PATH, the process's own variable is used. "Path" is
// neither read nor changed. The separator is a semicolon even before a Unix-style value, whose
// colons are left alone.
TEST(PrependPath, FallsBackToTheLaunchersOwnPath) {
    const char* saved = std::getenv("PATH");
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    const std::string old = saved ? saved : "";
    ::setenv("PATH", "/usr/bin:/bin", 1);
    EnvMap env{{"Path", "old"}};
    prepend_path(env, "/h/.sbx-denybin");
    EXPECT_EQ(env.at("PATH"), "/h/.sbx-denybin;/usr/bin:/bin");
    EXPECT_EQ(env.at("Path"), "old");
    ::unsetenv("PATH");
    // With no PATH in the map or in the process, the result is the folder with no separator.
    EnvMap none;
    prepend_path(none, "/h/.sbx-denybin");
    EXPECT_EQ(none.at("PATH"), "/h/.sbx-denybin");
    ::setenv("PATH", old.c_str(), 1);
}

// Names are compared by their upper-case forms, and equal forms are decided by the names as
// written: NO_PROXY precedes no_proxy because 'N' is below 'n'. Hence "a" comes before "B",
// although its raw byte is higher.
TEST(EnvOrder, UpperCaseFormFirstThenTheNamesThemselves) {
    EXPECT_TRUE(compare_env_names("NO_PROXY", "no_proxy"));
    EXPECT_FALSE(compare_env_names("no_proxy", "NO_PROXY"));
    EXPECT_TRUE(compare_env_names("PATH", "Path"));
    EXPECT_TRUE(compare_env_names("Path", "path"));
    EXPECT_TRUE(compare_env_names("a", "B"));
    EXPECT_TRUE(compare_env_names("AB", "ABC"));
    // A name is not before itself; sorting and ordered containers rely on that strictness.
    EXPECT_FALSE(compare_env_names("X", "X"));
    // =C: sorts after digits and before letters.
    EXPECT_TRUE(compare_env_names("9X", "=C:"));
    EXPECT_TRUE(compare_env_names("=C:", "A"));
    // Full upper-casing: ß becomes SS, so "stra\u00dfe" sorts as STRASSE.
    EXPECT_TRUE(compare_env_names("STRASSE",
                                  "stra\xc3\x9f"
                                  "e"));
    // The upper-case forms already differ here, STRASSE before STRASSF, so the spelling does not
    // decide. Compared as written, the lower-case 's' would have come second.
    EXPECT_TRUE(
        compare_env_names("stra\xc3\x9f"
                          "e",
                          "STRASSF"));
    // Code point order above the surrogates: U+FF21 (fullwidth A) before U+1F600.
    EXPECT_TRUE(compare_env_names("\xef\xbc\xa1", "\xf0\x9f\x98\x80"));
}

// The text is converted from UTF-8 to UTF-16 and sorted by name, so "b" follows "A" and the
// accented letter comes last. Each entry ends in a zero, and one more zero closes the block.
TEST(EnvBlock, SortedEntriesEachEndingInZeroAndOneMoreAtTheEnd) {
    const EnvMap env{{"b", "2"}, {"A", "1"}, {"\xc3\xa9", "\xe2\x82\xac"}};
    const std::u16string block = build_env_block(env);
    // The zeros are appended as single characters because a literal converted to a string would
    // stop at the first zero inside it.
    EXPECT_EQ(block, std::u16string(u"A=1") + u'\0' + u"b=2" + u'\0' + u"\u00e9=\u20ac" + u'\0' + u'\0');
}

// The build starts from the process's own environment, so the test has to change real variables.
// HOME points to the scratch folder, which makes the deny folder appear there and not in the real
// home.
TEST(CommandEnvironment, DenyModeAddsTheFolderAndReordersPathext) {
    const TempDir dir("launcher-env-cmdenv");
    const fs::path& home = dir.path();
    const char* old_home = std::getenv("HOME");
    // An optional keeps an unset HOME apart from an empty one, so that it is set again at the end
    // only if it existed.
    const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS", 1);
    ::setenv("DEVNULL_TEST", "/dev/null", 1);
    auto env = build_command_environment(NetworkMode::Deny, std::nullopt);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->at("PATHEXT"), ".BAT;.CMD;.COM;.EXE;.VBS");
    EXPECT_EQ(env->at("DEVNULL_TEST"), "NUL");
    EXPECT_TRUE(env->at("PATH").starts_with((home / ".sbx-denybin").string() + ";"));
    EXPECT_EQ(env->at("SBX_NONET_ACTIVE"), "1");

    // Direct mode is the contrast: PATHEXT keeps its order, PATH is the process's own and the
    // marker is absent.
    auto direct = build_command_environment(NetworkMode::Direct, std::nullopt);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->at("PATHEXT"), ".COM;.EXE;.BAT;.CMD;.VBS");
    EXPECT_EQ(direct->at("PATH"), std::getenv("PATH"));
    EXPECT_FALSE(direct->contains("SBX_NONET_ACTIVE"));

    auto proxy = build_command_environment(NetworkMode::Proxy, std::nullopt);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error(), "Proxy ports missing for network policy");

    ::unsetenv("HOME");
    // Deny mode needs a home folder for its scripts, so without HOME the build fails rather than
    // going on without them.
    auto nohome = build_command_environment(NetworkMode::Deny, std::nullopt);
    ASSERT_FALSE(nohome);
    EXPECT_EQ(nohome.error(), "no home dir");
    ::unsetenv("PATHEXT");
    ::unsetenv("DEVNULL_TEST");
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
}

// The batch extensions move to the front, .BAT before .CMD whatever their order was, and the rest
// keep theirs. A second .bat in another case is dropped and the first spelling stays, yet a
// repeated .EXE is kept. Empty pieces vanish. " .BAT" with its leading space is not recognised, so
// that value does not change.
TEST(Pathext, BatchExtensionsFirst) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {".COM;.EXE;.BAT;.CMD;.VBS", ".BAT;.CMD;.COM;.EXE;.VBS"},
        {".com;.exe;.bat;.cmd", ".bat;.cmd;.com;.exe"},
        {".CMD;.BAT", ".BAT;.CMD"},
        {".BAT;.bat;.EXE", ".BAT;.EXE"},
        {";;.EXE;;", ".EXE"},
        {"", ""},
        {".PY;.EXE", ".PY;.EXE"},
        {" .BAT;.EXE", " .BAT;.EXE"},
        {".EXE;.EXE;.cmd", ".cmd;.EXE;.EXE"},
    };
    for (const auto& c : cases) EXPECT_EQ(reorder_pathext_value(c.in), c.out) << c.in;
}

// The value comes from the map's PATHEXT, then from the process's variable, then from a built-in
// default, and is reordered in each case. The result is stored under PATHEXT, so an entry spelled
// "PathExt" is passed over and kept.
TEST(Pathext, MapEntryThenOwnVariableThenDefault) {
    ::unsetenv("PATHEXT");
    EnvMap none;
    reorder_pathext(none);
    EXPECT_EQ(none.at("PATHEXT"), ".BAT;.CMD;.COM;.EXE");

    ::setenv("PATHEXT", ".EXE;.CMD", 1);
    EnvMap own{{"PathExt", ".X"}};
    reorder_pathext(own);
    EXPECT_EQ(own.at("PATHEXT"), ".CMD;.EXE");
    EXPECT_EQ(own.at("PathExt"), ".X");

    // The process still has .EXE;.CMD at this point. An empty entry in the map counts as present,
    // so it stays empty and does not fall back.
    EnvMap mapped{{"PATHEXT", ""}};
    reorder_pathext(mapped);
    EXPECT_EQ(mapped.at("PATHEXT"), "");
    ::unsetenv("PATHEXT");
}

}  // namespace
}  // namespace sandbox
