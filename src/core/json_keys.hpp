#pragma once
// Parsed documents keep one value of a key given twice; commands must see such a text as invalid.
#include <optional>
#include <string>
#include <string_view>

namespace th {

struct DuplicateKey {
    std::string top;  // the key of the outermost object under which it was found (or the key itself)
    std::string key;  // the key given twice
};

// The first key given twice in one object anywhere in `text`, or none (also none for text that is
// not JSON: the parser reports that).
std::optional<DuplicateKey> first_duplicate_key(std::string_view text);

}  // namespace th
