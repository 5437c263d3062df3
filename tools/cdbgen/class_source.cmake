# Class sources of the resource managers: each manager's directory includes this file and calls
#
#   qk_class_source(<manager> SOURCE <class source> [MDEF <definition file>] [TEST])
#
# At build time the generator (cdbgen) writes one class-definition file per class into the
# stage's definition directory (build/stage/usr/sbin/talm/cfg/rmdefs, or build/stage-test for a
# TEST source) and the manager's class id map lines into build/cdb/ids. The definition file
# (.mdef) is staged beside the class-definition files.
#
# Once every directory is read, qk_cdb_finish() (deferred to the end of the top directory)
# joins the id map lines into the stage's class id map /usr/sbin/talm/cfg/qk_class_ids and runs
# catasm over the staged definitions, so the stage also holds an assembled database
# /var/qk/IW/cfg/vk.cdb. build/stage-test holds the test classes with their own map and a
# database of the shipped and the test classes.

function(qk_class_source manager)
  cmake_parse_arguments(A "TEST" "SOURCE;MDEF" "" ${ARGN})
  get_filename_component(src ${A_SOURCE} ABSOLUTE)
  if(A_TEST)
    set(stage ${CMAKE_BINARY_DIR}/stage-test)
    set(prop QK_CDB_TEST_IDS)
  else()
    set(stage ${QK_STAGE})
    set(prop QK_CDB_IDS)
  endif()
  set(rmdefs ${stage}/usr/sbin/talm/cfg/rmdefs)
  set(ids ${CMAKE_BINARY_DIR}/cdb/ids/${manager}.ids)
  add_custom_command(OUTPUT ${ids}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${rmdefs} ${CMAKE_BINARY_DIR}/cdb/ids
    COMMAND cdbgen --out ${rmdefs} --ids ${ids} ${src}
    DEPENDS ${src} cdbgen
    COMMENT "Class definitions of ${manager}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "cdb_${manager}" tgt)
  add_custom_target(${tgt} DEPENDS ${ids})
  set_property(GLOBAL APPEND PROPERTY ${prop} ${ids})
  set_property(GLOBAL APPEND PROPERTY QK_CDB_TARGETS ${tgt})
  if(A_MDEF)
    get_filename_component(mdef ${A_MDEF} ABSOLUTE)
    set(out ${rmdefs}/${manager}.mdef)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${rmdefs}
      COMMAND install -m 0644 ${mdef} ${out}
      DEPENDS ${mdef} VERBATIM)
    string(MAKE_C_IDENTIFIER "cdb_mdef_${manager}" mtgt)
    add_custom_target(${mtgt} DEPENDS ${out})
    add_dependencies(stage ${mtgt})
  endif()
  get_property(deferred GLOBAL PROPERTY QK_CDB_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY QK_CDB_DEFERRED 1)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qk_cdb_finish)
  endif()
endfunction()

# Joins id map fragments into one map file (a comment line first) and assembles a database.
function(_qk_cdb_assemble name map inputs outdir fragments deps)
  set(db ${outdir}/vk.cdb)
  # The fragment list travels as one argument.
  string(REPLACE ";" "|" fragment_arg "${fragments}")
  add_custom_command(OUTPUT ${map} ${db}
    COMMAND ${CMAKE_COMMAND} -DOUT=${map} -DFRAGMENTS=${fragment_arg}
            -P ${CMAKE_SOURCE_DIR}/tools/cdbgen/join_ids.cmake
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${CMAKE_COMMAND} -E env QOR_CATASM_INPUT_DIRECTORY=${inputs}
            QOR_CATASM_OUTPUT_DIRECTORY=${outdir} QOR_CATASM_OUTPUT_FILENAME=vk.cdb
            $<TARGET_FILE:catasm> ${map}
    DEPENDS ${fragments} catasm ${CMAKE_SOURCE_DIR}/tools/cdbgen/join_ids.cmake
    COMMENT "Class database ${db}"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${map} ${db})
  if(deps)
    add_dependencies(${name} ${deps})
  endif()
  add_dependencies(stage ${name})
endfunction()

function(qk_cdb_finish)
  get_property(ids GLOBAL PROPERTY QK_CDB_IDS)
  get_property(test_ids GLOBAL PROPERTY QK_CDB_TEST_IDS)
  get_property(targets GLOBAL PROPERTY QK_CDB_TARGETS)
  if(NOT TARGET catasm OR NOT ids)
    return()
  endif()
  set(rmdefs ${QK_STAGE}/usr/sbin/talm/cfg/rmdefs)
  _qk_cdb_assemble(cdb_stage ${QK_STAGE}/usr/sbin/talm/cfg/qk_class_ids ${rmdefs}
    ${QK_STAGE}/var/qk/IW/cfg "${ids}" "${targets}")
  if(test_ids)
    set(tstage ${CMAKE_BINARY_DIR}/stage-test)
    _qk_cdb_assemble(cdb_stage_test ${tstage}/usr/sbin/talm/cfg/qk_class_ids
      ${tstage}/usr/sbin/talm/cfg/rmdefs:${rmdefs} ${tstage}/var/qk/IW/cfg "${ids};${test_ids}" "${targets}")
  endif()
endfunction()
