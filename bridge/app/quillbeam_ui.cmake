# The logic library's user interface, in two libraries. quillbeam_ui_models: the app shell, the screens' view
# models and the console host, with the start-up that makes them (Qt Gui, no Qt Qml or Qt Quick), so a desktop
# application whose window was never shown runs them without mapping Qt Quick. quillbeam_ui: the QML module
# QuillBeam.Ui that shows them, loaded with the first window. Only the desktop application loads either.
# Included from bridge/CMakeLists.txt, so the module's paths are relative to bridge/.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Qml QmlIntegration Quick QuickControls2)

file(GLOB UI_MODEL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/app/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/app/*.h
  ${CMAKE_CURRENT_SOURCE_DIR}/screens/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/screens/*.h)
set(UI_VIEW_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app/ui_main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/app/ui_main.h)
list(REMOVE_ITEM UI_MODEL_SOURCES ${UI_VIEW_SOURCES})
file(GLOB UI_QML RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/app/*.qml ${CMAKE_CURRENT_SOURCE_DIR}/screens/*.qml)
file(GLOB UI_ICONS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/screens/icons/*.svg)

add_library(quillbeam_ui_models SHARED ${UI_MODEL_SOURCES})
quillbeam_target_defaults(quillbeam_ui_models)
# Qt Qml Integration is headers only: the view models say how QML sees them without linking Qt Qml.
target_link_libraries(quillbeam_ui_models PUBLIC App Qt6::Gui Qt6::QmlIntegration)
set_target_properties(quillbeam_ui_models PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS quillbeam_ui_models LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

add_library(quillbeam_ui SHARED ${UI_VIEW_SOURCES})
qt_add_qml_module(quillbeam_ui
  URI QuillBeam.Ui
  VERSION 1.0
  RESOURCE_PREFIX /qt/qml
  # Generated module files (qmldir, type information) sit under the module's own path, as QML tools expect.
  OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/QuillBeam/Ui
  QML_FILES ${UI_QML}
  RESOURCES ${UI_ICONS})
# The view models' QML types, registered by the module from the other library's type information.
qt_generate_foreign_qml_types(quillbeam_ui_models quillbeam_ui)
# Warnings are errors for the hand-written sources; the QML compiler's generated C++ is not held to them.
set_source_files_properties(${UI_VIEW_SOURCES} PROPERTIES COMPILE_OPTIONS "${QUILLBEAM_WARNINGS}")
# The generated type registrations include the view models' headers, and their foreign types, by file name.
target_include_directories(quillbeam_ui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app ${CMAKE_CURRENT_SOURCE_DIR}/screens
  ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(quillbeam_ui
  PUBLIC quillbeam_ui_models Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2)
# Installed beside App and the embedding library it links.
set_target_properties(quillbeam_ui PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS quillbeam_ui LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
