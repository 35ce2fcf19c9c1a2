// The release index format: every refusal code for the document, a release, an artifact and its
// address, and the version text.
#include "core/errors.h"
#include "core/json.h"
#include "help/release_index.h"

#include <gtest/gtest.h>

#include <functional>

namespace quenlo::help {
namespace {

constexpr const char* kHost = "downloads.quenlo.test";
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Json artifact(const std::string& file, std::int64_t bytes = 1000)
{
    return Json{{"url", std::string("https://") + kHost + "/downloads/" + file}, {"sha256", kDigest}, {"bytes", bytes}};
}

Json release(const std::string& version = "1.4.2+10", int protocol = 1)
{
    const std::string name = version.substr(0, version.find('+'));
    Json artifacts = Json::object();
    artifacts["windowsX64Setup"] = artifact("quenlo-" + name + "-setup.exe");
    artifacts["windowsX64Portable"] = artifact("quenlo_" + name + ".zip");
    artifacts["androidArm64"] = artifact("quenlo-" + name + ".apk");
    return Json{{"version", version}, {"protocol", protocol}, {"artifacts", artifacts}};
}

Json index(std::vector<Json> releases)
{
    Json list = Json::array();
    for (auto& r : releases)
        list.push_back(std::move(r));
    return Json{{"v", 1}, {"releases", list}};
}

// "" when the text decodes, else the refusal code.
std::string verdict(const std::string& text)
{
    try {
        ReleaseIndex::decode(text, kHost);
        return "";
    } catch (const FormatError& e) {
        return e.code();
    }
}

std::string verdictOf(const Json& document)
{
    return verdict(dumpJson(document));
}

struct Case {
    const char* name;
    std::function<Json()> document;
    const char* code;
};

TEST(ReleaseIndexDecode, TopLevelAndOrder)
{
    const Case cases[] = {
        {"empty list", [] { return index({}); }, ""},
        {"one release", [] { return index({release()}); }, ""},
        {"two releases, newest first", [] { return index({release("1.4.2+11"), release("1.4.2+10")}); }, ""},
        {"v as the real 1.0", [] { Json d = index({}); d["v"] = 1.0; return d; }, "invalid_release_index"},
        {"v as the text \"1\"", [] { Json d = index({}); d["v"] = "1"; return d; }, "invalid_release_index"},
        {"v 2", [] { Json d = index({}); d["v"] = 2; return d; }, "invalid_release_index"},
        {"a third key", [] { Json d = index({}); d["extra"] = true; return d; }, "invalid_release_index"},
        {"releases not a list", [] { Json d = index({}); d["releases"] = Json::object(); return d; },
         "invalid_release_index"},
        {"an array at the top", [] { return Json::array(); }, "invalid_release_index"},
        {"three releases", [] { return index({release("3.0.0+1"), release("2.0.0+1"), release("1.0.0+1")}); },
         "invalid_release_index"},
        {"equal versions", [] { return index({release("1.4.2+10"), release("1.4.2+10")}); }, "invalid_release_order"},
        {"older first", [] { return index({release("1.4.1+10"), release("1.4.2+10")}); }, "invalid_release_order"},
        {"lower build first", [] { return index({release("1.4.2+9"), release("1.4.2+10")}); }, "invalid_release_order"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdictOf(c.document()), c.code) << c.name;

    EXPECT_EQ(verdict("not json"), "invalid_json");
    EXPECT_EQ(verdict("{\"v\":1,\"v\":1}"), "invalid_json") << "a duplicate key means two things";
    EXPECT_EQ(verdict(std::string(32769, ' ')), "release_index_too_large");
    // 32768 characters pass the size check (and then fail as JSON of the wrong shape), counted as
    // characters: 16384 two-byte letters are 32768 bytes but far fewer characters.
    EXPECT_EQ(verdict("[" + std::string(32766, ' ') + "]"), "invalid_release_index");
    std::string wide = "[\"";
    for (int i = 0; i < 20000; ++i)
        wide += "ş";
    wide += "\"]";
    EXPECT_EQ(verdict(wide), "invalid_release_index");
}

TEST(ReleaseIndexDecode, DecodedReleaseKeepsTheIndexOrderOfArtifacts)
{
    Json r = release();
    Json artifacts = Json::object();
    artifacts["androidArm64"] = artifact("quenlo-1.4.2.apk", 12345678);
    artifacts["windowsX64Portable"] = artifact("quenlo_1.4.2.zip");
    r["artifacts"] = artifacts;
    const ReleaseIndex decoded = ReleaseIndex::decode(dumpJson(index({r})), kHost);
    ASSERT_NE(decoded.latest(), nullptr);
    EXPECT_EQ(decoded.latest()->version.toString(), "1.4.2+10");
    ASSERT_EQ(decoded.latest()->artifacts.size(), 2u);
    EXPECT_EQ(decoded.latest()->artifacts[0].first, ReleaseArtifactKind::androidArm64);
    EXPECT_EQ(decoded.latest()->artifacts[0].second.bytes, 12345678);
    EXPECT_EQ(decoded.latest()->artifacts[0].second.url.toString().toStdString(),
              "https://downloads.quenlo.test/downloads/quenlo-1.4.2.apk");
    EXPECT_EQ(decoded.latest()->artifacts[1].first, ReleaseArtifactKind::windowsX64Portable);
    EXPECT_EQ(ReleaseIndex{}.latest(), nullptr);
}

TEST(ReleaseIndexDecode, Release)
{
    const auto without = [](const char* kind) {
        Json r = release();
        r["artifacts"].erase(kind);
        return index({r});
    };
    const Case cases[] = {
        {"Windows only", [] { Json r = release(); r["artifacts"].erase("androidArm64"); return index({r}); },
         "unpaired_release"},
        {"Android only",
         [] {
             Json r = release();
             r["artifacts"].erase("windowsX64Setup");
             r["artifacts"].erase("windowsX64Portable");
             return index({r});
         },
         "unpaired_release"},
        {"setup alone with Android", [&] { return without("windowsX64Portable"); }, ""},
        {"portable alone with Android", [&] { return without("windowsX64Setup"); }, ""},
        {"windowsArm64",
         [] { Json r = release(); r["artifacts"]["windowsArm64"] = artifact("quenlo-1.4.2.exe"); return index({r}); },
         "invalid_release_platform"},
        {"a fourth key", [] { Json r = release(); r["notes"] = "x"; return index({r}); }, "invalid_release"},
        {"protocol 0", [] { return index({release("1.4.2+10", 0)}); }, "invalid_release"},
        {"protocol 256", [] { return index({release("1.4.2+10", 256)}); }, "invalid_release"},
        {"protocol 255", [] { return index({release("1.4.2+10", 255)}); }, ""},
        {"protocol as text", [] { Json r = release(); r["protocol"] = "1"; return index({r}); }, "invalid_release"},
        {"artifacts a list", [] { Json r = release(); r["artifacts"] = Json::array(); return index({r}); },
         "invalid_release"},
        {"version not text", [] { Json r = release(); r["version"] = 1; return index({r}); }, "invalid_release"},
        {"version with a leading zero", [] { Json r = release(); r["version"] = "01.4.2+10"; return index({r}); },
         "invalid_release_version"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdictOf(c.document()), c.code) << c.name;
}

TEST(ReleaseIndexDecode, File)
{
    const auto withFile = [](std::function<void(Json&)> change) {
        Json r = release();
        change(r["artifacts"]["androidArm64"]);
        return verdictOf(index({r}));
    };
    struct FileCase {
        const char* name;
        std::function<void(Json&)> change;
        const char* code;
    };
    const FileCase cases[] = {
        {"64 zeros", [](Json& a) { a["sha256"] = std::string(64, '0'); }, "invalid_release_file"},
        {"upper-case hex", [](Json& a) { a["sha256"] = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"; },
         "invalid_release_file"},
        {"63 characters", [](Json& a) { a["sha256"] = kDigest.substr(1); }, "invalid_release_file"},
        {"0 bytes", [](Json& a) { a["bytes"] = 0; }, "invalid_release_file"},
        {"536,870,913 bytes", [](Json& a) { a["bytes"] = 536870913; }, "invalid_release_file"},
        {"536,870,912 bytes", [](Json& a) { a["bytes"] = 536870912; }, ""},
        {"1 byte", [](Json& a) { a["bytes"] = 1; }, ""},
        {"bytes as a real", [](Json& a) { a["bytes"] = 10.0; }, "invalid_release_file"},
        {"a fourth key", [](Json& a) { a["size"] = 1; }, "invalid_release_file"},
        {"url not text", [](Json& a) { a["url"] = 5; }, "invalid_release_file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withFile(c.change), c.code) << c.name;
}

TEST(ReleaseIndexDecode, Addresses)
{
    const ReleaseVersion version = ReleaseVersion::parse("1.4.2+10");
    struct AddressCase {
        std::string address;
        ReleaseArtifactKind kind;
        bool accepted;
    };
    const std::string site = std::string("https://") + kHost;
    const auto setup = ReleaseArtifactKind::windowsX64Setup;
    const AddressCase cases[] = {
        {site + "/downloads/app-1.4.2-setup.exe", setup, true},
        {site + "/downloads/app_1.4.2.zip", ReleaseArtifactKind::windowsX64Portable, true},
        {site + "/downloads/1.4.2.apk", ReleaseArtifactKind::androidArm64, true},
        {site + "/downloads/App-1.4.2.EXE", setup, true},
        {site + "/downloads/app-1.4.2+10.exe", setup, true},
        {site + "/downloads/app1.4.2.exe", setup, false},
        {site + "/downloads/app-1.4.20.exe", setup, false},
        {site + "/downloads/app-11.4.2.exe", setup, false},
        {site + "/downloads/app-1x4x2.exe", setup, false},
        {site + "/downloads/app-1.4.2.zip", setup, false},
        {site + ":443/downloads/app-1.4.2.exe", setup, false},
        {site + "/downloads/app-1.4.2.exe?x=1", setup, false},
        {site + "/downloads/app-1.4.2.exe?", setup, false},
        {site + "/downloads/app-1.4.2.exe#top", setup, false},
        {"https://user@" + std::string(kHost) + "/downloads/app-1.4.2.exe", setup, false},
        {site + "/downloads/app-1.4.2%2Eexe", setup, false},
        {"HTTPS://" + std::string(kHost) + "/downloads/app-1.4.2.exe", setup, false},
        {"http://" + std::string(kHost) + "/downloads/app-1.4.2.exe", setup, false},
        {"https://DOWNLOADS.quenlo.test/downloads/app-1.4.2.exe", setup, false},
        {"https://downloads.quenlo.test.evil.test/downloads/app-1.4.2.exe", setup, false},
        {site + "/downloads/extra/app-1.4.2.exe", setup, false},
        {site + "/downloads/", setup, false},
        {site + "/downloads/.app-1.4.2.exe", setup, false},
        {site + "/downloads/app..-1.4.2.exe", setup, false},
        {site + "/downloads/app 1.4.2.exe", setup, false},
        {site + "/downloads/" + std::string(150, 'a') + "-1.4.2.exe", setup, true},
        {site + "/downloads/" + std::string(200, 'a') + "-1.4.2.exe", setup, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAcceptableArtifactAddress(c.address, c.kind, version, kHost), c.accepted) << c.address;

    // In a document, a refused address is "invalid_release_url".
    Json r = release();
    r["artifacts"]["windowsX64Setup"]["url"] = site + "/downloads/app1.4.2.exe";
    EXPECT_EQ(verdictOf(index({r})), "invalid_release_url");
    // No host configured: nothing passes.
    EXPECT_FALSE(isAcceptableArtifactAddress(site + "/downloads/app-1.4.2.exe", setup, version, ""));
}

TEST(ReleaseVersionText, ParseNameOrder)
{
    struct VersionCase {
        const char* text;
        bool valid;
    };
    const VersionCase cases[] = {
        {"0.1.243+2189", true},   {"0.0.0+1", true},         {"999999.999999.999999+2100000000", true},
        {"01.1.1+1", false},      {"1.01.1+1", false},       {"1.1.01+1", false},
        {"1.1.1+01", false},      {"1.1.1+0", false},        {"1.1.1+2100000001", false},
        {"1.1.1+9999999999", false}, {"1000000.0.0+1", false}, {"1.1.1", false},
        {"1.1+1", false},         {"1.1.1+1 ", false},       {" 1.1.1+1", false},
        {"1.1.1+", false},        {"1.1.1-1", false},        {"", false},
        {"a.b.c+d", false},       {"1.1.1+12345678901", false},
    };
    for (const auto& c : cases) {
        bool valid = true;
        try {
            ReleaseVersion::parse(c.text);
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "invalid_release_version");
            valid = false;
        }
        EXPECT_EQ(valid, c.valid) << c.text;
    }
    const auto v = ReleaseVersion::parse("10.2.3+45");
    EXPECT_EQ(v.name(), "10.2.3");
    EXPECT_EQ(v.toString(), "10.2.3+45");
    // Numeric, not textual, and the build decides last.
    EXPECT_GT(ReleaseVersion::parse("0.10.0+1").compareTo(ReleaseVersion::parse("0.9.0+99")), 0);
    EXPECT_GT(ReleaseVersion::parse("0.1.243+2190").compareTo(ReleaseVersion::parse("0.1.243+2189")), 0);
    EXPECT_LT(ReleaseVersion::parse("0.1.243+2189").compareTo(ReleaseVersion::parse("0.2.0+1")), 0);
    EXPECT_EQ(ReleaseVersion::parse("1.2.3+4").compareTo(ReleaseVersion::parse("1.2.3+4")), 0);
}

} // namespace
} // namespace quenlo::help
