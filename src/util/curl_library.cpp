// libcurl, loaded the first time the program calls it. It comes with two dozen libraries of its
// own (Kerberos, LDAP, SSH, RTMP, a second TLS stack): linked, every start mapped and bound them
// all, a quarter of the start's time in the loader, and a daemon at rest kept some 2 MB of them
// resident though most never make an HTTP request. These stand for the functions the program
// calls; each forwards to libcurl's own.
#include "util/curl_library.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

// The type-checking wrappers of curl.h are macros of these names.
#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

// The soname of the build's libcurl (the OpenSSL flavour), whose interface has kept its number
// since 2006: a libcurl of another major number is refused rather than called with the wrong ABI.
constexpr const char* kLibrary = "libcurl.so.4";

// Each pointer has the type of the declaration in curl.h, so a stand-in below that forwarded to a
// function of another shape would not compile.
struct Curl {
    std::string failure;  // why it could not be loaded; empty once it is
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
};

template <typename F>
void bind_symbol(void* library, const char* name, F& f, std::string& failure) {
    f = reinterpret_cast<F>(::dlsym(library, name));
    if (f || !failure.empty()) return;
    failure = "libcurl has no ";
    failure += name;
}

// The member and the symbol it is bound to share one name, so they cannot drift apart.
#define VELK_BIND_CURL(member) bind_symbol(library, "curl_" #member, c.member, c.failure)

Curl load_curl() {
    Curl c;
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        c.failure = "libcurl could not be loaded: ";
        c.failure += why ? why : kLibrary;
        return c;
    }
    VELK_BIND_CURL(global_init);
    VELK_BIND_CURL(easy_init);
    VELK_BIND_CURL(easy_cleanup);
    VELK_BIND_CURL(easy_reset);
    VELK_BIND_CURL(easy_perform);
    VELK_BIND_CURL(easy_setopt);
    VELK_BIND_CURL(easy_getinfo);
    VELK_BIND_CURL(easy_strerror);
    VELK_BIND_CURL(free);
    VELK_BIND_CURL(slist_append);
    VELK_BIND_CURL(slist_free_all);
    VELK_BIND_CURL(url);
    VELK_BIND_CURL(url_cleanup);
    VELK_BIND_CURL(url_get);
    VELK_BIND_CURL(url_set);
    VELK_BIND_CURL(url_strerror);
    VELK_BIND_CURL(version_info);
    // All or none: a handle is only ever made by a library whose every function is here. Kept
    // loaded for the process either way: handles and strings it gave out may live till the end.
    if (!c.failure.empty()) c = Curl{.failure = c.failure};
    return c;
}

#undef VELK_BIND_CURL

const Curl& curl() {
    static const Curl loaded = load_curl();
    return loaded;
}

}  // namespace

namespace velk::http {

const std::string& curl_load_failure() { return curl().failure; }

}  // namespace velk::http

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
