# The bundle's shipped binaries (runner, engine, plugins, application).
include_guard(GLOBAL)

# Loaded before libcurl (base/http/curl_library.cc), so that GnuTLS, which
# libcurl's RTMP and LDAP dependencies bring, does not set itself up as it
# loads: only those two use it, and they set it up before they do.
add_library(quillvane_gnutls_on_demand SHARED ${CMAKE_CURRENT_LIST_DIR}/../base/http/gnutls_on_demand.cc)
set_target_properties(quillvane_gnutls_on_demand PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${QV_BUNDLE_LIB_DIR} CXX_VISIBILITY_PRESET hidden)
# Its tests load it from the bundle's folder.
if(TARGET http_unit_tests)
  add_dependencies(http_unit_tests quillvane_gnutls_on_demand)
endif()

# What the loader maps and relocates for a shipped binary is paid at start:
# sections nothing reaches are dropped (the inline and template code each
# object carries in sections of its own). Identical code folding is left
# out: it merges functions whose addresses are compared. Packed relative
# relocations too: Debian's mold 1.10 writes them without the version need
# glibc asks for, and the loader refuses such a library.
# The compiler's cold paths, start-up and exit code stay in sections of their
# own (.text.unlikely, .text.startup, .text.exit) instead of lying between the
# hot code of each object, so a start pages in less of the binary.
# Links only the libraries a binary uses. In the optimised tree the shipped
# file carries no debug information: it moves to <build>/debug/<name>.debug,
# which the binary names in its debug link (gdb: set debug-file-directory).
#
# START_ORDER names a file of the functions a start runs, one symbol a line
# (bench/startup/record-start-order writes it): the optimised build lays
# them out first and together, so a start maps a few megabytes of the
# binary's code instead of nearly all of it (each page fault maps its
# neighbours too). lld does that; Debian's mold has no ordering option.
# Symbols the file names that no longer exist are passed over.
function(qv_bundle_binary target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "START_ORDER" "")
  add_dependencies(${target} quillvane_gnutls_on_demand)
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,-O1 -Wl,--gc-sections -Wl,-z,keep-text-section-prefix)
  if(QV_SANITIZE OR NOT CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    return()
  endif()
  if(arg_START_ORDER AND QV_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--symbol-ordering-file=${arg_START_ORDER}
                        -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${arg_START_ORDER})
  endif()
  set(debug_dir ${CMAKE_BINARY_DIR}/debug)
  set(debug_file ${debug_dir}/$<TARGET_FILE_NAME:${target}>.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${debug_dir}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    COMMAND ${CMAKE_OBJCOPY} --strip-unneeded --remove-section=.comment --add-gnu-debuglink=${debug_file}
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
