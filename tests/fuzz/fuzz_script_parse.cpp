// The script lexer and parser: any text gives a tree or a script error, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "script/Parser.h"
#include "script/ScriptError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        script::Parser parser(text, "fuzz", 200);
        script::Program program = parser.parse();
    } catch (const script::ScriptError&) {
    }
    return 0;
}
