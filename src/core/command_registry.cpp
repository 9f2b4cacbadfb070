/*
 * Keeps the commands in a hash map for lookup by exact name, with a separate list that remembers
 * the order they were added in.
 */
#include "core/command_registry.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace th {

void CommandRegistry::add(std::string_view name, Mode mode, Handler h) {
    auto [it, fresh] = table_.try_emplace(std::string(name), Entry{mode, std::move(h)});
    // Thrown before order_ grows, so the first registration stays intact.
    if (!fresh) throw std::logic_error(fmt::format("command {} is registered twice", name));
    order_.push_back(it->first);
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
    auto it = table_.find(std::string(name));
    return it == table_.end() ? nullptr : &it->second;
}

}  // namespace th
