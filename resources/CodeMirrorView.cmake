# The script editor's page bundle, CodeMirrorView/: our page (index.html, editor.js)
# with the editor and the parser copied in from Debian's installed packages, so the
# build needs no network. libjs-codemirror gives CodeMirror 5 (the editor, the
# JavaScript mode, the lint add-on and the themes), node-acorn the parser used for
# lint. Each theme style sheet is one of CodeMirror's themes under our name (light-N,
# dark-N): its class is renamed, nothing else changes. The top folder holds only
# codemirror.css and the theme sheets as style sheets, because the editor view lists
# every other top-level ".css" as a theme.
find_path(OSTRAX_CODEMIRROR_DIR lib/codemirror.js PATHS /usr/share/javascript/codemirror NO_DEFAULT_PATH)
find_file(OSTRAX_ACORN_JS acorn.js PATHS /usr/share/nodejs/acorn/dist NO_DEFAULT_PATH)
find_file(OSTRAX_CODEMIRROR_COPYRIGHT copyright PATHS /usr/share/doc/libjs-codemirror NO_DEFAULT_PATH)
find_file(OSTRAX_ACORN_COPYRIGHT copyright PATHS /usr/share/doc/node-acorn NO_DEFAULT_PATH)
if(NOT OSTRAX_CODEMIRROR_DIR OR NOT OSTRAX_CODEMIRROR_COPYRIGHT)
  message(FATAL_ERROR "CodeMirror 5 not found: install the Debian package libjs-codemirror")
endif()
if(NOT OSTRAX_ACORN_JS OR NOT OSTRAX_ACORN_COPYRIGHT)
  message(FATAL_ERROR "The acorn parser not found: install the Debian package node-acorn")
endif()

set(bundle ${CMAKE_BINARY_DIR}/share/ostrax-dashboard/CodeMirrorView)

# Each file of the bundle, relative to it: installed one by one, so nothing left over in
# the build tree from an earlier layout is shipped.
set(bundle_files)

# Our own files.
foreach(file index.html editor.js)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/CodeMirrorView/${file} ${bundle}/${file} COPYONLY)
  list(APPEND bundle_files ${file})
endforeach()

# CodeMirror's files the page loads, in the places the page expects them.
set(codemirror_files
  lib/codemirror.js
  mode/javascript/javascript.js
  addon/lint/lint.js
  addon/lint/lint.css
  addon/edit/matchbrackets.js)
foreach(file IN LISTS codemirror_files)
  configure_file(${OSTRAX_CODEMIRROR_DIR}/${file} ${bundle}/${file} COPYONLY)
endforeach()
configure_file(${OSTRAX_CODEMIRROR_DIR}/lib/codemirror.css ${bundle}/codemirror.css COPYONLY)
configure_file(${OSTRAX_ACORN_JS} ${bundle}/acorn/acorn.js COPYONLY)
configure_file(${OSTRAX_CODEMIRROR_COPYRIGHT} ${bundle}/LICENSE.codemirror COPYONLY)
configure_file(${OSTRAX_ACORN_COPYRIGHT} ${bundle}/LICENSE.acorn COPYONLY)
list(APPEND bundle_files ${codemirror_files} codemirror.css acorn/acorn.js LICENSE.codemirror LICENSE.acorn)

# Ten themes that read well: five on light backgrounds, five on dark ones.
set(themes
  light-0=eclipse light-1=idea light-2=neo light-3=elegant light-4=ttcn
  dark-0=dracula dark-1=monokai dark-2=material-darker dark-3=darcula dark-4=tomorrow-night-eighties)
foreach(pair IN LISTS themes)
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 ours)
  list(GET pair 1 theirs)
  set(source ${OSTRAX_CODEMIRROR_DIR}/theme/${theirs}.css)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} css)
  string(REPLACE ".cm-s-${theirs}" ".cm-s-${ours}" css "${css}")
  set(css "/* ${ours}: CodeMirror's theme \"${theirs}\" (Debian libjs-codemirror), class renamed.\n   Licence: LICENSE.codemirror. */\n${css}")
  set(target ${bundle}/${ours}.css)
  set(old "")
  if(EXISTS ${target})
    file(READ ${target} old)
  endif()
  if(NOT old STREQUAL css)
    file(WRITE ${target} "${css}")
  endif()
  list(APPEND bundle_files ${ours}.css)
endforeach()

foreach(file IN LISTS bundle_files)
  get_filename_component(dir ${file} DIRECTORY)
  install(FILES ${bundle}/${file} DESTINATION ${OSTRAX_RESOURCE_INSTALL_DIR}/CodeMirrorView/${dir})
endforeach()
