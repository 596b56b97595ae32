# SPDX-License-Identifier: MIT
# A hardened default build: the stack protector, _FORTIFY_SOURCE, full
# RELRO with immediate binding, and a position-independent executable, for
# whoever builds from the README's commands. Flags of one's own (a
# distribution's CXXFLAGS, CPPFLAGS or LDFLAGS, CMAKE_CXX_FLAGS,
# CMAKE_EXE_LINKER_FLAGS, or a build type such as None or Debug) take
# precedence: then nothing is added, and the build is as they say.
# -DPANQUILT_HARDEN=OFF leaves it out as well.
option(PANQUILT_HARDEN "Harden a release build when no compiler or linker flags are given" ON)

set(_panquilt_own_flags "")
foreach(variable CXXFLAGS CPPFLAGS LDFLAGS)
  if(NOT "$ENV{${variable}}" STREQUAL "")
    list(APPEND _panquilt_own_flags "${variable} in the environment")
  endif()
endforeach()
foreach(variable CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS)
  string(STRIP "${${variable}}" _panquilt_value)
  if(NOT _panquilt_value STREQUAL "")
    list(APPEND _panquilt_own_flags ${variable})
  endif()
endforeach()
# Build types are compared without regard to case, as CMake compares them.
set(_panquilt_release_types RELEASE RELWITHDEBINFO MINSIZEREL)
string(TOUPPER "${CMAKE_BUILD_TYPE}" _panquilt_build_type)
if(CMAKE_CONFIGURATION_TYPES)
  set(_panquilt_release ON)  # chosen at build time, by the generator expressions below
elseif(_panquilt_build_type IN_LIST _panquilt_release_types)
  set(_panquilt_release ON)
else()
  set(_panquilt_release OFF)
endif()

if(NOT PANQUILT_HARDEN)
  message(STATUS "Hardening: off (PANQUILT_HARDEN)")
elseif(_panquilt_own_flags)
  string(REPLACE ";" ", " _panquilt_own_flags "${_panquilt_own_flags}")
  message(STATUS "Hardening: none added, the build's own flags are used (${_panquilt_own_flags})")
elseif(NOT _panquilt_release)
  message(STATUS "Hardening: none added for the build type ${CMAKE_BUILD_TYPE}")
else()
  include(CheckCXXCompilerFlag)
  include(CheckCXXSourceCompiles)
  include(CheckLinkerFlag)
  include(CheckPIESupported)
  set(_panquilt_release_config "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  set(_panquilt_hardening "")

  check_cxx_compiler_flag(-fstack-protector-strong PANQUILT_HAVE_STACK_PROTECTOR_STRONG)
  if(PANQUILT_HAVE_STACK_PROTECTOR_STRONG)
    add_compile_options("$<${_panquilt_release_config}:-fstack-protector-strong>")
    list(APPEND _panquilt_hardening -fstack-protector-strong)
  endif()

  # Level 3 needs the compiler's __builtin_dynamic_object_size (g++ 12,
  # clang 9) and glibc 2.34; elsewhere level 2. The sanitizers do their own
  # checks of the same calls, which FORTIFY's checked variants hide from
  # them. A compiler that defines the macro itself is overruled without a
  # warning by undefining it first.
  if(PANQUILT_SANITIZE)
    list(APPEND _panquilt_hardening "no _FORTIFY_SOURCE under the sanitizers")
  else()
    set(CMAKE_REQUIRED_FLAGS "-O2 -Werror -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
    check_cxx_source_compiles([[
      #include <cstring>
      #ifndef __GLIBC__
      #error not glibc
      #elif !__GLIBC_PREREQ(2, 34)
      #error glibc before 2.34
      #endif
      #if !defined(__has_builtin)
      #error no __has_builtin
      #elif !__has_builtin(__builtin_dynamic_object_size)
      #error no __builtin_dynamic_object_size
      #endif
      int main(int argc, char **argv)
      {
          char copy[8] = {};
          std::strncpy(copy, argc > 1 ? argv[1] : "", sizeof copy - 1);
          return copy[0];
      }]] PANQUILT_HAVE_FORTIFY_SOURCE_3)
    unset(CMAKE_REQUIRED_FLAGS)
    set(_panquilt_fortify 2)
    if(PANQUILT_HAVE_FORTIFY_SOURCE_3)
      set(_panquilt_fortify 3)
    endif()
    add_compile_options("$<${_panquilt_release_config}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${_panquilt_fortify}>")
    list(APPEND _panquilt_hardening -D_FORTIFY_SOURCE=${_panquilt_fortify})
  endif()

  check_linker_flag(CXX "-Wl,-z,relro,-z,now" PANQUILT_HAVE_RELRO_NOW)
  if(PANQUILT_HAVE_RELRO_NOW)
    add_link_options("$<${_panquilt_release_config}:-Wl,-z,relro,-z,now>")
    list(APPEND _panquilt_hardening "-Wl,-z,relro,-z,now")
  endif()

  check_pie_supported(OUTPUT_VARIABLE _panquilt_pie_output LANGUAGES CXX)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    list(APPEND _panquilt_hardening PIE)
  else()
    message(STATUS "Hardening: the linker makes no position-independent executables: ${_panquilt_pie_output}")
  endif()

  string(REPLACE ";" ", " _panquilt_hardening "${_panquilt_hardening}")
  message(STATUS "Hardening: ${_panquilt_hardening}")
endif()
