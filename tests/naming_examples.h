// Host names and the DOS names the naming rule gives them when they stand together in one
// directory: case twins, long names, names DOS cannot hold and device names. The layer's tests
// and the tests through plseek's report check the same table.
#pragma once

#include <utility>

inline constexpr std::pair<const char*, const char*> kNamingExamples[] = {
    {"NOTE.TXT", "NOTE.TXT"},          {"Note.txt", "NOTE~1.TXT"},
    {"note.txt", "NOTE~2.TXT"},        {"gthr-posix.h", "GTHR-POS.H"},
    {"stl_algo.h", "STL_ALGO.H"},      {"stl_algobase.h", "STL_AL~1.H"},
    {"stl_algorithm.h", "STL_AL~2.H"}, {"my file.txt", "MY_FILE.TXT"},
    {"x\\y", "X_Y"},                   {".profile", "PROFIL~1"},
    {"profile", "PROFILE"},            {"nul.txt", "NUL~1.TXT"},
    {"Makefile.in.old", "MAKEFILE.OLD"}, {"a.b.c", "AB.C"},
    {"x86_64-linux-gnu", "X86_64-L"},
};
