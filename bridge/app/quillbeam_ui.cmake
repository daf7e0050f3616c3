# The logic library's user interface: the app shell, the screens with their view models and the console host,
# as the QML module QuillBeam.Ui inside the library quillbeam_ui. Only the desktop application loads it.
# Included from bridge/CMakeLists.txt, so the module's paths are relative to bridge/.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Qml Quick QuickControls2)

file(GLOB UI_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/app/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/app/*.h
  ${CMAKE_CURRENT_SOURCE_DIR}/screens/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/screens/*.h)
file(GLOB UI_QML RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/app/*.qml ${CMAKE_CURRENT_SOURCE_DIR}/screens/*.qml)
file(GLOB UI_ICONS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/screens/icons/*.svg)

add_library(quillbeam_ui SHARED ${UI_SOURCES})
qt_add_qml_module(quillbeam_ui
  URI QuillBeam.Ui
  VERSION 1.0
  RESOURCE_PREFIX /qt/qml
  # Generated module files (qmldir, type information) sit under the module's own path, as QML tools expect.
  OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/QuillBeam/Ui
  QML_FILES ${UI_QML}
  RESOURCES ${UI_ICONS})
# Warnings are errors for the hand-written sources; the QML compiler's generated C++ is not held to them.
set_source_files_properties(${UI_SOURCES} PROPERTIES COMPILE_OPTIONS "${QUILLBEAM_WARNINGS}")
# The generated type registrations include the view models' headers by file name.
target_include_directories(quillbeam_ui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app ${CMAKE_CURRENT_SOURCE_DIR}/screens)
target_link_libraries(quillbeam_ui
  PUBLIC App Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2)
# Installed beside App and the embedding library it links.
set_target_properties(quillbeam_ui PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS quillbeam_ui LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
