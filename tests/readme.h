// Reading the README's generated parts for the tests that keep them equal to what the project
// prints: a section between two marker comments, the fenced blocks in it, and the output of a
// command.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

// The whole README; "" when it cannot be read.
inline std::string ReadReadme(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text between "<!-- NAME:begin -->" and "<!-- NAME:end -->"; "" when either is missing.
inline std::string MarkedSection(const std::string& text, const std::string& name) {
  size_t from = text.find("<!-- " + name + ":begin -->");
  size_t to = text.find("<!-- " + name + ":end -->");
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  return text.substr(from, to - from);
}

// The contents of every block fenced with ```INFO in `section`, in order and joined, without
// their fence lines; "" when there is none or one is not closed.
inline std::string FencedBlocks(const std::string& section, const std::string& info) {
  const std::string open = "\n```" + info + "\n";
  const std::string close = "\n```\n";
  std::string joined;
  for (size_t at = section.find(open); at != std::string::npos; at = section.find(open, at)) {
    at += open.size();
    size_t stop = section.find(close, at - 1);
    if (stop == std::string::npos) return "";
    joined += section.substr(at, stop + 1 - at);
    at = stop;
  }
  return joined;
}

// Everything a shell command writes to its standard output; `exitCode` receives its exit code,
// or -1 when it did not end normally.
inline std::string CommandOutput(const std::string& command, int* exitCode) {
  std::string out;
  *exitCode = -1;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  int status = pclose(pipe);
  if (WIFEXITED(status)) *exitCode = WEXITSTATUS(status);
  return out;
}
