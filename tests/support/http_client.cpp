/*
 * Performs one HTTP request with libcurl's easy interface and gathers the body and the raw header
 * lines into strings through one shared callback. Status and protocol version are filled only when
 * the transfer succeeds; otherwise error holds curl's message.
 */
#include "http_client.hpp"

#include <curl/curl.h>

namespace testsupport {
namespace {

// Returning the full byte count tells curl the data was taken; any other count aborts the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

HttpResult Fetch(const HttpRequest& req) {
    HttpResult out;
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& line : req.headers) {
        headers = curl_slist_append(headers, line.c_str());
    }
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // NOBODY keeps curl from waiting for a body that a HEAD answer never has.
    if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    // POSTFIELDS is set only for a non-empty body. The explicit size lets the body contain zero
    // bytes.
    if (!req.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // An empty proxy string turns off any proxy taken from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // NOSIGNAL keeps curl from using signals for its timeouts. The 30-second timeout covers the
    // whole transfer.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     req.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.headers);
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        out.status = static_cast<int>(status);
        long version = 0;
        curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
        // Every version other than HTTP/2 is reported as 11, HTTP/1.0 included.
        out.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 20 : 11;
    } else {
        out.error = curl_easy_strerror(rc);
    }
    // Both the success path and the failure path free the header list and the handle.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return out;
}

}  // namespace testsupport
