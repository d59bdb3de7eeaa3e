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
    # Batched once the directory is read: it may still change the sources.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qv_batch_sources [[${ARG_NAME}]])")
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# Whether a line of FILE, or of one of our own headers it includes, matches
# PATTERN. Results are kept per KIND and file for the whole configure run.
function(_qv_source_matches file kind pattern out)
  string(MAKE_C_IDENTIFIER "${kind}_${file}" key)
  get_property(known GLOBAL PROPERTY _qv_${key} SET)
  if(known)
    get_property(value GLOBAL PROPERTY _qv_${key})
    set(${out} ${value} PARENT_SCOPE)
    return()
  endif()
  # Assume no while scanning, so include cycles end.
  set_property(GLOBAL PROPERTY _qv_${key} OFF)
  set(value OFF)
  file(STRINGS ${file} matching REGEX "${pattern}")
  if(matching)
    set(value ON)
  else()
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(dir ${file} DIRECTORY)
    foreach(line IN LISTS lines)
      if(line MATCHES "\"([^\"]+)\"")
        set(header)
        if(EXISTS ${dir}/${CMAKE_MATCH_1})
          set(header ${dir}/${CMAKE_MATCH_1})
        elseif(EXISTS ${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1})
          set(header ${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1})
        endif()
        if(header)
          get_filename_component(header ${header} ABSOLUTE)
          _qv_source_matches(${header} ${kind} "${pattern}" nested)
          if(nested)
            set(value ON)
            break()
          endif()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY _qv_${key} ${value})
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# Whether FILE includes gtkmm, itself or through our own headers.
function(_qv_includes_gtkmm file out)
  _qv_source_matches(${file} gtkmm
    "^[ \t]*#[ \t]*include[ \t]*<(gtkmm|gdkmm|glibmm|giomm|pangomm|atkmm|cairomm|sigc\\+\\+)[./]" value)
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# Whether CHECK (a function(file out)) holds for SOURCE of TARGET: for a
# test batch, for any of the files it includes.
function(_qv_any_member target source check out)
  get_source_file_property(members ${source} TARGET_DIRECTORY ${target} QV_UNITY_MEMBERS)
  if(NOT members)
    set(members ${source})
  endif()
  foreach(member IN LISTS members)
    cmake_language(CALL ${check} ${member} holds)
    if(holds)
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} OFF PARENT_SCOPE)
endfunction()

# TARGET's compiled sources (absolute paths) for which CHECK holds, for a
# batch for any of its members, into WITH_OUT and the others into WITHOUT_OUT.
function(_qv_sources_by target check with_out without_out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(with)
  set(without)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cc|cpp|cxx)$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    _qv_any_member(${target} ${path} ${check} holds)
    if(holds)
      list(APPEND with ${path})
    else()
      list(APPEND without ${path})
    endif()
  endforeach()
  set(${with_out} ${with} PARENT_SCOPE)
  set(${without_out} ${without} PARENT_SCOPE)
endfunction()

# Whether FILE includes the JSON library, itself or through our own headers.
function(_qv_includes_json file out)
  _qv_source_matches(${file} json "^[ \t]*#[ \t]*include[ \t]*<nlohmann/json" value)
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# TARGET's sources that use JSON and are compiled without a precompiled
# header see the declarations of its instances too (base/json/instances.h),
# so they do not compile their own. Only for a target with no precompiled
# header at all: GCC takes one only as the first include.
function(_qv_json_instances target)
  get_target_property(pch ${target} PRECOMPILE_HEADERS)
  get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(pch OR reuse)
    return()
  endif()
  _qv_sources_by(${target} _qv_includes_json with_json without_json)
  foreach(path IN LISTS with_json)
    set_property(SOURCE ${path} TARGET_DIRECTORY ${target} APPEND PROPERTY
      COMPILE_OPTIONS -include base/json/instances.h)
  endforeach()
  if(with_json)
    target_link_libraries(${target} PRIVATE qv_json)
  endif()
endfunction()

# Splits FILES into those that include gtkmm and the others.
function(_qv_split_gtkmm with_out without_out)
  set(with)
  set(without)
  foreach(file IN LISTS ARGN)
    _qv_includes_gtkmm(${file} uses)
    if(uses)
      list(APPEND with ${file})
    else()
      list(APPEND without ${file})
    endif()
  endforeach()
  set(${with_out} ${with} PARENT_SCOPE)
  set(${without_out} ${without} PARENT_SCOPE)
endfunction()

# gtkmm targets precompile <gtkmm.h> for the sources that include it; the
# others compile without it, as loading the quarter-gigabyte header costs a
# plain source more than it saves. Targets compiled with the same flags pass
# REUSE_FROM <target> to share that target's header: each copy is a quarter
# of a gigabyte, and the build must fit small CI disks.
# qv_use_gtkmm(<target> [REUSE_FROM <target>] [NO_PCH])
function(qv_use_gtkmm target)
  cmake_parse_arguments(ARG "NO_PCH" "REUSE_FROM" "" ${ARGN})
  target_link_libraries(${target} PRIVATE PkgConfig::GTKMM)
  if(ARG_NO_PCH)
    return()
  endif()
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
    # The header reused may declare the JSON instances (qv_batch_sources).
    target_link_libraries(${target} PRIVATE qv_json)
  else()
    target_precompile_headers(${target} PRIVATE <gtkmm.h>)
  endif()
  get_target_property(batch_pch ${target} QV_BATCH_PCH)
  if(batch_pch)
    return()
  endif()
  _qv_sources_by(${target} _qv_includes_gtkmm with_gtkmm without_gtkmm)
  foreach(path IN LISTS without_gtkmm)
    set_source_files_properties(${path} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endforeach()
endfunction()

# Precompiled for test executables without the gtkmm header. JSON comes
# with the declarations of its instances in qv_json, which every target
# given one of these headers links.
set(QV_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <base/json/instances.h>
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <set> <string> <string_view>
  <utility> <variant> <vector>)

# Test sources are compiled in batches of up to this many files, each batch
# one translation unit: the headers and templates the tests share (gtest,
# the async runtime, JSON) are then compiled once per batch instead of per
# file. 1 compiles every test file on its own.
set(QV_TEST_BATCH_SIZE 8 CACHE STRING "Test sources per compiled batch (1: no batches)")
# The system's interpreter first: a version manager's shim on PATH costs
# most of a second per call, and configuring calls it once per target.
find_program(QV_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(QV_PYTHON python3 REQUIRED)

# Writes the batches SCRIPT assigns to the "<group>\t<file>" lines of
# LISTING as DIR/<NAME>_b<n>.cc and sets OUT to them. A batch is a generated
# file that includes its members by their path below the source root, so it
# reads the same in every clone and ccache hits across them. DEPENDS_OUT gets
# the files the script read besides the members.
function(_qv_write_batches out depends_out script size dir name listing)
  set(input ${dir}/${name}.sources)
  file(WRITE ${input} "${listing}")
  execute_process(COMMAND ${QV_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/${script} ${size} ${CMAKE_SOURCE_DIR}
    INPUT_FILE ${input} OUTPUT_VARIABLE assignment RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "scripts/${script} failed for ${name}")
  endif()
  string(REPLACE "\n" ";" assignment "${assignment}")
  set(batches)
  set(read)
  foreach(entry IN LISTS assignment)
    if(entry MATCHES "^([0-9]+)\t(.+)$")
      set(batch b${CMAKE_MATCH_1})
      if(NOT batch IN_LIST batches)
        list(APPEND batches ${batch})
        set(members_${batch})
      endif()
      list(APPEND members_${batch} ${CMAKE_MATCH_2})
    elseif(entry MATCHES "^read\t(.+)$")
      list(APPEND read ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(files)
  foreach(batch IN LISTS batches)
    set(members ${members_${batch}})
    set(content "// Generated: a batch of sources compiled as one unit.\n")
    foreach(member IN LISTS members)
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${member})
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    set(batch_file ${dir}/${name}_${batch}.cc)
    file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}" @ONLY)
    set_source_files_properties(${batch_file} PROPERTIES QV_UNITY_MEMBERS "${members}")
    list(APPEND files ${batch_file})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
  set(${depends_out} ${read} PARENT_SCOPE)
endfunction()

# Adds the test SOURCES to EXE in batches. scripts/test-batches chooses the
# members, keeping apart files whose namespace-scope helpers would collide in
# one translation unit.
function(_qv_add_test_batches exe)
  set(sources ${ARGN})
  list(LENGTH sources count)
  if(QV_TEST_BATCH_SIZE LESS_EQUAL 1 OR count LESS 2)
    target_sources(${exe} PRIVATE ${sources})
    return()
  endif()
  # Files that use gtkmm go into their own batches, so the others skip the
  # precompiled header.
  _qv_split_gtkmm(with_gtkmm plain ${sources})
  set(listing)
  foreach(group plain with_gtkmm)
    foreach(file IN LISTS ${group})
      string(APPEND listing "${group}\t${file}\n")
    endforeach()
  endforeach()
  _qv_write_batches(batches read test-batches ${QV_TEST_BATCH_SIZE}
    ${CMAKE_CURRENT_BINARY_DIR}/test_batches ${exe} "${listing}")
  target_sources(${exe} PRIVATE ${batches})
  # A member's edit can change which files may share its batch.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources} ${CMAKE_SOURCE_DIR}/scripts/test-batches)
  # Anonymous-namespace types of one member seen from inside the batch file.
  target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
endfunction()

# The test tree compiles library sources in batches too: each library
# source costs its headers' parse (the async runtime, JSON, gtkmm's
# precompiled header) and the sanitizers' instrumentation of every inline
# function it uses, once per file. The optimised tree compiles every file on
# its own, as the bundle ships it.
set(QV_LIBRARY_BATCH_SIZE 8 CACHE STRING "Library sources per compiled batch in the test tree (1: no batches)")

# Precompiled for library batches in the test tree.
set(QV_LIBRARY_PCH_HEADERS <base/json/instances.h>
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <set> <string> <string_view>
  <utility> <variant> <vector>)

# Replaces TARGET's .cc sources by batches of them, in the test tree.
# scripts/source-batches keeps apart files that could change what each other
# means in one translation unit, and starts runs of batches at files chosen
# by name, so an added file re-packs only the batches near it. Sources with
# gtkmm batch apart from the others.
function(qv_batch_sources target)
  if(NOT QV_SANITIZE OR QV_LIBRARY_BATCH_SIZE LESS_EQUAL 1)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batchable)
  set(others)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    if(path MATCHES "\\.cc$" AND path MATCHES "^${CMAKE_SOURCE_DIR}/")
      list(APPEND batchable ${path})
    else()
      list(APPEND others ${source})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  list(SORT batchable)
  set(listing)
  foreach(path IN LISTS batchable)
    _qv_includes_gtkmm(${path} uses)
    string(APPEND listing "${uses}\t${path}\n")
  endforeach()
  _qv_write_batches(batches read source-batches ${QV_LIBRARY_BATCH_SIZE}
    ${CMAKE_CURRENT_BINARY_DIR}/source_batches ${target} "${listing}")
  set_property(TARGET ${target} PROPERTY SOURCES ${others} ${batches})
  # JSON and the standard library take seconds of most batches' parse; a
  # target with enough batches precompiles them (with gtkmm, qv_use_gtkmm
  # adds it to the same header for every batch).
  list(LENGTH batches batch_count)
  if(batch_count GREATER_EQUAL 8)
    target_precompile_headers(${target} PRIVATE ${QV_LIBRARY_PCH_HEADERS})
    target_link_libraries(${target} PRIVATE qv_json)
    set_property(TARGET ${target} PROPERTY QV_BATCH_PCH ON)
  else()
    _qv_json_instances(${target})
  endif()
  # Which files may share a batch depends on the members and on what the
  # headers of ours they include declare: an edit of either re-packs.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${batchable} ${read} ${CMAKE_SOURCE_DIR}/scripts/source-batches)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Runs the gtest executable EXE as a fixed number of CTest entries, each a
# gtest shard (GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX) in one process: gtest
# gives every case to exactly one shard, and a failing case names itself in
# the shard's output. Extra arguments are CTest properties.
# LAUNCHER runs each shard through a command, for example a session of its own.
# qv_gtest(<exe> SHARDS <n> [WAITING] [ENV VAR=value...] [LAUNCHER cmd...] [PROPERTIES ...])
function(qv_gtest exe)
  cmake_parse_arguments(ARG "WAITING" "SHARDS" "ENV;LAUNCHER;PROPERTIES" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  # Every entry takes one of scripts/run-tests' "cpu" slots unless it says
  # otherwise; entries that wait on real time (WAITING) take none.
  if(NOT ARG_WAITING AND NOT "RESOURCE_GROUPS" IN_LIST ARG_PROPERTIES)
    list(APPEND ARG_PROPERTIES RESOURCE_GROUPS cpu:1)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    set(name ${exe}/${shard})
    add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${exe}>)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard};${ARG_ENV}"
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      ${ARG_PROPERTIES})
    if(ARG_WAITING)
      set_property(TEST ${name} APPEND PROPERTY LABELS waits)
    endif()
  endforeach()
endfunction()

# The test cases FILES define, counting a parameterised one once.
function(_qv_count_test_cases out)
  set(count 0)
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} cases REGEX "^[ \t]*TEST(_F|_P)?\\(")
    list(LENGTH cases found)
    math(EXPR count "${count} + ${found}")
  endforeach()
  if(count LESS 1)
    set(count 1)
  endif()
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# Precompiled headers of the test executables of one qv_tests call, which
# all compile with the same flags. In the test tree one header serves them
# all (the owner's, REUSE_FROM), gtest, gmock, JSON and the standard library
# with gtkmm for a GTKMM call, for every batch: a test batch spends a fifth
# of its compile parsing those, and loading the header costs a batch without
# gtkmm no more than the test headers it saves. Elsewhere every file, or
# every gtkmm file, gets its header as before. OWNER_VAR names the variable
# that holds the owner.
function(_qv_test_precompile exe owner_var gtkmm)
  set(owner ${${owner_var}})
  if(QV_SANITIZE AND QV_TEST_BATCH_SIZE GREATER 1)
    if(gtkmm)
      qv_use_gtkmm(${exe} NO_PCH)
    endif()
    if(owner)
      target_precompile_headers(${exe} REUSE_FROM ${owner})
    else()
      # Building the header costs a few batches' parse: a lone batch or two
      # would pay more than they save.
      get_target_property(sources ${exe} SOURCES)
      list(LENGTH sources count)
      if(count GREATER_EQUAL 3)
        set(headers ${QV_TEST_PCH_HEADERS})
        if(gtkmm)
          list(PREPEND headers <gtkmm.h>)
        endif()
        target_precompile_headers(${exe} PRIVATE ${headers})
        set(${owner_var} ${exe} PARENT_SCOPE)
      else()
        _qv_json_instances(${exe})
      endif()
    endif()
    return()
  endif()
  set(gtkmm_files)
  if(gtkmm)
    _qv_split_gtkmm(gtkmm_files plain_files ${ARGN})
  endif()
  if(NOT gtkmm_files AND QV_TEST_BATCH_SIZE LESS_EQUAL 1)
    # The headers every test parses: a few seconds of each test's
    # compile. Batches parse them once per several files, which no
    # longer pays for a header of its own per executable.
    target_precompile_headers(${exe} PRIVATE ${QV_TEST_PCH_HEADERS})
  endif()
  if(gtkmm AND NOT gtkmm_files)
    qv_use_gtkmm(${exe} NO_PCH)
  elseif(gtkmm)
    if(owner)
      qv_use_gtkmm(${exe} REUSE_FROM ${owner})
    else()
      qv_use_gtkmm(${exe})
      set(${owner_var} ${exe} PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Tests of one directory: every *_test.cc below DIR, one executable per label.
# The label is read from the file name: foo_gui_test.cc is "gui", likewise
# dbus, x11 and net; anything else is "unit".
# WAITING names labels whose cases spend minutes waiting on real time with
# next to no work (a capture left running in one window): one case a shard,
# started first, and beside the other entries instead of in their slots.
# qv_tests(PREFIX <name> [DIR <dir>] LIBS <libs...> [GTKMM] [WAITING <labels...>])
function(qv_tests)
  cmake_parse_arguments(ARG "GTKMM" "PREFIX;DIR" "LIBS;WAITING" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cc)
  list(SORT tests)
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
      add_executable(${exe})
      _qv_add_test_batches(${exe} ${selected})
      target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest qv_test_main qv_json)
      _qv_test_precompile(${exe} pch_owner "${ARG_GTKMM}" ${selected})
      qv_warnings(${exe})
      if(QV_SANITIZE)
        # A test's own frames hold fixtures and assertion temporaries: the
        # scope checks there cost an eighth of its compile and guard no
        # library code, which keeps them.
        target_compile_options(${exe} PRIVATE -fno-sanitize-address-use-after-scope)
      endif()
      if(label STREQUAL "unit")
        add_dependencies(qv_unit_tests ${exe})
      endif()
      # Keyring tests lock and unlock the login collection, so each shard has
      # a bus and a keyring of its own: nothing beside it sees them locked.
      set(properties LABELS ${label})
      set(launcher)
      if(label STREQUAL "dbus")
        set(launcher env QV_SESSION_DISPLAY=0 ${CMAKE_SOURCE_DIR}/scripts/test-session)
      endif()
      # About one process per three test files keeps every core busy
      # without paying a process start per case.
      list(LENGTH selected files)
      math(EXPR shards "(${files} + 2) / 3")
      # Files that start the whole program under the display.
      set(bundles ${selected})
      list(FILTER bundles INCLUDE REGEX "_bundle_x11_test\\.cc$")
      if(label STREQUAL "gui" OR label STREQUAL "x11")
        # A display case starts programs and waits on them for seconds (a
        # bundle test for a minute and more): one case a shard where the
        # cap allows, so the display slots, the longest chain of a run,
        # fill evenly.
        _qv_count_test_cases(cases ${selected})
        set(shards ${cases})
        set(cap 12)
        if(bundles)
          # No cap: a shard of several bundle cases is a tail of minutes
          # that keeps one display slot busy while the others stand idle.
          set(cap ${cases})
        endif()
      else()
        set(cap 6)
      endif()
      if(shards GREATER cap)
        set(shards ${cap})
      endif()
      # GTK, fontconfig and GLib keep one-time allocations that the leak
      # checker cannot tell from ours (those libraries have no frame
      # pointers), so display tests and the bundles they start check memory
      # errors without leak detection.
      set(env)
      if(label STREQUAL "gui" OR label STREQUAL "x11")
        # Pointer, keys, focus and the accessibility bus belong to a display
        # and a session: each display shard gets both of its own. They start
        # sanitized bundles and X servers, so scripts/run-tests lets only a
        # few run side by side (the "display" resource), else they starve
        # one another past their patience limits on a small machine.
        set(launcher ${CMAKE_SOURCE_DIR}/scripts/test-session)
        list(APPEND properties RESOURCE_GROUPS display:1,cpu:1)
        # Started longest first (the bundle tests, then the widget tests,
        # then the short X11 ones): the display slots are the longest chain
        # of a run, and short shards at its end keep every slot busy.
        if(bundles)
          list(APPEND properties COST 1000)
        elseif(label STREQUAL "gui")
          list(APPEND properties COST 100)
        else()
          list(APPEND properties COST 10)
        endif()
        set(env "ASAN_OPTIONS=detect_leaks=0:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=0:abort_on_error=0")
      endif()
      if(label IN_LIST ARG_WAITING)
        # Each waiting case in a process of its own, so they wait side by
        # side; their session brings its own display, so they need no slot.
        _qv_count_test_cases(shards ${selected})
        set(properties LABELS ${label} COST 5000)
        set(waiting WAITING)
      else()
        set(waiting)
      endif()
      qv_gtest(${exe} SHARDS ${shards} ${waiting} ENV ${env} LAUNCHER ${launcher} PROPERTIES ${properties})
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
