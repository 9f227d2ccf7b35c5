# Turns a text file into a C++ string constant: cmake -DIN=... -DOUT=... -P embed_text.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from bridge.js.\n#include <string_view>\nnamespace host {\nnamespace {\nconst unsigned char kBytes[] = {${bytes} 0};\n}  // namespace\nextern const std::string_view kBridgeScript;\nconst std::string_view kBridgeScript{reinterpret_cast<const char*>(kBytes), sizeof(kBytes) - 1};\n}  // namespace host\n")
