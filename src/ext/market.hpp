#pragma once
// Plugin marketplaces: git repositories with a catalogue, kept as shallow copies under the
// extensions folder, listed with install and update marks, and installed from.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ext/install.hpp"
#include "ext/root.hpp"

namespace th::ext {

struct MarketRef {
    std::string name, url;
    Json to_json() const { return Json{{"name", name}, {"url", url}}; }
};

inline constexpr const char* kDefaultMarketName = "claude-plugins-official";
inline constexpr const char* kDefaultMarketUrl = "https://github.com/anthropics/claude-plugins-official.git";
inline constexpr const char* kGithubBase = "https://github.com";

std::vector<MarketRef> load_marketplaces(AppState& st);
void save_marketplaces(AppState& st, const std::vector<MarketRef>& list);
std::filesystem::path marketplace_dir(ExtEnv env, const std::string& name);
// One failure text "<name>: <error>" per marketplace that could not be cloned or pulled.
std::vector<std::string> refresh_marketplaces(ExtEnv env, const std::optional<std::string>& name,
                                              const InstallOptions& opts = {});

// Null when the file cannot be read as UTF-8 or does not parse; leading byte-order marks are dropped.
Json read_json_file(const std::filesystem::path& file);
std::vector<Json> read_catalogue(const std::filesystem::path& market_folder);
struct CatalogueValues {
    std::string version, sha, hash;
};
CatalogueValues catalogue_values(const std::filesystem::path& market_folder, const Json& entry);
// The clone address of an entry's object source; empty when it has none.
std::string catalogue_source_url(const Json& source);

Json market_list(ExtEnv env, bool refresh, const InstallOptions& opts = {});
MarketRef market_add(ExtEnv env, const std::string& source, const InstallOptions& opts = {});
void market_remove(ExtEnv env, const std::string& name);
std::vector<InstallReport> install_from_marketplace(ExtEnv env, const std::string& market, const std::string& plugin,
                                                    const InstallOptions& opts = {});

}  // namespace th::ext
