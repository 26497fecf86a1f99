/* A library a local user plants: loaded, it leaves "planted-ran" in the working directory. */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void Ran(void) {
    int fd = open("planted-ran", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}
