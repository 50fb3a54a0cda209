// Writes the benchmark's text trees: deterministic trees of CR-LF text files, the same bytes on
// every run. Usage: plseek_gentree <directory> [scale in percent]
//               or plseek_gentree --small-dirs <directory>
//
// The first: about 4,700 files in some 390 directories up to 7 levels deep, mostly 8.3 names
// in mixed case. The second (--small-dirs): 400 directories below the root, each of 12 files
// of 15 to 19 KB, about 80 MB in all, where every directory is too small for much to be
// prepared ahead inside it. In both, lines of 20 to 120 bytes of common words, a few lines
// over 2048 bytes; the text "quokkaburg" planted once in every tenth file, sizes like
// "640x480" in some lines. The text "tarnwhistle" occurs nowhere.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gentext.h"

namespace {

constexpr int kFiles = 4700;            // files in the tree
constexpr int kDirectories = 390;       // directories below the root
constexpr int kMaxDepth = 7;            // deepest directory level
constexpr int kPlantEvery = 10;         // one file in this many holds the planted text
constexpr const char* kPlanted = "quokkaburg";

const char* const kExtensions[] = {"TXT", "txt", "DOC", "Pas", "BAK", "ini", "LST", "Dat", "ASM",
                                   "c", "H", ""};
constexpr uint32_t kExtensionCount = sizeof(kExtensions) / sizeof(kExtensions[0]);

// A name of up to 8 letters and digits in mixed case, with an extension; now and then a long
// one.
std::string MakeName(Random& random, bool directory) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
  std::string name;
  uint32_t length = 3 + random.Below(6);
  if (random.Below(25) == 0) length = 10 + random.Below(10);  // not 8.3
  uint32_t style = random.Below(3);  // upper, lower, mixed
  for (uint32_t i = 0; i < length; ++i) {
    char c = kChars[random.Below(sizeof(kChars) - 1)];
    if (style == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    if (style == 1 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    name += c;
  }
  if (!directory) {
    const char* ext = kExtensions[random.Below(kExtensionCount)];
    if (*ext) name += std::string(".") + ext;
  }
  return name;
}

// File sizes: mostly 8 KiB to 150 KiB, some small and a few large ones.
constexpr SizeBand kSizes[] = {{10, 200, 4000}, {95, 8000, 85000}, {100, 150000, 600000}};

// The tree of small directories: directories, files in each, and the band of their sizes.
constexpr int kSmallDirectories = 400;
constexpr int kSmallFiles = 12;
constexpr SizeBand kSmallSizes[] = {{100, 15000, 4000}};

// Writes one text file of about `size` bytes, the planted text in it when `plant`; gives the
// bytes written, or -1 after saying why it failed.
int64_t WriteTextFile(Random& random, const std::string& path, uint32_t size, bool plant) {
  std::string bytes;
  uint32_t plantAt = plant ? random.Below(size) : 0;
  while (bytes.size() < size) {
    if (plant && bytes.size() >= plantAt) {
      bytes += std::string("see ") + kPlanted + " here\r\n";
      plant = false;
    }
    uint32_t target = 20 + random.Below(101);
    if (random.Below(3000) == 0) target = 2100 + random.Below(4000);
    AppendLine(random, bytes, target);
  }
  if (plant) bytes += std::string(kPlanted) + "\r\n";
  if (!WriteFile(path, bytes)) {
    perror(path.c_str());
    return -1;
  }
  return int64_t(bytes.size());
}

// The tree of small directories below `root`.
int SmallDirectories(const std::string& root, Random& random) {
  uint64_t total = 0;
  int files = 0;
  for (int d = 0; d < kSmallDirectories; ++d) {
    char name[16];
    snprintf(name, sizeof name, "/d%03d", d);
    std::string dir = root + name;
    if (mkdir(dir.c_str(), 0755) != 0) {
      perror(dir.c_str());
      return 1;
    }
    for (int f = 0; f < kSmallFiles; ++f, ++files) {
      std::string path = dir + "/" + MakeName(random, false);
      int64_t written = WriteTextFile(random, path, DrawSize(random, kSmallSizes),
                                      files % kPlantEvery == 0);
      if (written < 0) return 1;
      total += uint64_t(written);
    }
  }
  printf("%s: %d files, %d directories, %llu bytes\n", root.c_str(), files, kSmallDirectories,
         static_cast<unsigned long long>(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool small = argc > 1 && strcmp(argv[1], "--small-dirs") == 0;
  if (argc < 2 + small) {
    fprintf(stderr, "usage: %s <directory> [scale in percent]\n"
                    "       %s --small-dirs <directory>\n", argv[0], argv[0]);
    return 2;
  }
  std::string root = argv[1 + small];
  uint32_t scale = !small && argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 100;
  Random random{20261222};
  if (mkdir(root.c_str(), 0755) != 0) {
    perror(root.c_str());
    return 1;
  }
  if (small) return SmallDirectories(root, random);

  std::vector<std::string> dirs = {root};
  std::vector<int> depth = {0};
  for (int i = 0; i < kDirectories; ++i) {
    uint32_t parent;
    do parent = random.Below(static_cast<uint32_t>(dirs.size()));
    while (depth[parent] >= kMaxDepth);
    std::string path = dirs[parent] + "/" + MakeName(random, true);
    if (mkdir(path.c_str(), 0755) != 0) continue;  // a name met twice: skip it
    dirs.push_back(path);
    depth.push_back(depth[parent] + 1);
  }

  uint64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::string path = dirs[random.Below(static_cast<uint32_t>(dirs.size()))] + "/" +
                       MakeName(random, false);
    uint32_t size =
        static_cast<uint32_t>(static_cast<uint64_t>(DrawSize(random, kSizes)) * scale / 100);
    int64_t written = WriteTextFile(random, path, size, i % kPlantEvery == 0);
    if (written < 0) return 1;
    total += uint64_t(written);
  }
  printf("%s: %d files, %zu directories, %llu bytes\n", root.c_str(), kFiles, dirs.size() - 1,
         static_cast<unsigned long long>(total));
  return 0;
}
