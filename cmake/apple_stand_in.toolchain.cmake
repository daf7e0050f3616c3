# A stand-in Apple toolchain, for configuring the tree as a macOS build on Linux: what CMake generates for
# Darwin (the Objective-C++ language, the targets' macOS sources and flags), without Apple's SDK. Nothing
# configured with it is built; scripts/check-macos type-checks its .mm files with the flags it gives.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)

find_program(QUILLBEAM_STAND_IN_CLANGXX clang++ REQUIRED)
set(CMAKE_CXX_COMPILER ${QUILLBEAM_STAND_IN_CLANGXX})
set(CMAKE_OBJCXX_COMPILER ${QUILLBEAM_STAND_IN_CLANGXX})
# The compiler checks would link a program for Darwin, which this machine's linker cannot.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Apple's install name tool is only ever run when installing.
set(CMAKE_INSTALL_NAME_TOOL /bin/true)

# Qt, QCoro and the other packages are this machine's (Debian's multiarch folder).
execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE QUILLBEAM_STAND_IN_MULTIARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUILLBEAM_STAND_IN_MULTIARCH})

# Qt Gui on Apple links the OpenGL and AGL frameworks, which only a Mac has: their places stand in.
set(OPENGL_gl_LIBRARY /System/Library/Frameworks/OpenGL.framework CACHE FILEPATH "")
set(OPENGL_INCLUDE_DIR /System/Library/Frameworks/OpenGL.framework/Headers CACHE PATH "")
set(WrapOpenGL_AGL /System/Library/Frameworks/AGL.framework CACHE FILEPATH "")
