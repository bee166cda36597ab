// libcurl is loaded at its first use instead of with the program: it and the thirty libraries it
// brings (Kerberos, LDAP, SSH, HTTP/2, ...) took some 5 ms of every start before the daemon could
// listen, and most starts make no request until later. The functions the program calls are
// defined here under their own names and forward to the library; nothing links libcurl itself.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "util/error.hpp"

namespace {

struct CurlLibrary {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_reset) easy_reset;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_version_info) version_info;
    decltype(&curl_free) free;
    decltype(&curl_url) url;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_strerror) url_strerror;
};

template <typename Fn>
void bind(void* library, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(::dlsym(library, name));
    if (!fn) throw velk::Error(std::string("libcurl lacks ") + name);
}

CurlLibrary load() {
    // The name the build linked against: the same library, the same ABI.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) {
        const char* why = ::dlerror();
        throw velk::Error(std::string("cannot load libcurl: ") + (why ? why : "unknown error"));
    }
    CurlLibrary lib{};
    bind(library, "curl_global_init", lib.global_init);
    bind(library, "curl_easy_init", lib.easy_init);
    bind(library, "curl_easy_setopt", lib.easy_setopt);
    bind(library, "curl_easy_perform", lib.easy_perform);
    bind(library, "curl_easy_cleanup", lib.easy_cleanup);
    bind(library, "curl_easy_reset", lib.easy_reset);
    bind(library, "curl_easy_getinfo", lib.easy_getinfo);
    bind(library, "curl_easy_strerror", lib.easy_strerror);
    bind(library, "curl_slist_append", lib.slist_append);
    bind(library, "curl_slist_free_all", lib.slist_free_all);
    bind(library, "curl_version_info", lib.version_info);
    bind(library, "curl_free", lib.free);
    bind(library, "curl_url", lib.url);
    bind(library, "curl_url_cleanup", lib.url_cleanup);
    bind(library, "curl_url_get", lib.url_get);
    bind(library, "curl_url_set", lib.url_set);
    bind(library, "curl_url_strerror", lib.url_strerror);
    return lib;
}

// Loaded once; a failed load throws to its caller and is tried again at the next call.
const CurlLibrary& curl() {
    static const CurlLibrary lib = load();
    return lib;
}

}  // namespace

// The names in parentheses: curl.h may define the variadic ones as type-checking macros.
extern "C" {

CURLcode(curl_global_init)(long flags) { return curl().global_init(flags); }
CURL*(curl_easy_init)(void) { return curl().easy_init(); }
CURLcode(curl_easy_perform)(CURL* h) { return curl().easy_perform(h); }
void(curl_easy_cleanup)(CURL* h) { curl().easy_cleanup(h); }
void(curl_easy_reset)(CURL* h) { curl().easy_reset(h); }
const char*(curl_easy_strerror)(CURLcode code) { return curl().easy_strerror(code); }
curl_slist*(curl_slist_append)(curl_slist* list, const char* text) { return curl().slist_append(list, text); }
void(curl_slist_free_all)(curl_slist* list) { curl().slist_free_all(list); }
curl_version_info_data*(curl_version_info)(CURLversion age) { return curl().version_info(age); }
void(curl_free)(void* p) { curl().free(p); }
CURLU*(curl_url)(void) { return curl().url(); }
void(curl_url_cleanup)(CURLU* u) { curl().url_cleanup(u); }
CURLUcode(curl_url_get)(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
    return curl().url_get(u, what, part, flags);
}
CURLUcode(curl_url_set)(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
    return curl().url_set(u, what, part, flags);
}
const char*(curl_url_strerror)(CURLUcode code) { return curl().url_strerror(code); }

// The one argument after the option has the type its number's range says, as libcurl reads it.
CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...) {
    const auto& lib = curl();
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) rc = lib.easy_setopt(h, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT) rc = lib.easy_setopt(h, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T) rc = lib.easy_setopt(h, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB) rc = lib.easy_setopt(h, option, va_arg(args, curl_off_t));
    else rc = lib.easy_setopt(h, option, va_arg(args, curl_blob*));
    va_end(args);
    return rc;
}

// Every kind of information is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
    const auto& lib = curl();
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return lib.easy_getinfo(h, info, out);
}

}  // extern "C"
