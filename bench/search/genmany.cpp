// Writes a tree of many small CR-LF text files for the per-file benchmark, the same bytes on
// every run. Usage: plseek_genmany <directory> <files> <directories>
//
// With 0 directories every file lies in the given directory itself. Otherwise the directories
// below it form a complete tree, 12 to a parent, filled level by level (600 directories reach
// 3 levels, 2,000 reach 4), and the files are dealt out evenly in runs: the first directory
// takes the first files, and so on; the root itself holds none. Every name is a valid 8.3 name
// in upper case (so that plseek and the host's tools see the very same files): one to three
// letters and the entry's number in base 36, files with the extension TXT. A file holds 200
// bytes to 8 KB of word lines; every 50th file holds the text "needle", in one of three
// cases, on a line at a random place. The word list never forms that text.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gentext.h"

namespace {

constexpr uint32_t kFanout = 12;      // subdirectories of one directory
constexpr uint32_t kPlantEvery = 50;  // one file in this many holds the needle
const char* const kNeedles[] = {"needle", "Needle", "NEEDLE"};

// A name of one to three letters followed by `number` in five base-36 digits, with the
// extension `extension` when it is not empty. Distinct numbers give distinct names: names of
// the same length have prefixes of the same length.
std::string MakeName(Random& random, uint32_t number, const char* extension) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name;
  for (uint32_t letters = 1 + random.Below(3); letters > 0; --letters) {
    name += static_cast<char>('A' + random.Below(26));
  }
  char digits[5];
  for (int i = 4; i >= 0; --i) {
    digits[i] = kDigits[number % 36];
    number /= 36;
  }
  name.append(digits, 5);
  if (*extension) name += std::string(".") + extension;
  return name;
}

// File sizes: mostly a few hundred bytes to 1.5 KB, some up to 4 KB, a few up to 8 KB.
constexpr SizeBand kSizes[] = {{70, 200, 1300}, {95, 1500, 2500}, {100, 4000, 4000}};

bool ParseCount(const char* text, uint32_t limit, uint32_t& value) {
  char* end = nullptr;
  unsigned long parsed = strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || parsed > limit) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t files = 0;
  uint32_t directories = 0;
  // Five base-36 digits number 60 million entries; the limits stay well below.
  if (argc != 4 || !ParseCount(argv[2], 10000000, files) ||
      !ParseCount(argv[3], 1000000, directories)) {
    fprintf(stderr, "usage: %s <directory> <files> <directories>\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  Random random{20260311};
  if (mkdir(root.c_str(), 0755) != 0) {
    perror(root.c_str());
    return 1;
  }

  // dirs[0] is the root; directory k (from 1) lies in directory (k - 1) / kFanout.
  std::vector<std::string> dirs = {root};
  for (uint32_t k = 1; k <= directories; ++k) {
    std::string path = dirs[(k - 1) / kFanout] + "/" + MakeName(random, k, "");
    if (mkdir(path.c_str(), 0755) != 0) {
      perror(path.c_str());
      return 1;
    }
    dirs.push_back(path);
  }

  uint64_t total = 0;
  uint32_t planted = 0;
  std::string bytes;
  for (uint32_t i = 0; i < files; ++i) {
    uint32_t dir = directories == 0
                       ? 0
                       : 1 + static_cast<uint32_t>(static_cast<uint64_t>(i) * directories / files);
    std::string path = dirs[dir] + "/" + MakeName(random, i, "TXT");
    uint32_t size = DrawSize(random, kSizes);
    bool plant = i % kPlantEvery == 0;
    uint32_t plantAt = plant ? random.Below(size) : 0;
    bytes.clear();
    while (bytes.size() < size) {
      if (plant && bytes.size() >= plantAt) {
        bytes += std::string("found the ") + kNeedles[random.Below(3)] + " in the data\r\n";
        plant = false;
        ++planted;
      }
      AppendLine(random, bytes, 20 + random.Below(101));
    }
    if (plant) {  // the place fell inside the last line: the needle ends the file
      bytes += std::string(kNeedles[random.Below(3)]) + "\r\n";
      ++planted;
    }
    if (!WriteFile(path, bytes)) {
      perror(path.c_str());
      return 1;
    }
    total += bytes.size();
  }
  printf("%s: %u files, %u directories, %llu bytes, %u files with the needle\n", root.c_str(),
         files, directories, static_cast<unsigned long long>(total), planted);
  return 0;
}
