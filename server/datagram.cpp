#include <sys/random.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "daytime.h"
#include "netcommon.h"

/*
 * Daytime over UDP: each datagram, whatever it holds, is answered with
 * the line a connection gets, sent to its sender from the address it was
 * sent to.  Two guards keep the service from being turned on others: no
 * reply to a datagram from port 0 or any port below 1024, where the small
 * services that answer anything live (so two servers cannot be made to
 * answer each other forever), nor to one sent to or from a broadcast or
 * multicast address; and each source (an IPv4 address, an IPv6 /64) gets
 * a burst of REPLY_BURST replies, then one every REPLY_INTERVAL_NS, the
 * rest dropped silently.
 */

/* Datagrams taken and answered in one pair of calls. */
constexpr unsigned int BATCH = 32;

constexpr int REPLY_BURST = 4;
constexpr int64_t REPLY_INTERVAL_NS = 500000000;

/*
 * The sources seen lately, SETS sets of WAYS: a source goes in the set
 * its keyed hash names, in place of the one there that has been idle
 * longest, so that one busy source never takes another's place.  Each
 * keeps the time at which its allowance is whole again (the theoretical
 * arrival time of a generic cell rate algorithm).
 */
constexpr unsigned int SETS = 256;
constexpr unsigned int WAYS = 4;

struct source {
	uint64_t prefix;
	int64_t tat;
	int family;
};

static struct source sources[SETS][WAYS];
static uint64_t hash_key;

/* Room for the address a datagram was sent to, in either family. */
constexpr size_t PKTINFO_SPACE = CMSG_SPACE(sizeof(struct in_pktinfo)) +
    CMSG_SPACE(sizeof(struct in6_pktinfo));

static int64_t
now_ns()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static unsigned int
set_of(uint64_t prefix, int family)
{
	uint64_t h = (prefix ^ hash_key) + static_cast<uint64_t>(family);

	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdULL;
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53ULL;
	h ^= h >> 33;
	return static_cast<unsigned int>(h % SETS);
}

/* Whether the source may have one more reply now; counts it if so. */
static bool
within_limit(uint64_t prefix, int family, int64_t now)
{
	struct source *set = sources[set_of(prefix, family)];
	struct source *s = &set[0];
	int64_t tat;

	for (unsigned int w = 0; w < WAYS; w++) {
		if (set[w].family == family && set[w].prefix == prefix) {
			s = &set[w];
			break;
		}
		if (set[w].tat < s->tat)
			s = &set[w];
	}
	if (s->family != family || s->prefix != prefix) {
		s->family = family;
		s->prefix = prefix;
		s->tat = now;
	}
	tat = s->tat > now ? s->tat : now;
	if (tat - now > (REPLY_BURST - 1) * REPLY_INTERVAL_NS)
		return false;
	s->tat = tat + REPLY_INTERVAL_NS;
	return true;
}

static bool
unicast4(uint32_t addr)
{
	uint32_t a = ntohl(addr);

	return (a >> 24) != 0 && a < 0xe0000000;
}

/*
 * Whether a datagram may be answered, and from which source (family and
 * prefix) it counts: a sender on a port from 1024 up at a unicast
 * address, the datagram sent to a unicast address.
 */
static bool
answerable(struct msghdr *m, uint64_t *prefix, int *family)
{
	const auto *sa = static_cast<const struct sockaddr *>(m->msg_name);
	const auto *sin = static_cast<const struct sockaddr_in *>(m->msg_name);
	const auto *sin6 =
	    static_cast<const struct sockaddr_in6 *>(m->msg_name);
	struct cmsghdr *c;
	struct in_pktinfo pi;
	struct in6_pktinfo pi6;
	uint32_t v4;

	if (sa->sa_family == AF_INET) {
		if (ntohs(sin->sin_port) < 1024 ||
		    !unicast4(sin->sin_addr.s_addr))
			return false;
		*family = AF_INET;
		*prefix = sin->sin_addr.s_addr;
	} else if (sa->sa_family == AF_INET6) {
		if (ntohs(sin6->sin6_port) < 1024)
			return false;
		if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
			std::memcpy(&v4, &sin6->sin6_addr.s6_addr[12], 4);
			if (!unicast4(v4))
				return false;
			*family = AF_INET;
			*prefix = v4;
		} else {
			if (IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr) ||
			    IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr))
				return false;
			*family = AF_INET6;
			std::memcpy(prefix, sin6->sin6_addr.s6_addr, 8);
		}
	} else {
		return false;
	}

	/* Sent to a broadcast or multicast address: not to us alone. */
	for (c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
		if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
			std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
			/* No local address for one queued before we asked. */
			if (pi.ipi_spec_dst.s_addr == 0 ?
				!unicast4(pi.ipi_addr.s_addr) :
				pi.ipi_addr.s_addr != pi.ipi_spec_dst.s_addr)
				return false;
		} else if (c->cmsg_level == IPPROTO_IPV6 &&
		    c->cmsg_type == IPV6_PKTINFO) {
			std::memcpy(&pi6, CMSG_DATA(c), sizeof(pi6));
			if (IN6_IS_ADDR_MULTICAST(&pi6.ipi6_addr))
				return false;
		}
	}
	return true;
}

/*
 * Make the reply to a datagram go out from the address it was sent to:
 * the control message of `out` names it, from what `in` was told.
 */
static void
reply_from(struct msghdr *in, struct msghdr *out, int family)
{
	struct cmsghdr *c, *o = CMSG_FIRSTHDR(out);
	struct in_pktinfo pi;

	/* Padding included: all of it goes to the kernel. */
	std::memset(out->msg_control, 0, out->msg_controllen);
	for (c = CMSG_FIRSTHDR(in); c != nullptr; c = CMSG_NXTHDR(in, c)) {
		if (family == AF_INET && c->cmsg_level == IPPROTO_IP &&
		    c->cmsg_type == IP_PKTINFO) {
			std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
			if (pi.ipi_spec_dst.s_addr == 0)
				pi.ipi_spec_dst = pi.ipi_addr;
			pi.ipi_ifindex = 0;
			pi.ipi_addr.s_addr = 0;
			o->cmsg_level = IPPROTO_IP;
			o->cmsg_type = IP_PKTINFO;
			o->cmsg_len = CMSG_LEN(sizeof(pi));
			std::memcpy(CMSG_DATA(o), &pi, sizeof(pi));
			out->msg_controllen = CMSG_SPACE(sizeof(pi));
			return;
		}
		if (family == AF_INET6 && c->cmsg_level == IPPROTO_IPV6 &&
		    c->cmsg_type == IPV6_PKTINFO) {
			o->cmsg_level = IPPROTO_IPV6;
			o->cmsg_type = IPV6_PKTINFO;
			o->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
			std::memcpy(CMSG_DATA(o), CMSG_DATA(c),
			    sizeof(struct in6_pktinfo));
			out->msg_controllen =
			    CMSG_SPACE(sizeof(struct in6_pktinfo));
			return;
		}
	}
	out->msg_control = nullptr;
	out->msg_controllen = 0;
}

/*
 * A failed reply that costs that reply only: the sender's address cannot
 * be reached or is refused by the host's rules, or the socket's buffer
 * is full.  Anything else is the server's own fault.
 */
static bool
reply_failed(int e)
{
	switch (e) {
	case EAGAIN:
	case ENOBUFS:
	case EPERM:
	case EACCES:
	case EINVAL:
	case EADDRNOTAVAIL:
	case ENETUNREACH:
	case EHOSTUNREACH:
	case ENETDOWN:
	case EHOSTDOWN:
	case ECONNREFUSED:
	case EMSGSIZE:
	case EINTR:
		return true;
	default:
		return false;
	}
}

void
datagram_setup(int fd, int family)
{
	int on = 1;

	if (hash_key == 0 &&
	    getrandom(&hash_key, sizeof(hash_key), GRND_NONBLOCK) !=
		static_cast<ssize_t>(sizeof(hash_key)))
		hash_key = static_cast<uint64_t>(now_ns()) | 1;
	if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) < 0 ||
	    (family == AF_INET6 &&
		setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on,
		    sizeof(on)) < 0))
		err_sys("setsockopt error");
}

void
serve_datagrams(int fd, bool dontwait)
{
	struct mmsghdr in[BATCH], out[BATCH];
	struct sockaddr_in6 from[BATCH];
	alignas(struct cmsghdr) char told[BATCH][PKTINFO_SPACE];
	alignas(struct cmsghdr) char ctl[BATCH][PKTINFO_SPACE];
	struct iovec iov;
	const char *reply;
	uint64_t prefix;
	int64_t now;
	int n, sent, k, family;
	unsigned int m = 0;

	std::memset(in, 0, sizeof(in));
	for (unsigned int i = 0; i < BATCH; i++) {
		in[i].msg_hdr.msg_name = &from[i];
		in[i].msg_hdr.msg_namelen = sizeof(from[i]);
		in[i].msg_hdr.msg_control = told[i];
		in[i].msg_hdr.msg_controllen = sizeof(told[i]);
	}
	n = recvmmsg(fd, in, BATCH, dontwait ? MSG_DONTWAIT : MSG_WAITFORONE,
	    nullptr);
	if (n < 0) {
		/* Nothing after all, or a stop and continue: wait again. */
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
			return;
		err_sys("recvmmsg error");
	}
	if ((iov.iov_len = daytime_reply(&reply)) == 0)
		return;
	iov.iov_base = const_cast<char *>(reply);
	now = now_ns();

	std::memset(out, 0, sizeof(out));
	for (int i = 0; i < n; i++) {
		struct msghdr *o = &out[m].msg_hdr;

		if (!answerable(&in[i].msg_hdr, &prefix, &family) ||
		    !within_limit(prefix, family, now))
			continue;
		o->msg_name = &from[i];
		o->msg_namelen = in[i].msg_hdr.msg_namelen;
		o->msg_iov = &iov;
		o->msg_iovlen = 1;
		o->msg_control = ctl[m];
		o->msg_controllen = sizeof(ctl[m]);
		reply_from(&in[i].msg_hdr, o, from[i].sin6_family);
		m++;
	}
	for (sent = 0; sent < static_cast<int>(m); sent += k) {
		k = sendmmsg(fd, out + sent,
		    m - static_cast<unsigned int>(sent), MSG_DONTWAIT);
		if (k < 0) {
			if (!reply_failed(errno))
				err_sys("sendmmsg error");
			k = 1;
		}
	}
}
