// The IPv6 groups each socket joined on a named interface. A Windows socket hears a group only on
// the interfaces it joined it on; Linux hands it the group from every interface. The socket's
// receives restore the Windows view from the arrival interface of each datagram (IPV6_PKTINFO),
// so that no extra system call is made per datagram.
#pragma once

#include <netinet/in.h>

namespace yar::internal {

// ifindex 0 is a join on the system's choice of interface, which filters nothing.
void NoteGroupJoined(int sock, const in6_addr &group, unsigned ifindex);
void NoteGroupLeft(int sock, const in6_addr &group, unsigned ifindex);
// The socket is closed: its number may come back for another.
void ForgetGroups(int sock);
// False for a group datagram that arrived on an interface the socket did not join its group on.
bool HeardOnJoinedInterface(int sock, const in6_pktinfo &arrival);

}  // namespace yar::internal
