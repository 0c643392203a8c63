#include <sys/prctl.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "daytime.h"
#include "netcommon.h"
#include "socket_wrappers.h"

/* Listen backlog unless LISTENQ says otherwise. */
constexpr int DEFAULT_BACKLOG = 1024;

/* A ctime text: "Wed Dec  9 04:09:05 2026\n". */
constexpr size_t CTIME_LEN = 25;

/* Whether the four characters at y are a year from 1000 to 9999. */
static bool
four_digit_year(const char *y)
{
	return y[0] >= '1' && y[0] <= '9' && std::isdigit(y[1]) != 0 &&
	    std::isdigit(y[2]) != 0 && std::isdigit(y[3]) != 0;
}

/* Where a service manager puts the first socket it passes. */
constexpr int PASSED_FD = 3;

/* The most sockets served at once. */
constexpr int MAX_SOCKETS = 16;

/* What a socket handed to the server is, and so how it is served. */
enum { LISTENER, CONNECTION, DATAGRAM };

/* The account the server runs as once it has given up root. */
constexpr uid_t NOBODY = 65534;

/*
 * Whether fd is an IPv4 or IPv6 socket; *family gets its address family,
 * AF_UNSPEC (errno set) when fd is no socket at all.
 */
static bool
ip_socket(int fd, int *family)
{
	socklen_t n = sizeof(*family);

	if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, family, &n) < 0)
		*family = AF_UNSPEC;
	return *family == AF_INET || *family == AF_INET6;
}

/*
 * What the socket fd is, and so how it is served: LISTENER (a listening
 * TCP socket), CONNECTION (a connected one) or DATAGRAM (an unconnected
 * UDP socket), IPv4 or IPv6; *family gets its address family.  When fd
 * is no IP socket: -1 unless `must`, else the end of the process with
 * "getsockopt error" (no socket at all) or "passed socket error".  Any
 * other IP socket ends it with "passed socket error".
 */
static int
socket_kind(int fd, bool must, int *family)
{
	struct sockaddr_in6 peer;
	socklen_t n = sizeof(int), plen = sizeof(peer);
	int type, listens;
	bool connected;

	if (!ip_socket(fd, family)) {
		if (!must)
			return -1;
		if (*family == AF_UNSPEC)
			err_sys("getsockopt error");
		err_quit("passed socket error");
	}
	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) < 0 ||
	    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listens, &n) < 0)
		err_sys("getsockopt error");
	connected = getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer),
			&plen) == 0;
	if (type == SOCK_STREAM && listens != 0)
		return LISTENER;
	if (type == SOCK_STREAM && connected)
		return CONNECTION;
	if (type == SOCK_DGRAM && !connected)
		return DATAGRAM;
	err_quit("passed socket error");
}

/*
 * The sockets handed to this process, into socks[] and kinds[]; returns
 * how many, 0 when none.  A service manager passes them by the socket
 * activation protocol (LISTEN_PID is our process id, LISTEN_FDS how many
 * sockets follow from descriptor 3), whose variables are then removed so
 * that nothing inherits them; an inet superserver or a TCP supervisor
 * passes one as descriptor 0.  Each must be an IPv4 or IPv6 socket the
 * server can serve, and a connection the only one.
 */
static int
handed_sockets(struct pollfd *socks, int *kinds, int *families)
{
	const char *pid = std::getenv("LISTEN_PID");
	const char *fds = std::getenv("LISTEN_FDS");
	char *end;
	long n;

	if (pid == nullptr || std::strtol(pid, &end, 10) != getpid() ||
	    *end != '\0') {
		if ((kinds[0] = socket_kind(0, false, &families[0])) < 0)
			return 0;
		socks[0] = {0, POLLIN, 0};
		return 1;
	}
	if (fds == nullptr || (n = std::strtol(fds, &end, 10)) < 1 ||
	    n > MAX_SOCKETS || *end != '\0')
		err_quit("LISTEN_FDS error");
	unsetenv("LISTEN_PID");
	unsetenv("LISTEN_FDS");
	unsetenv("LISTEN_FDNAMES");

	for (int i = 0; i < n; i++) {
		socks[i] = {PASSED_FD + i, POLLIN, 0};
		kinds[i] = socket_kind(PASSED_FD + i, true, &families[i]);
		if (kinds[i] == CONNECTION && n > 1)
			err_quit("passed socket error");
	}
	return static_cast<int>(n);
}

/*
 * Whether accept or recvmmsg on fd waits for a client by itself and for
 * as long as it takes: a blocking socket without a receive time-out.  A
 * time-out makes the kernel end the wait with EINTR when the process is
 * stopped and continued (a debugger, strace -p), so such a socket, and a
 * non-blocking one, is waited on in poll.
 */
static bool
waits_by_itself(int fd)
{
	struct timeval tv;
	socklen_t n = sizeof(tv);
	int flags;

	if ((flags = fcntl(fd, F_GETFL)) < 0 ||
	    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &n) < 0)
		err_sys("getsockopt error");
	return (flags & O_NONBLOCK) == 0 && tv.tv_sec == 0 && tv.tv_usec == 0;
}

/*
 * Give up root for good, when run as root: no supplementary groups, the
 * group and user of the account "nobody" (65534 where there is none), and
 * no way back through a set-user-id program.  Any other user keeps what
 * it has.  A failure ends the process.
 */
static void
drop_root()
{
	const struct passwd *pw;
	uid_t uid = NOBODY;
	gid_t gid = NOBODY;

	if (getuid() != 0 && geteuid() != 0)
		return;
	if ((pw = getpwnam("nobody")) != nullptr && pw->pw_uid != 0) {
		uid = pw->pw_uid;
		gid = pw->pw_gid;
	}
	if (setgroups(0, nullptr) < 0)
		err_sys("setgroups error");
	if (setgid(gid) < 0)
		err_sys("setgid error");
	if (setuid(uid) < 0)
		err_sys("setuid error");
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
		err_sys("prctl error");
}

/*
 * The reply for the current time: the 24 characters of its ctime text
 * and CR LF.  It changes once a second, so it is formatted only when the
 * clock shows a new second.  Sets *reply and returns the length; 0, with
 * nothing kept, when the clock cannot be read or its local year is not
 * one of 1000 to 9999, the four digits the line has room for, so that no
 * wrong or malformed time is sent.  The reading -1 is a real second,
 * 1969-12-31 23:59:59 UTC: only an error number says it failed.
 */
size_t
daytime_reply(const char **reply)
{
	static char buff[MAX_TEXT_LINE];
	static time_t shown;
	static size_t len;
	time_t ticks;
	const char *text;

	errno = 0;
	ticks = std::time(nullptr);
	if (len == 0 || ticks != shown) {
		shown = ticks;
		len = 0;
		if ((ticks != static_cast<time_t>(-1) || errno == 0) &&
		    (text = std::ctime(&ticks)) != nullptr &&
		    std::strlen(text) == CTIME_LEN &&
		    text[CTIME_LEN - 1] == '\n' && four_digit_year(text + 20))
			len = static_cast<size_t>(std::snprintf(buff,
			    sizeof(buff), "%.24s\r\n", text));
	}
	*reply = buff;
	return len;
}

/*
 * Take up one connection on the listening socket fd, write the reply on
 * it and close it.
 */
static void
serve_connection(int fd)
{
	const char *reply;
	size_t len;
	int connfd;

	connfd = Accept(fd, nullptr, nullptr);
	if ((len = daytime_reply(&reply)) != 0)
		Write(connfd, reply, len);
	Close(connfd);
}

/*
 * Where standard error is an IP socket (an inet superserver passes the
 * connection, or its listening socket, as descriptors 0, 1 and 2), an
 * error line would go to a client: send it to the system logger instead.
 */
static void
log_unless_stderr_is_ours()
{
	int family;

	if (ip_socket(2, &family)) {
		openlog(nullptr, LOG_PID | LOG_NDELAY, LOG_DAEMON);
		daemon_proc = 1;
	}
}

/*
 * Daytime server (RFC 867): answer each connection on TCP port 13 with
 * the local date and time as one 26-byte line, then close it, and each
 * datagram on a UDP socket it is handed with the same line.  Serves the
 * sockets a service manager or an inet superserver hands it, else binds
 * TCP port 13 of every IPv4 address itself.  Never returns but after
 * answering a connection handed over alone; fatal errors end the
 * process with status 1.
 */
int
main()
{
	struct sockaddr_in servaddr;
	struct pollfd socks[MAX_SOCKETS];
	int kinds[MAX_SOCKETS], families[MAX_SOCKETS];
	const char *reply;
	size_t len;
	bool must_poll;
	int n;

	open_std_fds();
	log_unless_stderr_is_ours();

	/*
	 * A peer that goes away before its reply is written must cost only
	 * that reply: let write fail with EPIPE instead of killing us.
	 */
	std::signal(SIGPIPE, SIG_IGN);

	/* The zone now, while descriptors are to be had. */
	tzset();

	/*
	 * Run by hand, bind port 13 ourselves; handed sockets, serve them,
	 * listening ones with the backlog their owner gave them, unless
	 * LISTENQ asks for another.
	 */
	if ((n = handed_sockets(socks, kinds, families)) == 0) {
		socks[0] = {Socket(AF_INET, SOCK_STREAM, 0), POLLIN, 0};
		kinds[0] = LISTENER;
		n = 1;

		std::memset(&servaddr, 0, sizeof(servaddr));
		servaddr.sin_family = AF_INET;
		servaddr.sin_addr.s_addr = htonl(INADDR_ANY);
		servaddr.sin_port = htons(DAYTIME_PORT);

		Bind(socks[0].fd,
		    reinterpret_cast<const struct sockaddr *>(&servaddr),
		    sizeof(servaddr));
		Listen(socks[0].fd, DEFAULT_BACKLOG);
	} else if (std::getenv("LISTENQ") != nullptr) {
		for (int i = 0; i < n; i++)
			if (kinds[i] == LISTENER)
				Listen(socks[i].fd, DEFAULT_BACKLOG);
	}
	drop_root();

	if (kinds[0] == CONNECTION) {
		if ((len = daytime_reply(&reply)) != 0)
			Write(socks[0].fd, reply, len);
		Close(socks[0].fd);
		std::exit(0);
	}
	for (int i = 0; i < n; i++)
		if (kinds[i] == DATAGRAM)
			datagram_setup(socks[i].fd, families[i]);

	/*
	 * One exchange at a time: a connection, or a batch of datagrams.
	 * A lone socket that waits by itself is waited on in accept or
	 * recvmmsg; several, or one that does not wait, in poll.
	 */
	must_poll = n > 1 || !waits_by_itself(socks[0].fd);
	for (;;) {
		if (must_poll && poll(socks, static_cast<nfds_t>(n), -1) < 0)
			err_sys("poll error");
		for (int i = 0; i < n; i++) {
			if (must_poll && socks[i].revents == 0)
				continue;
			if (kinds[i] == DATAGRAM)
				serve_datagrams(socks[i].fd, must_poll);
			else
				serve_connection(socks[i].fd);
		}
	}
}
