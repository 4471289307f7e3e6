/*
 * Carries HTTP exchanges to the firmware through libcurl. A process-wide share object, built on
 * first use and never freed, pools connections and DNS results across the easy handles, of which
 * each thread keeps one. Each Do call resets its thread's handle and sets every option again. It
 * builds a header list that drops the caller's framing and credential headers and suppresses
 * libcurl's own, performs the request, and detaches pointers into its own frame before returning
 * the body.
 */
#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

#include "utils/base64.hpp"
#include "vtssjrpc/transport.hpp"

namespace vtssjrpc {
namespace {

// The process-wide connection cache, shared by all easy handles.
class SharedPool {
  public:
    // Global init runs here, before any easy handle exists, because threadHandle reaches this
    // constructor before calling curl_easy_init. Sharing connections and DNS lets a connection
    // opened on one thread be reused by any other.
    SharedPool() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    SharedPool(const SharedPool&) = delete;
    SharedPool& operator=(const SharedPool&) = delete;

    CURLSH* handle() const { return share_; }

  private:
    // Each shared data kind has its own mutex, indexed by its curl_lock_data value. The requested
    // access mode is ignored, so readers also lock exclusively.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedPool*>(self)->locks_[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedPool*>(self)->locks_[static_cast<size_t>(data)].unlock();
    }

    CURLSH* share_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

CURLSH* sharedPool() {
    // Never destroyed: threads may still use it while the process ends.
    static SharedPool* pool = new SharedPool();
    return pool->handle();
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// One easy handle per thread, reset between exchanges, saves setting one up
// for every call.
CURL* threadHandle() {
    thread_local std::unique_ptr<CURL, EasyDeleter> handle;
    if (!handle) {
        sharedPool();
        handle.reset(curl_easy_init());
    } else {
        // Reset clears every option, the share included, but keeps the handle's open connections
        // and caches; Do therefore sets all options again on each call.
        curl_easy_reset(handle.get());
    }
    return handle.get();
}

// Returning the full byte count tells libcurl that all data was taken; any other value would abort
// the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

bool hasHeader(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) {
            return true;
        }
    }
    return false;
}

SlistPtr buildHeaders(const HTTPExchange& ex, const std::string& authHeader) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : ex.headers) {
        // The client writes framing and credentials itself.
        bool own = false;
        for (const char* skip :
             {"Authorization", "Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
            // Compares the caller's header name with each listed name, ignoring case, so
            // "authorization" is dropped too and the transport's own credentials always win.
            own = own || hasHeader({{name, value}}, skip);
        }
        if (own) {
            continue;
        }
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    list = curl_slist_append(list, authHeader.c_str());
    // libcurl's own additions that the firmware must not see.
    for (const char* name : {"Content-Type", "Expect", "Accept"}) {
        // An entry "Name:" with no value suppresses a header libcurl would add itself.
        // Content-Type and Expect are suppressed unless the caller set them; Accept is suppressed
        // only for exact exchanges.
        if (!hasHeader(ex.headers, name) &&
            (ex.exactHeaders || std::string_view(name) != "Accept")) {
            list = curl_slist_append(list, (std::string(name) + ":").c_str());
        }
    }
    return SlistPtr(list);
}

}  // namespace

// identity splits at its first colon: "api:a:b" gives user "api" and password "a:b". With no colon
// the password is empty. The header is built once and reused by every Do.
HTTPTransport::HTTPTransport(std::string_view identity) {
    auto colon = identity.find(':');
    std::string user(identity.substr(0, colon));
    std::string pass(colon == std::string_view::npos ? "" : identity.substr(colon + 1));
    authHeader_ = "Authorization: Basic " + utils::Base64Encode(user + ":" + pass);
}

utils::Result<std::string> HTTPTransport::Do(const HTTPExchange& ex) const {
    CURL* h = threadHandle();
    if (h == nullptr) {
        return utils::Fail("http client unavailable");
    }
    std::string answer;
    SlistPtr headers = buildHeaders(ex, authHeader_);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_SHARE, sharedPool());
    curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
    // An empty proxy string stops libcurl from taking proxy settings from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxIdlePerHost);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // With keepConnection false the connection is closed after this transfer instead of going back
    // to the shared pool.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, ex.keepConnection ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    // Every method other than GET is sent as POST. A GET with a body keeps the GET verb through
    // CUSTOMREQUEST, since POSTFIELDS alone would turn it into a POST.
    if (std::string_view(ex.method) == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (!ex.body.empty()) {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(ex.body.size()));
        }
    } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
    }
    CURLcode rc = curl_easy_perform(h);
    // The handle outlives this call; drop pointers into this frame.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // The error buffer usually holds a more specific message than the generic text for the code.
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        return utils::Fail(std::string(ex.method) + " " + ex.url + ": " + why);
    }
    // No HTTP status is checked, so a 4xx or 5xx answer returns its body like a success.
    return answer;
}

}  // namespace vtssjrpc
