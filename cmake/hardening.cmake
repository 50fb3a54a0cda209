# The hardening that Debian's own packages are built with, for every program of the build:
#   - the stack protector for functions with arrays or addresses of locals
#     (-fstack-protector-strong);
#   - the checked variants of the C library's string and I/O calls (_FORTIFY_SOURCE), at the
#     highest level that the compiler and the C library give together: 3 with g++ 12 and
#     glibc 2.36, 2 with mingw-w64 10. The checks need the optimiser, so builds without it
#     (Debug, or no build type) go without them rather than with the C library's warning;
#   - on Linux, position-independent executables and full RELRO with BIND_NOW
#     (-z relro -z now): every symbol is bound at start, and the tables that hold them are made
#     read-only before the program runs;
#   - on Windows, the PE counterparts that the linker offers: address space layout
#     randomisation with high-entropy addresses (--dynamicbase, --high-entropy-va) and
#     non-executable data (--nxcompat). RELRO and BIND_NOW have no counterpart there.
# HARDENING (ON by default) switches it all off. The builds with a sanitizer or the fuzzer
# leave out _FORTIFY_SOURCE, whose checked calls those tools do not all intercept.
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

option(HARDENING "Build with the stack protector, _FORTIFY_SOURCE, PIE and full RELRO" ON)
if(NOT HARDENING)
  return()
endif()

add_compile_options(-fstack-protector-strong)
add_link_options(-fstack-protector-strong)

# The highest _FORTIFY_SOURCE level that this compiler and C library give: a level counts only
# when the C library's headers take it as it is (glibc warns about and lowers a level above its
# own; mingw-w64 lowers it silently), and a program built with it links.
if(NOT SANITIZE AND NOT SANITIZE_THREAD AND NOT FUZZ)
  if(NOT DEFINED FORTIFY_LEVEL)
    set(FORTIFY_LEVEL 0)
    foreach(level 3 2 1)
      set(CMAKE_REQUIRED_FLAGS "-O2 -Werror -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level}")
      set(CMAKE_REQUIRED_LINK_OPTIONS -fstack-protector-strong)
      set(CMAKE_REQUIRED_QUIET ON)
      check_cxx_source_compiles("
        #include <cstdio>
        #include <cstring>
        #if defined(__USE_FORTIFY_LEVEL)
        #define LEVEL __USE_FORTIFY_LEVEL
        #elif defined(__MINGW_FORTIFY_LEVEL)
        #define LEVEL __MINGW_FORTIFY_LEVEL
        #else
        #define LEVEL 0
        #endif
        #if LEVEL != ${level}
        #error the C library takes another level
        #endif
        int main(int argc, char**) {
          char text[16];
          std::snprintf(text, sizeof text, \"%d\", argc);
          return int(std::strlen(text));
        }" FORTIFY_LEVEL_${level})
      unset(CMAKE_REQUIRED_FLAGS)
      unset(CMAKE_REQUIRED_LINK_OPTIONS)
      unset(CMAKE_REQUIRED_QUIET)
      if(FORTIFY_LEVEL_${level})
        set(FORTIFY_LEVEL ${level})
        break()
      endif()
    endforeach()
    set(FORTIFY_LEVEL ${FORTIFY_LEVEL} CACHE STRING
        "Level of _FORTIFY_SOURCE in optimised builds (0: none), found when first configured")
  endif()
  message(STATUS "Hardening: _FORTIFY_SOURCE=${FORTIFY_LEVEL} in optimised builds")
  if(FORTIFY_LEVEL GREATER 0)
    set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>"
                        "$<${optimised}:-D_FORTIFY_SOURCE=${FORTIFY_LEVEL}>")
  endif()
endif()

if(WIN32)
  add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
else()
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
