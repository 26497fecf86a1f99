// Linux socket options the transports set directly, beside what the runtime offers.
#pragma once

namespace ZEVA {

// Asks for the size (beyond the system cap when privileged) and returns the size the kernel
// granted, or -1 with errno set when neither request was accepted.
int SetRecvBufferSize(int sock, int size);
// Delivers only what arrives on the named interface; 0, or -1 when not allowed.
int BindToDevice(int sock, const char *pIfName);

}  // namespace ZEVA
