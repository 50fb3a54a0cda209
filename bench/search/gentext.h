// The word text of the benchmark's generated trees: a small fixed random generator and lines
// of common words, shared by the tree generators so that their files read alike. The same seed
// gives the same bytes on every machine; nothing here depends on the library's generators.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// splitmix64: small, fixed and good enough to spread words, sizes and names.
struct Random {
  uint64_t state;  // the generator's state; the seed is its first value
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

inline const char* const kWords[] = {
    "the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "was", "with", "be",
    "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have",
    "an", "had", "they", "you", "were", "their", "one", "all", "we", "can", "her", "has",
    "there", "been", "if", "more", "when", "will", "would", "who", "so", "no", "file",
    "record", "procedure", "begin", "end", "var", "integer", "string", "write", "read",
    "printer", "line", "page", "table", "index", "value", "result", "error", "number",
    "program", "memory", "screen", "buffer", "text", "search", "directory", "drive", "time",
    "date", "report", "total", "first", "last", "next", "box", "six", "example", "extra",
    "system", "data", "order", "list", "name", "size", "block", "count", "start", "stop",
    "Turbo", "Pascal", "DOS", "Warszawa", "Krakow", "Jan", "Maria", "invoice", "customer",
    "1989", "42", "7", "100", "2048", "3.14", "A:", "C:\\WORK", "(see", "below)", "etc.",
    "-", "=", ":=", ";", "{", "}", "'", "\"", "and/or", "item", "price", "quantity",
};
constexpr uint32_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Appends one text line of about `target` bytes, ended by CR LF: words with single blanks,
// now and then a capitalised word or a size like 640x480; a line meant to be short (120 bytes
// or less) is cut at 120.
inline void AppendLine(Random& random, std::string& out, uint32_t target) {
  size_t start = out.size();
  while (out.size() - start < target) {
    if (out.size() > start) out += ' ';
    if (random.Below(400) == 0) {
      out += std::to_string(160 * (1 + random.Below(8))) + "x" +
             std::to_string(100 * (1 + random.Below(8)));
    } else {
      out += kWords[random.Below(kWordCount)];
    }
    if (random.Below(12) == 0) {  // a capitalised word now and then
      size_t at = out.size() - 1;
      while (at > start && out[at - 1] != ' ') --at;
      if (out[at] >= 'a' && out[at] <= 'z') out[at] = static_cast<char>(out[at] - 0x20);
    }
  }
  if (target <= 120 && out.size() - start > 120) out.resize(start + 120);
  out += "\r\n";
}

// A band of file sizes: the draw of 0 to 99 that is below `percentBelow` (and not below that
// of the band before) gives a size from `from` to `from + span - 1`.
struct SizeBand {
  uint32_t percentBelow;  // the band's end among the draws of 0 to 99; 100 for the last band
  uint32_t from;          // smallest size in bytes
  uint32_t span;          // number of sizes in the band
};

// A file size drawn from `bands`, which end with a band whose `percentBelow` is 100.
template <size_t N>
uint32_t DrawSize(Random& random, const SizeBand (&bands)[N]) {
  uint32_t kind = random.Below(100);
  size_t band = 0;
  while (band + 1 < N && kind >= bands[band].percentBelow) ++band;
  return bands[band].from + random.Below(bands[band].span);
}

// Writes `bytes` to a new file at `path`; false when it cannot be created or written.
inline bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}
