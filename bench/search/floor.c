/* The benchmark's floor: reads every regular file below a directory through one 32000-byte
   buffer and runs memchr over each filled buffer for a byte the text never holds. No search
   can read the tree faster than this. Usage: plseek_floor <directory> */
#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { kBufferSize = 32000 };

static unsigned char buffer[kBufferSize];
static unsigned long long found; /* bytes seen and buffers in which the byte turned up */

static int ReadOne(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  (void)ftw;
  if (type != FTW_F) return 0;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t got;
  while ((got = read(fd, buffer, kBufferSize)) > 0) {
    if (memchr(buffer, 1, (size_t)got) != NULL) ++found;
  }
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  if (nftw(argv[1], ReadOne, 32, FTW_PHYS) != 0) {
    perror(argv[1]);
    return 1;
  }
  return found > 0 ? 3 : 0;
}
