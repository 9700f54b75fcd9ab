// Terminating signals during the non-destructive test, sent at random
// moments many times: every saved run is written back, the list stays
// complete, and the run ends with status 1.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sweep_fixture.h"

namespace {

struct started {
  pid_t pid = -1;
};

// Starts the scanner with its error stream in `err_path`, without waiting.
started start_sweep(const std::vector<std::string>& args, const fault_options& faults,
                    const std::string& err_path) {
  std::vector<std::string> env = fault_environment(faults);
  started run;
  run.pid = fork();
  if (run.pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(err_fd, 2);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (auto& entry : env) putenv(entry.data());
    std::vector<char*> argv = {const_cast<char*>("sectorsweep")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SECTORSWEEP, argv.data());
    _exit(127);
  }
  return run;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(nondestructive_interrupt, signals_at_random_moments_restore_every_saved_run) {
  constexpr int blocks = 1024;
  temp_dir dir;
  const std::string original = make_content(blocks * 1024, 33);
  fault_options faults;
  faults.watched = dir / "img";
  faults.rules = "read-eio:300,read-short:700,read-flip:900:1:1";
  faults.delay_us = 400;
  faults.log = dir / "log";
  const std::vector<std::string> args = {"-n", "-o", dir / "list", dir / "img"};

  // One run without a signal gives the complete list and the number of
  // transfers a run makes; each interrupted run is then signalled once the
  // log shows a randomly chosen number of transfers, at a random point of
  // the transfer in progress.
  write_file(dir / "img", original);
  started full = start_sweep(args, faults, dir / "err");
  ASSERT_EQ(wait_status(full.pid), 0) << read_file(dir / "err");
  const std::string full_list = read_file(dir / "list");
  const std::string full_log = read_file(dir / "log");
  const long total_transfers = long(std::count(full_log.begin(), full_log.end(), '\n'));
  ASSERT_FALSE(full_list.empty());
  ASSERT_GT(total_transfers, 100);
  ASSERT_EQ(read_file(dir / "img"), original);

  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));
  // SIGINT and SIGTERM many times; the other four terminating signals a few
  // times.  Every third run gets the same signal again during the clean-up,
  // every third another one: neither may cut the restoration short.
  struct signal_rounds {
    int signal_number;
    int rounds;
  };
  const std::vector<signal_rounds> plan = {
      {SIGINT, 20}, {SIGTERM, 20}, {SIGHUP, 3}, {SIGPIPE, 3}, {SIGUSR1, 3}, {SIGUSR2, 3}};
  int runs = 0, interrupted = 0;
  for (const auto& [signal_number, rounds] : plan) {
    for (int round = 0; round < rounds; round++, runs++) {
      const long after = std::uniform_int_distribution<long>(1, total_transfers * 3 / 4)(random);
      const long wait_us = std::uniform_int_distribution<long>(0, faults.delay_us)(random);
      const int second_signal =
          round % 3 == 1 ? signal_number : round % 3 == 2 ? (signal_number == SIGINT ? SIGTERM : SIGINT) : 0;
      SCOPED_TRACE("signal " + std::to_string(signal_number) + " after " +
                   std::to_string(after) + " transfers and " + std::to_string(wait_us) +
                   " us, then signal " + std::to_string(second_signal));
      write_file(dir / "img", original);
      std::remove((dir / "log").c_str());
      std::remove((dir / "list").c_str());
      started run = start_sweep(args, faults, dir / "err");
      ASSERT_GT(run.pid, 0);
      for (int i = 0; i < 1000000; i++) {
        const std::string log = read_file(dir / "log");
        if (std::count(log.begin(), log.end(), '\n') >= after) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
      kill(run.pid, signal_number);
      if (second_signal) {
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us / 2));
        kill(run.pid, second_signal);
      }
      const int status = wait_status(run.pid);
      const std::string err = read_file(dir / "err");
      const std::string list = read_file(dir / "list");
      if (status == 1) {
        interrupted++;
        EXPECT_EQ(err, "\nInterrupt caught, cleaning up\n");
      } else {
        // Only a signal that came after the test was over may find the
        // default action (or nothing at all): the run must be complete.
        EXPECT_TRUE(status == 0 || status == 128 + signal_number || status == 128 + second_signal)
            << status << " " << err;
        const std::string log = read_file(dir / "log");
        EXPECT_EQ(long(std::count(log.begin(), log.end(), '\n')), total_transfers)
            << "ended by the signal before the test was over";
      }
      // Blocks are listed in the order found, each line flushed at once: the
      // list is a whole-line beginning of the complete one.
      EXPECT_EQ(full_list.compare(0, list.size(), list), 0) << list;
      EXPECT_TRUE(list.empty() || list.back() == '\n') << list;
      // The faults only affect what is read back, never what was saved, so
      // no block may hold anything new.
      EXPECT_TRUE(read_file(dir / "img") == original) << "device not restored";
      if (HasFailure()) return;
    }
  }
  // A run that ended before its signal proves nothing; the signals are sent
  // well before the last transfer, so nearly every run must be interrupted.
  EXPECT_GE(interrupted, runs / 2);
}

TEST(nondestructive_interrupt, the_progress_display_stops_before_the_clean_up_message) {
  // With -s the timer writes the field every second; once the signal is
  // caught it must write nothing more.
  temp_dir dir;
  const std::string original = make_content(1024 * 1024, 35);
  fault_options faults;
  faults.watched = dir / "img";
  faults.delay_us = 8000;
  faults.log = dir / "log";
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(dir / "img", original);
    std::remove((dir / "log").c_str());
    started run = start_sweep({"-s", "-n", dir / "img"}, faults, dir / "err");
    ASSERT_GT(run.pid, 0);
    // Wait for well over a second of transfers, so the timer has fired.
    for (int i = 0; i < 100000; i++) {
      if (read_transfers(dir / "log", 1024).size() >= size_t(150 + 10 * round)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(run.pid, SIGINT);
    EXPECT_EQ(wait_status(run.pid), 1);
    const std::string err = read_file(dir / "err");
    EXPECT_EQ(without_status_fields(err),
              "Checking for bad blocks (non-destructive read-write test)\n"
              "Testing with random pattern: \nInterrupt caught, cleaning up\n");
    const std::string message = "\nInterrupt caught, cleaning up\n";
    EXPECT_EQ(err.size() >= message.size() ? err.substr(err.size() - message.size()) : err,
              message);
    EXPECT_TRUE(read_file(dir / "img") == original) << "device not restored";
  }
}

struct signal_point {
  const char* what;
  std::string rules;  // where the scanner receives SIGINT from the fault layer
  std::string known;
  std::string expected_transfers;
  std::string expected_list = "";
};

TEST(nondestructive_interrupt, every_run_holding_test_data_is_written_back) {
  // The signal arrives at exact points of a batch; the transfer log shows
  // what the clean-up wrote back, and the device must be as before.
  const std::vector<signal_point> cases = {
      {"after a fill read, before anything of the batch was written: nothing to restore",
       "read-signal:16:0:1", "",
       "R0+16=16 W0+16=16 R0+16=16 W0+16=16 R16+16=16"},
      {"right after the test data reached the device: the run is already saved",
       "write-signal:16:0:1", "",
       "R0+16=16 W0+16=16 R0+16=16 W0+16=16 R16+16=16 W16+16=16 W16+16=16"},
      {"after the second run of a batch split by a known bad block: both are restored",
       "write-signal:6:0:1", "5\n",
       "R0+5=5 W0+5=5 R6+11=11 W6+11=11 W0+5=5 W6+11=11"},
      {"while restoring after the read-back: the whole batch is written again",
       "write-signal:6:1:1", "5\n",
       "R0+5=5 W0+5=5 R6+11=11 W6+11=11 R0+5=5 W0+5=5 R6+11=11 W6+11=11 W0+5=5 W6+11=11"},
      {"while a fill read that failed whole is retried block by block: the blocks saved "
       "so far are one run, and it is written back",
       "read-eio:20,write-signal:18:0:1", "",
       "R0+16=16 W0+16=16 R0+16=16 W0+16=16 R16+16=-1 " + one_at_a_time("RW", 16, 19) +
           " W16+3=3"},
      {"while a read-back that failed whole is retried block by block: the whole batch is "
       "written back, the block that failed alone is listed",
       "read-eio:20:1,read-signal:22:2:1", "",
       "R0+16=16 W0+16=16 R0+16=16 W0+16=16 R16+16=16 W16+16=16 R16+16=-1 " +
           one_at_a_time("RW", 16, 20) + " R20+1=-1 W20+1=1 R21+1=1 W21+1=1 R22+1=1 W16+16=16",
       "20\n"},
      {"while a write-back that failed whole is redone block by block: the clean-up "
       "writes the whole run back",
       "write-eio:19:1:1,write-signal:17:2:1", "",
       "R0+16=16 W0+16=16 R0+16=16 W0+16=16 R16+16=16 W16+16=16 R16+16=16 W16+16=-1 "
       "W16+1=1 W17+1=1 W16+16=16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string original = make_content(64 * 1024, 37);
    write_file(dir / "img", original);
    fault_options faults;
    faults.watched = dir / "img";
    faults.rules = c.rules;
    faults.log = dir / "log";
    std::vector<std::string> args = {"-n"};
    if (!c.known.empty()) {
      write_file(dir / "known", c.known);
      args.insert(args.end(), {"-i", dir / "known"});
    }
    args.push_back(dir / "img");
    auto result = sweep(args, faults);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "\nInterrupt caught, cleaning up\n");
    EXPECT_EQ(result.out, c.expected_list);
    EXPECT_EQ(describe(read_transfers(dir / "log", 1024)), c.expected_transfers);
    EXPECT_TRUE(read_file(dir / "img") == original) << "device not restored";
  }
}

}  // namespace
