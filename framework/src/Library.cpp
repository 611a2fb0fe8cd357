// libostrax.so is the framework's package libraries linked whole (see CMakeLists.txt);
// this is its one source of its own, and it includes the public header first and
// alone, so the header is checked to compile without help.
#include <ostrax/ostrax.h>
