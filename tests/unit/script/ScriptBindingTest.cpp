// The native binding of the engine, with small classes shaped like the controls of
// a dialog: a base class, derived classes, a class with two bases, a string class
// held by value, and a tokenizer owned by the engine's handle table.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "script/Engine.h"

namespace {

// Plain value type with no script constructor of its own: scripts make one through the "Text"
// function, and a script string reaches a Text parameter only after a conversion is added, as in
// ConversionsAndArgumentKinds.
struct Text {
    std::string s;
};

// The virtual destructor makes Widget polymorphic, which the fixture's "Button" and "Combo"
// functions need for their dynamic_cast.
struct Widget {
    explicit Widget(std::string n) : name(std::move(n)) {}
    virtual ~Widget() = default;
    std::string GetName() const { return name; }
    // Returns the state before the change, so the first Enable(false) on a new widget gives true,
    // which is the "true" the Combo test expects.
    bool Enable(bool on) {
        bool was = enabled;
        enabled = on;
        return was;
    }
    std::string name;
    bool enabled = true;
};

struct Button : Widget {
    using Widget::Widget;
    void SetLabel(const std::string& l) { label = l; }
    std::string label;
};

// Second, unrelated base of Combo; its virtual destructor keeps it polymorphic as well.
struct Entry {
    virtual ~Entry() = default;
    void SetValue(const Text& t) { value = t.s; }
    Text GetValue() const { return Text{value}; }
    std::string value;
};

// Two bases: as an Entry its address differs from its address as a Widget.
struct Combo : Widget, Entry {
    using Widget::Widget;
};

// Splits at every delimiter and keeps empty pieces: "a,b,,c" with ',' gives a, b, "", c. The live
// count lets tests check when the engine destroys a handle's object.
struct Tokenizer {
    // Shared by every test in the process, so tests compare it with the value they read first
    // instead of with zero.
    static inline int live = 0;
    Tokenizer(const std::string& text, char delim) {
        ++live;
        std::string cur;
        for (char c : text) {
            if (c == delim) {
                tokens.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // Pushed once after the loop, so text ending in the delimiter still gives a final empty
        // token ("a," gives "a" and ""), and empty text gives one empty token.
        tokens.push_back(cur);
    }
    ~Tokenizer() { --live; }
    std::vector<std::string> tokens;
    // Cursor shared by HasMoreTokens and GetNextToken; it only moves forward.
    size_t at = 0;
};

// Each test gets a new engine with the same three widgets and registrations; the fixture's widgets
// outlive nothing beyond the test.
class ScriptBinding : public ::testing::Test {
protected:
    // The widgets are a plain Widget "plain", a Button "ok" and a Combo "combo"; printed script
    // output is appended to out.
    ScriptBinding() {
        widgets_.push_back(std::make_unique<Widget>("plain"));
        widgets_.push_back(std::make_unique<Button>("ok"));
        widgets_.push_back(std::make_unique<Combo>("combo"));
        engine.setOutput([this](std::string_view t) { out += t; });

        // Combo is registered under both of its bases, which is what lets a Combo reach Entry's
        // SetValue and GetValue as well as Widget's Enable.
        engine.addBaseClass<Widget, Button>();
        engine.addBaseClass<Widget, Combo>();
        engine.addBaseClass<Entry, Combo>();
        engine.addType<Widget>("Widget");
        engine.addType<Button>("Button");
        engine.addType<Entry>("Entry");
        engine.addType<Combo>("Combo");
        engine.addType<Text>("Text");
        engine.addType<Tokenizer>("Tokenizer");

        // Declared to return Widget*, so a script sees every control as a Widget whatever its real
        // class; overload choice goes by this declared type.
        engine.addFunction("GetControl", [this](const std::string& n) { return find(n); });
        // dynamic_cast gives null for a missing name or a widget of another class, so
        // Button("plain") is a null Button value rather than an error.
        engine.addFunction("Button", [this](const std::string& n) { return dynamic_cast<Button*>(find(n)); });
        engine.addFunction("Combo", [this](const std::string& n) { return dynamic_cast<Combo*>(find(n)); });
        engine.addFunction("GetName", &Widget::GetName);
        engine.addFunction("Enable", &Widget::Enable);
        engine.addFunction("SetLabel", &Button::SetLabel);
        engine.addFunction("SetValue", &Entry::SetValue);
        engine.addFunction("GetValue", &Entry::GetValue);
        engine.addFunction("Text", [](const std::string& s) { return Text{s}; });
        engine.addFunction("StdString", [](const Text& t) { return t.s; });
        engine.addFunction("IsNull", [](Widget* w) { return w == nullptr; });
        // The int goes through long before size_t, so -1 wraps modulo 2^64 to 18446744073709551615
        // where size_t is 64 bits, as the expected results assume.
        engine.addFunction("SizeT", [](int v) { return static_cast<size_t>(static_cast<long>(v)); });

        // Only the first character of delims is used, and an empty string falls back to a space;
        // the engine's handle table owns the Tokenizer from here on.
        engine.addFunction("StringTokenizer", [this](const std::string& text, const std::string& delims) {
            return engine.newHandle(std::make_unique<Tokenizer>(text, delims.empty() ? ' ' : delims[0]));
        });
        engine.addFunction("HasMoreTokens", [](const Tokenizer& t) { return t.at < t.tokens.size(); });
        engine.addFunction("GetNextToken", [](Tokenizer& t) {
            // Past the end it returns an empty Text instead of reading out of range.
            if (t.at >= t.tokens.size()) return Text{};
            return Text{t.tokens[t.at++]};
        });
        // Takes any value, so a script may pass something that is not a handle; the tests show
        // that this, and a second delete, does nothing.
        engine.addFunction("DeleteStringTokenizer", [this](const script::Value& t) { engine.deleteHandle(t); });
    }

    // Linear search by exact name; null when no widget has it.
    Widget* find(const std::string& n) {
        for (auto& w : widgets_)
            if (w->name == n) return w.get();
        return nullptr;
    }

    // Runs the text; gives its output, or "error: " and the error's text.
    std::string run(const std::string& text) {
        // Cleared so the result holds only this run's printed output followed by the value's text.
        out.clear();
        try {
            script::Value v = engine.eval(text);
            // Void results add nothing, so a script made only of statements gives "".
            if (!v.isVoid()) out += engine.toString(v);
        } catch (const std::exception& e) {
            // Output printed before the failure stays in front of the error text.
            return out + "error: " + e.what();
        }
        return out;
    }

    // Members are destroyed in reverse order, so the engine goes before the widgets it hands out.
    std::vector<std::unique_ptr<Widget>> widgets_;
    script::Engine engine;
    std::string out;
};

// Combo matches only the Widget& overload through its base; 5u fits int and double by one
// conversion each and so is ambiguous, while bool and two arguments fit nothing.
TEST_F(ScriptBinding, OverloadsPreferExactThenBaseClassThenOneConversion) {
    engine.addFunction("which", [](int) { return std::string("int"); });
    engine.addFunction("which", [](double) { return std::string("double"); });
    engine.addFunction("which", [](const std::string&) { return std::string("string"); });
    engine.addFunction("which", [](Widget&) { return std::string("Widget"); });
    engine.addFunction("which", [](Button&) { return std::string("Button"); });
    engine.addFunction("widen", [](size_t v) { return v; });
    engine.addFunction("wid", [](Widget& w) { return w.name; });
    struct Case {
        const char* script;
        const char* expected;
    } cases[] = {
        {"which(1)", "int"},
        {"which(1.5)", "double"},
        {"which(\"s\")", "string"},
        {"which(Button(\"ok\"))", "Button"},
        {"which(GetControl(\"plain\"))", "Widget"},
        {"which(Combo(\"combo\"))", "Widget"},
        // a widget that is a button is still passed as what it is declared to be
        {"which(GetControl(\"ok\"))", "Widget"},
        {"widen(7)", "7"},
        {"widen(-1)", "18446744073709551615"},
        {"wid(Combo(\"combo\"))", "combo"},
        {"which(5u)", "error: __EVAL__:1: the call of 'which' with (unsigned_int) fits more than one function"},
        {"which(true)", "error: __EVAL__:1: no function 'which' takes (bool)"},
        {"which(1, 2)", "error: __EVAL__:1: no function 'which' takes (int, int)"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

TEST_F(ScriptBinding, BaseClassPointersPassAsDerivedOnlyWhenTheObjectIsOne) {
    // The pointer is declared Widget*, but the object is a Button, so the Button-only function
    // accepts it.
    EXPECT_EQ(run("GetControl(\"ok\").SetLabel(\"Apply\")"), "");
    EXPECT_EQ(static_cast<Button*>(find("ok"))->label, "Apply");
    // A plain Widget is no Button, so the call finds no overload and names the declared type
    // Widget.
    EXPECT_EQ(run("GetControl(\"plain\").SetLabel(\"x\")"),
              "error: __EVAL__:1: no function 'SetLabel' takes (Widget, string)");
    // Through the second base the pointer must be adjusted both ways.
    EXPECT_EQ(run("var c = GetControl(\"combo\"); c.SetValue(Text(\"typed\")); StdString(c.GetValue())"), "typed");
    // Checks on the native side that the value written through the Entry base landed in the
    // Combo's own field.
    EXPECT_EQ(static_cast<Combo*>(find("combo"))->value, "typed");
    EXPECT_EQ(run("Combo(\"combo\").Enable(false)"), "true");
    EXPECT_FALSE(find("combo")->enabled);
    // A plain Widget is no Entry, so Entry's GetValue does not apply.
    EXPECT_EQ(run("GetControl(\"plain\").GetValue()"), "error: __EVAL__:1: no function 'GetValue' takes (Widget)");
}

TEST_F(ScriptBinding, NullControlsAreValuesButNotObjects) {
    EXPECT_EQ(run("IsNull(GetControl(\"missing\"))"), "true");
    EXPECT_EQ(run("IsNull(Button(\"plain\"))"), "true");  // a widget of another class
    EXPECT_EQ(run("IsNull(GetControl(\"plain\"))"), "false");
    const std::string err = run("var b = Button(\"missing\")\nb.SetLabel(\"x\")");
    EXPECT_EQ(err, "error: __EVAL__:2: SetLabel: null Button used as an object");
    EXPECT_EQ(run("GetControl(\"nothing\").GetName()"), "error: __EVAL__:1: GetName: null Widget used as an object");
}

TEST_F(ScriptBinding, HandlesUsedAfterDeletionAreScriptErrors) {
    // Earlier tests may have changed the shared count, so it is read first.
    const int before = Tokenizer::live;
    EXPECT_EQ(run(R"(
        var t = StringTokenizer("a,b,,c", ",")
        var parts = []
        while (t.HasMoreTokens()) { parts.push_back(StdString(t.GetNextToken())) }
        DeleteStringTokenizer(t)
        parts)"),
              "[a, b, , c]");
    EXPECT_EQ(Tokenizer::live, before);
    EXPECT_EQ(run("var t = StringTokenizer(\"x\", \",\")\nDeleteStringTokenizer(t)\nt.HasMoreTokens()"),
              "error: __EVAL__:3: HasMoreTokens: the Tokenizer was already deleted");
    // deleting twice, or deleting something that is no handle, does nothing
    EXPECT_EQ(run("var t = StringTokenizer(\"x\", \",\")\nDeleteStringTokenizer(t)\nDeleteStringTokenizer(t)\n"
                  "DeleteStringTokenizer(GetControl(\"missing\"))\n1"),
              "1");
    // one that the script never deletes goes with the engine
    {
        script::Engine other;
        // The lambda captures the engine by reference, so it must not outlive that engine.
        other.addFunction("Make", [&other] { return other.newHandle(std::make_unique<Tokenizer>("a", ',')); });
        other.eval("var kept = Make()");
        EXPECT_EQ(Tokenizer::live, before + 1);
    }
    // The engine's destructor destroyed the tokenizer the script kept in "kept".
    EXPECT_EQ(Tokenizer::live, before);
}

namespace {

// A handle's object that holds a copy of some text, and says how much.
struct Held {
    static inline int live = 0;
    explicit Held(size_t bytes) : text(bytes, 'x') { ++live; }
    ~Held() { --live; }
    // Reports capacity, not size, so the figure covers the whole allocation, which can be larger
    // than the text.
    size_t heldBytes() const { return text.capacity(); }
    std::string text;
};

}  // namespace

// A handle's object counts against the memory limit for as long as it lives, across
// runs: a script that keeps handles ends with the memory-limit error at the one
// past the limit, and one that lets them go (deleted, or no value refers to them
// any more) gets their bytes back.
TEST(ScriptHandles, CountAgainstTheMemoryLimitWhileTheyLive) {
    const int before = Held::live;
    script::Limits limits;
    // 4 << 20 is 4194304 bytes, the figure in the refusal message below.
    limits.maxMemory = 4u << 20;
    script::Value outlived;
    {
        script::Engine e(limits);
        e.addType<Held>("Held");
        // kib << 10 turns KiB into bytes: Hold(1024) holds 1048576 bytes, one MiB.
        e.addFunction("Hold", [&e](int kib) { return e.newHandle(std::make_unique<Held>(size_t(kib) << 10)); });
        e.addFunction("Size", [](const Held& h) { return h.text.size(); });
        e.addFunction("Delete", [&e](const script::Value& h) { return e.deleteHandle(h); });
        const auto run = [&e](const std::string& text) {
            try {
                return e.toString(e.eval(text));
            } catch (const std::exception& x) {
                return std::string("error: ") + x.what();
            }
        };
        e.eval("var kept = []; var a = 0; var b = 0");
        // Baseline taken after the globals exist, so each step's charge is measured only against
        // what the handles add.
        const size_t idle = e.meter().used;
        const std::string refused = "error: __EVAL__:1: Hold: memory limit of the script run reached (4194304 bytes)";
        struct Step {
            const char* script;
            std::string result;
            int live;          // objects alive afterwards
            size_t minCharge;  // at least this much above the idle count afterwards
        } steps[] = {
            {"a = Hold(1024); Size(a)", "1048576", 1, 1u << 20},
            {"b = a; a = 0; Size(b)", "1048576", 1, 1u << 20},
            {"b = 0", "0", 0, 0},
            {"Size(Hold(1024))", "1048576", 0, 0},
            {"a = Hold(1024); b = a; Delete(a)", "true", 0, 0},
            {"Size(b)", "error: __EVAL__:1: Size: the Held was already deleted", 0, 0},
            {"Delete(b)", "false", 0, 0},
            // the loop ends where it makes the fourth
            {"for (var i = 0; i < 100; ++i) { kept.push_back(Hold(1024)) }", refused, 3, 3u << 20},
            // what it kept counts in the next run
            {"Size(Hold(1024))", refused, 3, 3u << 20},
            {"kept.pop_back(); Size(Hold(1024))", "1048576", 2, 2u << 20},
            {"kept = []; a = Hold(2048); Size(a)", "2097152", 1, 2u << 20},
        };
        // With a 4 MiB limit and 1 MiB per object, three objects fit over the baseline and the
        // fourth is refused; that is why the loop step ends with three alive.
        for (const Step& s : steps) {
            EXPECT_EQ(run(s.script), s.result) << s.script;
            EXPECT_EQ(Held::live, before + s.live) << s.script;
            EXPECT_GE(e.meter().used, idle + s.minCharge) << s.script;
            // The upper bound allows at most 4096 bytes of overhead above what the live objects
            // hold.
            EXPECT_LT(e.meter().used, idle + s.minCharge + 4096) << s.script;
        }
        // The host keeps a value of the handle after the engine ends, to check that the engine's
        // end still destroys the object.
        outlived = e.eval("a");
    }
    // the engine's end deletes it, though the host still holds a value of it
    EXPECT_EQ(Held::live, before);
    EXPECT_EQ(outlived.kind(), script::Kind::Handle);
    // Dropped here, while the test still controls when the value goes.
    outlived = script::Value();
}

TEST_F(ScriptBinding, ConversionsAndArgumentKinds) {
    // With this conversion a script string can be passed where a Text is expected.
    engine.addConversion<std::string, Text>([](const std::string& s) { return Text{"converted " + s}; });
    EXPECT_EQ(run("Combo(\"combo\").SetValue(\"plain text\")"), "");
    EXPECT_EQ(static_cast<Combo*>(find("combo"))->value, "converted plain text");

    engine.addFunction("kinds", [](int i, size_t z, unsigned u, bool b, const std::string& s) {
        return std::to_string(i) + " " + std::to_string(z) + " " + std::to_string(u) + " " + (b ? "yes" : "no") + " " + s;
    });
    EXPECT_EQ(run("kinds(-2, SizeT(-1), 7u, true, \"s\")"), "-2 18446744073709551615 7 yes s");
    EXPECT_EQ(run("kinds(1, 2, 3, false, \"t\")"), "1 2 3 no t");
    // 1.9 is truncated to 1 when passed as int.
    EXPECT_EQ(run("kinds(1.9, 2, 3, false, \"t\")"), "1 2 3 no t");
    // 1e300 does not fit an int; only the start of the message is compared.
    EXPECT_EQ(run("kinds(1e300, 2, 3, false, \"t\")").substr(0, 27), "error: __EVAL__:1: kinds: n");
    EXPECT_EQ(run("type_name(SizeT(5))"), "size_t");
    EXPECT_EQ(run("to_string(Text(\"t\"))"), "Text");
    // From here on, Text values print through this function in print, in interpolation and inside
    // arrays.
    engine.addText<Text>([](const Text& t) { return "<" + t.s + ">"; });
    EXPECT_EQ(run("print(Text(\"t\")); \"${Text(\"u\")} \" + to_string([Text(\"v\")])"), "<t>\n<u> [<v>]");
    EXPECT_EQ(run("type_name(GetValue(Combo(\"combo\")))"), "Text");
}

TEST_F(ScriptBinding, ErrorsCrossTheBoundaryBothWays) {
    // The native's message reaches the script prefixed with the function's name.
    engine.addFunction("Fail", [](const std::string& m) -> int { throw std::runtime_error(m); });
    EXPECT_EQ(run("try { Fail(\"native failure\") } catch (e) { print(\"caught \" + e.what()) }"),
              "caught Fail: native failure\n");
    EXPECT_EQ(run("\n\nFail(\"uncaught\")"), "error: __EVAL__:3: Fail: uncaught");
    // An exception not derived from std::exception still becomes a script error, with a generic
    // message.
    engine.addFunction("Odd", []() -> int { throw 5; });
    EXPECT_EQ(run("try { Odd() } catch (e) { print(e.what()) }"), "Odd: unknown exception\n");

    try {
        engine.eval("def thrower(x) {\n  throw(x + 1)\n}\nthrower(41)", "events");
        FAIL() << "no exception";
    } catch (const script::ScriptThrow& t) {
        EXPECT_EQ(t.value().kind(), script::Kind::Int);
        EXPECT_EQ(t.value().rawInt(), 42);
        EXPECT_STREQ(t.what(), "events:2: script threw int 42");
    }
    // the host catches every engine error as a standard exception
    EXPECT_THROW(engine.eval("thrower(1)"), std::exception);
    // Text that does not parse gives a ScriptError, not a ScriptThrow.
    EXPECT_THROW(engine.eval("1 +"), script::ScriptError);
}

TEST_F(ScriptBinding, HostCallsFunctionsByNameOrByValue) {
    ASSERT_EQ(run(R"(
        var clicks = []
        def buttonClicked(name) { clicks.push_back(name) }
        def choiceSelected(name, item) { clicks.push_back(name + "=" + item) }
        def checkClicked(name, state) { clicks.push_back(name + (state ? " on" : " off")) }
        def answer(text) { "one: " + text }
        def answer(text, context) { "two: " + text + "/" + context }
    )"),
              "");
    // Evaluating a bare function name gives a function value that the host can call later.
    script::Value fn = engine.eval("buttonClicked", "__EVAL__");
    ASSERT_TRUE(fn.isFunction());
    engine.call(fn, {script::Value("ok")});
    engine.call(engine.eval("choiceSelected"), {script::Value("mode"), script::Value("fast")});
    engine.callByName("checkClicked", {script::Value("box"), script::Value(false)});
    EXPECT_EQ(run("clicks"), "[ok, mode=fast, box off]");
    // The two "answer" overloads are told apart by the number of arguments passed.
    EXPECT_EQ(engine.toString(engine.call(engine.eval("answer"), {script::Value("a")})), "one: a");
    EXPECT_EQ(engine.toString(engine.call(engine.eval("answer"), {script::Value("a"), script::Value("c")})), "two: a/c");

    auto message = [&](auto&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { engine.eval("radioButtonClicked"); }), "__EVAL__:1: unknown name 'radioButtonClicked'");
    // callByName reports an unknown name without a source and line, unlike eval.
    EXPECT_EQ(message([&] { engine.callByName("nothing", {}); }), "unknown function 'nothing'");
    EXPECT_EQ(message([&] { engine.call(engine.eval("buttonClicked"), {script::Value("a"), script::Value("b")}); }),
              "no function 'buttonClicked' takes (string, string)");
}

TEST_F(ScriptBinding, NativesMayEvaluateAgainWhileAScriptRuns) {
    // As a modal loop does: while the script waits in a native, another event
    // calls a script function of the same engine.
    engine.addFunction("RunModal", [this](const std::string& event) {
        // Reenters the engine while the outer script is waiting in this native; the outer
        // function's locals must survive the nested call.
        script::Value r = engine.callByName("onEvent", {script::Value(event)});
        engine.eval("log.push_back(\"evaluated inside\")");
        return r;
    });
    // "nested" has six characters, so onEvent returns 6 and the outer function logs it after the
    // two nested entries.
    EXPECT_EQ(run(R"(
        var log = []
        def onEvent(e) { log.push_back("event " + e); e.size() }
        def clicked() {
          var before = "local survives"
          var n = RunModal("nested")
          log.push_back(before + " " + to_string(n))
        }
        clicked()
        log)"),
              "[event nested, evaluated inside, local survives 6]");
}

TEST_F(ScriptBinding, RegisteredNamesAreUsableAsTypesInScripts) {
    // The typed overloads are tried by class: the Button is taken by the first, the plain Widget
    // by the second and the int by the untyped one.
    EXPECT_EQ(run(R"(
        def kind(Button b) { "button" }
        def kind(Widget w) { "widget" }
        def kind(x) { "other" }
        kind(Button("ok")) + " " + kind(GetControl("plain")) + " " + kind(1) + " " + to_string(is_type(Combo("combo"), "Widget")))"),
              "button widget other true");
}

}  // namespace
