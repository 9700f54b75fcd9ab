// Runs mdup under one of its names in front of the simulated md driver and
// collects what it printed and which requests it made.
#pragma once

#include <string>
#include <vector>

struct md_run {
  std::string state;         // the simulated driver's state file
  std::string config;        // the configuration file, passed with -c
  bool pass_config = true;   // false: the command line picks the file
  std::string argv0;         // the first argument, when not the name's path
};

struct md_result {
  int status = -1;
  std::string out;
  std::string err;
  std::string log;  // the requests, one line each, in order
};

// `name` is one of the six links in the build's bin directory.
md_result run_md(const std::string& name, const std::vector<std::string>& args,
                 const md_run& setup);

// The version query every command but --help/--version starts with.
inline const std::string VERSION_QUERY = "RAID_VERSION /dev/md0 -> 0\n";

// The usage text for a base name.
std::string usage(const std::string& base_name);

// Path of a built program or link.
std::string built(const std::string& name);
