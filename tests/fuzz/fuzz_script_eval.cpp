// Evaluation of any script text with the standard library and a small native
// binding, under a step limit and a small memory limit: every input ends, in a
// result or a script error. The first byte picks the limits, so that the memory
// and nesting limits are reached as well as the step limit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "script/Engine.h"

namespace {

struct Node {
    virtual ~Node() = default;
    int value = 0;
};
struct Leaf : Node {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    script::Limits limits;
    limits.maxSteps = 20000;
    limits.maxMemory = 1u << 20;
    limits.maxCallDepth = 100;
    if (size > 0) {
        const uint8_t mode = data[0];
        if (mode & 1) limits.maxMemory = 64u << 10;
        if (mode & 2) limits.maxNesting = 20;
        if (mode & 4) limits.maxCallDepth = 10;
        ++data;
        --size;
    }
    script::Engine engine(limits);
    engine.setOutput([](std::string_view) {});
    engine.addBaseClass<Node, Leaf>();
    engine.addType<Node>("Node");
    engine.addType<Leaf>("Leaf");
    static Leaf leaf;
    engine.addFunction("GetNode", [](int which) -> Node* { return which == 0 ? nullptr : &leaf; });
    engine.addFunction("Value", [](const Node& n) { return n.value; });
    engine.addFunction("SetValue", [](Leaf& l, int v) { l.value = v; });
    engine.addFunction("NewNode", [&engine] { return engine.newHandle(std::make_unique<Leaf>()); });
    engine.addFunction("DeleteNode", [&engine](const script::Value& v) { return engine.deleteHandle(v); });
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        engine.eval(text, "fuzz");
        engine.callByName("main", {script::Value("argument")});
    } catch (const script::ScriptError&) {
    }
    return 0;
}
