// LoadLibraryExW of a full path in the directory of the DLL that holds this
// code.

#include <windows.h>

#include <string>

#include "link/module_loader.h"

namespace zolav::link {
namespace {

std::wstring OwnDirectory() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&PlatformModuleLoader), &self))
        return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

class Win32Loader final : public ModuleLoader {
public:
    ModuleHandle Load(const char* name) override {
        const std::wstring dir = OwnDirectory();
        if (dir.empty()) return nullptr;
        std::wstring file = dir + L"\\";
        for (const char* c = name; *c; ++c) file += static_cast<wchar_t>(*c);
        file += L".dll";
        // A full path: neither the current directory nor PATH is searched
        // for the module; its own dependencies resolve from its directory.
        return LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    void* Symbol(ModuleHandle module, const char* name) override {
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
    }
    void Free(ModuleHandle module) override { FreeLibrary(static_cast<HMODULE>(module)); }
};

}  // namespace

ModuleLoader& PlatformModuleLoader() {
    static Win32Loader loader;
    return loader;
}

}  // namespace zolav::link
