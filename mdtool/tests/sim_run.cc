// Test helper: mdup with the simulated md driver preloaded.
#include "sim_run.h"

#include <stdlib.h>

#include <fstream>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

std::string built(const std::string& name) { return std::string(MDUP_BIN_DIR) + "/" + name; }

std::string usage(const std::string& base_name) {
  return "usage: " + base_name +
         " [--all] [--configfile] [--help] [--version] [-achv] </dev/md?>*\n";
}

md_result run_md(const std::string& name, const std::vector<std::string>& args,
                 const md_run& setup) {
  temp_dir dir;
  write_file(dir / "state", setup.state);
  write_file(dir / "raidtab", setup.config);

  std::vector<std::string> argv = {built(name)};
  if (setup.pass_config) {
    argv.push_back("-c");
    argv.push_back(dir / "raidtab");
  }
  argv.insert(argv.end(), args.begin(), args.end());

  // The preloaded driver comes ahead of the sanitizer runtime of a
  // sanitized build, which must be told that this is intended.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan ? asan : "");
  if (!asan_options.empty()) asan_options += ":";
  asan_options += "verify_asan_link_order=0";

  run_options options;
  options.argv0 = setup.argv0;
  options.env = {"LD_PRELOAD=" MDSIM_LIBRARY, "MDSIM_STATE=" + (dir / "state"),
                 "MDSIM_LOG=" + (dir / "log"), "ASAN_OPTIONS=" + asan_options};
  program_result result = run_program(argv, options);
  return {result.status, result.out, result.err, read_file(dir / "log")};
}
