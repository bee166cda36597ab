// libcurl, loaded the first time the program calls it. It comes with two dozen libraries of its
// own (Kerberos, LDAP, SSH, RTMP, a second TLS stack): linked, every start mapped and bound them
// all, a quarter of the start's time in the loader, and a daemon at rest kept some 2 MB of them
// resident though most never make an HTTP request. These stand for the functions the program
// calls; each forwards to libcurl's own.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

// The type-checking wrappers of curl.h are macros of these names.
#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

// The library the build linked against (the OpenSSL flavour).
constexpr const char* kLibrary = "libcurl.so.4";

struct Curl {
    std::string failure;  // why it could not be loaded; empty once it is
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    void (*free)(void*) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    const char* (*url_strerror)(CURLUcode) = nullptr;
    curl_version_info_data* (*version_info)(CURLversion) = nullptr;
};

template <typename F>
bool bind(void* library, const char* name, F& f, std::string& failure) {
    f = reinterpret_cast<F>(::dlsym(library, name));
    if (!f && failure.empty()) failure = std::string("libcurl has no ") + name;
    return f != nullptr;
}

const Curl& curl() {
    static const Curl loaded = [] {
        Curl c;
        void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            c.failure = std::string("libcurl could not be loaded: ") + (why ? why : kLibrary);
            return c;
        }
        std::string& f = c.failure;
        const bool all =
            bind(library, "curl_global_init", c.global_init, f) & bind(library, "curl_easy_init", c.easy_init, f) &
            bind(library, "curl_easy_cleanup", c.easy_cleanup, f) & bind(library, "curl_easy_reset", c.easy_reset, f) &
            bind(library, "curl_easy_perform", c.easy_perform, f) &
            bind(library, "curl_easy_setopt", c.easy_setopt, f) &
            bind(library, "curl_easy_getinfo", c.easy_getinfo, f) &
            bind(library, "curl_easy_strerror", c.easy_strerror, f) & bind(library, "curl_free", c.free, f) &
            bind(library, "curl_slist_append", c.slist_append, f) &
            bind(library, "curl_slist_free_all", c.slist_free_all, f) & bind(library, "curl_url", c.url, f) &
            bind(library, "curl_url_cleanup", c.url_cleanup, f) & bind(library, "curl_url_get", c.url_get, f) &
            bind(library, "curl_url_set", c.url_set, f) & bind(library, "curl_url_strerror", c.url_strerror, f) &
            bind(library, "curl_version_info", c.version_info, f);
        // Kept loaded for the process: handles and strings it gave out may live till the end.
        if (!all) c = Curl{.failure = f};
        return c;
    }();
    return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().global_init ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return curl().easy_init ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
    if (handle) curl().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
    if (handle) curl().easy_reset(handle);
}

CURLcode curl_easy_perform(CURL* handle) { return handle ? curl().easy_perform(handle) : CURLE_FAILED_INIT; }

// One argument follows the option, of the kind its number's range says.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!handle) return CURLE_FAILED_INIT;
    std::va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = curl().easy_setopt(handle, option, va_arg(args, long));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        rc = curl().easy_setopt(handle, option, va_arg(args, curl_off_t));
    else  // an object, a string, a list, a callback's data, a function or a blob: a pointer
        rc = curl().easy_setopt(handle, option, va_arg(args, void*));
    va_end(args);
    return rc;
}

// What is asked for is always given a pointer to write to.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (!handle) return CURLE_FAILED_INIT;
    std::va_list args;
    va_start(args, info);
    const CURLcode rc = curl().easy_getinfo(handle, info, va_arg(args, void*));
    va_end(args);
    return rc;
}

const char* curl_easy_strerror(CURLcode code) {
    return curl().easy_strerror ? curl().easy_strerror(code) : curl().failure.c_str();
}

void curl_free(void* p) {
    if (p) curl().free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl().slist_append ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (list) curl().slist_free_all(list);
}

CURLU* curl_url() { return curl().url ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
    if (url) curl().url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
    return url ? curl().url_get(url, part, out, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    return url ? curl().url_set(url, part, text, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
    return curl().url_strerror ? curl().url_strerror(code) : curl().failure.c_str();
}

curl_version_info_data* curl_version_info(CURLversion age) {
    return curl().version_info ? curl().version_info(age) : nullptr;
}

}  // extern "C"
