// Runs a program with pipes on its three standard streams.
#include "testing/run_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// Setting the descriptor to -1 is what the poll loop reads as "this stream is finished", and it
// makes a second call on the same descriptor do nothing.
void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

program_result run_program(const std::vector<std::string>& args,
                           const run_options& options) {
  program_result result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // The pipes are close-on-exec, so the program keeps only the ends that dup2 copies onto 0, 1 and
  // 2. If any pipe cannot be made, the result comes back with status -1 and empty output.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) ||
      pipe2(err_pipe, O_CLOEXEC))
    return result;

  std::vector<char*> argv;
  // The argv0 option replaces only what the program sees as argv[0]; execv still runs the path in
  // args[0].
  if (!options.argv0.empty())
    argv.push_back(const_cast<char*>(options.argv0.c_str()));
  else
    argv.push_back(const_cast<char*>(args[0].c_str()));
  for (size_t i = 1; i < args.size(); i++) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // An ignored SIGPIPE would survive exec, so the default is restored and the program dies on a
    // broken pipe as it normally would.
    signal(SIGPIPE, SIG_DFL);
    // Status 126 means the working directory could not be entered, and 127 means the exec failed.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& entry : options.env) putenv(const_cast<char*>(entry.c_str()));
    execv(args[0].c_str(), argv.data());
    _exit(127);
  }
  // The parent closes the child's ends so that reading the outputs reaches end-of-file once the
  // child and everything it started have closed them.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  // Feed the input and drain both outputs together, so neither side can
  // block on a full pipe.
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  size_t input_sent = 0;
  signal(SIGPIPE, SIG_IGN);
  // With no input, standard input is closed at once, so the program reads end-of-file instead of
  // waiting.
  if (options.input.empty()) close_if_open(in_fd);
  while (out_fd >= 0 || err_fd >= 0) {
    struct pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.input.data() + input_sent,
                          options.input.size() - input_sent);
        if (w > 0) input_sent += w;
        // Because SIGPIPE is ignored, a program that stops reading makes write fail instead of
        // killing us; the rest of the input is then dropped.
        if (w < 0 || input_sent == options.input.size()) close_if_open(in_fd);
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r <= 0) {
        if (fds[i].fd == out_fd) close_if_open(out_fd); else close_if_open(err_fd);
        continue;
      }
      (fds[i].fd == out_fd ? result.out : result.err).append(buffer, r);
    }
  }
  close_if_open(in_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A program killed by SIGTERM (15), for example, reports 128 + 15 = 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool shell(const std::string& command) {
  int status = system(command.c_str());
  // system gives -1 when no shell could be started; a shell that cannot run the command exits
  // non-zero, which also counts as failure.
  bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(ok) << "command failed: " << command;
  return ok;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
