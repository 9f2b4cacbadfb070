#include "core/http.hpp"

namespace th {
HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;
}  // namespace th
