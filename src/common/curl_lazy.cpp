// libcurl is opened on the first request instead of at program start. Linked directly, its
// dependency chain (two TLS stacks, Kerberos, LDAP, SSH, RTMP: some twenty libraries with their
// own start-up code) is loaded and relocated before main() of the IDE and the CLI, for every
// start, although most starts make no request at all; that was a tenth of the time until the
// IDE's window showed its file.
//
// The few entry points the client uses are defined here under libcurl's own names, so the
// client is written against the ordinary libcurl API; each forwards to the library opened with
// dlopen() on first use. When the library cannot be opened the entry points fail the way libcurl
// reports failures (CURLE_FAILED_INIT, a null handle), which the client already turns into a
// message.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rename the definitions below
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct CurlApi {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    void (*free)(void*) = nullptr;
    bool loaded = false;
};

template <class F> bool bind(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

const CurlApi& api() {
    static CurlApi a;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        a.loaded = bind(lib, "curl_global_init", a.global_init) && bind(lib, "curl_easy_init", a.easy_init) &&
                   bind(lib, "curl_easy_cleanup", a.easy_cleanup) && bind(lib, "curl_easy_perform", a.easy_perform) &&
                   bind(lib, "curl_easy_setopt", a.easy_setopt) && bind(lib, "curl_easy_getinfo", a.easy_getinfo) &&
                   bind(lib, "curl_easy_strerror", a.easy_strerror) &&
                   bind(lib, "curl_slist_append", a.slist_append) &&
                   bind(lib, "curl_slist_free_all", a.slist_free_all) && bind(lib, "curl_url", a.url) &&
                   bind(lib, "curl_url_cleanup", a.url_cleanup) && bind(lib, "curl_url_set", a.url_set) &&
                   bind(lib, "curl_url_get", a.url_get) && bind(lib, "curl_free", a.free);
    });
    return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    return api().loaded ? api().global_init(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup(void) {
    // Never torn down: an abandoned request may still be running on its own thread.
}

CURL* curl_easy_init(void) {
    return api().loaded ? api().easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
    if (handle && api().loaded) api().easy_cleanup(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
    return api().loaded ? api().easy_perform(handle) : CURLE_FAILED_INIT;
}

// The variadic argument is read with the type libcurl itself reads for the option's range:
// long, a pointer (object or callback), or curl_off_t.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!api().loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = api().easy_setopt(handle, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = api().easy_setopt(handle, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = api().easy_setopt(handle, option, va_arg(ap, curl_off_t));
    } else {
        rc = api().easy_setopt(handle, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (!api().loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return api().easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    if (!api().loaded) return "the HTTP library libcurl (libcurl.so.4) could not be loaded";
    return api().easy_strerror(code);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return api().loaded ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (list && api().loaded) api().slist_free_all(list);
}

// The URL parser: without the library no URL parses, so no endpoint is ever named (and none
// trusted).
CURLU* curl_url(void) {
    return api().loaded ? api().url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    if (handle && api().loaded) api().url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    return api().loaded ? api().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    return api().loaded ? api().url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
    if (p && api().loaded) api().free(p);
}

}  // extern "C"
