// SPDX-License-Identifier: MIT
/*
 * OBOptionalLibrary.hpp - a system library that only a few of our
 * functions call, opened by the first of those calls instead of at program
 * start: a program that never calls them (the service) never maps it.
 *
 * Internal to our libraries and not installed; header only, so each
 * library keeps its own loaders.  For one thread, like the libraries.
 *
 *   struct ErrorQueue { decltype(&ERR_get_error) next; };
 *   constinit OBOptionalLibrary<ErrorQueue> gLibcrypto(kOBLibcryptoSoname, [](void *handle, ErrorQueue &f) {
 *       return OBOptionalLibraryFind(handle, "ERR_get_error", f.next);
 *   });
 *   if (const ErrorQueue *queue = gLibcrypto.functions()) queue->next();
 */
#ifndef OB_OPTIONAL_LIBRARY_HPP
#define OB_OPTIONAL_LIBRARY_HPP

#include <dlfcn.h>

#include <cstdio>

/* The sonames of the system's OpenSSL 3 and libxcrypt. */
inline constexpr char kOBLibcryptoSoname[] = "libcrypto.so.3";
inline constexpr char kOBLibcryptSoname[] = "libcrypt.so.1";

/* Looks `name` up in an opened library; false when it is missing. */
template <typename Function>
bool OBOptionalLibraryFind(void *handle, const char *name, Function *&function)
{
    void *address = dlsym(handle, name);
    function = reinterpret_cast<Function *>(address);
    return address != nullptr;
}

/* `Functions` is a struct of function pointers, which `bind` fills from
 * the opened library with OBOptionalLibraryFind. */
template <typename Functions>
class OBOptionalLibrary {
public:
    using Binder = bool (*)(void *handle, Functions &functions);

    constexpr OBOptionalLibrary(const char *soname, Binder bind) : soname_(soname), bind_(bind) {}
    OBOptionalLibrary(const OBOptionalLibrary &) = delete;
    OBOptionalLibrary &operator=(const OBOptionalLibrary &) = delete;

    /* The library's functions, or NULL when it cannot be loaded or lacks
     * one of them (failure() says why).  The first success holds: the
     * library is opened with RTLD_NOW | RTLD_LOCAL and stays loaded.  A
     * failure is not kept: memory that ran short while the loader worked
     * must not take the library away for the rest of the process, and a
     * library missing from the system costs a failed open per call only
     * in the few functions that need it. */
    const Functions *functions()
    {
        if (state_ == State::Loaded)
            return &functions_;
        void *handle = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr && bind_(handle, functions_)) {
            state_ = State::Loaded;
            failure_[0] = '\0';
            return &functions_;
        }
        const char *why = dlerror();
        std::snprintf(failure_, sizeof failure_, "%s", why != nullptr ? why : soname_);
        if (handle != nullptr)
            dlclose(handle);
        return nullptr;
    }

    /* dlerror's text for the failed load; empty before and after a success. */
    const char *failure() const { return failure_; }

private:
    enum class State { Untried, Loaded };

    const char *soname_;
    Binder bind_;
    State state_ = State::Untried;
    Functions functions_{};
    char failure_[256] = {};
};

#endif
