// The demo backend's installer signing key. Its private half is public knowledge by being here, so
// only a demo build trusts it (the CMake option KESTRUNE_DEMO_UPDATE_KEY, which scripts/run.sh
// sets and a Windows build refuses); its public half is tools/devserver/demo-update-key.pub.
#pragma once

namespace devserver {

inline constexpr const char* kDemoUpdatePrivateKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIFGysyWmnyUVecZT5x+BzyX3SFgncwqML1cGwbRLlbUN\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace devserver
