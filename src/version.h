// The program's version and its default update server. Both come from the build: CMake generates
// their definitions, one file per build of the program, so that a test build with a later
// version shares every other object.
#pragma once

namespace varnel {

extern const char kVersion[];
// Where updates come from unless VARNEL_UPDATE_URL says otherwise (CMake: -DVARNEL_UPDATE_URL=).
extern const char kDefaultUpdateUrl[];

}  // namespace varnel
