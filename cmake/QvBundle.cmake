# The bundle's shipped binaries (runner, engine, plugins, application).
include_guard(GLOBAL)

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
function(qv_bundle_binary target)
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,-O1 -Wl,--gc-sections -Wl,-z,keep-text-section-prefix)
  if(QV_SANITIZE OR NOT CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    return()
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
