// Checks that the generated source carries a tree byte for byte: the real
// build tree (with the files the server relies on) and a fixture with every
// byte value, empty files and a subdirectory.
#include "web/embedded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// readAll returns the file's raw bytes; binary mode keeps every byte value unchanged, and a file
// that cannot be opened gives an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// find does a linear search for an exact path and returns null when no embedded file has it.
const spa::EmbeddedFile* find(std::string_view path) {
    for (const auto& f : spa::embeddedFiles())
        if (f.path == path) return &f;
    return nullptr;
}

}  // namespace

TEST(EmbeddedTree, MatchesTheTreeOnDisk) {
    const fs::path root = EMBED_TREE_DIR;
    std::set<std::string> onDisk;
    // Only regular files count, and paths are made relative with "/" separators so they compare
    // directly with the embedded paths.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) onDisk.insert(fs::relative(e.path(), root).generic_string());

    std::set<std::string> embedded;
    for (const auto& f : spa::embeddedFiles()) {
        embedded.insert(std::string(f.path));
        EXPECT_FALSE(f.path.starts_with("/")) << f.path;
        // Each embedded file must match its bytes on disk; the set comparison below then catches
        // extra or missing files.
        EXPECT_EQ(f.data, readAll(root / std::string(f.path))) << f.path;
    }
    EXPECT_EQ(embedded, onDisk);

    auto files = spa::embeddedFiles();
    // string_view's < compares bytes, so "_app/version.json" (0x5F) sorts before "index.html"
    // (0x69).
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
}

#ifdef EMBED_WEB_APP
TEST(EmbeddedTree, CarriesTheFilesTheServerNeeds) {
    for (const char* p : {"index.html", "reader.js", "robots.txt", "_app/version.json"})
        EXPECT_NE(find(p), nullptr) << p;
    bool immutable = false;
    // Only the name's prefix is checked, so any suffix after "app." passes.
    for (const auto& f : spa::embeddedFiles())
        immutable = immutable || f.path.starts_with("_app/immutable/entry/app.");
    EXPECT_TRUE(immutable);
    ASSERT_NE(find("index.html"), nullptr);
    EXPECT_NE(find("index.html")->data.find("<script defer src=\"/reader.js\"></script>"), std::string_view::npos);
}
#else
TEST(EmbeddedTree, KeepsEveryByteValue) {
    const auto* f = find("sub/bytes.bin");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(f->data.size(), 256u);
    // The fixture's first 256 bytes must run 0 to 255 in order; byte 10, for example, must stay a
    // newline.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(f->data[i]), i);
    ASSERT_NE(find("empty.txt"), nullptr);
    EXPECT_TRUE(find("empty.txt")->data.empty());
}
#endif
