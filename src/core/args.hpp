#pragma once
// The named arguments of one command invocation and the texts a bad argument answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace th {

// Thrown while reading an argument; the dispatcher answers its text and the body does not run.
struct InvalidArgs {
    std::string text;
};

// Named arguments of one invocation. Read every argument before doing any work, so a bad argument
// answers before anything happens.
class Args {
  public:
    Args(std::string command, Json value) : cmd_(std::move(command)), v_(std::move(value)) {}

    const std::string& command() const { return cmd_; }
    const Json& json() const { return v_; }
    // Present and not null.
    bool has(std::string_view key) const;

    std::string str(std::string_view key) const;
    std::optional<std::string> opt_str(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    int64_t integer(std::string_view key) const;
    std::optional<int64_t> opt_integer(std::string_view key) const;
    uint64_t unsigned_integer(std::string_view key) const;
    std::optional<uint64_t> opt_unsigned(std::string_view key) const;
    std::vector<std::string> str_list(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_str_list(std::string_view key) const;
    // A required value of any JSON type (records are read by their owners from it).
    const Json& value(std::string_view key) const;
    // Reads a record with `read`; a std::exception or InvalidArgs thrown by `read` becomes the
    // invalid-args text for this key.
    template <class T, class F>
    T record(std::string_view key, F&& read) const {
        const Json& j = value(key);
        try {
            return read(j);
        } catch (const InvalidArgs& e) {
            throw InvalidArgs{invalid_text(key, e.text)};
        } catch (const std::exception& e) {
            throw InvalidArgs{invalid_text(key, e.what())};
        }
    }

    std::string invalid_text(std::string_view key, std::string_view reason) const;
    std::string missing_text(std::string_view key) const;

  private:
    std::string cmd_;
    Json v_;
};

// Describes a JSON value the way the reader reports a wrong type ("invalid type: null, expected a
// string").
std::string invalid_type_reason(const Json& found, std::string_view expected);

}  // namespace th
