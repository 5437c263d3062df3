# Small helpers so that each directory's CMakeLists stays a few lines long.

# qk_library(<name> [SOURCES ...] [GLOB <dir>...] [LIBS ...])
#   A static library. GLOB picks up every .cpp/.c directly in the given directories
#   (relative to the current source dir), so new files need no edit here.
function(qk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;GLOB;LIBS" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(d IN LISTS A_GLOB)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    # A library whose sources are still being written: keep configuration working.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# qk_program(<name> SOURCES ... [LIBS ...])   — lands in build/bin/<name>, and is installed
#   at /usr/sbin/talm/bin (qk_install_node below).
function(qk_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY QK_PROGRAMS ${name})
endfunction()

# qk_test_program(<name> SOURCES ... [LIBS ...])   — a helper that only tests run: lands in
#   build/testbin/<name>, so that build/bin holds the system's own programs alone.
set(QK_TESTBIN ${CMAKE_BINARY_DIR}/testbin)
function(qk_test_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QK_TESTBIN})
  # A build directory made before helpers had a directory of their own keeps no stale copy.
  file(REMOVE ${CMAKE_BINARY_DIR}/bin/${name})
endfunction()

# qk_fast_start(<target>...): a command a user runs once per request carries the C++ runtime in
# itself, so that its start costs what a C program's does (no loading and relocation of the
# shared C++ library), and sections no entry point reaches are dropped, so it maps fewer pages.
# The C library stays shared: a static one loads any name service of nsswitch.conf other than
# the files and the DNS (users and groups from systemd, say) into a process it cannot serve, and
# the look-up crashes it. Its relative relocations are packed (DT_RELR) where the linker can, so
# the loader reads and applies them in a fraction of the pages. Only commands that load no code
# at run time qualify. Sanitizer builds keep the shared runtime their interceptors expect.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QK_LINKER_PACKS_RELOCS)
function(qk_fast_start)
  if(QK_SANITIZE OR QK_FUZZ OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      target_link_options(${t} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
      if(QK_LINKER_PACKS_RELOCS)
        target_link_options(${t} PRIVATE -Wl,-z,pack-relative-relocs)
      endif()
    endif()
  endforeach()
endfunction()

# qk_tests(<prefix> [DIR <dir>] [LIBS ...] [LABELS ...] [PROPERTIES ...])
#   One GoogleTest executable per tests/*_test.cpp file, registered with CTest.
#   Every test runs with QK_BIN pointing at build/bin and QK_TESTBIN at build/testbin so
#   integration tests find the programs and the test helpers.
function(qk_tests prefix)
  cmake_parse_arguments(A "" "DIR" "LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR tests)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${A_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    set(exe ${prefix}_${base})
    add_executable(${exe} ${t})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES
      ENVIRONMENT "QK_BIN=${CMAKE_BINARY_DIR}/bin;QK_TESTBIN=${QK_TESTBIN};QK_SOURCE=${CMAKE_SOURCE_DIR};QK_BUILD=${CMAKE_BINARY_DIR}"
      TIMEOUT 600)
    # A test of several hosts runs every host's daemons at once, but they mostly wait on the
    # ring's timers: three hosts use a fifth of a processor on average and one and a half at
    # their busiest second. Counted as two, a parallel run neither starves their timed waits
    # nor leaves processors idle beside them.
    # Tests that run whole nodes take the longest (a cluster test a minute or more, a node test
    # up to half of one): started first, they run beside the many short ones instead of making
    # a tail at the end of a parallel run (a fresh build directory has no timings of its own).
    if(base MATCHES "cluster_test$")
      set_tests_properties(${exe} PROPERTIES PROCESSORS 2 COST 60)
    elseif(base MATCHES "node_test$")
      set_tests_properties(${exe} PROPERTIES COST 10)
    endif()
    if(DEFINED QK_LONG_TEST_${exe})
      set_tests_properties(${exe} PROPERTIES COST ${QK_LONG_TEST_${exe}})
    endif()
    if(A_LABELS)
      set_tests_properties(${exe} PROPERTIES LABELS "${A_LABELS}")
      if("tsan" IN_LIST A_LABELS)
        add_dependencies(tsan_tests ${exe})
      endif()
    endif()
    if(A_PROPERTIES)
      set_tests_properties(${exe} PROPERTIES ${A_PROPERTIES})
    endif()
  endforeach()
endfunction()

# The longest tests, by the seconds they take in a parallel run: started before the other tests
# of several hosts, so that a fresh build directory (which has no timings of its own) does not
# end with them running alone. A test that counts more processors than are free waits for
# them, and started late it runs on after everything else.
foreach(long
    configrm_peerdomain_group_cluster_test=240 configrm_peerdomain_quorum_cluster_test=200
    qord_peer_redirect_cluster_test=160 configrm_peerdomain_propagation_cluster_test=150
    qord_peer_peer_dm_cluster_test=130 errm_node_late_sensor_cluster_test=90
    configrm_peerdomain_migration_cluster_test=85 configrm_peernode_add_cluster_test=80
    configrm_netif_domain_cluster_test=80 configrm_peerdomain_eight_cluster_test=70)
  string(REPLACE "=" ";" long ${long})
  list(GET long 0 name)
  list(GET long 1 cost)
  set(QK_LONG_TEST_${name} ${cost})
endforeach()

# qk_fuzzer(<name> SOURCES ... [LIBS ...] [SECONDS n])
#   A libFuzzer target, built only with QK_FUZZ=ON under clang; registered as a short
#   CTest run (label "fuzz") so CI exercises it every time.
function(qk_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT QK_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=2048)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

# qk_benchmark(<name> SOURCES ... [LIBS ...])   — Google Benchmark programs under bench/
function(qk_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# qk_subdirs(): adds every immediate subdirectory that has a CMakeLists.txt (tools/, bench/).
function(qk_subdirs)
  file(GLOB entries RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  foreach(e IN LISTS entries)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${e} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${e}/CMakeLists.txt)
      add_subdirectory(${e})
    endif()
  endforeach()
endfunction()

# qk_parts(): includes every *.cmake file of the current directory, so that several pieces of
# work can add their own targets to one directory without editing one shared file.
macro(qk_parts)
  file(GLOB _qk_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _qk_parts)
  foreach(_p IN LISTS _qk_parts)
    include(${_p})
  endforeach()
endmacro()

# The stage: build/stage mirrors an installed node (build/stage/usr/sbin/talm/cfg/...,
# build/stage/usr/lib/nls/msg/...). A node's private root is populated by copying the stage
# into it (testing/temp_root.h install_stage(), scripts/node.sh install). Files land there at
# build time, as part of the default target.
set(QK_STAGE ${CMAKE_BINARY_DIR}/stage)
add_custom_target(stage ALL)

# qk_stage_file(<source> <installed absolute path> [MODE 0644])
function(qk_stage_file src dest)
  cmake_parse_arguments(A "" "MODE" "" ${ARGN})
  if(NOT A_MODE)
    set(A_MODE 0644)
  endif()
  get_filename_component(abs ${src} ABSOLUTE)
  set(out ${QK_STAGE}${dest})
  string(MAKE_C_IDENTIFIER "stage${dest}" tgt)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QK_STAGE}
    COMMAND install -D -m ${A_MODE} ${abs} ${out}
    DEPENDS ${abs} VERBATIM)
  add_custom_target(${tgt} DEPENDS ${out})
  add_dependencies(stage ${tgt})
endfunction()

# qk_install_node(): the install target puts a node where its programs look for it:
#   every program of the system at /usr/sbin/talm/bin (where the managers' definitions, qord's
#   start commands and the daemons' own paths name them), the process controller kebmstr and its
#   watch daemon kebd also at /sbin, the stage (catalogs under /usr/lib/nls/msg, the class and
#   manager definitions and shipped configuration under /usr/sbin/talm/cfg, the class database
#   under /var/qk/IW/cfg) at its own paths, and the systemd unit that keeps kebmstr running.
#   `DESTDIR=/some/dir cmake --install build` lays it out under another directory.
function(qk_install_node)
  get_property(progs GLOBAL PROPERTY QK_PROGRAMS)
  install(TARGETS ${progs} RUNTIME DESTINATION /usr/sbin/talm/bin)
  install(TARGETS kebmstr kebd RUNTIME DESTINATION /sbin)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/keb/setup/keb-node-setup.sh DESTINATION /usr/sbin/talm/bin
          RENAME keb-node-setup)
  install(DIRECTORY ${QK_STAGE}/ DESTINATION / USE_SOURCE_PERMISSIONS)
  install(FILES ${CMAKE_SOURCE_DIR}/keb/setup/kebmstr.service DESTINATION /lib/systemd/system)
endfunction()
