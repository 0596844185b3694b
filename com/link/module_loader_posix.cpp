// dlopen of a full path: the directory of the shared object that holds this
// code first, then the system library directories.

#include <dlfcn.h>

#include <string>

#include "link/module_loader.h"

namespace zolav::link {
namespace {

std::string OwnDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PlatformModuleLoader), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class PosixLoader final : public ModuleLoader {
public:
    ModuleHandle Load(const char* name) override {
        const std::string file = std::string("lib") + name + ".so";
        std::string directories[] = {OwnDirectory(), ZOLAV_SYSTEM_LIBDIR, "/usr/local/lib", "/usr/lib"};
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
