// dlopen of a full path: the directory of the shared object that holds this
// code first, then the system library directories.

#include <dlfcn.h>

#include <string>

#include "link/module_loader.h"
#include "posix_host.h"

namespace zolav::link {
namespace {

class PosixLoader final : public ModuleLoader {
public:
    ModuleHandle Load(const char* name) override {
        const std::string file = std::string("lib") + name + ".so";
        std::string directories[] = {host::OwnDirectory(reinterpret_cast<void*>(&PlatformModuleLoader)),
                                     ZOLAV_SYSTEM_LIBDIR, "/usr/local/lib", "/usr/lib"};
        for (const auto& dir : directories) {
            if (dir.empty() || dir[0] != '/') continue;  // only absolute paths
            if (void* module = dlopen((dir + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
        }
        return nullptr;
    }
    void* Symbol(ModuleHandle module, const char* name) override { return dlsym(module, name); }
    void Free(ModuleHandle module) override { dlclose(module); }
};

}  // namespace

ModuleLoader& PlatformModuleLoader() {
    static PosixLoader loader;
    return loader;
}

}  // namespace zolav::link
