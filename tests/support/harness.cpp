/*
 * Supports the black-box tests: it finds the programs under test, runs them as children whose
 * stdout and stderr go to anonymous temporary files, and waits for or kills those children. It
 * also watches the /proc/net tables for a listening socket and talks to a daytime server on
 * loopback over TCP and UDP. A test usually calls new_netns, then spawn, wait_listen, query or
 * udp_replies, and ends with stop or wait_exit. Proc owns its two temporary files until collect
 * reads and closes them and sets pid to -1; after that, stop and wait_exit return an empty Result.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace harness {

namespace {

// With DAYTIME_TEST_PREFIX set to "/usr", dir "/sbin/" and name "daytime_server" give
// "/usr/sbin/daytime_server"; without it, the build's path is used.
std::string
program(const char *dir, const char *name, const char *built)
{
	const char *prefix = std::getenv("DAYTIME_TEST_PREFIX");

	return prefix != nullptr ? std::string(prefix) + dir + name : built;
}

// Rewinds first, because the child's writes leave the shared file offset at the end; it then reads
// until end of file or an error.
std::string
slurp(int fd)
{
	std::string s;
	char buf[4096];
	ssize_t n;

	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	return s;
}

// Unlinking the file at once leaves it nameless, so it vanishes with its last descriptor;
// O_CLOEXEC keeps it out of exec'ed children unless dup2 copies it. Returns -1 when mkostemp
// fails.
int
temp_fd()
{
	char name[] = "/tmp/harnessXXXXXX";
	int fd = mkostemp(name, O_CLOEXEC);

	if (fd >= 0)
		unlink(name);
	return fd;
}

}  // namespace

// Set during static initialization; spawn compares each argv word with these three to know where
// the launcher's words go.
const std::string server_path = program("/sbin/", "daytime_server", SERVER_BUILT);
const std::string client_path = program("/bin/", "daytime_client", CLIENT_BUILT);
const std::string addrdump_path = program("/bin/", "addrdump", ADDRDUMP_BUILT);

namespace {

// Brings lo up in this network namespace; why not, or "".
std::string
lo_up()
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr {};
	std::strcpy(ifr.ifr_name, "lo");
	// The comma expression adds IFF_UP to the flags that SIOCGIFFLAGS read, then writes them back;
	// && stops at the first failure, and errno is saved before close can change it.
	bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
	    (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP),
	    ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
	int e = errno;

	if (s >= 0)
		close(s);
	return up ? "" : std::string("cannot bring lo up: ") + strerror(e);
}

}  // namespace

std::string
new_netns()
{
	// Sockets made after this are in the new namespace, where lo starts down, which is why lo_up
	// follows.
	if (unshare(CLONE_NEWNET) != 0)
		return std::string("network namespace: ") + strerror(errno);
	return lo_up();
}

std::vector<std::string>
fiu(const std::string &name, int error, bool once)
{
#if defined(__SANITIZE_ADDRESS__)
	return {""};
#endif
	// For example, name "posix/io/net/accept", error 5 and once give "enable
	// name=posix/io/net/accept,failinfo=5,onetime".
	std::string fault = "enable name=" + name;
	if (error != 0)
		fault += ",failinfo=" + std::to_string(error);
	if (once)
		fault += ",onetime";
	return {FIU_RUN, "-x", "-f", "", "-c", fault};
}

bool
launched()
{
	return std::getenv("DAYTIME_TEST_LAUNCHER") != nullptr;
}

bool
can_run(const std::vector<std::string> &wrap, unsigned closed)
{
	// Rejects the one-empty-word placeholder that fiu returns in a sanitizer build, and any closed
	// descriptors under a launcher; an empty wrap passes the first test.
	return !(!wrap.empty() && wrap[0].empty()) && !(closed != 0 && launched());
}

Proc
spawn(const std::vector<std::string> &argv, const std::vector<EnvVar> &env,
    const Io &io)
{
	Proc p;
	int in_fd = temp_fd(), pipe_fds[2] = {-1, -1};

	p.out_fd = temp_fd();
	p.err_fd = temp_fd();
	// The input goes into a temporary file and is rewound, so the child reads it from the start.
	if (write(in_fd, io.input.data(), io.input.size()) < 0)
		std::abort();
	lseek(in_fd, 0, SEEK_SET);
	// No reader is left before the child starts: its writes fail at once.
	if (io.unread && (pipe2(pipe_fds, O_CLOEXEC) != 0 || close(pipe_fds[0]) != 0))
		std::abort();

	// Drops every inherited entry whose name, the text before the first '=', appears in env, then
	// appends only the pairs that have a value; {"TZ", nullopt} therefore removes TZ.
	std::vector<std::string> envs;
	for (char **e = environ; *e; e++) {
		std::string kv(*e);
		std::string name = kv.substr(0, kv.find('='));
		bool replaced = false;
		for (const auto &[n, v] : env)
			replaced = replaced || n == name;
		if (!replaced)
			envs.push_back(kv);
	}
	for (const auto &[n, v] : env)
		if (v)
			envs.push_back(n + "=" + *v);

	const char *launch = std::getenv("DAYTIME_TEST_LAUNCHER");
	std::vector<std::string> words;
	std::istringstream launcher(launch != nullptr ? launch : "");
	for (std::string w; launcher >> w;)
		words.push_back(w);
	std::vector<std::string> args;
	// With a launcher of "valgrind -q", argv {fiu-run words…, server_path} becomes {fiu-run
	// words…, "valgrind", "-q", server_path}: the words go before each program path, not at
	// argv[0].
	for (const auto &a : argv) {
		if (a == server_path || a == client_path || a == addrdump_path)
			args.insert(args.end(), words.begin(), words.end());
		args.push_back(a);
	}

	std::vector<char *> av, ev;
	for (const auto &a : args)
		av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	for (const auto &e : envs)
		ev.push_back(const_cast<char *>(e.c_str()));
	ev.push_back(nullptr);

	// Flushing before fork stops the test's buffered output from being written a second time by
	// the child.
	std::fflush(nullptr);
	p.pid = fork();
	if (p.pid == 0) {
		dup2(in_fd, 0);
		// For stdout, the unread pipe comes first, then the named file, then the captured
		// temporary file.
		dup2(io.unread ? pipe_fds[1] : io.out ? open(io.out, O_WRONLY) :
		    p.out_fd, 1);
		dup2(p.err_fd, 2);
		// Closed after dup2, so each descriptor set in closed is really missing when the program
		// starts.
		for (int fd = 0; fd <= 2; fd++)
			if ((io.closed & (1u << fd)) != 0)
				close(fd);
		// Nothing of the test's, nor of its runner's, is inherited.
		close_range(3, ~0U, 0);
		// execvpe searches PATH for av[0]; 127 reports a failed exec, as a shell would.
		execvpe(av[0], av.data(), ev.data());
		_exit(127);
	}
	// The parent drops its copy of the pipe's write end, so only the child holds it.
	close(in_fd);
	if (pipe_fds[1] >= 0)
		close(pipe_fds[1]);
	return p;
}

static Result
collect(Proc &p, int status)
{
	Result r;

	r.exited = WIFEXITED(status);
	// code is the exit status, the signal number, or -1 when the status shows neither.
	r.code = r.exited ? WEXITSTATUS(status) :
	    WIFSIGNALED(status) ? WTERMSIG(status) : -1;
	r.out = slurp(p.out_fd);
	r.err = slurp(p.err_fd);
	close(p.out_fd);
	close(p.err_fd);
	p.pid = -1;
	return r;
}

Result
wait_exit(Proc &p, std::chrono::milliseconds deadline)
{
	int status = 0, pidfd;
	bool ended;

	if (p.pid <= 0)
		return Result{};
	// Readable once the child has ended.
	pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
	struct pollfd pfd = {pidfd, POLLIN, 0};
	// A timeout and a failed pidfd_open both count as not ended, so the child is sent SIGKILL.
	ended = pidfd >= 0 && poll(&pfd, 1, static_cast<int>(deadline.count())) == 1;
	if (pidfd >= 0)
		close(pidfd);
	if (!ended)
		kill(p.pid, SIGKILL);
	// Reaps the child in every case, so no zombie is left.
	waitpid(p.pid, &status, 0);
	Result r = collect(p, status);
	// A child killed at the deadline reads as exited false with code -1, so status() gives 128 +
	// -1 = 127.
	if (!ended) {
		r.exited = false;
		r.code = -1;
	}
	return r;
}

Result
stop(Proc &p, int sig)
{
	if (p.pid <= 0)
		return Result{};
	// SIGCONT comes first, so a stopped child can act on sig.
	kill(p.pid, SIGCONT);
	kill(p.pid, sig);
	return wait_exit(p);
}

bool
alive(const Proc &p)
{
	siginfo_t info {};

	// WNOWAIT leaves the child for wait_exit to reap; si_pid stays 0 while it has not ended.
	return p.pid > 0 &&
	    waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	    info.si_pid == 0;
}

Result
run_in_child(const std::function<void()> &fn)
{
	Proc p;

	p.out_fd = temp_fd();
	p.err_fd = temp_fd();
	std::fflush(nullptr);
	p.pid = fork();
	if (p.pid == 0) {
		dup2(p.out_fd, 1);
		dup2(p.err_fd, 2);
		fn();
		std::fflush(nullptr);
		// Exits with 99 if fn returns; fn runs in a forked copy of the test with no exec.
		_exit(99);
	}
	return wait_exit(p);
}

bool
wait_listen(const Proc &p, int port, std::chrono::milliseconds deadline)
{
	char v4[32], v6[48];
	auto end = std::chrono::steady_clock::now() + deadline;

	// For port 13, v4 is "00000000:000D" and v6 is 32 zeros then ":000D", the wildcard local
	// addresses in the tables' uppercase hex.
	std::snprintf(v4, sizeof v4, "%08X:%04X", 0, port);
	std::snprintf(v6, sizeof v6, "%032X:%04X", 0, port);
	while (std::chrono::steady_clock::now() < end && alive(p)) {
		// Listening over TCP (0A), or bound over UDP (07).
		for (auto [table, state] : {std::pair {"/proc/net/tcp", "0A"},
		    {"/proc/net/tcp6", "0A"}, {"/proc/net/udp", "07"},
		    {"/proc/net/udp6", "07"}}) {
			std::ifstream tcp(table);
			std::string line;
			while (std::getline(tcp, line)) {
				std::istringstream fields(line);
				std::string sl, local, remote, st;
				// The fields are the slot, local address, remote address and state.
				fields >> sl >> local >> remote >> st;
				if ((local == v4 || local == v6) && st == state)
					return true;
			}
		}
		std::this_thread::sleep_for(2ms);
	}
	return false;
}

namespace {

// A UDP socket bound to address:port, its reads timing out after 10 s.
int
udp_from(const char *address, int port)
{
	struct sockaddr_in6 sa {};
	struct timeval tv = {10, 0};
	// A colon in the address picks IPv6; sockaddr_in6 is large enough to hold either family.
	int family = std::strchr(address, ':') != nullptr ? AF_INET6 : AF_INET;
	int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0), one = 1;
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&sa);

	if (family == AF_INET6) {
		sa.sin6_family = AF_INET6;
		sa.sin6_port = htons(static_cast<uint16_t>(port));
		inet_pton(AF_INET6, address, &sa.sin6_addr);
	} else {
		sin->sin_family = AF_INET;
		sin->sin_port = htons(static_cast<uint16_t>(port));
		inet_pton(AF_INET, address, &sin->sin_addr);
	}
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	// Beside the server's socket, when the port is 13.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Connects fd to port 13 of ::1, or of 127.0.0.3 (not the address the
// kernel would answer from) for IPv4, so that only a reply from there
// comes in, and sends n empty datagrams.
bool
send_to_13(int fd, int n)
{
	struct sockaddr_in6 sa {};
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&sa);
	socklen_t len = sizeof sa;

	// Reads the family back from the bound socket, so the same code serves both families.
	getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len);
	if (sa.sin6_family == AF_INET6) {
		sa.sin6_addr = in6addr_loopback;
		sa.sin6_port = htons(13);
	} else {
		sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2);
		sin->sin_port = htons(13);
	}
	// A connected UDP socket accepts datagrams only from that peer.
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), len) != 0)
		return false;
	for (int i = 0; i < n; i++)
		if (send(fd, "", 0, 0) != 0)
			return false;
	return true;
}

}  // namespace

int
udp_replies(const char *address, int port, int n)
{
	static int probes;
	char probe_address[32];
	char buf[64];
	int fd = udp_from(address, port), replies = 0;

	// The server answers in order: once a later datagram from another
	// source is answered, every answer to these has been sent.
	std::snprintf(probe_address, sizeof probe_address, "127.0.1.%d", ++probes % 250);
	int probe = udp_from(probe_address, 50000);
	bool ok = fd >= 0 && probe >= 0 && send_to_13(fd, n) && send_to_13(probe, 1) &&
	    recv(probe, buf, sizeof buf, 0) == 26 && is_daytime_line(buf, 26);
	// Then drains fd without blocking until recv fails with nothing left; every datagram must pass
	// is_daytime_line.
	for (ssize_t got; ok && (got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0; replies++)
		ok = is_daytime_line(buf, static_cast<size_t>(got));
	close(fd);
	close(probe);
	return ok ? replies : -1;
}

int
connect_local(int port, int family)
{
	struct sockaddr_storage ss {};
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
	struct timeval tv = {10, 0};
	int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);

	if (family == AF_INET6) {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = htons(static_cast<uint16_t>(port));
		sin6->sin6_addr = in6addr_loopback;
	} else {
		sin->sin_family = AF_INET;
		sin->sin_port = htons(static_cast<uint16_t>(port));
		sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	}
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	socklen_t len = family == AF_INET6 ? sizeof *sin6 : sizeof *sin;

	if (connect(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

std::string
read_all(int fd, int *errno_out)
{
	std::string s;
	char buf[8192];
	ssize_t n;

	// Stops at 0 (end of stream) or -1, which includes the SO_RCVTIMEO timeout.
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	if (errno_out)
		*errno_out = n < 0 ? errno : 0;
	return s;
}

std::string
query(int port, int family)
{
	int fd = connect_local(port, family);

	// "" is also the result when the server closes without sending anything.
	if (fd < 0)
		return "";
	std::string s = read_all(fd);
	close(fd);
	return s;
}

std::thread
scripted_peer(int n, std::string reply, bool reset, bool hold,
    std::string *received)
{
	struct sockaddr_in sa {};
	int one = 1, lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

	sa.sin_family = AF_INET;
	sa.sin_port = htons(13);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	// The port is bound before the thread starts, so a client started after this returns finds it
	// ready; on failure the thread is still started.
	if (bind(lfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
	    listen(lfd, 64) != 0)
		ADD_FAILURE() << "the scripted peer cannot listen on port 13";
	// Captures by copy; the thread owns lfd and closes it when done.
	return std::thread([=] {
		struct timeval tv = {10, 0};
		// Lingering with a zero timeout makes close send a reset instead of a normal end of
		// stream.
		struct linger lg = {1, 0};

		for (int i = 0; i < n; i++) {
			struct pollfd pfd = {lfd, POLLIN, 0};
			// Waits up to 10 s for each connection, and stops serving when none comes.
			if (poll(&pfd, 1, 10000) != 1)
				break;
			int fd = accept(lfd, nullptr, nullptr);
			if (write(fd, reply.data(), reply.size()) < 0)
				break;
			if (reset) {
				setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
			} else {
				if (!hold)
					shutdown(fd, SHUT_WR);
				setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
				std::string got = read_all(fd);
				if (received != nullptr)
					*received += got;
			}
			close(fd);
		}
		close(lfd);
	});
}

}  // namespace harness
