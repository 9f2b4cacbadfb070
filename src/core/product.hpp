#pragma once
// The product's identity and its window labels, defined once for every layer.
#include <string_view>

namespace th::product {

inline constexpr std::string_view kName = "TarnikHub";
inline constexpr std::string_view kVersion = TH_VERSION;
// Names the data, cache and instance folders.
inline constexpr std::string_view kAppId = "com.tarnikhub.app";
inline constexpr std::string_view kPackageName = "tarnik-hub";
inline constexpr std::string_view kDescription = "TarnikHub - professional multi-platform project manager";
inline constexpr std::string_view kAuthors = "TarnikHub";

// The two windows of the page; events and window operations name them.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayWindow = "tray-menu";

}  // namespace th::product
