/* A tiny client of the fault layer: opens one file and performs the
 * transfers named on its command line, printing what each returned.
 *   r:OFF:LEN   pread          R:OFF:LEN   lseek then read
 *   w:OFF:LEN:B pwrite of B    W:OFF:LEN:B lseek then write
 *   s:OFF       lseek, then prints where the descriptor stands
 *   c           prints where the descriptor stands
 * Each read prints "<result> <errno> <bytes>" with the bytes returned as
 * hexadecimal, one pair per byte. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  /* Unbuffered, so what was printed survives a signal that ends the probe. */
  setvbuf(stdout, NULL, _IONBF, 0);
  int fd = open(argv[1], O_RDWR);
  if (fd < 0) {
    perror(argv[1]);
    return 2;
  }
  for (int i = 2; i < argc; i++) {
    char op = argv[i][0];
    long long offset = 0, length = 0, byte = 0;
    sscanf(argv[i] + 1, ":%lld:%lld:%lld", &offset, &length, &byte);
    unsigned char *buffer = calloc(1, length + 1);
    ssize_t result = 0;
    errno = 0;
    switch (op) {
      case 'r':
        result = pread(fd, buffer, length, offset);
        break;
      case 'R':
        result = lseek(fd, offset, SEEK_SET) == offset ? read(fd, buffer, length) : -2;
        break;
      case 'w':
      case 'W':
        memset(buffer, (int)byte, length);
        if (op == 'w')
          result = pwrite(fd, buffer, length, offset);
        else
          result = lseek(fd, offset, SEEK_SET) == offset ? write(fd, buffer, length) : -2;
        break;
      case 's':
        result = lseek(fd, offset, SEEK_SET);
        break;
      case 'c':
        result = lseek(fd, 0, SEEK_CUR);
        break;
      default:
        return 2;
    }
    int error = result < 0 ? errno : 0;
    printf("%c %zd %d", op, result, error);
    if (op == 's') printf(" at %lld", (long long)lseek(fd, 0, SEEK_CUR));
    if ((op == 'r' || op == 'R') && result > 0) {
      printf(" ");
      for (ssize_t b = 0; b < result; b++) printf("%02x", buffer[b]);
    }
    printf("\n");
    free(buffer);
  }
  close(fd);
  return 0;
}
