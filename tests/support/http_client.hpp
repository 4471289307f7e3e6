// A small HTTP client for tests of the whole service, over libcurl: plain
// HTTP, HTTPS (certificate not checked: test certificates are self-made)
// and HTTP/2 by ALPN.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResult {
    int status = 0;       // 0 when the exchange failed
    std::string error;    // why it failed
    std::string headers;  // the raw header block of the final answer
    std::string body;
    long httpVersion = 0;  // 11 or 20
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    bool http2 = false;
};

HttpResult Fetch(const HttpRequest& req);

}  // namespace testsupport
