#pragma once
// The page's files, embedded at build time (EmbedPage.cmake writes the
// table from page/ and, when scripts/setup has installed it, uPlot).

#include <span>
#include <string_view>

namespace AutomationView {

struct PageAsset {
    std::string_view path;         // URL path, "/index.html"
    std::string_view contentType;
    std::string_view body;
};

std::span<const PageAsset> PageAssets();

}  // namespace AutomationView
