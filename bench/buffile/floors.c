/* The benchmark's floors: plain reads and memchr, nothing else. */
#include "floors.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

/* Each pass walks a path list and opens, handles and closes one file before the next. The reading
   passes add to the caller's tally without clearing it, so it must start at zero. They share the
   static buffers, so two of them must not run at once. A failed open or read ends the pass with -1
   and leaves the counts so far in the tally. */
enum { kFloorBuffer = 32000, kFloorLine = 2048 };

static unsigned char gBuffer[kFloorBuffer];
static unsigned char gLine[kFloorLine];
static volatile unsigned char gSink; /* keeps the copies from being optimised away */

int FloorReadScan(const char* const* paths, int count, struct FloorTally* tally) {
  for (int i = 0; i < count; ++i) {
    int fd = open(paths[i], O_RDONLY);
    if (fd < 0) return -1;
    ssize_t got;
    while ((got = read(fd, gBuffer, kFloorBuffer)) > 0) {
      /* Text holds no 0 byte: the search runs over the whole buffer. */
      if (memchr(gBuffer, 0, (size_t)got) != NULL) gSink = 1;
      tally->bytes += (uint64_t)got;
    }
    close(fd);
    if (got < 0) return -1;
  }
  return 0;
}

int FloorSplitLines(const char* const* paths, int count, struct FloorTally* tally) {
  for (int i = 0; i < count; ++i) {
    int fd = open(paths[i], O_RDONLY);
    if (fd < 0) return -1;
    size_t length = 0;   /* bytes of the unfinished line */
    int skipLf = 0;      /* the last buffer ended with a CR */
    ssize_t got;
    while ((got = read(fd, gBuffer, kFloorBuffer)) > 0) {
      tally->bytes += (uint64_t)got;
      const unsigned char* p = gBuffer;
      const unsigned char* end = gBuffer + got;
      /* A CR LF pair can fall across two reads; without this step its LF would become the first
         byte of the next line. */
      if (skipLf && *p == '\n') ++p;
      skipLf = 0;
      while (p < end) {
        const unsigned char* cr = memchr(p, '\r', (size_t)(end - p));
        const unsigned char* stop = cr != NULL ? cr : end;
        size_t piece = (size_t)(stop - p);
        /* With 2000 bytes held, a piece of 100 is cut to 48. Once the line is full the pieces are
           0 bytes long, but the search for its CR goes on, so a long line still counts once. */
        if (piece > kFloorLine - length) piece = kFloorLine - length;
        memcpy(gLine + length, p, piece);
        length += piece;
        if (cr == NULL) break;
        gSink = gLine[0];
        tally->lines += 1;
        tally->lineBytes += length;
        length = 0;
        p = cr + 1;
        if (p == end) {
          skipLf = 1;
        } else if (*p == '\n') {
          ++p;
        }
      }
    }
    /* A last line without a CR is counted here; a file that ends in CR or CR LF leaves length at 0
       and adds nothing. */
    if (length > 0) {
      tally->lines += 1;
      tally->lineBytes += length;
    }
    close(fd);
    if (got < 0) return -1;
  }
  return 0;
}

int FloorOpenClose(const char* const* paths, int count) {
  for (int i = 0; i < count; ++i) {
    int fd = open(paths[i], O_RDONLY);
    if (fd < 0) return -1;
    close(fd);
  }
  return 0;
}
