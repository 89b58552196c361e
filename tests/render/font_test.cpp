/*
 * Tests FontCache's font search against real font files copied into a fresh temporary working
 * directory, so relative search paths resolve inside it. Each test builds a cache from a list of
 * candidate paths and calls get(), which returns either a pointer to the loaded Font or an error.
 * The tests check which path wins and which face index it opens with. They also check that a
 * success is cached and logged once, and that a failure is not cached. Log output is captured as
 * bare message lines so it can be compared exactly.
 */
#include "render/font.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "support/log_capture.hpp"

namespace vantrel::render {
namespace {

namespace fs = std::filesystem;

// Tests copy these installed system fonts, so both files must exist on the machine running the
// suite.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";  // a single face
// A font collection; SearchOrderAndFaceIndex expects it to open as face 2.
const fs::path kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// A fresh temporary directory made the working directory for the test; both undone at the end.
class FontCacheTest : public ::testing::Test {
protected:
    // Runs before each test body; a fatal assertion here makes gtest skip that body.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vantrel-font-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer must be
        // writable and is then the directory's name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        old_cwd_ = fs::current_path();
        // Candidate paths are relative, so they are looked up in the temporary directory from here
        // on.
        fs::current_path(dir_);
    }
    void TearDown() override {
        // The working directory is restored before the temporary tree is deleted, so the process
        // is never left inside a removed directory.
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    std::vector<std::string> log_lines() const { return log_.lines(); }
    // Creates any missing parent directories first; copy_file throws if the target already exists,
    // so each name is placed once per test.
    static void put_font(const fs::path& from, const fs::path& to) {
        if (to.has_parent_path()) fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
    }

    fs::path dir_;
    fs::path old_cwd_;
    // The "%v" pattern keeps only the message text, which is why expected log lines carry no level
    // or time prefix.
    test::LogCapture log_{"vantrel::render", "%v"};
};

TEST_F(FontCacheTest, ProductListFindsTheFirstPathInTheWorkingDirectoryOnce) {
    // The file is a Latin font under a CJK name, so the search decides by name and by whether the
    // file opens as a font, not by its glyphs.
    put_font(kDejaVu, "fonts/NotoSansCJK-TC-Regular.ttf");
    FontCache cache(FONT_SEARCH_PATHS);
    auto first = cache.get();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)->path(), "fonts/NotoSansCJK-TC-Regular.ttf");
    EXPECT_EQ((*first)->face_index(), 0);
    // A second call must return the same Font pointer without searching again; the single log line
    // below confirms only one load took place.
    auto second = cache.get();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Loaded font from: fonts/NotoSansCJK-TC-Regular.ttf (index 0)"});
}

TEST_F(FontCacheTest, ProductListFindsTheParentDirectoryPath) {
    put_font(kDejaVu, "fonts/NotoSansCJK-TC-Regular.ttf");
    fs::create_directory("run");
    // Starting one level down, the product list still finds the font through a parent-relative
    // entry, and path() reports the entry as listed, not a normalised path.
    fs::current_path("run");
    FontCache cache(FONT_SEARCH_PATHS);
    auto font = cache.get();
    ASSERT_TRUE(font) << font.error().message();
    EXPECT_EQ((*font)->path(), "../fonts/NotoSansCJK-TC-Regular.ttf");
}

// Unreadable entries, directories and files that are not fonts are passed over in silence; a
// collection opens as face 2, a single font as face 0.
TEST_F(FontCacheTest, SearchOrderAndFaceIndex) {
    std::ofstream("not-a-font.ttf") << "plain text, not a font";
    fs::create_directory("a-directory.ttf");
    put_font(kDejaVu, "single.ttf");
    put_font(kNotoCjk, "collection.ttc");
    struct Case {
        std::vector<std::string_view> paths;
        std::string_view loaded;
        long face_index;
        std::string log;
    };
    const Case cases[] = {
        {{"missing.ttf", "a-directory.ttf", "not-a-font.ttf", "single.ttf", "collection.ttc"}, "single.ttf", 0,
         "Loaded font from: single.ttf (index 0)"},
        {{"missing.ttf", "collection.ttc", "single.ttf"}, "collection.ttc", 2, "Loaded font from: collection.ttc"},
    };
    // Each case builds its own cache; the log is cleared first because the capture lives for the
    // whole test.
    for (const auto& c : cases) {
        log_.clear();
        FontCache cache(c.paths);
        auto font = cache.get();
        ASSERT_TRUE(font) << font.error().message();
        EXPECT_EQ((*font)->path(), c.loaded);
        EXPECT_EQ((*font)->face_index(), c.face_index);
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.log});
    }
}

// Every entry fails here: one is missing, one is not a font and one does not exist yet.
TEST_F(FontCacheTest, NoFontIsAnErrorAndTheNextCallSearchesAgain) {
    std::ofstream("broken.ttf") << "not a font";
    const std::vector<std::string_view> paths{"fonts/a.ttf", "broken.ttf", "late.ttf"};
    FontCache cache(paths);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto font = cache.get();
        ASSERT_FALSE(font);
        // The message lists every searched path in the order given, quoted.
        EXPECT_EQ(font.error().message(), R"(No CJK font found! Searched: ["fonts/a.ttf", "broken.ttf", "late.ttf"])");
    }
    // A failed search logs nothing.
    EXPECT_TRUE(log_lines().empty());

    // The font appears only after two failures, and the same cache now finds it, so failure is not
    // remembered.
    put_font(kDejaVu, "late.ttf");
    auto font = cache.get();
    ASSERT_TRUE(font) << font.error().message();
    EXPECT_EQ((*font)->path(), "late.ttf");
}

TEST_F(FontCacheTest, ConcurrentFirstCallersShareOneLoad) {
    put_font(kDejaVu, "f.ttf");
    const std::vector<std::string_view> paths{"f.ttf"};
    FontCache cache(paths);
    constexpr int kThreads = 8;
    std::vector<const Font*> seen(kThreads);
    {
        // The jthreads join when this block ends, so every slot of seen is written before the
        // checks below; each thread writes only its own index.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                auto font = cache.get();
                seen[i] = font ? *font : nullptr;
            });
    }
    ASSERT_NE(seen[0], nullptr);
    for (const Font* f : seen) EXPECT_EQ(f, seen[0]);
    // Eight concurrent first callers produce one log line, so the load ran once and every caller
    // got the same Font.
    EXPECT_EQ(log_lines().size(), 1u);
}

}  // namespace
}  // namespace vantrel::render
