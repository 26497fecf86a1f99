// libZEVA.so loaded as a host loads it: dlopen by path and the exports looked up by name.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "zeva/ZevaSdk.h"

namespace sdktest {

class ZevaLib {
    struct Closer {
        void operator()(void *handle) const { dlclose(handle); }
    };
    // First: the exports below are bound from it. A library that does not load, or lacks an
    // export, throws: the test fails with the reason instead of calling through a null pointer.
    std::unique_ptr<void, Closer> m_handle;

    static void *Open(const std::string &path) {
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error("cannot load " + path + ": " + dlerror());
        return handle;
    }

    template <typename Fn>
    Fn Bind(const char *name) {
        void *fn = dlsym(m_handle.get(), name);
        if (!fn)
            throw std::runtime_error(std::string("libZEVA.so exports no ") + name);
        return reinterpret_cast<Fn>(fn);
    }

public:
    explicit ZevaLib(const std::string &path = ZEVA_LIB_PATH) : m_handle(Open(path)) {}

#define ZEVA_EXPORT(name) decltype(&::name) name = Bind<decltype(&::name)>(#name)
    ZEVA_EXPORT(ZEVA_Start_V30);
    ZEVA_EXPORT(ZEVA_Start_V40);
    ZEVA_EXPORT(ZEVA_Start_V50);
    ZEVA_EXPORT(ZEVA_Start_V60);
    ZEVA_EXPORT(ZEVA_Stop);
    ZEVA_EXPORT(ZEVA_Clearup);
    ZEVA_EXPORT(ZEVA_GetLastError);
    ZEVA_EXPORT(ZEVA_GetVersion);
    ZEVA_EXPORT(ZEVA_SendInquiry);
    ZEVA_EXPORT(ZEVA_ParseData);
    ZEVA_EXPORT(ZEVA_SetAutoRequestInterval);
    ZEVA_EXPORT(ZEVA_SetDeviceFilterRule);
    ZEVA_EXPORT(ZEVA_SetLogToFile);
    ZEVA_EXPORT(ZEVA_InquirySpecificSubnet);
    ZEVA_EXPORT(ZEVA_ActivateDevice);
    ZEVA_EXPORT(ZEVA_ModifyDeviceNetParam);
    ZEVA_EXPORT(ZEVA_ModifyDeviceNetParam_V40);
    ZEVA_EXPORT(ZEVA_ResetDefaultPasswd);
    ZEVA_EXPORT(ZEVA_ResetPasswd);
    ZEVA_EXPORT(ZEVA_ResetPasswd_V40);
    ZEVA_EXPORT(ZEVA_ResetPasswd_V50);
    ZEVA_EXPORT(ZEVA_GetDeviceConfig);
    ZEVA_EXPORT(ZEVA_GetDeviceConfigByMAC);
    ZEVA_EXPORT(ZEVA_GetDeviceConfig_V20);
    ZEVA_EXPORT(ZEVA_SetDeviceConfig);
    ZEVA_EXPORT(ZEVA_WifiParamCfg);
    ZEVA_EXPORT(ZEVA_WifiParamCheck);
#undef ZEVA_EXPORT
};

}  // namespace sdktest
