// Loads libvcfrontends.so when an application first asks for a front end.
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "frontends/frontends.h"

namespace frontends {

const Library* Load(std::string* error) {
    static std::once_flag once;
    static const Library* library = nullptr;
    static std::string why;
    std::call_once(once, [] {
        // VIDCAP_FRONTENDS_LIBRARY names it; else it is found through the application's run
        // path, else where this build made it (a sanitizer's dlopen searches its own run
        // path, not the application's). Never closed: dialogs, windows and the terminal's
        // handlers point into it for the rest of the process.
        std::vector<std::string> candidates;
        if (const char* named = std::getenv("VIDCAP_FRONTENDS_LIBRARY"); named && *named) {
            candidates.push_back(named);
        } else {
            candidates.push_back("libvcfrontends.so");
#ifdef VC_BUILT_FRONTENDS_LIBRARY
            candidates.push_back(VC_BUILT_FRONTENDS_LIBRARY);
#endif
        }
        void* handle = nullptr;
        std::string first;
        for (const std::string& candidate : candidates) {
            handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle != nullptr) break;
            const char* text = dlerror();
            if (first.empty()) first = text ? text : candidate + ": cannot be loaded";
        }
        if (handle == nullptr) {
            why = "the front ends cannot be loaded: " + first;
            return;
        }
        auto entry = reinterpret_cast<const Library* (*)()>(dlsym(handle, "vcfrontends_library"));
        library = entry ? entry() : nullptr;
        if (library == nullptr) why = "the front ends cannot be loaded: libvcfrontends.so has no entry";
    });
    if (library == nullptr && error) *error = why;
    return library;
}

}  // namespace frontends
