// Runs a built program as a user would and captures what it did: the shared
// helper of the end-to-end tests.
#pragma once

#include <string>
#include <vector>

struct program_result {
  int status = -1;       // exit status, or 128 + signal number when killed
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

struct run_options {
  std::string input;                  // fed to standard input, then closed
  std::string cwd;                    // working directory; empty keeps ours
  std::vector<std::string> env;       // extra NAME=value entries
  std::string argv0;                  // argv[0] if it differs from the path
};

// Runs `args[0]` (a path) with `args` as its arguments and waits for it.
program_result run_program(const std::vector<std::string>& args,
                           const run_options& options = {});

// Runs a shell command line through /bin/sh -c; for fixture set-up.
// Fails the calling test (and returns false) when it exits non-zero.
bool shell(const std::string& command);

// Reads a whole file; an unreadable file gives an empty string.
std::string read_file(const std::string& path);
