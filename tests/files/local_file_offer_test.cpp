#include "core/errors.h"
#include "core/random_id.h"
#include "files/local_file_offer.h"

#include <gtest/gtest.h>

namespace quenlo::files {
namespace {

TEST(ValidTransferFilename, RefusesWhatWindowsCannotStore)
{
    const std::string twoByte128 = [] {
        std::string s;
        for (int i = 0; i < 128; ++i)
            s += "\xC3\xA7";
        return s;
    }();
    const std::vector<std::string> refused = {
        "", " a.txt", "a.txt ", ".", "..", "name.", "a<b", "a\\b", "a/b", "a:b", "a*b", "a?b", "a|b", "a\"b",
        "a\xE2\x80\xAE" "b",  // U+202E
        "a\xE2\x81\xA6" "b",  // U+2066
        std::string("a\x01" "b"), "a\x7F" "b", "\xEF\xBB\xBF" "a", "a\xC2\xA0", // BOM first, NBSP last
        "con", "Con.txt", "CON .txt", "com1.log", "LPT\xC2\xB3", "CONIN$", "conout$.x", "nul",
        std::string(256, 'a'), twoByte128, "bad\xC3",
    };
    for (const auto& name : refused)
        EXPECT_FALSE(validTransferFilename(name)) << name;
    const std::vector<std::string> accepted = {
        "COM10", "con0.txt", "report.pdf", "\xC4\xB0stanbul.txt", std::string(255, 'a'), "a b.txt", ".hidden",
        "\xF0\x9F\x98\x80.png", "COM0",
    };
    for (const auto& name : accepted)
        EXPECT_TRUE(validTransferFilename(name)) << name;
}

Json offerMessage()
{
    return LocalFileOffer{"phone-1", std::string(48, 'a'), std::string(48, 'b'), "report.pdf", 5}.toMessage();
}

TEST(LocalFileOffer, ParsesItsOwnMessageAndRefusesEveryDeviation)
{
    const Json good = offerMessage();
    EXPECT_EQ(good.dump(), R"({"kind":"file_offer","v":1,"session":"phone-1","epoch":")" + std::string(48, 'a')
                               + R"(","id":")" + std::string(48, 'b') + R"(","name":"report.pdf","size":5})");
    EXPECT_TRUE(LocalFileOffer::parse(good).sameAs(LocalFileOffer::parse(good)));

    struct Case {
        const char* what;
        std::function<void(Json&)> change;
    };
    const std::vector<Case> cases = {
        {"eighth key", [](Json& m) { m["x"] = 1; }},
        {"size -1", [](Json& m) { m["size"] = -1; }},
        {"size 2^53", [](Json& m) { m["size"] = 9007199254740992ULL; }},
        {"size 5.0", [](Json& m) { m["size"] = 5.0; }},
        {"v 1.0", [](Json& m) { m["v"] = 1.0; }},
        {"upper-case id", [](Json& m) { m["id"] = std::string(48, 'B'); }},
        {"bad name", [](Json& m) { m["name"] = "CON"; }},
        {"session with space", [](Json& m) { m["session"] = "a b"; }},
        {"other kind", [](Json& m) { m["kind"] = "file_offer2"; }},
        {"missing size", [](Json& m) { m.erase("size"); }},
    };
    for (const auto& c : cases) {
        Json m = good;
        c.change(m);
        try {
            LocalFileOffer::parse(m);
            ADD_FAILURE() << c.what;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "invalid_file_offer") << c.what;
        }
    }
    Json big = good;
    big["size"] = 9007199254740991ULL;
    EXPECT_EQ(LocalFileOffer::parse(big).size, 9007199254740991ULL);
}

} // namespace
} // namespace quenlo::files
