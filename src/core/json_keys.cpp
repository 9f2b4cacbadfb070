/*
 * Streams a JSON text through the parser without building a document, keeping one set of seen keys
 * per open object, and stops at the first repeat.
 */
#include "core/json_keys.hpp"

#include <set>
#include <vector>

#include "core/json.hpp"

namespace th {

namespace {

class KeyChecker : public nlohmann::json_sax<Json> {
  public:
    std::optional<DuplicateKey> found;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        // Arrays get a frame too, so the depth stays right and both kinds of end can pop alike.
        frames_.push_back(Frame{true, {}});
        return true;
    }
    bool end_object() override { return pop(); }
    bool start_array(std::size_t) override {
        frames_.push_back(Frame{false, {}});
        return true;
    }
    bool end_array() override { return pop(); }
    bool key(string_t& k) override {
        // Depth 1 is the root object. In {"a":{"b":1,"b":2}} top_ stays "a" while the inner keys
        // pass, so the result is top "a", key "b".
        if (frames_.size() == 1) top_ = k;
        if (!frames_.back().keys.insert(k).second) {
            found = DuplicateKey{frames_.size() == 1 ? k : top_, k};
            // Returning false ends the parse, which keeps the first finding.
            return false;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
    };
    std::vector<Frame> frames_;
    std::string top_;
    bool pop() {
        frames_.pop_back();
        return true;
    }
};

}  // namespace

std::optional<DuplicateKey> first_duplicate_key(std::string_view text) {
    KeyChecker c;
    Json::sax_parse(text.begin(), text.end(), &c);
    return c.found;
}

}  // namespace th
