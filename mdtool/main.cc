// mdup's entry point: the command name picks the command, popt reads the
// options, and one operation on the md driver sets the exit status.
#include <errno.h>
#include <popt.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "md_array.h"
#include "program_options.h"
#include "startup.h"
#include "version.h"

namespace {

enum command_code {
  CMD_START = 0,
  CMD_STOP = 2,
  CMD_STOP_RO = 3,
  CMD_HOT_REMOVE = 4,
  CMD_HOT_ADD = 5,
  CMD_HOT_GENERATE_ERROR = 6,
  CMD_SET_FAULTY = 7,
};

struct command_name {
  const char* name;
  command_code code;
};

constexpr command_name COMMANDS[] = {
    {"mdup", CMD_START},     {"mddown", CMD_STOP},
    {"mdplug", CMD_HOT_ADD}, {"mdunplug", CMD_HOT_REMOVE},
    {"mdinject", CMD_HOT_GENERATE_ERROR}, {"mdfail", CMD_SET_FAULTY},
};

int opt_all = 0;
int opt_readonly = 0;
int opt_readwrite = 0;
int opt_help = 0;
int opt_version = 0;
int opt_create = 0;
int opt_overwrite = 0;
const char* config_path = "/etc/raidtab";

// Kept in globals so they live, reachable, until the process ends.
poptContext option_context = nullptr;
FILE* config_file = nullptr;

int failures = 0;

// The options of all six commands, in the order --help lists them.
struct poptOption option_table[] = {
    {"all", 'a', POPT_ARG_NONE, &opt_all, 0,
     "start every array of the configuration file", nullptr},
    {"configfile", 'c', POPT_ARG_STRING, &config_path, 0,
     "the configuration file (default /etc/raidtab)", "file"},
    {"readonly", 'r', POPT_ARG_NONE, &opt_readonly, 0,
     "mddown: leave the array running read-only", nullptr},
    {"readwrite", 'w', POPT_ARG_NONE, &opt_readwrite, 0,
     "mdup: switch the array back to read-write", nullptr},
    // Long only: a short letter could mean something else to a script.
    {"create", 0, POPT_ARG_NONE, &opt_create, 0,
     "mdup: write version-1.2 superblocks on the members and start the array", nullptr},
    {"overwrite", 0, POPT_ARG_NONE, &opt_overwrite, 0,
     "with --create: write over superblocks and signatures the members carry", nullptr},
    {"help", 'h', POPT_ARG_NONE, &opt_help, 0, HELP_DESCRIPTION, nullptr},
    {"version", 'V', POPT_ARG_NONE, &opt_version, 0, VERSION_DESCRIPTION, nullptr},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

std::string usage_text(const char* base_name) {
  return format_text(
      "usage: %s [--all] [--configfile] [--help] [--version] [-achv] </dev/md?>*\n", base_name);
}

// A usage mistake: the usage text goes to standard error with the other
// complaints.
[[noreturn]] void usage_exit(const char* base_name) {
  fputs(usage_text(base_name).c_str(), stderr);
  exit(1);
}

[[noreturn]] void print_help(const char* base_name) {
  std::vector<program_option> options;
  for (const poptOption* entry = option_table; entry->longName; entry++)
    options.push_back({entry->shortName, entry->longName, entry->argDescrip, entry->descrip});
  fputs(help_text(usage_text(base_name), options).c_str(), stdout);
  exit(0);
}

int disk_command(command_code code, int fd, const char* disk, const char* md_name) {
  switch (code) {
    case CMD_HOT_ADD: return md_hot_add(fd, disk, md_name);
    case CMD_HOT_REMOVE: return md_hot_remove(fd, disk, md_name);
    case CMD_SET_FAULTY: return md_set_faulty(fd, disk, md_name);
    default: return md_hot_generate_error(fd, disk, md_name);
  }
}

const md_cfg_entry* find_configured(const char* name) {
  for (const md_cfg_entry* entry = cfg_list; entry; entry = entry->next)
    if (strcmp(entry->md_name, name) == 0) return entry;
  return nullptr;
}

// Starts, or creates and starts, the array of that name. 0, or 1 when it
// failed or is not in the configuration.
int start_named(const char* name, bool create) {
  const md_cfg_entry* entry = find_configured(name);
  if (!entry) {
    fprintf(stderr, "device %s is not described in config file\n", name);
    return 1;
  }
  return create ? md_create_configured(entry, opt_overwrite != 0) : md_start_configured(entry);
}

}  // namespace

int main(int argc, char** argv) {
  // The texts about version-1 superblocks and --create are translated;
  // the tool's older texts keep their words in every language.
  fs_tool_startup();
  const char* invoked = argc > 0 ? argv[0] : "";
  const char* slash = strrchr(invoked, '/');
  const char* base_name = slash ? slash + 1 : invoked;

  const command_name* command = nullptr;
  for (const command_name& candidate : COMMANDS)
    if (strcmp(base_name, candidate.name) == 0) command = &candidate;
  if (!command) {
    fprintf(stderr, "Unknown command %s\n", invoked);
    usage_exit(base_name);
  }
  command_code code = command->code;

  option_context = poptGetContext(base_name, argc, const_cast<const char**>(argv),
                                  option_table, 0);
  int option_result = poptGetNextOpt(option_context);
  if (option_result < -1) {
    fprintf(stderr, "%s: %s\n", poptBadOption(option_context, POPT_BADOPTION_NOALIAS),
            poptStrerror(option_result));
    usage_exit(base_name);
  }
  if (opt_help) print_help(base_name);
  if (opt_version) {
    printf("%s v%s compiled for md arraykit-%s\n", invoked, FERRULE_VERSION,
           FERRULE_VERSION);
    exit(0);
  }

  // Every command needs a readable configuration, even those that never
  // read it, so a broken set-up shows up whatever is run.
  config_file = fopen(config_path, "r");
  if (!config_file) {
    fprintf(stderr, "Couldn't open %s -- %s\n", config_path, strerror(errno));
    exit(1);
  }

  if (md_query_version() == -1) exit(1);

  if (opt_overwrite && !opt_create) {
    fputs(translate("Can do --overwrite only with --create!\n"), stderr);
    exit(1);
  }
  if (opt_create) {
    if (code != CMD_START || opt_readwrite) {
      fputs(translate("Can do --create only with mdup, naming the arrays!\n"), stderr);
      exit(1);
    }
    if (parse_config_file(config_file) != 0) exit(1);
    const char** names = poptGetArgs(option_context);
    if (opt_all || !names || !names[0]) {
      fputs(translate("Can do --create only with mdup, naming the arrays!\n"), stderr);
      exit(1);
    }
    for (int i = 0; names[i]; i++) failures += start_named(names[i], true);
    option_context = poptFreeContext(option_context);
    exit(failures > 255 ? 255 : failures);
  }

  if (opt_readwrite) {
    if (code != CMD_START) {
      fprintf(stderr, "Can do --readwrite only with mdup!\n");
      exit(1);
    }
    const char** names = poptGetArgs(option_context);
    if (!names || !names[0]) usage_exit(base_name);
    int fd = md_open(names[0]);
    exit(md_restart_rw(fd, names[0]) == 0 ? 0 : 1);
  }

  if (opt_readonly) {
    if (code != CMD_STOP) {
      fprintf(stderr, "Can do --readonly only with mddown!\n");
      exit(1);
    }
    code = CMD_STOP_RO;
  }

  if (code == CMD_STOP || code == CMD_STOP_RO) {
    const char** names = poptGetArgs(option_context);
    if (!names || !names[0]) usage_exit(base_name);
    int fd = md_open(names[0]);
    exit(md_stop(fd, names[0], code == CMD_STOP_RO) == 0 ? 0 : 1);
  }

  if (code >= CMD_HOT_REMOVE && code <= CMD_SET_FAULTY) {
    const char* md_name = poptGetArg(option_context);
    if (!md_name) usage_exit(base_name);
    int fd = md_open(md_name);
    const char** disks = poptGetArgs(option_context);
    if (!disks || !disks[0]) {
      fprintf(stderr, "no target disk specified!\n");
      usage_exit(base_name);
    }
    exit(disk_command(code, fd, disks[0], md_name) == 0 ? 0 : 1);
  }

  // Start: the whole configuration is read before any array is touched.
  if (parse_config_file(config_file) != 0) exit(1);
  if (opt_all) {
    for (const md_cfg_entry* entry = cfg_list; entry; entry = entry->next)
      failures += md_start_configured(entry);
  } else {
    const char** names = poptGetArgs(option_context);
    if (!names || !names[0]) usage_exit(base_name);
    for (int i = 0; names[i]; i++) failures += start_named(names[i], false);
  }
  option_context = poptFreeContext(option_context);
  // A count past 255 would wrap in the exit status, possibly to success.
  exit(failures > 255 ? 255 : failures);
}
