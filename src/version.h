// The program's version, its default update server and the key its updates are signed with. All
// come from the build: CMake generates their definitions, one file per build of the program, so
// that the test builds (a later version, the test key) share every other object.
#pragma once

namespace varnel {

extern const char kVersion[];
// Where updates come from unless VARNEL_UPDATE_URL says otherwise (CMake: -DVARNEL_UPDATE_URL=).
extern const char kDefaultUpdateUrl[];
// The publisher's key that updates must be signed with: standard base64 of the P-256 point
// 0x04‖X‖Y (CMake: -DVARNEL_UPDATE_PUBLIC_KEY=). Empty when the build has none: it never updates.
extern const char kUpdatePublicKey[];

}  // namespace varnel
