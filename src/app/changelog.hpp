#pragma once
#include <string_view>

#include "core/json.hpp"

namespace th::app {

// Release history from the changelog's Markdown: "## [x.y.z] - date" starts a release, "### Title" a
// section, "- text" an item (an item before any section goes to "Changes"). Everything else is
// skipped. Releases in document order, each {date, sections: [{items, title}], version}.
Json parse_changelog(std::string_view text);

}  // namespace th::app
