// A fresh directory under the system's temporary directory, for tests that must build on
// every host: std::filesystem instead of mkdtemp, which not every host has.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

// Makes a directory named `prefix` and six random letters or digits under the temporary
// directory and gives its path; "" when none could be made.
inline std::string MakeTempDirectory(const std::string& prefix) {
  static std::mt19937_64 random{std::random_device{}()};
  const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return "";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    std::filesystem::path path = base / name;
    if (std::filesystem::create_directory(path, error)) return path.string();
  }
  return "";
}
