/*
 * Sends blocking HTTP requests through pooled libcurl handles. A builder's settings are copied
 * into a client, whose get() and send() both end in stream(). That method borrows a handle, sets
 * its options, and lets libcurl call back with headers and body pieces, which gather in one
 * Transfer on its stack. Redirects are followed by libcurl itself, or by the loop in stream() when
 * the client has a redirect check. Copies of a client share one handle pool, whose idle list is
 * guarded by a mutex.
 */
#include "util/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/curl_library.hpp"
#include "util/error.hpp"

namespace velk::http {

namespace {

#include "velk_trust_anchors.inc"

// At the first request, not when a client is made: libcurl is loaded by its first call, and
// clients are made at start by modules that may never send one.
void global_init() {
    // Each request passes here, but the initialisation runs once even when several threads send
    // their first request together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (const auto& why = curl_load_failure(); !why.empty()) throw Error(why);
    auto* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || !(info->features & CURL_VERSION_SSL)) throw Error("libcurl was built without TLS");
}

// What the callbacks of one stream() call share. The pointers lead to that call's arguments and
// handle, so it must not outlive the call. A null on_chunk means the body is gathered, a null
// cancel that nothing is polled.
struct Transfer {
    Response response;
    CURL* handle = nullptr;
    const std::function<bool(std::string_view)>* on_chunk = nullptr;
    const std::function<bool()>* cancel = nullptr;
    std::optional<std::uint64_t> body_limit;
    std::uint64_t body_bytes = 0;
    bool over_limit = false;
};

// A result other than 0 makes libcurl abort the transfer, which stream() then reports as a failed
// request.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->cancel && (*t->cancel)() ? 1 : 0;
}

bool success_status(CURL* h) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
}

// Any return value other than n makes libcurl fail the transfer. The limit is tested before the
// piece is handed on: with a limit of 100, pieces of 60 and 50 bytes reach 110, so the caller sees
// only the first 60. Exactly 100 bytes pass.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->cancel && (*t->cancel)()) return 0;
    t->body_bytes += n;
    if (t->body_limit && t->body_bytes > *t->body_limit) {
        t->over_limit = true;
        return 0;  // aborts the transfer
    }
    if (t->on_chunk && success_status(t->handle)) {
        // A consumer that returns false therefore ends stream() with a thrown Error, not with a
        // partial response.
        if (!(*t->on_chunk)(std::string_view(data, n))) return 0;  // aborts the transfer
    } else {
        t->response.body.append(data, n);
    }
    return n;
}

// Called for each header line, the status line and the closing blank line included. "ETag:
// abc\r\n" is stored as "etag" and "abc"; a line without a colon is skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // a new response (after a redirect)
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    t->response.headers.emplace_back(std::move(name), std::string(value));
    return n;
}

}  // namespace

// libcurl keeps a connection open in the easy handle that made it (with its DNS and TLS session
// caches) and reuses it for the handle's next request to the same server. A handle serves one
// request at a time; requests on several threads at once take several handles.
struct HandlePool {
    // Bounds the idle handles, not those in use: if six requests run at once, the first four
    // handles to come back are kept and the last two closed.
    static constexpr std::size_t kKeep = 4;
    std::mutex mutex;
    std::vector<CURL*> idle;

    ~HandlePool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
    // An idle handle, or a new one.
    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // The handle returned last goes out first, so its connections have had the least
                // time to go stale.
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    // Its options are cleared at once: they point into the request that is over. Its
    // connections stay.
    void give_back(CURL* h) {
        // Done before the lock, while this thread still owns the handle; once it is in the idle
        // list another thread may take it.
        curl_easy_reset(h);
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kKeep) {
                idle.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }
};

namespace {
// Gives the handle back to its pool when the request is over, however it ended.
struct PooledHandle {
    // Must not be copied: each copy's destructor would give back the same handle, and two requests
    // could then share it.
    HandlePool& pool;
    CURL* handle;
    ~PooledHandle() {
        if (handle) pool.give_back(handle);
    }
};
}  // namespace

// The comparison is exact, so the name must be passed in lower case. Of repeated headers the first
// to arrive is returned.
std::optional<std::string> Response::header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers) {
        if (k == lower_name) return v;
    }
    return std::nullopt;
}

unsigned trust_anchor_count() { return kTrustAnchorCount; }

ClientBuilder build_http_client() { return ClientBuilder{}; }

ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds total) {
    timeout_ = total;
    return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds connect) {
    connect_timeout_ = connect;
    return *this;
}
ClientBuilder& ClientBuilder::default_header(std::string name, std::string value) {
    default_headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}
ClientBuilder& ClientBuilder::origin_header(const std::string& url, std::string name, std::string value) {
    if (auto origin = url_origin(url))
        origin_headers_.push_back({std::move(*origin), std::move(name), std::move(value)});
    return *this;
}

// Two URLs have the same origin when these strings are equal, so case and an implied port must not
// make a difference: an https URL with host "Files" and no port ends in "files:443". A URL lacking
// any of the three parts gives nothing.
std::optional<std::string> url_origin(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string parts[3];
    const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    for (int i = 0; i < 3; ++i) {
        char* part = nullptr;
        if (curl_url_get(u.get(), which[i], &part, i == 2 ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK || !part)
            return std::nullopt;
        // libcurl allocated the part, so it is copied and then released with curl_free.
        parts[i] = part;
        curl_free(part);
        for (auto& c : parts[i]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return parts[0] + "://" + parts[1] + ":" + parts[2];
}

ClientBuilder& ClientBuilder::add_root_pem(std::string pem) {
    extra_roots_ += pem;
    // Keeps the END line of one certificate from running into the BEGIN line of the next. The test
    // for empty guards back() when the first text added is empty.
    if (!extra_roots_.empty() && extra_roots_.back() != '\n') extra_roots_.push_back('\n');
    return *this;
}

ClientBuilder& ClientBuilder::check_redirects(RedirectCheck check) {
    // An empty function here leaves the following of redirects to libcurl.
    redirect_check_ = std::move(check);
    return *this;
}

Client ClientBuilder::build() const { return Client(*this); }

// The new pool holds no handle; the first request makes one.
Client::Client(ClientBuilder settings) : settings_(std::move(settings)), handles_(std::make_shared<HandlePool>()) {}

Response Client::get(const std::string& url, const Headers& headers) const {
    Request request;
    request.url = url;
    request.headers = headers;
    return send(request);
}

// The empty function leaves on_chunk null in the Transfer, so on_body gathers the body whatever
// the status.
Response Client::send(const Request& request) const { return stream(request, {}); }

namespace {

constexpr long kMaxRedirects = 10;

bool redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where `h`'s answer sends the request next, when it is a redirect.
std::optional<std::string> redirect_target(CURL* h) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* to = nullptr;
    // libcurl gives the target as an absolute URL, even when the server sent a relative one. The
    // text belongs to the handle, hence the copy. A 302 without a Location header has no target
    // and counts as the final answer.
    if (!redirect_status(status) || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &to) != CURLE_OK || !to)
        return std::nullopt;
    return std::string(to);
}

// Only the built-in anchors and the client's extra roots are trusted, over TLS 1.2 or later.
void trust_only_our_roots(CURL* h, const std::string& extra_roots) {
    std::string roots = kTrustAnchorsPem;
    roots += extra_roots;
    // The copy flag is needed because `roots` is gone when this function returns, before the
    // transfer starts.
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // libcurl may have default certificate paths built in; unless cleared, they could be read
    // beside the blob.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
}

// `body` null: the request sends none.
void set_method(CURL* h, const std::string& method, const std::string* body) {
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
        // libcurl keeps this pointer without copying, so the body must live until the transfer
        // ends. The explicit size lets it hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
}

}  // namespace

Response Client::stream(const Request& request, const std::function<bool(std::string_view)>& on_chunk) const {
    // Comes before a handle is taken, as taking one may already need an initialised libcurl.
    global_init();
    PooledHandle curl{*handles_, handles_->take()};
    if (!curl.handle) throw Error("failed to create HTTP request");
    CURL* h = curl.handle;
    Transfer transfer;
    transfer.handle = h;
    if (on_chunk) transfer.on_chunk = &on_chunk;
    transfer.body_limit = request.body_limit;
    // This catches a declared length; a body that comes without one is caught by the count in
    // on_body.
    if (request.body_limit)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.body_limit));
    if (request.cancel) {
        transfer.cancel = &request.cancel;
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        // Progress calls are off by default, and on_progress would not run without this.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    trust_only_our_roots(h, settings_.extra_roots_);
    const bool hop_by_hop = static_cast<bool>(settings_.redirect_check_);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, hop_by_hop ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps libcurl from using signals for its time-outs, which does not go with requests on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Hop by hop, the time-out bounds all the hops together.
    std::optional<std::chrono::milliseconds> limit = request.timeout ? request.timeout : settings_.timeout_;
    const auto started = std::chrono::steady_clock::now();
    if (settings_.connect_timeout_) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout_->count()));
    }
    std::string method = request.method;
    bool with_body = !request.body.empty() || method == "POST" || method == "PUT";
    std::string url = request.url;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    const auto failed = [&](const std::string& why) {
        return Error::with_context("error sending request for url (" + request.url + ")", Error(why));
    };
    // Without a redirect check this runs once. With one, each pass sends one hop on the same
    // handle, so options set in an earlier pass still hold unless changed.
    for (long hops = 0;; ++hops) {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        if (limit) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            // At least 1, because libcurl takes 0 as no time-out: with a limit of 5000 ms and 5200
            // ms spent, the difference of -200 becomes 1, and the hop fails almost at once.
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(std::max<std::int64_t>(1, (*limit - spent).count())));
        }
        set_method(h, method, with_body ? &request.body : nullptr);
        curl_slist* list = nullptr;
        list = curl_slist_append(list, "Accept: */*");
        for (const auto& [k, v] : settings_.default_headers_) list = curl_slist_append(list, (k + ": " + v).c_str());
        if (!settings_.origin_headers_.empty()) {
            const auto origin = url_origin(url);
            for (const auto& o : settings_.origin_headers_)
                if (origin == o.origin) list = curl_slist_append(list, (o.name + ": " + o.value).c_str());
        }
        for (const auto& [k, v] : request.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
        // Frees the list of the previous hop. libcurl does not copy the list, so the new one stays
        // owned here until the transfer is over.
        headers.reset(list);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

        // An earlier hop may have left text here; when it stays empty, the general text for the
        // code is used.
        error[0] = 0;
        CURLcode rc = curl_easy_perform(h);
        // Tested before the general failure, since an abort by on_body reaches rc as a mere write
        // error. Both conditions arise only with a body_limit set, so reading it is valid.
        if (transfer.over_limit || rc == CURLE_FILESIZE_EXCEEDED)
            throw BodyTooLarge("the body of " + request.url + " exceeds its limit of " +
                               std::to_string(*request.body_limit) + " bytes");
        if (rc != CURLE_OK) throw failed(error[0] ? error : curl_easy_strerror(rc));
        const auto next = hop_by_hop ? redirect_target(h) : std::nullopt;
        if (!next) break;
        // `hops` counts from 0, so ten redirects are followed and an eleventh throws.
        if (hops == kMaxRedirects) throw failed("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
        try {
            settings_.redirect_check_(url, *next);
        } catch (const std::exception& e) {
            throw Error::with_context("error sending request for url (" + request.url + ")", e);
        }
        // As browsers do: a 303, and a 301 or 302 of a POST, go on as a GET.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // A PUT answered by 303 goes on as a GET, but answered by 301 it stays a PUT with its
        // body; a POST answered by 307 also stays as it was.
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            if (with_body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
            // The handle still holds the old verb, which would override the GET that set_method
            // chooses in the next pass.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
            with_body = false;
        }
        // on_body stored the redirect's own body, its status not being 2xx. Dropping it and its
        // count gives each hop the full body_limit.
        transfer.response.body.clear();
        transfer.body_bytes = 0;
        url = *next;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

}  // namespace velk::http
