# SPDX-License-Identifier: MIT
# The libraries panquilt links, each as an imported target panquilt::NAME.
# A build by CMake alone installs nothing (scripts/install-deps, run by make,
# does that): a library not found stops the configuration with one line for
# each, naming its Debian package, all of them at once.
set(panquilt_missing_libraries "")

# panquilt_library(NAME HEADER LIBRARY WHAT PACKAGE): a library found by
# its header and its file, as Debian installs it (no CMake package of its own).
# The cache variables NAME_INCLUDE_DIR and NAME_LIBRARY may point elsewhere.
function(panquilt_library name header library what package)
  string(TOUPPER ${name} var)
  find_path(${var}_INCLUDE_DIR ${header})
  find_library(${var}_LIBRARY ${library})
  if(NOT ${var}_INCLUDE_DIR OR NOT ${var}_LIBRARY)
    list(APPEND panquilt_missing_libraries "${what} not found: install ${package}")
    set(panquilt_missing_libraries "${panquilt_missing_libraries}" PARENT_SCOPE)
    return()
  endif()
  add_library(panquilt::${name} UNKNOWN IMPORTED)
  set_target_properties(panquilt::${name} PROPERTIES
    IMPORTED_LOCATION "${${var}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${var}_INCLUDE_DIR}")
endfunction()

# PNG tiles and output.
panquilt_library(spng spng.h spng libspng libspng-dev)
# The output's metadata, copied as cp copies it.
panquilt_library(attr attr/libattr.h attr libattr libattr1-dev)
panquilt_library(acl acl/libacl.h acl libacl libacl1-dev)

# panquilt_package(NAME TARGET WHAT PACKAGE): panquilt::NAME over the target
# of a CMake package found before.
macro(panquilt_package name target what package)
  if(TARGET ${target})
    add_library(panquilt::${name} INTERFACE IMPORTED)
    target_link_libraries(panquilt::${name} INTERFACE ${target})
  else()
    list(APPEND panquilt_missing_libraries "${what} not found: install ${package}")
  endif()
endmacro()

find_package(ZLIB QUIET)
panquilt_package(zlib ZLIB::ZLIB zlib zlib1g-dev)
# EXR tiles and output, through OpenEXR's core library (its C interface)
# alone: 3.1 is the first with the OpenEXR::OpenEXRCore target and Debian
# 12's. Its package requires zlib, with a message of its own
# when that is missing, so it is looked for only after zlib was found.
if(TARGET ZLIB::ZLIB)
  find_package(OpenEXR 3.1 CONFIG QUIET)
endif()
panquilt_package(openexr OpenEXR::OpenEXRCore "OpenEXR 3.1" libopenexr-dev)

if(panquilt_missing_libraries)
  # Each line begun with a space, so that CMake shows them as they are.
  list(JOIN panquilt_missing_libraries "\n " lines)
  message(FATAL_ERROR " ${lines}")
endif()
