// daytime_bench against the real server and scripted peers on port 13 in
// a private network namespace.
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

class Bench : public NetnsTest {};

// Runs daytime_bench with args; expects its exit status and output that
// the pattern matches.
void
expect_run(std::vector<std::string> args, int code, const std::string &pattern)
{
	args.insert(args.begin(), BENCH_PATH);
	Proc p = spawn(args);
	Result r = wait_exit(p, 20s);
	EXPECT_EQ(r.code, code) << r.out << r.err;
	EXPECT_TRUE(std::regex_search(r.out + r.err, std::regex(pattern))) << pattern << ": " << r.out << r.err;
}

}  // namespace

TEST_F(Bench, CountsEveryExchangeWithTheRealServer)
{
	Proc srv = spawn({server_path});
	ASSERT_TRUE(wait_listen(srv, 13));
	expect_run({"-c", "4", "-n", "300", "127.0.0.1"}, 0, "\"exchanges\": 300, .*\"good\": 300,");
	expect_run({"-c", "2", "-d", "0.3", "127.0.0.1"}, 0, "^\\{\"concurrency\": 2,");	// it stops by itself
	stop(srv);
}

// From 300 addresses of 198.18.0.0/16 to 198.19.0.1, all made local
// here, each datagram gets its line; from one, the server's burst only.
TEST_F(Bench, CountsEveryDatagramWithTheRealServer)
{
	Proc ip = spawn({"ip", "route", "add", "local", "198.18.0.0/15", "dev", "lo"});
	ASSERT_EQ(wait_exit(ip).code, 0);
	Proc srv = spawn({"systemd-socket-activate", "--datagram", "-l", "0.0.0.0:13", server_path});
	ASSERT_TRUE(wait_listen(srv, 13));
	expect_run({"-u", "300", "-n", "300", "-r", "3000", "198.19.0.1"}, 0,
	    "\"sent\": 300, \"answered\": 300, \"bad\": 0");
	expect_run({"-u", "1", "-n", "300", "198.19.0.1"}, 0, "\"sent\": 300, \"answered\": [1-4], \"bad\": 0");
	stop(srv);
}

TEST_F(Bench, ClassifiesFailures)
{
	struct { std::string payload; bool reset, hold, listen; const char *outcome; } cases[] = {
		{"", false, false, false, "\"refused\": 5"},
		{"Thu Jan  1 00:00:00 1970", false, false, true, "\"bad\": 5"},
		{"Thu Jan  1 00:00:00 1970\r\n\r\n", false, false, true, "\"bad\": 5"},
		{"Xyz Jan  1 00:00:00 1970\r\n", false, false, true, "\"bad\": 5"},
		{"", true, false, true, "\"reset\": 5"},
		{"", false, true, true, "\"timed_out\": 5"},
	};
	for (const auto &c : cases) {
		SetUp();	// a fresh namespace: no TIME-WAIT from the last case
		std::thread t = c.listen ? scripted_peer(5, c.payload, c.reset, c.hold) : std::thread();
		expect_run({"-n", "5", "-t", "300", "127.0.0.1"}, 1, std::string("\"good\": 0, .*") + c.outcome);
		if (t.joinable())
			t.join();
	}
}

TEST_F(Bench, RefusesAddressesBeyondItsRanges)
{
	for (auto args : std::vector<std::vector<std::string>> {{"-n", "1", "192.0.2.1"}, {"-u", "1", "198.20.0.1"},
	    {}, {"-c", "0", "127.0.0.1"}, {"localhost"}, {"127.0.0.1", "13"}})
		expect_run(args, 2, "^usage: daytime_bench");
}
