// Loads libvcfrontends.so when an application first asks for a front end.
#include <dlfcn.h>

#include <mutex>

#include "frontends/frontends.h"

namespace frontends {

const Library* Load(std::string* error) {
    static std::once_flag once;
    static const Library* library = nullptr;
    static std::string why;
    std::call_once(once, [] {
        // Found through the application's run path. Never closed: dialogs, windows and
        // the terminal's handlers point into it for the rest of the process.
        void* handle = dlopen("libvcfrontends.so", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* text = dlerror();
            why = std::string("the front ends cannot be loaded: ") + (text ? text : "libvcfrontends.so not found");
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
