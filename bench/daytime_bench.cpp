// daytime_bench: a load generator for daytime servers on port 13 that prints
// what it measured as a line of JSON.  TCP: -c connections in flight, each
// reply read to end of stream; outcomes and latency.  UDP (-u SOURCES):
// one-byte datagrams from SOURCES addresses of 198.18.0.0/16 in turn (the
// benchmark makes them local), flat out or at -r a second; replies counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reply_check.h"

namespace {

using Clock = std::chrono::steady_clock;
using Secs = std::chrono::duration<double>;

enum Outcome { GOOD, REFUSED, RESET, TIMED_OUT, BAD, OTHER, OUTCOMES };
const char *const outcome_name[OUTCOMES] = {"good", "refused", "reset", "timed_out", "bad", "other"};

struct Options {
	struct sockaddr_in addr = {AF_INET, htons(13), {}, {}};
	int concurrency = 1, timeout_ms = 5000;
	long count = 0, sources = 0;	// count 0: for `seconds`; sources 0: TCP
	double seconds = 5, rate = 0;	// rate 0: flat out
	Clock::time_point t0 = Clock::now(), end;
};

struct Slot { int fd; Clock::time_point start; char buf[64]; size_t len; };

Options
parse(int argc, char *argv[])
{
	Options o;
	int c;

	while ((c = getopt(argc, argv, "c:d:n:r:t:u:")) != -1) {
		switch (c) {
		case 'c': o.concurrency = std::atoi(optarg); break;
		case 'd': o.seconds = std::atof(optarg); break;
		case 'n': o.count = std::atol(optarg); break;
		case 'r': o.rate = std::atof(optarg); break;
		case 't': o.timeout_ms = std::atoi(optarg); break;
		case 'u': o.sources = std::atol(optarg); break;
		default: o.concurrency = 0;
		}
	}
	uint32_t a = optind == argc - 1 && inet_pton(AF_INET, argv[optind], &o.addr.sin_addr) == 1 ?
	    ntohl(o.addr.sin_addr.s_addr) : 0;
	// Never a load on an address beyond this machine's private ranges.
	if ((a >> 24 != 127 && a >> 17 != 0xC612 >> 1) || o.concurrency < 1 || o.concurrency > 10000 ||
	    o.seconds <= 0 || o.count < 0 || o.timeout_ms < 1 || o.sources < 0 || o.sources > 65536 || o.rate < 0) {
		std::fprintf(stderr, "usage: daytime_bench [-c concurrency] [-t timeout_ms] [-u sources [-r rate]]\n"
		    "    [-d seconds | -n count] address (in 127.0.0.0/8 or 198.18.0.0/15)\n");
		std::exit(2);
	}
	// With a count, the duration is only a bound: it always stops.
	o.end = o.t0 + std::chrono::duration_cast<Clock::duration>(Secs(o.count > 0 ? 3600 : o.seconds));
	return o;
}

// UDP: sends batches of up to 64 while the run lasts, takes in what has
// come back after each, then waits for late replies until 200 ms pass
// without one.
int
udp_run(const Options &o)
{
	constexpr unsigned BATCH = 64;
	struct mmsghdr out[BATCH], in[BATCH];
	struct iovec one = {const_cast<char *>("\n"), 1}, iov[BATCH];
	struct sockaddr_in from[BATCH], me = {AF_INET, htons(40000), {}, {}};
	alignas(struct cmsghdr) char ctl[BATCH][CMSG_SPACE(sizeof(struct in_pktinfo))];
	char buf[BATCH][64];
	long sent = 0, good = 0, bad = 0;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0), big = 1 << 24;
	auto last = o.t0, sending = o.t0;

	for (unsigned i = 0; i < BATCH; i++) {
		iov[i] = {buf[i], sizeof buf[i]};
		in[i].msg_hdr = {&from[i], sizeof from[i], &iov[i], 1, nullptr, 0, 0};
		out[i].msg_hdr = {const_cast<sockaddr_in *>(&o.addr), sizeof o.addr, &one, 1, ctl[i], sizeof ctl[i], 0};
		*CMSG_FIRSTHDR(&out[i].msg_hdr) = {CMSG_LEN(sizeof(struct in_pktinfo)), SOL_IP, IP_PKTINFO};
	}
	setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);	// as root only; else rmem_max
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&me), sizeof me) < 0)
		return std::perror("daytime_bench: bind"), 1;
	for (auto now = o.t0;; now = Clock::now()) {
		long due = 0;
		if (now < o.end && (o.count == 0 || sent < o.count)) {
			due = o.rate > 0 ? static_cast<long>(o.rate * Secs(now - o.t0).count()) + 1 - sent : BATCH;
			due = std::min({due, static_cast<long>(BATCH), o.count > 0 ? o.count - sent : BATCH});
			last = sending = now;
		} else if (good + bad >= sent || now - last > std::chrono::milliseconds(200)) {
			break;
		}
		for (long i = 0; i < due; i++) {
			uint32_t from_addr = 0xC6120000U + static_cast<uint32_t>((sent + i) % o.sources);
			struct in_pktinfo pi = {0, {htonl(from_addr)}, {}};
			std::memcpy(ctl[i] + CMSG_LEN(0), &pi, sizeof pi);	// CMSG_DATA
		}
		int n = due > 0 ? sendmmsg(fd, out, static_cast<unsigned>(due), 0) : 0;
		sent += std::max(n, 0);
		struct pollfd p = {fd, POLLIN, 0};
		if (n <= 0 && poll(&p, 1, 1) <= 0)
			continue;
		while ((n = recvmmsg(fd, in, BATCH, MSG_DONTWAIT, nullptr)) > 0) {
			last = Clock::now();
			for (unsigned i = 0; i < static_cast<unsigned>(n); i++) {
				// From the server's address and port: the first 8 bytes.
				(std::memcmp(&from[i], &o.addr, 8) == 0 && is_daytime_line(buf[i], in[i].msg_len) ? good : bad)++;
				in[i].msg_hdr.msg_namelen = sizeof from[i];
			}
		}
	}
	std::printf("{\"sources\": %ld, \"seconds\": %.3f, \"sent\": %ld, \"answered\": %ld, \"bad\": %ld}\n",
	    o.sources, Secs(sending - o.t0).count(), sent, good, bad);
	return bad == 0 ? 0 : 1;
}

}  // namespace

int
main(int argc, char *argv[])
{
	Options o = parse(argc, argv);
	if (o.sources > 0)
		return udp_run(o);

	long outcome[OUTCOMES] = {}, started = 0;	// each one ended when the loop ends
	std::vector<double> lat;
	std::vector<Slot> slots(static_cast<size_t>(o.concurrency), Slot{-1, {}, {}, 0});
	std::vector<struct epoll_event> events(slots.size());
	int ep = epoll_create1(EPOLL_CLOEXEC);

	auto more = [&] { return Clock::now() < o.end && (o.count == 0 || started < o.count); };
	auto finish = [&](Slot &s, Outcome out) {
		close(s.fd);	// which takes it out of the epoll set
		s.fd = -1;
		outcome[out]++;
		if (out == GOOD)
			lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s.start).count());
	};
	// Reads what is there (the first 32 bytes and more kept, the rest
	// only counted); finishes the exchange at end of stream or an error,
	// a failed connect's included.
	auto on_ready = [&](Slot &s) {
		ssize_t n;
		while ((n = read(s.fd, s.buf + std::min(s.len, sizeof s.buf / 2), sizeof s.buf / 2)) > 0)
			s.len += static_cast<size_t>(n);
		if (n == 0)
			finish(s, is_daytime_line(s.buf, s.len) ? GOOD : BAD);
		else if (errno != EAGAIN)
			finish(s, errno == ECONNRESET ? RESET : errno == ECONNREFUSED ? REFUSED : OTHER);
	};

	for (;;) {
		for (size_t i = 0; i < slots.size(); i++) {
			Slot &s = slots[i];
			if (s.fd >= 0 && Clock::now() - s.start > std::chrono::milliseconds(o.timeout_ms))
				finish(s, TIMED_OUT);
			if (s.fd >= 0 || !more())
				continue;
			struct epoll_event ev = {EPOLLIN | EPOLLRDHUP, {.u64 = i}};
			s = {socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), Clock::now(), {}, 0};
			started++;
			if (s.fd < 0 || (connect(s.fd, reinterpret_cast<struct sockaddr *>(&o.addr), sizeof o.addr) < 0 &&
			    errno != EINPROGRESS))
				finish(s, errno == ECONNREFUSED ? REFUSED : OTHER);
			else
				epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
		}
		if (!more() && std::none_of(slots.begin(), slots.end(), [](const Slot &s) { return s.fd >= 0; }))
			break;
		int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
		for (int i = 0; i < n; i++)
			if (Slot &s = slots[events[static_cast<size_t>(i)].data.u64]; s.fd >= 0)
				on_ready(s);
	}

	auto pct = [&](double p) {
		return lat.empty() ? 0 : lat[static_cast<size_t>(p / 100 * static_cast<double>(lat.size() - 1) + 0.5)];
	};
	std::sort(lat.begin(), lat.end());
	std::printf("{\"concurrency\": %d, \"seconds\": %.3f, \"exchanges\": %ld, \"latency_us\": {\"p50\": %.1f, "
	    "\"p90\": %.1f, \"p99\": %.1f, \"max\": %.1f}, \"outcomes\": {", o.concurrency,
	    Secs(Clock::now() - o.t0).count(), started, pct(50), pct(90), pct(99), pct(100));
	for (int k = 0; k < OUTCOMES; k++)
		std::printf("%s\"%s\": %ld", k != 0 ? ", " : "", outcome_name[k], outcome[k]);
	std::printf("}}\n");
	return outcome[GOOD] == started ? 0 : 1;
}
