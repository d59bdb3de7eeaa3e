# Helpers that give every target of ours the same flags and test wiring.

# Every unit-test executable, so the sanitizer pass builds only what it runs.
add_custom_target(qv_unit_tests)

# Our own code builds warning-free.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A static library of ours: every .cc below DIR that is not a test.
# qv_library(NAME <name> [DIR <dir>] [LIBS <libs...>] [PUBLIC_LIBS <libs...>])
function(qv_library)
  cmake_parse_arguments(ARG "" "NAME;DIR" "LIBS;PUBLIC_LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  list(FILTER sources EXCLUDE REGEX "/tools/")
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_LIBS})
    qv_warnings(${ARG_NAME})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# gtkmm targets precompile <gtkmm.h>. Targets compiled with the same flags
# pass REUSE_FROM <target> to share that target's header: each copy is a
# quarter of a gigabyte, and the build must fit small CI disks.
# qv_use_gtkmm(<target> [REUSE_FROM <target>] [NO_PCH])
function(qv_use_gtkmm target)
  cmake_parse_arguments(ARG "NO_PCH" "REUSE_FROM" "" ${ARGN})
  target_link_libraries(${target} PRIVATE PkgConfig::GTKMM)
  if(ARG_NO_PCH)
    return()
  endif()
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE <gtkmm.h>)
  endif()
endfunction()

# Tests of one directory: every *_test.cc below DIR, one executable per label.
# The label is read from the file name: foo_gui_test.cc is "gui", likewise
# dbus, x11 and net; anything else is "unit".
# qv_tests(PREFIX <name> [DIR <dir>] LIBS <libs...> [GTKMM])
function(qv_tests)
  cmake_parse_arguments(ARG "GTKMM" "PREFIX;DIR" "LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cc)
  set(pch_owner)
  foreach(label unit gui dbus x11 net)
    set(selected)
    foreach(file ${tests})
      get_filename_component(name ${file} NAME)
      if(name MATCHES "_(gui|dbus|x11|net)_test\\.cc$")
        set(file_label ${CMAKE_MATCH_1})
      else()
        set(file_label unit)
      endif()
      if(file_label STREQUAL label)
        list(APPEND selected ${file})
      endif()
    endforeach()
    if(selected)
      set(exe ${ARG_PREFIX}_${label}_tests)
      add_executable(${exe} ${selected})
      target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest qv_test_main)
      if(ARG_GTKMM)
        if(pch_owner)
          qv_use_gtkmm(${exe} REUSE_FROM ${pch_owner})
        else()
          qv_use_gtkmm(${exe})
          set(pch_owner ${exe})
        endif()
      endif()
      target_compile_definitions(${exe} PRIVATE
        QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BUILD_DIR="${CMAKE_BINARY_DIR}")
      qv_warnings(${exe})
      if(label STREQUAL "unit")
        add_dependencies(qv_unit_tests ${exe})
      endif()
      # Keyring tests lock and unlock the one login collection of the
      # session, so they never run beside each other.
      set(properties LABELS ${label})
      if(label STREQUAL "dbus")
        list(APPEND properties RESOURCE_LOCK session_keyring)
      endif()
      gtest_discover_tests(${exe}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES ${properties}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    endif()
  endforeach()
endfunction()

# A developer tool, built into build/tools/.
# qv_tool(NAME <name> SOURCES <files...> LIBS <libs...>)
function(qv_tool)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_TOOLS_DIR})
  qv_warnings(${ARG_NAME})
endfunction()
