// The web app's build tree (web/dist), compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace spa {

// One file of the build tree: its path relative to the tree's root
// ("index.html", "_app/immutable/...") and its bytes.
struct EmbeddedFile {
    std::string_view path;
    std::string_view data;
};

// Every file of the tree, sorted by path. The bytes live in the program's
// read-only data; nothing is copied at run time.
std::span<const EmbeddedFile> embeddedFiles();

}  // namespace spa
