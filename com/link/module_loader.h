// Loading of the Bluetooth link module. It is loaded only from the directory
// that holds ZOLAV_com (and, on Linux, the system library directories), never
// from the current directory or the search path; its entry points are looked
// up by name each time they are used.
#pragma once

namespace zolav::link {

using ModuleHandle = void*;

class ModuleLoader {
public:
    virtual ~ModuleLoader() = default;
    virtual ModuleHandle Load(const char* name) = 0;  // nullptr when it cannot be loaded
    virtual void* Symbol(ModuleHandle module, const char* name) = 0;
    virtual void Free(ModuleHandle module) = 0;
};

// The platform's loader (dlopen or LoadLibraryExW of a full path). The one
// in use is the process state's (LinkProcess::Loader), a test's double there.
ModuleLoader& PlatformModuleLoader();

}  // namespace zolav::link
