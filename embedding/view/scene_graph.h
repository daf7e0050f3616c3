#pragma once

// Qt Quick draws with its software scene graph unless the user chose a backend (QT_QUICK_BACKEND, or the
// older QMLSCENE_DEVICE). The interface is forms and lists that need no GPU, and the GPU path costs a
// graphics driver in memory (on a machine without one, Mesa's software rasteriser with LLVM). Call it
// before the first Qt Quick window is made.
void useSoftwareSceneGraphUnlessChosen();
