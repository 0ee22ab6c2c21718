# Turns a resource file into a C++ source that defines one string_view.
# Usage: cmake -DINPUT=ui.html -DOUTPUT=ui_html.cc -DSYMBOL=kUiHtml -P embed.cmake
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',){16}))" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT} at build time; do not edit.\n#include <string_view>\nnamespace kelmot::resources {\nstatic const char kBytes[] = {\n${bytes}'\\0'};\nextern const std::string_view ${SYMBOL}(kBytes, sizeof(kBytes) - 1);\n}  // namespace kelmot::resources\n")
