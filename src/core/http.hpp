#pragma once
#include <map>
#include <string>

namespace th {

// The one HTTP client of the back end (user agent, time-outs, redirects as the application state
// fixes them). Filled in with the HTTP client work.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
};

}  // namespace th
