/* A simulated md driver for the tests, preloaded in front of mdup.
 *
 * It makes the paths named in a state file behave as block device nodes
 * (md arrays of major 9, member disks of other majors) for open, stat, fstat,
 * close and ioctl; answers the md requests from the scripted state; and
 * appends one line per request to a log, so tests can check which request
 * went to which node, with which argument, in which order.
 *
 *   MDSIM_STATE  the state file (without it every call passes through)
 *   MDSIM_LOG    the request log, appended to
 *
 * State file lines ('#' starts a comment):
 *   version MAJOR MINOR PATCH          what RAID_VERSION answers (default 0 90 0)
 *   version-errno ERRNO                RAID_VERSION fails with ERRNO
 *   node PATH MAJ:MIN [open=ERRNO] [member-of=MINOR] [image=FILE]
 *                                      a block device node; member-of names
 *                                      the array its superblock belongs to;
 *                                      image makes FILE its contents (read,
 *                                      written and sized), else it reads as
 *                                      /dev/null
 *   array MINOR STATE [MAJ:MIN ...]    md array state (stopped, running,
 *                                      readonly) and its current members
 *   fail PATH|* REQUEST ERRNO          the request on that node (or any) fails
 *   modern                             START_ARRAY, STOP_MD and
 *                                      HOT_GENERATE_ERROR are unknown (ENOTTY)
 *
 * Unforced answers follow the array's state: a stop or a switch to
 * read-write of a stopped array answers ENXIO, as the driver of the
 * START_ARRAY generation did; the disk requests answer as today's driver.
 *
 * Log lines: "REQUEST NODE[ ARGUMENT] -> RESULT", RESULT being 0 or an errno
 * name; device numbers are written MAJ:MIN. Only md requests are logged;
 * the block device requests for size and sector size are answered from
 * the image.
 *
 * The host's sysfs entries of block devices (/sys/dev/block/...) are
 * hidden, so that nothing on the host machine speaks for a simulated node.
 *
 * The library is built without sanitizers: it sits in front of the
 * sanitizer runtime of an instrumented mdup and reaches the real calls
 * through dlsym(RTLD_NEXT).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define MAX_NODES 64
#define MAX_ARRAYS 16
#define MAX_FAILS 32
#define MAX_MEMBERS 27
#define MAX_FDS 1024
#define PATH_SIZE 256

enum array_state { STOPPED, RUNNING, READONLY, ASSEMBLING };

struct node {
  char path[PATH_SIZE];
  unsigned major, minor;
  int open_errno;
  int member_of; /* array minor, or -1 */
  char image[PATH_SIZE]; /* contents, or empty for /dev/null */
};

struct member {
  unsigned major, minor;
  int faulty;
};

struct array {
  int minor;
  enum array_state state;
  struct member members[MAX_MEMBERS];
  int member_count;
  int32_t info[18]; /* the last SET_ARRAY_INFO, answered by GET_ARRAY_INFO */
};

struct forced_error {
  char path[PATH_SIZE]; /* "*" for any node */
  unsigned long request;
  int error;
};

static int loaded;
static int active;
static int32_t version[3] = {0, 90, 0};
static int version_errno;
static int modern;
static struct node nodes[MAX_NODES];
static int node_count;
static struct array arrays[MAX_ARRAYS];
static int array_count;
static struct forced_error fails[MAX_FAILS];
static int fail_count;
static int fd_node[MAX_FDS]; /* node index + 1 for our descriptors */
static char log_path[PATH_SIZE];

static const struct {
  const char* name;
  int number;
} errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EACCES", EACCES}, {"EBUSY", EBUSY},   {"EEXIST", EEXIST}, {"ENODEV", ENODEV},
    {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ENOSPC", ENOSPC}, {"ENOSYS", ENOSYS},
    {"EROFS", EROFS},   {"ENOMEM", ENOMEM},
};

static const struct {
  const char* name;
  unsigned long number;
} request_names[] = {
    {"RAID_VERSION", 0x800C0910},     {"GET_ARRAY_INFO", 0x80480911},
    {"STOP_MD", 0x903},               {"ADD_NEW_DISK", 0x40140921},
    {"HOT_REMOVE_DISK", 0x922},       {"SET_ARRAY_INFO", 0x40480923},
    {"HOT_ADD_DISK", 0x928},          {"SET_DISK_FAULTY", 0x929},
    {"HOT_GENERATE_ERROR", 0x92A},    {"RUN_ARRAY", 0x400C0930},
    {"START_ARRAY", 0x931},           {"STOP_ARRAY", 0x932},
    {"STOP_ARRAY_RO", 0x933},         {"RESTART_ARRAY_RW", 0x934},
};

#define REQUEST_COUNT (sizeof request_names / sizeof request_names[0])

static void* real(const char* name) {
  void* fn = dlsym(RTLD_NEXT, name);
  if (!fn) {
    fprintf(stderr, "md_sim: no next %s\n", name);
    abort();
  }
  return fn;
}

static int parse_errno(const char* text) {
  for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; i++)
    if (strcmp(text, errno_names[i].name) == 0) return errno_names[i].number;
  return atoi(text);
}

static const char* errno_name(int number, char* buffer) {
  for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; i++)
    if (errno_names[i].number == number) return errno_names[i].name;
  sprintf(buffer, "%d", number);
  return buffer;
}

static unsigned long parse_request(const char* text) {
  for (size_t i = 0; i < REQUEST_COUNT; i++)
    if (strcmp(text, request_names[i].name) == 0) return request_names[i].number;
  return strtoul(text, NULL, 0);
}

static const char* request_name(unsigned long number, char* buffer) {
  for (size_t i = 0; i < REQUEST_COUNT; i++)
    if (request_names[i].number == number) return request_names[i].name;
  sprintf(buffer, "0x%lX", number);
  return buffer;
}

static void bad_state(const char* line) {
  fprintf(stderr, "md_sim: bad state line: %s\n", line);
  abort();
}

static struct array* find_array(int minor) {
  for (int i = 0; i < array_count; i++)
    if (arrays[i].minor == minor) return &arrays[i];
  if (array_count == MAX_ARRAYS) abort();
  struct array* array = &arrays[array_count++];
  memset(array, 0, sizeof *array);
  array->minor = minor;
  return array;
}

static void load_state(void) {
  if (loaded) return;
  loaded = 1;
  const char* state_path = getenv("MDSIM_STATE");
  if (!state_path) return;
  active = 1;
  const char* log = getenv("MDSIM_LOG");
  if (log) snprintf(log_path, sizeof log_path, "%s", log);

  FILE* file = fopen(state_path, "r");
  if (!file) bad_state(state_path);
  char line[1024];
  while (fgets(line, sizeof line, file)) {
    char* hash = strchr(line, '#');
    if (hash) *hash = '\0';
    char* words[32];
    int count = 0;
    for (char* word = strtok(line, " \t\n"); word && count < 32; word = strtok(NULL, " \t\n"))
      words[count++] = word;
    if (count == 0) continue;
    if (strcmp(words[0], "version") == 0 && count == 4) {
      for (int i = 0; i < 3; i++) version[i] = atoi(words[i + 1]);
    } else if (strcmp(words[0], "version-errno") == 0 && count == 2) {
      version_errno = parse_errno(words[1]);
    } else if (strcmp(words[0], "modern") == 0) {
      modern = 1;
    } else if (strcmp(words[0], "node") == 0 && count >= 3) {
      if (node_count == MAX_NODES) bad_state(words[1]);
      struct node* node = &nodes[node_count++];
      snprintf(node->path, sizeof node->path, "%s", words[1]);
      if (sscanf(words[2], "%u:%u", &node->major, &node->minor) != 2) bad_state(words[2]);
      node->open_errno = 0;
      node->member_of = -1;
      node->image[0] = '\0';
      for (int i = 3; i < count; i++) {
        if (strncmp(words[i], "open=", 5) == 0)
          node->open_errno = parse_errno(words[i] + 5);
        else if (strncmp(words[i], "member-of=", 10) == 0)
          node->member_of = atoi(words[i] + 10);
        else if (strncmp(words[i], "image=", 6) == 0)
          snprintf(node->image, sizeof node->image, "%s", words[i] + 6);
        else
          bad_state(words[i]);
      }
    } else if (strcmp(words[0], "array") == 0 && count >= 3) {
      struct array* array = find_array(atoi(words[1]));
      if (strcmp(words[2], "running") == 0)
        array->state = RUNNING;
      else if (strcmp(words[2], "readonly") == 0)
        array->state = READONLY;
      else if (strcmp(words[2], "stopped") == 0)
        array->state = STOPPED;
      else
        bad_state(words[2]);
      for (int i = 3; i < count && array->member_count < MAX_MEMBERS; i++) {
        struct member* member = &array->members[array->member_count++];
        if (sscanf(words[i], "%u:%u", &member->major, &member->minor) != 2) bad_state(words[i]);
        member->faulty = 0;
      }
    } else if (strcmp(words[0], "fail") == 0 && count == 4) {
      if (fail_count == MAX_FAILS) bad_state(words[1]);
      struct forced_error* fail = &fails[fail_count++];
      snprintf(fail->path, sizeof fail->path, "%s", words[1]);
      fail->request = parse_request(words[2]);
      fail->error = parse_errno(words[3]);
    } else {
      bad_state(words[0]);
    }
  }
  fclose(file);
}

static struct node* find_node(const char* path) {
  if (!path) return NULL;
  for (int i = 0; i < node_count; i++)
    if (strcmp(nodes[i].path, path) == 0) return &nodes[i];
  return NULL;
}

static struct node* find_node_by_device(unsigned major, unsigned minor) {
  for (int i = 0; i < node_count; i++)
    if (nodes[i].major == major && nodes[i].minor == minor) return &nodes[i];
  return NULL;
}

/* The host's own md nodes and block devices never take part: an unscripted
 * /dev/md0 is absent, and so is every device's sysfs entry. */
static int hidden(const char* path) {
  return path && (strcmp(path, "/dev/md0") == 0 || strcmp(path, "/dev/md/0") == 0 ||
                  strncmp(path, "/sys/dev/block/", 15) == 0);
}

static void append_log(const char* text) {
  if (!log_path[0]) return;
  int (*real_open)(const char*, int, ...) = real("open");
  int fd = real_open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, text, strlen(text));
  (void)written;
  int (*real_close)(int) = real("close");
  real_close(fd);
}

static void fill_stat(const struct node* node, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFBLK | 0660;
  st->st_rdev = makedev(node->major, node->minor);
  st->st_blksize = 4096;
}

static int open_node(struct node* node, int flags) {
  if (node->open_errno) {
    errno = node->open_errno;
    return -1;
  }
  int (*real_open)(const char*, int, ...) = real("open");
  int fd = real_open(node->image[0] ? node->image : "/dev/null",
                     (flags & O_ACCMODE) | O_CLOEXEC);
  if (fd < 0) return fd;
  if (fd < MAX_FDS) fd_node[fd] = (int)(node - nodes) + 1;
  return fd;
}

static struct node* node_of_fd(int fd) {
  if (fd < 0 || fd >= MAX_FDS || !fd_node[fd]) return NULL;
  return &nodes[fd_node[fd] - 1];
}

/* ------------------------------------------------------------------------- */
/* Interposed calls. */

static int sim_open(const char* path, int flags, mode_t mode, const char* real_name) {
  load_state();
  if (active) {
    struct node* node = find_node(path);
    if (node) return open_node(node, flags);
    if (hidden(path)) {
      errno = ENOENT;
      return -1;
    }
  }
  int (*real_open)(const char*, int, ...) = real(real_name);
  return real_open(path, flags, mode);
}

/* The mode argument is there only when the flags create a file. */
#define CREATION_MODE(flags, mode)          \
  do {                                      \
    if ((flags) & (O_CREAT | O_TMPFILE)) {  \
      va_list args;                         \
      va_start(args, flags);                \
      (mode) = va_arg(args, mode_t);        \
      va_end(args);                         \
    }                                       \
  } while (0)

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  CREATION_MODE(flags, mode);
  return sim_open(path, flags, mode, "open");
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  CREATION_MODE(flags, mode);
  return sim_open(path, flags, mode, "open64");
}

int __open_2(const char* path, int flags) { return sim_open(path, flags, 0, "open"); }
int __open64_2(const char* path, int flags) { return sim_open(path, flags, 0, "open64"); }

int close(int fd) {
  if (fd >= 0 && fd < MAX_FDS) fd_node[fd] = 0;
  int (*real_close)(int) = real("close");
  return real_close(fd);
}

static int sim_stat(const char* path, struct stat* st, const char* real_name) {
  load_state();
  if (active) {
    struct node* node = find_node(path);
    if (node) {
      fill_stat(node, st);
      return 0;
    }
    if (hidden(path)) {
      errno = ENOENT;
      return -1;
    }
  }
  int (*real_stat)(const char*, struct stat*) = real(real_name);
  return real_stat(path, st);
}

int stat(const char* path, struct stat* st) { return sim_stat(path, st, "stat"); }
int stat64(const char* path, struct stat64* st) {
  return sim_stat(path, (struct stat*)st, "stat64");
}

static int sim_fstat(int fd, struct stat* st, const char* real_name) {
  struct node* node = node_of_fd(fd);
  if (node) {
    fill_stat(node, st);
    return 0;
  }
  int (*real_fstat)(int, struct stat*) = real(real_name);
  return real_fstat(fd, st);
}

int fstat(int fd, struct stat* st) { return sim_fstat(fd, st, "fstat"); }
int fstat64(int fd, struct stat64* st) { return sim_fstat(fd, (struct stat*)st, "fstat64"); }

/* ------------------------------------------------------------------------- */
/* The driver. */

static struct member* find_member(struct array* array, unsigned major, unsigned minor) {
  for (int i = 0; i < array->member_count; i++)
    if (array->members[i].major == major && array->members[i].minor == minor)
      return &array->members[i];
  return NULL;
}

static void remove_member(struct array* array, struct member* member) {
  int index = (int)(member - array->members);
  memmove(member, member + 1, (size_t)(array->member_count - index - 1) * sizeof *member);
  array->member_count--;
}

/* The disk is a member of some running array. */
static int busy_elsewhere(unsigned major, unsigned minor) {
  for (int i = 0; i < array_count; i++)
    if (arrays[i].state != STOPPED && find_member(&arrays[i], major, minor)) return 1;
  return 0;
}

static int add_member(struct array* array, unsigned major, unsigned minor) {
  if (array->member_count == MAX_MEMBERS) return ENOSPC;
  struct member* member = &array->members[array->member_count++];
  member->major = major;
  member->minor = minor;
  member->faulty = 0;
  return 0;
}

/* START_ARRAY: the member's superblock names the array to start. */
static int start_array(unsigned major, unsigned minor) {
  struct node* disk = find_node_by_device(major, minor);
  if (!disk) return ENXIO;
  if (disk->member_of < 0) return EINVAL;
  struct array* array = find_array(disk->member_of);
  if (array->state != STOPPED) return EBUSY;
  array->member_count = 0;
  for (int i = 0; i < node_count; i++)
    if (nodes[i].member_of == disk->member_of) add_member(array, nodes[i].major, nodes[i].minor);
  array->state = RUNNING;
  return 0;
}

static int disk_request(struct array* array, unsigned long request, unsigned major,
                        unsigned minor) {
  if (array->state != RUNNING && array->state != READONLY) return ENODEV;
  struct member* member = find_member(array, major, minor);
  switch (request) {
    case 0x928: /* HOT_ADD_DISK */
      if (!find_node_by_device(major, minor)) return ENXIO;
      if (member) return EINVAL;
      if (busy_elsewhere(major, minor)) return EBUSY;
      return add_member(array, major, minor);
    case 0x922: /* HOT_REMOVE_DISK */
      if (!member) return ENXIO;
      if (!member->faulty) return EBUSY;
      remove_member(array, member);
      return 0;
    case 0x929: /* SET_DISK_FAULTY */
      if (!member) return ENODEV;
      member->faulty = 1;
      return 0;
    default: /* HOT_GENERATE_ERROR */
      return member ? 0 : ENXIO;
  }
}

static int md_request(struct node* node, unsigned long request, void* argument,
                      char* detail, size_t detail_size) {
  unsigned long value = (unsigned long)argument;
  unsigned dev_major = major((dev_t)(uint32_t)value), dev_minor = minor((dev_t)(uint32_t)value);
  detail[0] = '\0';

  switch (request) {
    case 0x931: case 0x928: case 0x922: case 0x929: case 0x92A:
      snprintf(detail, detail_size, " %u:%u", dev_major, dev_minor);
      break;
    case 0x903: case 0x932: case 0x933: case 0x934:
      if (value) snprintf(detail, detail_size, " arg=%lu", value);
      break;
    case 0x40480923: {
      const int32_t* f = argument;
      snprintf(detail, detail_size,
               " version=%d.%d.%d ctime=%d level=%d size=%d nr_disks=%d raid_disks=%d"
               " md_minor=%d not_persistent=%d utime=%d state=%d active=%d working=%d"
               " failed=%d spare=%d layout=%d chunk_size=%d",
               f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11],
               f[12], f[13], f[14], f[15], f[16], f[17]);
      break;
    }
    case 0x40140921: {
      const int32_t* f = argument;
      snprintf(detail, detail_size, " number=%d dev=%d:%d raid_disk=%d state=%d", f[0], f[1],
               f[2], f[3], f[4]);
      break;
    }
    case 0x400C0930: {
      const int32_t* f = argument;
      snprintf(detail, detail_size, " param=%d,%d,%d", f[0], f[1], f[2]);
      break;
    }
    default:
      break;
  }

  for (int i = 0; i < fail_count; i++)
    if (fails[i].request == request &&
        (strcmp(fails[i].path, "*") == 0 || strcmp(fails[i].path, node->path) == 0))
      return fails[i].error;

  if (node->major != 9) return ENOTTY;
  if (modern && (request == 0x931 || request == 0x903 || request == 0x92A)) return ENOTTY;

  struct array* array = find_array((int)node->minor);
  switch (request) {
    case 0x800C0910: /* RAID_VERSION */
      if (version_errno) return version_errno;
      memcpy(argument, version, sizeof version);
      return 0;
    case 0x931: /* START_ARRAY */
      return start_array(dev_major, dev_minor);
    case 0x932: /* STOP_ARRAY */
      if (array->state == STOPPED) return ENXIO;
      array->state = STOPPED;
      array->member_count = 0;
      return 0;
    case 0x933: /* STOP_ARRAY_RO */
      if (array->state != RUNNING) return ENXIO;
      array->state = READONLY;
      return 0;
    case 0x934: /* RESTART_ARRAY_RW */
      if (array->state == STOPPED || array->state == ASSEMBLING) return ENXIO;
      if (array->state == RUNNING) return EBUSY;
      array->state = RUNNING;
      return 0;
    case 0x903: /* STOP_MD */
      array->state = STOPPED;
      return 0;
    case 0x928: case 0x922: case 0x929: case 0x92A:
      return disk_request(array, request, dev_major, dev_minor);
    case 0x80480911: /* GET_ARRAY_INFO */
      if (array->state != RUNNING && array->state != READONLY) return ENODEV;
      memcpy(argument, array->info, sizeof array->info);
      return 0;
    case 0x40480923: /* SET_ARRAY_INFO */
      if (array->state == RUNNING || array->state == READONLY) return EINVAL;
      memcpy(array->info, argument, sizeof array->info);
      array->state = ASSEMBLING;
      array->member_count = 0;
      return 0;
    case 0x40140921: { /* ADD_NEW_DISK */
      const int32_t* f = argument;
      if (array->state != ASSEMBLING) return EINVAL;
      if (!find_node_by_device((unsigned)f[1], (unsigned)f[2])) return ENXIO;
      if (busy_elsewhere((unsigned)f[1], (unsigned)f[2])) return EBUSY;
      if (find_member(array, (unsigned)f[1], (unsigned)f[2])) return EBUSY;
      return add_member(array, (unsigned)f[1], (unsigned)f[2]);
    }
    case 0x400C0930: /* RUN_ARRAY */
      if (array->state == RUNNING || array->state == READONLY) return EBUSY;
      if (array->state != ASSEMBLING || array->member_count == 0) return EINVAL;
      array->state = RUNNING;
      return 0;
    default:
      return ENOTTY;
  }
}

/* Requests of the block layer, not of the md driver: the size and the
 * sector size of an image; everything else is unknown. */
static int block_request(int fd, struct node* node, unsigned long request, void* argument) {
  if (node->image[0] && request == 0x80081272) { /* BLKGETSIZE64 */
    int (*real_fstat)(int, struct stat*) = real("fstat");
    struct stat st;
    if (real_fstat(fd, &st) != 0) return errno;
    uint64_t bytes = (uint64_t)st.st_size;
    memcpy(argument, &bytes, sizeof bytes);
    return 0;
  }
  if (node->image[0] && (request == 0x1268 || request == 0x127B)) { /* BLKSSZGET, BLKPBSZGET */
    int size = 512;
    memcpy(argument, &size, sizeof size);
    return 0;
  }
  return ENOTTY;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);

  struct node* node = node_of_fd(fd);
  if (!node) {
    int (*real_ioctl)(int, unsigned long, ...) = real("ioctl");
    return real_ioctl(fd, request, argument);
  }
  if (((request >> 8) & 0xff) != 9) {
    int error = block_request(fd, node, request, argument);
    if (error) {
      errno = error;
      return -1;
    }
    return 0;
  }
  char detail[512], name_buffer[32], errno_buffer[16], line[700];
  int error = md_request(node, request, argument, detail, sizeof detail);
  snprintf(line, sizeof line, "%s %s%s -> %s\n", request_name(request, name_buffer), node->path,
           detail, error ? errno_name(error, errno_buffer) : "0");
  append_log(line);
  if (error) {
    errno = error;
    return -1;
  }
  return 0;
}
