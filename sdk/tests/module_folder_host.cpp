// A host as the module-folder tests need it: loads libZEVA.so by a relative name from one folder,
// moves into another, and starts and stops discovery there. Prints "started" and the result.
//   sdk_module_folder_host FROM LIBRARY TO [MODE [THEN]]
// MODE is empty, "hide-proc" or "deny-readlink"; THEN is a shell command run once the library is
// loaded, before the mode is taken up, as a user or an upgrade may change its folder meanwhile.
// With "hide-proc" it hides /proc from itself (in a mount namespace of its own) before the start,
// so that the library's folder cannot be had, and shows it again before it ends. With
// "deny-readlink" every readlink fails from the start on, as a sandbox may have it, so that the
// links of /proc/self/map_files cannot be read.
#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zeva/ZevaSdk.h"

namespace {

bool HideProc() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

// readlink and readlinkat fail with EACCES in every thread of the process.
bool DenyReadlink() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_readlink, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_readlinkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *mode = argc >= 5 ? argv[4] : "";
    const bool hideProc = std::strcmp(mode, "hide-proc") == 0, denyReadlink = std::strcmp(mode, "deny-readlink") == 0;
    if (argc < 4 || argc > 6 || (*mode && !hideProc && !denyReadlink))
        return 2;
    if (chdir(argv[1]) != 0)
        return 3;
    void *zeva = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    auto start = zeva ? reinterpret_cast<decltype(&ZEVA_Start_V60)>(dlsym(zeva, "ZEVA_Start_V60")) : nullptr;
    auto stop = zeva ? reinterpret_cast<decltype(&ZEVA_Stop)>(dlsym(zeva, "ZEVA_Stop")) : nullptr;
    if (!start || !stop || chdir(argv[3]) != 0)
        return 4;
    if (argc == 6 && *argv[5] && std::system(argv[5]) != 0)
        return 7;
    if ((hideProc && !HideProc()) || (denyReadlink && !DenyReadlink()))
        return 5;
    const int started = start(nullptr, nullptr, nullptr, nullptr);
    if (started)
        stop();
    if (hideProc && umount("/proc") != 0)
        return 6;
    std::printf("started %d\n", started);
    return 0;
}
