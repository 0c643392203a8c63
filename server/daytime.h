#ifndef DAYTIME_H
#define DAYTIME_H

#include <cstddef>

/*
 * Shared by the server's files: the reply and the datagram service.
 */

/*
 * The reply for the current time: sets *reply and returns its length, or
 * 0 when there is no time to show.
 */
size_t daytime_reply(const char **reply);

/*
 * Ready a datagram socket of the given family (AF_INET or AF_INET6) to
 * learn where each datagram was sent, so that the reply comes from there.
 */
void datagram_setup(int fd, int family);

/*
 * Answer a batch of datagrams on fd: wait for the first unless dontwait,
 * then take what else is queued.  Returns when the batch is answered.
 */
void serve_datagrams(int fd, bool dontwait);

#endif
