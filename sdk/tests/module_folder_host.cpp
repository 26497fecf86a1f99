// A host as the module-folder tests need it: loads libZEVA.so by a relative name from one folder,
// moves into another, and starts and stops discovery there. Prints "started" and the result.
//   sdk_module_folder_host FROM LIBRARY TO [hide-proc]
// With "hide-proc" it hides /proc from itself (in a mount namespace of its own) before the start,
// so that the library's folder cannot be had, and shows it again before it ends.
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "zeva/ZevaSdk.h"

int main(int argc, char **argv) {
    const bool hideProc = argc == 5 && std::strcmp(argv[4], "hide-proc") == 0;
    if (argc != 4 && !hideProc)
        return 2;
    if (chdir(argv[1]) != 0)
        return 3;
    void *zeva = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    auto start = zeva ? reinterpret_cast<decltype(&ZEVA_Start_V60)>(dlsym(zeva, "ZEVA_Start_V60")) : nullptr;
    auto stop = zeva ? reinterpret_cast<decltype(&ZEVA_Stop)>(dlsym(zeva, "ZEVA_Stop")) : nullptr;
    if (!start || !stop || chdir(argv[3]) != 0)
        return 4;
    if (hideProc && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     mount("none", "/proc", "tmpfs", 0, nullptr) != 0))
        return 5;
    const int started = start(nullptr, nullptr, nullptr, nullptr);
    if (started)
        stop();
    if (hideProc && umount("/proc") != 0)
        return 6;
    std::printf("started %d\n", started);
    return 0;
}
