# SPDX-License-Identifier: Apache-2.0
# kestrun_windows_resources(OUT RC_FILE): compiles the resource script RC_FILE (UTF-8, under
# res/win) for a program of the calling directory into an object file, whose path goes to OUT.
# The script finds the icons that res/icons/make_icons.py draws into this directory's build
# tree, the manifests and version.rc of res/win, the resource ids of src/win and version.h.
# windres is run here rather than as a language of the project, so that the C++ compiler's
# flags stay away from it. Once per directory.
function(kestrun_windows_resources out rc)
  find_program(PYTHON3 python3 REQUIRED)
  set(icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons)
  set(icons ${icon_dir}/kestrun.ico ${icon_dir}/linked.ico ${icon_dir}/unlinked.ico)
  add_custom_command(OUTPUT ${icons}
    COMMAND ${PYTHON3} ${PROJECT_SOURCE_DIR}/res/icons/make_icons.py --ico ${icon_dir}
    DEPENDS ${PROJECT_SOURCE_DIR}/res/icons/make_icons.py
    COMMENT "Icons of the Windows programs")
  get_filename_component(name ${rc} NAME_WE)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}_rc.obj)
  file(GLOB included CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/res/win/*)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_RC_COMPILER} --codepage=65001 -I ${PROJECT_SOURCE_DIR}/src
            -I ${PROJECT_BINARY_DIR}/generated -I ${PROJECT_SOURCE_DIR}/res/win -I ${icon_dir}
            -O coff -i ${rc} -o ${object}
    DEPENDS ${included} ${PROJECT_SOURCE_DIR}/src/win/resource_ids.h
            ${PROJECT_BINARY_DIR}/generated/version.h ${icons}
    COMMENT "Resources of ${name}.exe")
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${out} ${object} PARENT_SCOPE)
endfunction()
