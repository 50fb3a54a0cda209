// Benchmark of the line reader: every file of a CR-LF tree read line by line through
// bfReadLine, against two floors in plain C in the same run (floors.c).
//
//   buffile_bench make DIR MEGABYTES   writes a deterministic tree of text files into DIR
//   buffile_bench run DIR [ROUNDS]     times the floors and the reader, best of ROUNDS
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/buffile/floors.h"
#include "buffile/buffile.h"
#include "dos/dos.h"

namespace {

constexpr uint16_t kReadBlockSize = 32000;  // the block the search program gives the reader
constexpr int kDefaultRounds = 5;

// --- The tree --------------------------------------------------------------------------------

// A small deterministic generator (xorshift64*), so every machine gets the same tree.
struct Random {
  uint64_t state;  // never 0
  uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ull;
  }
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }
};

// One line of words: mostly short program or prose lines, now and then a long one.
void AppendLine(Random& random, std::string& out) {
  static const char* const kWords[] = {
      "begin", "end", "writeln", "procedure", "var", "integer", "the", "of", "and", "record",
      "if", "then", "else", "while", "do", "repeat", "until", "function", "string", "array",
      "zaznacz", "plik", "katalog", "wiersz", "szukaj", ":=", ";", "(", ")", "0", "1", "255"};
  constexpr uint32_t kWordCount = sizeof kWords / sizeof kWords[0];
  uint32_t words = random.Below(100) < 3 ? 20 + random.Below(40) : random.Below(14);
  uint32_t indent = random.Below(4) * 2;
  out.append(indent, ' ');
  for (uint32_t i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    out += kWords[random.Below(kWordCount)];
  }
  out += "\r\n";
}

int MakeTree(const char* dir, uint32_t megabytes) {
  Random random{0x9E3779B97F4A7C15ull};
  const uint64_t total = static_cast<uint64_t>(megabytes) << 20;
  uint64_t written = 0;
  mkdir(dir, 0755);
  std::string contents;
  for (uint32_t file = 0; written < total; ++file) {
    std::string sub = std::string(dir) + "/D" + std::to_string(file % 8);
    mkdir(sub.c_str(), 0755);
    sub += "/S" + std::to_string(file % 5);
    mkdir(sub.c_str(), 0755);
    // Sizes from a few kilobytes to about two megabytes.
    uint64_t size = 4096 + (random.Below(100) < 20 ? random.Below(2 << 20) : random.Below(200000));
    contents.clear();
    while (contents.size() < size) AppendLine(random, contents);
    std::string path = sub + "/F" + std::to_string(file) + ".TXT";
    FILE* out = std::fopen(path.c_str(), "wb");
    bool saved = out != nullptr &&
                 std::fwrite(contents.data(), 1, contents.size(), out) == contents.size();
    if (out != nullptr && std::fclose(out) != 0) saved = false;
    if (!saved) {
      std::perror(path.c_str());
      return 1;
    }
    written += contents.size();
  }
  std::printf("wrote %llu bytes into %s\n", static_cast<unsigned long long>(written), dir);
  return 0;
}

// Every regular file below `dir`, sorted so that each pass reads them in the same order.
void ListFiles(const std::string& dir, std::vector<std::string>& files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(path, files);
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(path);
    }
  }
  closedir(d);
}

// --- The reader's pass -----------------------------------------------------------------------

struct DosPath {
  uint8_t bytes[1 + 255 + 1];  // counted name with its 0 byte behind
};

alignas(BufferedFile) uint8_t gBlock[kReadBlockSize];
LineBuffer gLine;
volatile uint8_t gSink;  // keeps the lines from being optimised away

int ReaderPass(const std::vector<DosPath>& paths, FloorTally* tally) {
  BufferedFile* f = reinterpret_cast<BufferedFile*>(gBlock);
  for (const DosPath& path : paths) {
    if (bfOpen(path.bytes, 0, f, kReadBlockSize) != kBfOk) return -1;
    BfResult result;
    while ((result = bfReadLine(f, gLine.bytes, &gLine.length, gLine.capacity)) == kBfOk) {
      gSink = gLine.bytes[0];
      tally->lines += 1;
      tally->lineBytes += gLine.length;
    }
    tally->bytes += f->bufferPos + f->bytesRead;
    (void)bfClose(f);
    if (result != kBfEndOfFile) return -1;
  }
  return 0;
}

// Opens and closes each file through the layer without reading it.
int ReaderOpenClose(const std::vector<DosPath>& paths) {
  BufferedFile* f = reinterpret_cast<BufferedFile*>(gBlock);
  for (const DosPath& path : paths) {
    if (bfOpen(path.bytes, 0, f, kReadBlockSize) != kBfOk) return -1;
    (void)bfClose(f);
  }
  return 0;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int Run(const char* dir, int rounds) {
  char* root = realpath(dir, nullptr);
  if (root == nullptr) {
    std::perror(dir);
    return 1;
  }
  std::vector<std::string> files;
  ListFiles(root, files);
  std::free(root);
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no files below %s\n", dir);
    return 1;
  }

  // Host paths for the floors; DOS paths on drive C, whose root is the host root, for the
  // reader.
  std::vector<const char*> hostPaths;
  std::vector<DosPath> dosPaths(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    hostPaths.push_back(files[i].c_str());
    if (files[i].size() > 255) {
      std::fprintf(stderr, "path too long: %s\n", files[i].c_str());
      return 1;
    }
    DosPath& p = dosPaths[i];
    p.bytes[0] = static_cast<uint8_t>(files[i].size());
    for (size_t j = 0; j < files[i].size(); ++j)
      p.bytes[1 + j] = files[i][j] == '/' ? '\\' : static_cast<uint8_t>(files[i][j]);
    p.bytes[1 + files[i].size()] = 0;
  }
  gLine.capacity = kLineCapacity;

  // The passes: the two floors, the reader, and the opening and closing of the files alone,
  // with plain calls and through the layer, so that the reading can be compared apart from
  // the cost of finding and opening a file.
  enum { kFloor1, kFloor2, kReader, kPlainOpens, kReaderOpens, kPasses };
  double best[kPasses];
  std::fill(best, best + kPasses, 1e30);
  FloorTally tallies[3] = {};
  const int count = static_cast<int>(files.size());
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms the page cache
    for (int pass = 0; pass < kPasses; ++pass) {
      FloorTally tally = {};
      auto start = std::chrono::steady_clock::now();
      int result = pass == kFloor1       ? FloorReadScan(hostPaths.data(), count, &tally)
                   : pass == kFloor2     ? FloorSplitLines(hostPaths.data(), count, &tally)
                   : pass == kReader     ? ReaderPass(dosPaths, &tally)
                   : pass == kPlainOpens ? FloorOpenClose(hostPaths.data(), count)
                                         : ReaderOpenClose(dosPaths);
      double seconds = Seconds(std::chrono::steady_clock::now() - start);
      if (result != 0) {
        std::fprintf(stderr, "pass %d failed\n", pass);
        return 1;
      }
      if (pass <= kReader) tallies[pass] = tally;
      if (round > 0) best[pass] = std::min(best[pass], seconds);
    }
  }
  if (tallies[kFloor2].lines != tallies[kReader].lines ||
      tallies[kFloor2].lineBytes != tallies[kReader].lineBytes ||
      tallies[kFloor1].bytes != tallies[kReader].bytes) {
    std::fprintf(stderr, "the passes disagree: floor 2 %llu lines, reader %llu lines\n",
                 static_cast<unsigned long long>(tallies[kFloor2].lines),
                 static_cast<unsigned long long>(tallies[kReader].lines));
    return 1;
  }

  const double megabytes = static_cast<double>(tallies[kFloor1].bytes) / (1 << 20);
  const char* names[kPasses] = {"floor 1: read + one memchr pass", "floor 2: split at CR + copy",
                                "bfReadLine", "open + close, plain", "open + close, bfOpen"};
  std::printf("%zu files, %.1f MB, %llu lines, best of %d rounds\n", files.size(), megabytes,
              static_cast<unsigned long long>(tallies[kReader].lines), rounds);
  for (int pass = 0; pass < kPasses; ++pass)
    std::printf("  %-34s %8.3f s  %8.0f MB/s\n", names[pass], best[pass],
                megabytes / best[pass]);
  const double floor2 = best[kFloor2];
  const double reader = best[kReader];
  std::printf("floor 2 / floor 1:    %.2f\n", floor2 / best[kFloor1]);
  std::printf("bfReadLine / floor 2: %.2f  (goal: 1.20 or less)\n", reader / floor2);
  std::printf("the same, opening and closing taken out of each: %.2f\n",
              (reader - best[kReaderOpens]) / (floor2 - best[kPlainOpens]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  DosStart(argc, argv);
  if (argc == 4 && std::strcmp(argv[1], "make") == 0)
    return MakeTree(argv[2], static_cast<uint32_t>(std::atoi(argv[3])));
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "run") == 0)
    return Run(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : kDefaultRounds);
  std::fprintf(stderr, "usage: %s make DIR MEGABYTES | %s run DIR [ROUNDS]\n", argv[0],
               argv[0]);
  return 2;
}
