// libcurl, opened on the first call that needs it. Loaded with the program,
// it and the two dozen libraries it brings (TLS, LDAP, SSH, Kerberos, ...)
// cost every start, each command line and each engine worker some
// milliseconds of the dynamic loader before main, though most runs never
// open a connection. The functions the program calls are defined here and
// forward to the library's own; when it cannot be opened each one fails as
// libcurl does when it cannot allocate (a null handle, an error code).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "platform/base/log.h"

namespace {

constexpr const char* kLibrary = "libcurl.so.4";
constexpr std::string_view kTarget = "orvik_app_lib::sorvi::net";

struct Curl {
#define VOKRA_CURL_FUNCTIONS(X)                                                                               \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)         \
    X(curl_easy_perform) X(curl_easy_reset) X(curl_easy_pause) X(curl_easy_strerror) X(curl_free)               \
    X(curl_multi_init) X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_cleanup)               \
    X(curl_multi_info_read) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) X(curl_slist_append)  \
    X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set) X(curl_url_strerror)
#define VOKRA_CURL_POINTER(name) decltype(&::name) name = nullptr;
    VOKRA_CURL_FUNCTIONS(VOKRA_CURL_POINTER)
#undef VOKRA_CURL_POINTER
    bool loaded = false;
};

// Every function or none: a library that lacks one is not used.
const Curl& curl() {
    static Curl c;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = ::dlerror();
            platform::log::error(kTarget, "{} could not be loaded ({}); no connection can be made", kLibrary,
                                 why ? why : "no reason given");
            return;
        }
        Curl found;
        std::string missing;
#define VOKRA_CURL_LOOKUP(name)                                                  \
    found.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name));      \
    if (!found.name) missing += (missing.empty() ? "" : ", ") + std::string(#name);
        VOKRA_CURL_FUNCTIONS(VOKRA_CURL_LOOKUP)
#undef VOKRA_CURL_LOOKUP
        if (!missing.empty()) {
            platform::log::error(kTarget, "{} lacks {}; no connection can be made", kLibrary, missing);
            return;
        }
        found.loaded = true;
        c = found;
    });
    return c;
}

// curl_easy_setopt and curl_easy_getinfo take one argument after the
// option: a long, a curl_off_t, an object or a function pointer, each passed
// in one integer register on the ABIs the program is built for, so the
// register's bits go on as they came.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().loaded ? curl().curl_global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return curl().loaded ? curl().curl_easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
    if (curl().loaded) curl().curl_easy_cleanup(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    if (!curl().loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    void* value = va_arg(ap, void*);
    va_end(ap);
    return curl().curl_easy_setopt(h, option, value);
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    if (!curl().loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void* into = va_arg(ap, void*);
    va_end(ap);
    return curl().curl_easy_getinfo(h, info, into);
}

CURLcode curl_easy_perform(CURL* h) { return curl().loaded ? curl().curl_easy_perform(h) : CURLE_FAILED_INIT; }

void curl_easy_reset(CURL* h) {
    if (curl().loaded) curl().curl_easy_reset(h);
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
    return curl().loaded ? curl().curl_easy_pause(h, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    return curl().loaded ? curl().curl_easy_strerror(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
    if (curl().loaded) curl().curl_free(p);
}

CURLM* curl_multi_init() { return curl().loaded ? curl().curl_multi_init() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
    return curl().loaded ? curl().curl_multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
    return curl().loaded ? curl().curl_multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_cleanup(CURLM* m) { return curl().loaded ? curl().curl_multi_cleanup(m) : CURLM_BAD_HANDLE; }

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
    if (curl().loaded) return curl().curl_multi_info_read(m, left);
    if (left) *left = 0;
    return nullptr;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
    return curl().loaded ? curl().curl_multi_perform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
    return curl().loaded ? curl().curl_multi_poll(m, extra, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) { return curl().loaded ? curl().curl_multi_wakeup(m) : CURLM_BAD_HANDLE; }

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    return curl().loaded ? curl().curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    if (curl().loaded) curl().curl_slist_free_all(list);
}

CURLU* curl_url() { return curl().loaded ? curl().curl_url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
    if (curl().loaded) curl().curl_url_cleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
    return curl().loaded ? curl().curl_url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
    return curl().loaded ? curl().curl_url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
    return curl().loaded ? curl().curl_url_strerror(code) : "libcurl could not be loaded";
}

}  // extern "C"
