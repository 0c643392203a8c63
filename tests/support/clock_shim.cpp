// Preloaded into the server by the tests to set its clock: its first calls
// of time() return the readings listed in DAYTIME_TEST_TIME, one a call
// ("86400,0": seconds since the epoch; "fail": -1 with an error number, a
// clock that cannot be read); every later call reads the real clock.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" time_t
time(time_t *t)
{
	static const char *next = std::getenv("DAYTIME_TEST_TIME");
	struct timespec now = {};
	char *end;
	time_t v;

	if (next != nullptr && std::strncmp(next, "fail", 4) == 0) {
		next = next[4] == ',' ? next + 5 : nullptr;
		errno = EOVERFLOW;
		return -1;
	}
	if (next != nullptr) {
		// The tests give only readings that time_t holds.
		v = static_cast<time_t>(std::strtoll(next, &end, 10));
		next = *end == ',' ? end + 1 : nullptr;
	} else {
		clock_gettime(CLOCK_REALTIME, &now);
		v = now.tv_sec;
	}
	if (t != nullptr)
		*t = v;
	return v;
}
