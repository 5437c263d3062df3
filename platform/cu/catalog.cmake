# Message catalogs: one declaration gives a program both its compiled-in message tables and the
# catalog file, installed in the stage at /usr/lib/nls/msg/C/<catalog>.
#
#   qk_catalog(<catalog file name> <table source>... [TARGET <library>])
#
# Each table source (relative to the calling directory) holds one or more sets:
#
#   # a comment
#   $set 3 qord_set
#   1 "2610-001 First text with %1$s.\n"
#   2 QORD_MSG_CLOSED "2610-204 The client connection is closed due to incorrect message "
#       "(%1$d).\n"
#
# "$set NUMBER NAME" starts a set; NAME names its table. A message line is its number, an
# optional name (an enum constant in the generated header), and one or more C string literals
# (C escapes; adjacent literals and indented continuation lines are joined). Numbers are 1 and
# up, each once per set; entry 0 and any number left out hold "Reserved: DO NOT USE!".
#
# For <dir>/<stem>.msg the generated header is "<dir>/<stem>_msgtbl.h" (include it by that path;
# <dir> is relative to the top of the tree). For each set NAME it declares
#   cu_mesgtbl_NAME[]   the texts, indexed by number;
#   cu_badid_NAME[]     "Bad message id for message set NAME";
#   cu_msgset_NAME      the cu_msgtbl_t that the calls of platform/cu/cu_msg.h take;
#   cu_mesgcnt_NAME     the number of entries;
# and the named messages as enum constants. Link the library target (default:
# cat_<catalog stem>, for example cat_qk_qor) to get the tables, their include path and the
# staged catalog file.
#
# Programs read the texts with cu_msg_text_1(&cu_msgset_NAME, number), or open the catalog with
# cu_catopen_1 and read with cu_msgtbl_get_1.

set(QK_MSGTBL_TOOL_DIR ${CMAKE_BINARY_DIR}/gen-tools)
add_executable(cu_msgtbl ${CMAKE_CURRENT_LIST_DIR}/gen/cu_msgtbl.cpp)
set_target_properties(cu_msgtbl PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QK_MSGTBL_TOOL_DIR})

find_program(QK_GENCAT gencat REQUIRED)

function(qk_catalog catalog)
  cmake_parse_arguments(A "" "TARGET" "" ${ARGN})
  set(sources ${A_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "qk_catalog(${catalog}): no table source given")
  endif()
  if(catalog MATCHES "/|\\.\\.")
    message(FATAL_ERROR "qk_catalog(${catalog}): a catalog name may not hold / or ..")
  endif()
  get_filename_component(stem ${catalog} NAME_WE)
  string(MAKE_C_IDENTIFIER "${stem}" cid)
  set(target ${A_TARGET})
  if(NOT target)
    set(target cat_${cid})
  endif()

  set(gen_root ${CMAKE_BINARY_DIR}/gen)
  set(tool_args)
  set(srcs_abs)
  set(outputs)
  set(codes)
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    get_filename_component(rel_dir ${rel} DIRECTORY)
    get_filename_component(src_stem ${abs} NAME_WE)
    set(include ${rel_dir}/${src_stem}_msgtbl.h)
    set(header ${gen_root}/${include})
    set(code ${gen_root}/${rel_dir}/${src_stem}_msgtbl.cpp)
    list(APPEND tool_args ${rel} ${header} ${code} ${include})
    list(APPEND srcs_abs ${abs})
    list(APPEND outputs ${header} ${code})
    list(APPEND codes ${code})
    file(MAKE_DIRECTORY ${gen_root}/${rel_dir})
  endforeach()

  set(gencat_in ${gen_root}/catalogs/${catalog}.msg)
  set(cat_out ${QK_STAGE}/usr/lib/nls/msg/C/${catalog})
  file(MAKE_DIRECTORY ${gen_root}/catalogs)
  add_custom_command(OUTPUT ${outputs} ${gencat_in}
    COMMAND cu_msgtbl ${catalog} ${gencat_in} ${tool_args}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS cu_msgtbl ${srcs_abs}
    COMMENT "Message tables of ${catalog}" VERBATIM)
  # gencat merges into an existing file, so the old one goes first.
  add_custom_command(OUTPUT ${cat_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QK_STAGE}/usr/lib/nls/msg/C
    COMMAND ${CMAKE_COMMAND} -E rm -f ${cat_out}
    COMMAND ${QK_GENCAT} ${cat_out} ${gencat_in}
    COMMAND chmod 0644 ${cat_out}
    DEPENDS ${gencat_in}
    COMMENT "Catalog ${catalog}" VERBATIM)
  add_custom_target(${target}_file DEPENDS ${cat_out})
  add_dependencies(stage ${target}_file)

  add_library(${target} STATIC ${codes})
  target_include_directories(${target} PUBLIC ${gen_root})
  # Whoever links the tables gets the catalog file built with them.
  add_dependencies(${target} ${target}_file)
endfunction()

# The library's own messages.
qk_catalog(qk_cu.cat ${CMAKE_CURRENT_LIST_DIR}/qk_cu.msg)
target_link_libraries(qk_cu PUBLIC cat_qk_cu)
if(TARGET cu_msgtbl_test)
  add_dependencies(cu_msgtbl_test cu_msgtbl)
endif()
