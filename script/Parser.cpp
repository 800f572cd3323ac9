/*
 * Turns a script's text into a syntax tree by recursive descent. The constructor lexes the whole
 * source at once, under a memory budget taken from the meter. parse() then reads statements until
 * the End token, with one method per grammar rule, each consuming tokens through peek() and
 * next(). fn_ points at the FnState of the function being read: its scopes of local names and
 * slots, its loop and switch counts, and, for a lambda, its captures resolved through the parent
 * states. Every node made through make() or newDecl() is charged, with the token bytes, against
 * the same budget. Every statement, expression and chain link counts a nesting level that nest()
 * bounds.
 */
#include "script/Parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "script/ScriptError.h"

namespace script {

namespace {

// One precedence level: up to four operator texts with their codes at the same index; a level with
// fewer leaves the rest null, which ends the scan in binary().
struct BinaryLevel {
    const char* ops[4];
    Op codes[4];
};

// Ordered from the loosest to the tightest binding, so binary(0) reads `|` and the last level
// reads `*`, `/` and `%`: `a | b + c * d` groups as `a | (b + (c * d))`, and `a < b == c` as `(a <
// b) == c`.
const BinaryLevel kLevels[] = {
    {{"|"}, {Op::BitOr}},
    {{"^"}, {Op::BitXor}},
    {{"&"}, {Op::BitAnd}},
    {{"==", "!="}, {Op::Eq, Op::Ne}},
    {{"<", "<=", ">", ">="}, {Op::Lt, Op::Le, Op::Gt, Op::Ge}},
    {{"<<", ">>"}, {Op::Shl, Op::Shr}},
    {{"+", "-"}, {Op::Add, Op::Sub}},
    {{"*", "/", "%"}, {Op::Mul, Op::Div, Op::Mod}},
};
// Eight levels; binary() at this index hands over to unary().
constexpr int kLevelCount = sizeof(kLevels) / sizeof(kLevels[0]);

struct CompoundOp {
    const char* text;
    Op op;
};
// Each compound operator names the binary operation applied to the target's old value and the
// right side; assignment() tries these after `=` and `:=`.
const CompoundOp kCompound[] = {
    {"+=", Op::Add}, {"-=", Op::Sub}, {"*=", Op::Mul}, {"/=", Op::Div}, {"%=", Op::Mod},
    {"<<=", Op::Shl}, {">>=", Op::Shr}, {"&=", Op::BitAnd}, {"|=", Op::BitOr}, {"^=", Op::BitXor},
};

// Refused both where a statement begins and where an expression's operand stands.
const char* const kUnsupported[] = {"do", "goto"};

// Whether an expression can be assigned, bound with `:=` or incremented. A NameCall counts only in
// the form `x.name`: a method link without parentheses whose one argument is the receiver, which
// reads an attribute.
bool isPlace(const Expr* e) {
    if (auto* c = dynamic_cast<const NameCall*>(e)) return c->method && !c->parens && c->args.size() == 1;
    // a conditional is the place it chooses; one that may choose no place is
    // refused when it runs (Ternary::target)
    if (auto* t = dynamic_cast<const Ternary*>(e)) return isPlace(t->yes.get()) || isPlace(t->no.get());
    return dynamic_cast<const LocalGet*>(e) || dynamic_cast<const CaptureGet*>(e) ||
           dynamic_cast<const GlobalGet*>(e) || dynamic_cast<const Index*>(e);
}

// Gives the parser's nesting count back when a chain is over whose links each
// counted a level (Parser::nest).
struct ChainDepth {
    unsigned& depth;
    unsigned value;
    // Runs on every exit, a throw included, so the levels a chain's links counted are given back
    // to the enclosing expression's count.
    ~ChainDepth() { depth = value; }
};

// What a node costs beyond its own size: the allocator's header and the pointer
// that holds it.
constexpr size_t kNodeOverhead = 24;

}  // namespace

// Charges the node's size plus overhead before allocating, so an oversized tree is refused before
// its memory is used. With a budget of 1000, 900 token bytes and no tree yet, a node of size 80
// adds 104 and makes 1004, which throws from tooLarge().
template <class T>
std::unique_ptr<T> Parser::make(int line) {
    treeBytes_ += sizeof(T) + kNodeOverhead;
    if (tokenBytes_ + treeBytes_ > budget_) tooLarge();
    auto n = std::make_unique<T>();
    n->line = line;
    return n;
}

// Counted as make() counts nodes. Each declaration keeps tree_, the object to which parse() later
// hands the counted tree bytes.
std::shared_ptr<FuncDecl> Parser::newDecl() {
    treeBytes_ += sizeof(FuncDecl) + kNodeOverhead;
    if (tokenBytes_ + treeBytes_ > budget_) tooLarge();
    auto d = std::make_shared<FuncDecl>();
    d->tree = tree_;
    return d;
}

// A ScriptLimitError rather than a ScriptError, placed at the current token's line; its text gives
// the budget that the text and tree together may use.
void Parser::tooLarge() const {
    throw ScriptLimitError(name_ + ":" + std::to_string(peek().line),
                           "the script is too large for the memory limit of the script run (" +
                               std::to_string(budget_) + " bytes left for its text and syntax tree)");
}

// Counts a level for one statement, expression or unary operand. If nest() throws here, the guard
// was never built and is never destroyed, which is why nest() undoes its own increment first.
Parser::DepthGuard::DepthGuard(Parser& parser) : p(parser) {
    p.nest();
}

// One more level of nesting: bounded by count, and by the native stack left when
// the parser runs inside a deep script (eval).
void Parser::nest() {
    // The level is taken back before throwing, because no guard or ChainDepth will give it back.
    if (++depth_ > maxNesting_) {
        --depth_;
        throw ScriptLimitError(name_ + ":" + std::to_string(peek().line),
                               "nesting too deep (more than " + std::to_string(maxNesting_) + " levels)");
    }
    // The frame address of this call, compared with the floor: a frame below it means the native
    // stack has grown past what may be used. A null floor skips the check.
    if (stackFloor_ && static_cast<const char*>(__builtin_frame_address(0)) < stackFloor_) {
        --depth_;
        throw ScriptLimitError(name_ + ":" + std::to_string(peek().line),
                               "nesting too deep (the native stack is used up)");
    }
}

// The budget is what the meter's limit leaves, but never less than `floor`: with a limit of 1000
// and 1200 used, what is left is 0, so a floor of 256 gives 256. A meter whose limit is 0 leaves
// budget_ as it stands. The Lexer gets the budget too, so an oversized text is refused while it is
// split, and its token bytes count toward the tree's check.
Parser::Parser(std::string_view source, std::string name, unsigned maxNesting, const char* stackFloor, Meter* meter,
               size_t floor)
    : name_(std::move(name)), source_(std::make_shared<const std::string>(name_)), maxNesting_(maxNesting),
      stackFloor_(stackFloor), meter_(meter) {
    if (meter_ && meter_->limit != 0)
        budget_ = std::max(meter_->limit > meter_->used ? meter_->limit - meter_->used : 0, floor);
    Lexer lexer(source, name_, 1, budget_);
    tokens_ = lexer.tokens();
    tokenBytes_ = lexer.bytes();
}

void Parser::fail(const std::string& message) const { fail(peek().line, message); }

// A plain ScriptError placed as name:line; the overload above takes the current token's line.
void Parser::fail(int line, const std::string& message) const {
    throw ScriptError(name_ + ":" + std::to_string(line), message);
}

// A look past the end gives the last token again, so lookahead never leaves the vector.
const Token& Parser::peek(size_t ahead) const {
    size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
}

// Returns the current token and advances, but stops at the last token, so calls at the end keep
// returning it.
const Token& Parser::next() {
    const Token& t = peek();
    if (pos_ < tokens_.size() - 1) ++pos_;
    return t;
}

bool Parser::isOp(const char* op, size_t ahead) const {
    const Token& t = peek(ahead);
    return t.type == Tok::Op && t.text == op;
}

bool Parser::isWord(const char* word, size_t ahead) const {
    const Token& t = peek(ahead);
    return t.type == Tok::Ident && t.text == word;
}

bool Parser::acceptOp(const char* op) {
    if (!isOp(op)) return false;
    next();
    return true;
}

// Names a token for error texts: words and operators by their text, literals only by their kind.
std::string Parser::describe(const Token& t) const {
    switch (t.type) {
        case Tok::End: return "the end of the script";
        case Tok::Ident: return "'" + t.text + "'";
        case Tok::Number: return "a number";
        case Tok::String: return "a string";
        case Tok::Char: return "a character";
        case Tok::Op: return "'" + t.text + "'";
    }
    return "?";
}

void Parser::expectOp(const char* op) {
    if (!acceptOp(op)) fail("expected '" + std::string(op) + "' but found " + describe(peek()));
}

// Returns the name and consumes it; anything else fails at the current line.
std::string Parser::expectIdent(const char* what) {
    if (peek().type != Tok::Ident) fail("expected " + std::string(what) + " but found " + describe(peek()));
    return next().text;
}

// Scopes are searched innermost first and, within one, newest first, so a shadowing name wins. A
// function with no parent state (the top level or a def) stops there and the name is global. In a
// lambda a known capture is reused; otherwise the parent resolves the name. A parent's local is
// flagged in the parent's `captured`, and a new capture records its source. A lambda in a lambda
// reading a def's local at slot 2: the def gets captured[2] = 1, the middle lambda's capture 0
// comes from local 2, and the inner's capture 0 comes from the middle's capture 0.
Parser::Resolved Parser::resolve(FnState* fs, const std::string& name) {
    for (auto s = fs->scopes.rbegin(); s != fs->scopes.rend(); ++s)
        for (auto n = s->names.rbegin(); n != s->names.rend(); ++n)
            if (n->first == name) return {Resolved::Local, n->second};
    if (!fs->parent) return {};
    for (size_t i = 0; i < fs->captureNames.size(); ++i)
        if (fs->captureNames[i] == name) return {Resolved::Capture, static_cast<uint32_t>(i)};
    Resolved outer = resolve(fs->parent, name);
    if (outer.kind == Resolved::None) return {};
    CaptureSource src;
    src.fromCapture = outer.kind == Resolved::Capture;
    src.index = outer.index;
    if (outer.kind == Resolved::Local) {
        auto& cap = fs->parent->decl->captured;
        if (cap.size() <= outer.index) cap.resize(outer.index + 1, 0);
        cap[outer.index] = 1;
    }
    fs->captureNames.push_back(name);
    fs->captureSources.push_back(src);
    fs->decl->captureCount = static_cast<uint32_t>(fs->captureNames.size());
    return {Resolved::Capture, static_cast<uint32_t>(fs->captureNames.size() - 1)};
}

// Only the innermost scope is checked, so a nested block may shadow an outer name. declare only
// grows slotCount, so each declaration in a function gets a slot of its own even after its scope
// ends. A line of 0 means the current token's line.
uint32_t Parser::declare(const std::string& name, int line) {
    for (const auto& n : fn_->scopes.back().names)
        if (n.first == name) fail(line ? line : peek().line, "'" + name + "' is already declared in this scope");
    uint32_t slot = fn_->decl->slotCount++;
    fn_->scopes.back().names.emplace_back(name, slot);
    return slot;
}

// Local, capture or, when neither resolves, global by name at run time.
ExprPtr Parser::nameExpr(const std::string& name, int line) {
    Resolved r = resolve(fn_, name);
    if (r.kind == Resolved::Local) {
        auto e = make<LocalGet>(line);
        e->slot = r.index;
        e->name = name;
        return e;
    }
    if (r.kind == Resolved::Capture) {
        auto e = make<CaptureGet>(line);
        e->index = r.index;
        e->name = name;
        return e;
    }
    auto e = make<GlobalGet>(line);
    e->name = name;
    return e;
}

// The main function is named after the evaluation and marked top level, so declarations outside
// any block become globals. `captured` gets a flag per slot, unset where no lambda took the local.
// fn_ is cleared because it points at this call's local state.
Program Parser::parse() {
    auto main = newDecl();
    main->name = name_;
    main->source = source_;
    main->line = 1;
    FnState state;
    state.decl = main.get();
    state.topLevel = true;
    fn_ = &state;
    auto body = make<Block>(1);
    while (peek().type != Tok::End) body->stmts.push_back(statement());
    main->body = std::move(body);
    main->captured.resize(main->slotCount, 0);
    fn_ = nullptr;
    // The tokens go with the parser; the tree stays, counted.
    if (meter_) tree_->take(meter_, treeBytes_);
    return Program{std::move(main)};
}

// Chooses the statement by its first token. The branches that return at once (def, class, attr,
// switch, if, while, for, try, `;`) take no trailing `;`; the rest accept one, and it is optional.
StmtPtr Parser::statement() {
    DepthGuard guard(*this);
    const Token& t = peek();
    int line = t.line;
    StmtPtr s;
    if (t.type == Tok::Op && t.text == "{") {
        s = bodyBlock();
    } else if (t.type == Tok::Op && t.text == ";") {
        next();
        return make<Block>(line);
    } else if (t.type == Tok::Ident) {
        const std::string& w = t.text;
        for (const char* u : kUnsupported)
            if (w == u) fail("'" + w + "' is not supported by this engine");
        if (w == "def") return def();
        if (w == "class") {
            // An empty scope list inside a top-level state means no block is open; a def body
            // always has its parameter scope open.
            if (!fn_->topLevel || !fn_->scopes.empty()) fail("a class is declared outside any block or function");
            return classDecl();
        }
        if (w == "attr") return attrDecl();
        if (w == "switch") return switchStmt();
        if (w == "case" || w == "default") fail("'" + w + "' outside a switch");
        if (w == "if") return ifStmt();
        if (w == "while") return whileStmt();
        if (w == "for") return forStmt();
        if (w == "try") return tryStmt();
        if (w == "var" || w == "auto") s = varDecl(false);
        else if (w == "global") s = varDecl(true);
        else if (w == "break" || w == "continue") {
            next();
            // `break` needs a loop or a switch, `continue` a loop: in a switch outside any loop,
            // `break` passes while `continue` fails.
            if (fn_->loops == 0 && (w == "continue" || fn_->switches == 0))
                fail(line, "'" + w + "' outside a loop" + (w == "break" ? " or switch" : ""));
            auto j = make<Jump>(line);
            j->flow = w == "break" ? Flow::Break : Flow::Continue;
            s = std::move(j);
        } else if (w == "return") {
            next();
            auto r = make<Return>(line);
            // a return at the end of its line returns nothing
            if (!isOp(";") && !isOp("}") && peek().type != Tok::End && !peek().startsLine) r->value = expression();
            s = std::move(r);
        } else if (w == "throw") {
            next();
            auto th = make<Throw>(line);
            th->value = expression();
            s = std::move(th);
        }
    }
    if (!s) {
        auto e = make<ExprStmt>(line);
        e->expr = expression();
        s = std::move(e);
    }
    // A `;` is optional: a statement may end at its line's end instead.
    acceptOp(";");
    return s;
}

// Opens no scope; callers that need one use bodyBlock(). An unclosed block is reported at the line
// where it opened.
std::unique_ptr<Block> Parser::block() {
    int line = peek().line;
    expectOp("{");
    auto b = make<Block>(line);
    while (!isOp("}")) {
        if (peek().type == Tok::End) fail(line, "block opened here is never closed");
        b->stmts.push_back(statement());
    }
    next();
    return b;
}

// A block with a scope of its own, so its declarations end with it.
std::unique_ptr<Block> Parser::bodyBlock() {
    fn_->scopes.emplace_back();
    auto b = block();
    fn_->scopes.pop_back();
    return b;
}

// Consumes the keyword first. `auto& x = y` and `x := y` both make a reference. A global takes no
// slot. Only implicit top-level globals are checked for repeats here; a declaration with `global`
// may repeat.
StmtPtr Parser::varDecl(bool global) {
    int line = next().line;
    auto d = make<VarDecl>(line);
    if (acceptOp("&")) d->reference = true;  // auto& x = y: x is y
    d->name = expectIdent("a variable name");
    if (acceptOp("=")) d->init = expression();
    else if (acceptOp(":=")) {
        d->reference = true;
        d->init = expression();
    }
    // At the top level of an evaluation, variables outside any block are globals.
    d->global = global || (fn_->topLevel && fn_->scopes.empty());
    d->keyword = global;
    if (!d->global) d->slot = declare(d->name, line);
    else if (!global) {
        // a name declared twice at the top level of one evaluation (evaluating a
        // script again declares its globals anew)
        if (!topNames_.insert(d->name).second) fail(line, "'" + d->name + "' is already declared in this scope");
    }
    return d;
}

// A parameter is a name, or a type word then the name: `(int x, y)` gives x typed int and y
// untyped. A leading `const` is skipped. A name used twice is refused.
std::vector<Param> Parser::params() {
    std::vector<Param> ps;
    expectOp("(");
    if (acceptOp(")")) return ps;
    while (true) {
        Param p;
        if (isWord("const")) next();
        p.name = expectIdent("a parameter name");
        if (acceptOp("&")) {
        }
        if (peek().type == Tok::Ident) {
            p.type = p.name;
            p.name = next().text;
        }
        for (const auto& other : ps)
            if (other.name == p.name) fail("parameter '" + p.name + "' appears twice");
        ps.push_back(std::move(p));
        if (acceptOp(")")) break;
        expectOp(",");
    }
    return ps;
}

// Only a lambda gets the enclosing state as parent: a def body cannot see the enclosing locals,
// and the names it does not declare are globals. A method gets `this`, typed by its class, as its
// first parameter. A constructor instead declares `this` as a local after the parameters and
// records its slot. A non-null `guard` only enables the `: condition` form; the condition goes to
// decl->guard. fn_ is restored on a throw because it would point at this call's local state.
std::shared_ptr<FuncDecl> Parser::function(std::string name, int line, bool lambda, ExprPtr* guard,
                                           const std::string& cls, bool constructor) {
    auto decl = newDecl();
    decl->name = std::move(name);
    decl->source = source_;
    decl->line = line;
    FnState state;
    state.decl = decl.get();
    state.parent = lambda ? fn_ : nullptr;
    FnState* outer = fn_;
    state.cls = cls;
    // def Class::name { ... }: a method without a parameter list takes none
    if (!(!cls.empty() && isOp("{"))) decl->params = params();
    for (const auto& p : decl->params)
        if (!cls.empty() && p.name == "this") fail(line, "a parameter of a method cannot be named 'this'");
    if (!cls.empty() && !constructor) decl->params.insert(decl->params.begin(), Param{"this", cls});
    fn_ = &state;
    try {
        state.scopes.emplace_back();
        for (const auto& p : decl->params) declare(p.name);
        if (constructor) {
            decl->constructs = cls;
            decl->thisSlot = declare("this");
        }
        if (guard && acceptOp(":")) decl->guard = expression();
        decl->body = bodyBlock();
    } catch (...) {
        fn_ = outer;
        throw;
    }
    fn_ = outer;
    decl->captured.resize(decl->slotCount, 0);
    return decl;
}

// `def Class::Class` declares a constructor, `def Class::name` a method, and a plain name a free
// function.
StmtPtr Parser::def() {
    int line = next().line;
    std::string name = expectIdent("a function name");
    std::string cls;
    if (acceptOp("::")) {
        // def Class::method() adds a method to a class; def Class::Class() its constructor
        cls = std::move(name);
        name = expectIdent("a method name after '::'");
    }
    auto d = make<Def>(line);
    ExprPtr unused;
    d->decl = function(name, line, false, &unused, cls, !cls.empty() && name == cls);
    return d;
}

// `attr Class::name` declares an attribute of a class outside its body.
StmtPtr Parser::attrDecl() {
    int line = next().line;
    auto a = make<AttrDecl>(line);
    a->cls = expectIdent("a class name");
    expectOp("::");
    a->name = expectIdent("an attribute name");
    acceptOp(";");
    return a;
}

// The class body becomes a Block of AttrDecl and Def statements. `attr`, `var` and `auto` all
// declare attributes, and a function named after the class is its constructor. The body opens no
// scope, since it declares only attributes and functions.
StmtPtr Parser::classDecl() {
    int line = next().line;
    std::string cls = expectIdent("a class name");
    auto body = make<Block>(line);
    expectOp("{");
    while (!acceptOp("}")) {
        if (peek().type == Tok::End) fail(line, "class opened here is never closed");
        if (acceptOp(";")) continue;
        int at = peek().line;
        if (isWord("attr") || isWord("var") || isWord("auto")) {
            next();
            auto a = make<AttrDecl>(at);
            a->cls = cls;
            a->name = expectIdent("an attribute name");
            body->stmts.push_back(std::move(a));
        } else if (isWord("def")) {
            next();
            std::string name = expectIdent("a method name");
            auto d = make<Def>(at);
            ExprPtr unused;
            d->decl = function(name, at, false, &unused, cls, name == cls);
            body->stmts.push_back(std::move(d));
        } else {
            fail("a class holds attributes and functions, not " + describe(peek()));
        }
    }
    return body;
}

// The switch count lets a `break` in a case body pass the check in statement(). Each case's value
// stands in parentheses, and each body gets a scope of its own.
StmtPtr Parser::switchStmt() {
    int line = next().line;
    auto s = make<Switch>(line);
    expectOp("(");
    s->subject = expression();
    expectOp(")");
    expectOp("{");
    ++fn_->switches;
    bool seenDefault = false;
    while (!acceptOp("}")) {
        if (peek().type == Tok::End) fail(line, "switch opened here is never closed");
        Switch::Case c;
        if (isWord("case")) {
            next();
            expectOp("(");
            c.value = expression();
            expectOp(")");
        } else if (isWord("default")) {
            if (seenDefault) fail("a switch has one 'default'");
            seenDefault = true;
            next();
        } else {
            fail("expected 'case' or 'default' but found " + describe(peek()));
        }
        c.body = bodyBlock();
        s->cases.push_back(std::move(c));
    }
    --fn_->switches;
    return s;
}

StmtPtr Parser::ifStmt() {
    // An else-if chain is read in a loop: its length is no nesting.
    int line = next().line;
    // The chain's If nodes hang from one another through `otherwise` with elseIf set; `s` walks
    // down the chain while `first` is returned.
    auto first = make<If>(line);
    If* s = first.get();
    // With `if (var x = f(); x) ... else if (x > 1) ...` the second condition still sees x,
    // because its scope stays open until the chain ends.
    size_t initScopes = 0;  // each declaration before a condition is seen by every branch after it
    while (true) {
        expectOp("(");
        if (isWord("var") || isWord("auto")) {
            fn_->scopes.emplace_back();
            ++initScopes;
            s->init = varDecl(false);
            expectOp(";");
        }
        s->cond = expression();
        expectOp(")");
        // A bare statement as a branch gets its own scope, so a declaration there does not reach
        // the other branch or what follows.
        fn_->scopes.emplace_back();
        s->then = statement();
        fn_->scopes.pop_back();
        if (!isWord("else")) break;
        next();
        if (isWord("if")) {
            auto elseIf = make<If>(next().line);
            If* nextIf = elseIf.get();
            s->otherwise = std::move(elseIf);
            s->elseIf = true;
            s = nextIf;
            continue;
        }
        fn_->scopes.emplace_back();
        s->otherwise = statement();
        fn_->scopes.pop_back();
        break;
    }
    for (; initScopes > 0; --initScopes) fn_->scopes.pop_back();
    return first;
}

// The loop count lets break and continue pass inside the body, and the body's scope keeps its
// declarations from outliving each statement.
StmtPtr Parser::whileStmt() {
    int line = next().line;
    auto s = make<While>(line);
    expectOp("(");
    s->cond = expression();
    expectOp(")");
    ++fn_->loops;
    fn_->scopes.emplace_back();
    s->body = statement();
    fn_->scopes.pop_back();
    --fn_->loops;
    return s;
}

// The scope opened here holds the loop variable, and the body gets one more inside it.
StmtPtr Parser::forStmt() {
    int line = next().line;
    expectOp("(");
    fn_->scopes.emplace_back();
    StmtPtr result;
    // Lookahead tells a range loop from a counting one: in `for (auto x : v)` nameAt is 1, peek(1)
    // is the name and peek(2) the colon; `for (x : v)` has both one position earlier.
    size_t nameAt = (isWord("var") || isWord("auto")) ? 1 : 0;
    if (peek(nameAt).type == Tok::Ident && isOp(":", nameAt + 1)) {
        pos_ += nameAt;
        auto s = make<ForRange>(line);
        std::string name = next().text;
        next();
        s->range = expression();
        expectOp(")");
        // Declared only after the range expression is read, so a name in that expression still
        // means the outer variable.
        s->slot = declare(name);
        ++fn_->loops;
        fn_->scopes.emplace_back();
        s->body = statement();
        fn_->scopes.pop_back();
        --fn_->loops;
        result = std::move(s);
    } else {
        auto s = make<For>(line);
        if (!isOp(";")) {
            // Unlike varDecl(), this form takes no `&` or `:=`. The name is declared after its
            // initializer, so `var i = i` reads an outer i.
            if (isWord("var") || isWord("auto")) {
                auto d = make<VarDecl>(peek().line);
                next();
                d->name = expectIdent("a variable name");
                if (acceptOp("=")) d->init = expression();
                d->slot = declare(d->name);
                s->init = std::move(d);
            } else {
                auto e = make<ExprStmt>(peek().line);
                e->expr = expression();
                s->init = std::move(e);
            }
        }
        expectOp(";");
        if (!isOp(";")) s->cond = expression();
        expectOp(";");
        if (!isOp(")")) s->step = expression();
        expectOp(")");
        ++fn_->loops;
        fn_->scopes.emplace_back();
        s->body = statement();
        fn_->scopes.pop_back();
        --fn_->loops;
        result = std::move(s);
    }
    fn_->scopes.pop_back();
    return result;
}

// Catches are read in order. `catch (e)` binds the value, `catch (Type e)` also records a type,
// and a bare `catch` binds nothing. Each catch has a scope holding its name and a body scope
// inside it.
StmtPtr Parser::tryStmt() {
    int line = next().line;
    auto s = make<Try>(line);
    s->body = bodyBlock();
    while (isWord("catch")) {
        Catch c;
        c.line = next().line;
        fn_->scopes.emplace_back();
        if (acceptOp("(")) {
            std::string first = expectIdent("a name for the caught value");
            if (peek().type == Tok::Ident) {
                c.type = first;
                first = next().text;
            }
            c.bind = true;
            c.slot = declare(first);
            expectOp(")");
        }
        c.body = bodyBlock();
        fn_->scopes.pop_back();
        s->catches.push_back(std::move(c));
    }
    if (isWord("finally")) {
        next();
        s->finally = bodyBlock();
    }
    if (s->catches.empty() && !s->finally) fail("'try' without 'catch' or 'finally'");
    return s;
}

// Counts one level per expression, so parentheses and nested arguments are bounded like blocks.
ExprPtr Parser::expression() {
    DepthGuard guard(*this);
    return assignment();
}

// The right side goes back through expression(), so `a = b = c` assigns c to b and then b to a.
ExprPtr Parser::assignment() {
    ExprPtr left = ternary();
    const Token& t = peek();
    if (t.type != Tok::Op) return left;
    int line = t.line;
    if (t.text == "=") {
        if (!isPlace(left.get())) fail("the left side of '=' is not a variable or element");
        next();
        auto a = make<Assign>(line);
        a->target = std::move(left);
        a->value = expression();
        return a;
    }
    if (t.text == ":=") {
        // `:=` refuses a conditional even though isPlace() accepts one for `=`.
        if (!isPlace(left.get()) || dynamic_cast<const Ternary*>(left.get())) fail("the left side of ':=' is not a variable or element");
        next();
        auto a = make<RefAssign>(line);
        a->target = std::move(left);
        a->value = expression();
        return a;
    }
    // A compound assignment is an Assign with hasOp set: `x += 2` applies Add to x's value and 2.
    for (const auto& c : kCompound) {
        if (t.text == c.text) {
            if (!isPlace(left.get())) fail("the left side of '" + t.text + "' is not a variable or element");
            next();
            auto a = make<Assign>(line);
            a->hasOp = true;
            a->op = c.op;
            a->target = std::move(left);
            a->value = expression();
            return a;
        }
    }
    return left;
}

// The language groups `?:` to the left: a ? b : c ? d : e is (a ? b : c) ? d : e.
// Its last operand reaches as far as `||` does, so an assignment after it
// (a ? b : c = d) assigns to the whole conditional: to b or c, whichever it
// chooses. Between `?` and `:` any expression stands. Each link of a chain holds
// the one before it: links count as nesting, as nested conditionals did.
ExprPtr Parser::ternary() {
    ExprPtr e = logicalOr();
    // Each `?` link counts a level through nest(); ChainDepth gives them all back when the chain
    // is read: `a ? b : c ? d : e` reaches two levels above outer, then returns to it.
    const unsigned outer = depth_;
    const ChainDepth restore{depth_, outer};
    while (isOp("?")) {
        nest();
        auto t = make<Ternary>(next().line);
        t->cond = std::move(e);
        t->yes = expression();
        expectOp(":");
        t->no = logicalOr();
        e = std::move(t);
    }
    return e;
}

// Groups to the left. `chained` tells that the left operand is itself a Logical, of either kind:
// `a && b || c` reads as Or(And(a, b), c) with chained set.
ExprPtr Parser::logicalOr() {
    ExprPtr left = logicalAnd();
    while (isOp("||")) {
        auto l = make<Logical>(next().line);
        l->isAnd = false;
        l->chained = dynamic_cast<Logical*>(left.get()) != nullptr;
        l->left = std::move(left);
        l->right = logicalAnd();
        left = std::move(l);
    }
    return left;
}

ExprPtr Parser::logicalAnd() {
    ExprPtr left = binary(0);
    while (isOp("&&")) {
        auto l = make<Logical>(next().line);
        l->chained = dynamic_cast<Logical*>(left.get()) != nullptr;
        l->left = std::move(left);
        l->right = binary(0);
        left = std::move(l);
    }
    return left;
}

// Each level reads its operands one level tighter, and the loop groups to the left: `a - b - c` is
// (a - b) - c, the outer node marked chained. Only one text of a level can match, since they
// differ.
ExprPtr Parser::binary(int level) {
    if (level == kLevelCount) return unary();
    ExprPtr left = binary(level + 1);
    while (true) {
        const Token& t = peek();
        if (t.type != Tok::Op) return left;
        const BinaryLevel& lv = kLevels[level];
        int found = -1;
        for (int i = 0; i < 4 && lv.ops[i]; ++i)
            if (t.text == lv.ops[i]) found = i;
        if (found < 0) return left;
        // a sign that begins a line begins a statement of its own
        if (t.startsLine && (lv.codes[found] == Op::Add || lv.codes[found] == Op::Sub)) return left;
        auto b = make<Binary>(next().line);
        b->op = lv.codes[found];
        b->chained = dynamic_cast<Binary*>(left.get()) != nullptr;
        b->left = std::move(left);
        b->right = binary(level + 1);
        left = std::move(b);
    }
}

// Prefix operators read their operand through unary() again, so `- -x` and `!~x` nest. A guard is
// taken per operator, so a long run of them counts as deep nesting. `++` checks its target only
// after reading it, so `++a[i]` and `++x.y` pass.
ExprPtr Parser::unary() {
    DepthGuard guard(*this);
    const Token& t = peek();
    if (t.type == Tok::Op) {
        int line = t.line;
        if (t.text == "-" || t.text == "+" || t.text == "!" || t.text == "~") {
            char op = t.text[0];
            next();
            auto u = make<Unary>(line);
            u->op = op;
            u->operand = unary();
            return u;
        }
        if (t.text == "++" || t.text == "--") {
            bool inc = t.text == "++";
            next();
            auto u = make<IncDec>(line);
            u->increment = inc;
            u->target = unary();
            if (!isPlace(u->target.get())) fail(line, "'" + std::string(inc ? "++" : "--") + "' needs a variable or element");
            return u;
        }
    }
    return postfix(primary());
}

// An empty list is `()`; otherwise arguments are separated by commas and the list must end with
// `)`.
std::vector<ExprPtr> Parser::callArgs() {
    std::vector<ExprPtr> args;
    expectOp("(");
    if (acceptOp(")")) return args;
    while (true) {
        args.push_back(expression());
        if (acceptOp(")")) break;
        expectOp(",");
    }
    return args;
}

ExprPtr Parser::postfix(ExprPtr e) {
    // Each call, index or method link holds the one before it: a chain is as deep
    // as it is long, so its links count as nesting.
    const unsigned outer = depth_;
    const ChainDepth restore{depth_, outer};
    while (true) {
        const Token& t = peek();
        if (t.type != Tok::Op) return e;
        // A call, an index or an increment that begins a line begins a statement
        // of its own; a method call goes on across the line.
        if (t.startsLine && t.text != ".") return e;
        int line = t.line;
        if (t.text == "(" || t.text == "[" || t.text == ".") nest();
        if (t.text == "(") {
            // A call on an unresolved name becomes a NameCall, looked up by name when it runs. A
            // call on anything else, such as a local holding a lambda or `f()()`, becomes a
            // ValueCall of the computed value.
            if (auto* g = dynamic_cast<GlobalGet*>(e.get())) {
                auto c = make<NameCall>(line);
                c->callee.name = g->name;
                c->callee.line = g->line;
                c->parens = true;
                c->args = callArgs();
                e = std::move(c);
            } else {
                auto c = make<ValueCall>(line);
                c->callee = std::move(e);
                c->args = callArgs();
                e = std::move(c);
            }
        } else if (t.text == "[") {
            next();
            auto i = make<Index>(line);
            i->object = std::move(e);
            i->index = expression();
            expectOp("]");
            e = std::move(i);
        } else if (t.text == ".") {
            next();
            // `x.f(a)` is a call of f with the receiver x as its first argument; `x.f` without
            // parentheses keeps only the receiver, which isPlace() treats as an attribute.
            auto c = make<NameCall>(line);
            c->callee.name = expectIdent("a function name after '.'");
            c->callee.line = line;
            c->method = true;
            c->args.push_back(std::move(e));
            if (isOp("(")) {
                c->parens = true;
                for (auto& a : callArgs()) c->args.push_back(std::move(a));
            }
            e = std::move(c);
        } else if (t.text == "++" || t.text == "--") {
            // A `++` after something that cannot be incremented is left unread for the caller.
            if (!isPlace(e.get())) return e;
            auto u = make<IncDec>(line);
            u->increment = t.text == "++";
            u->prefix = false;
            u->target = std::move(e);
            next();
            e = std::move(u);
        } else {
            return e;
        }
    }
}

// Splits the raw text of a string at each `${...}`. The pieces between are unescaped, and the
// expressions are parsed in the current function, so their names resolve to its locals and
// captures. `"a${x}b"` gives texts "a" and "b" and the one part x: there is one more text than
// there are parts, and text k comes before part k.
ExprPtr Parser::stringLiteral(const Token& t) {
    const std::string& raw = t.text;
    std::vector<std::string> texts;
    std::vector<ExprPtr> parts;
    std::string pending;
    int line = t.line;
    // unescape throws a bare message; this gives it the place, at the line counted so far within
    // the string.
    auto flushText = [&](std::string_view piece) {
        try {
            pending += unescape(piece);
        } catch (const std::string& m) {
            fail(line, m);
        }
    };
    size_t i = 0, textStart = 0;
    while (i < raw.size()) {
        if (raw[i] == '\\') {
            // An escaped character is passed over whole, so `\$` before `{` starts no
            // interpolation.
            i += 2;
            continue;
        }
        if (raw[i] == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
            flushText(std::string_view(raw).substr(textStart, i - textStart));
            size_t start = i + 2, j = start;
            int depth = 1;
            while (j < raw.size()) {
                // A quoted string inside the expression is skipped, so a brace within it neither
                // opens nor closes.
                if (raw[j] == '"') {
                    ++j;
                    while (j < raw.size() && raw[j] != '"') {
                        if (raw[j] == '\\') ++j;
                        ++j;
                    }
                } else if (raw[j] == '{') {
                    ++depth;
                } else if (raw[j] == '}' && --depth == 0) {
                    break;
                }
                ++j;
            }
            if (j >= raw.size()) fail(line, "'${' without its '}' in a string");
            // Parse the inner expression with this parser's scopes.
            std::vector<Token> inner = Lexer(std::string_view(raw).substr(start, j - start), name_, line).tokens(true);
            std::vector<Token> saved;
            // Swapping rather than copying keeps `t` and `raw`, which refer into the outer tokens,
            // valid while the inner ones are read; they are swapped back on success and on a
            // throw.
            saved.swap(tokens_);
            size_t savedPos = pos_;
            tokens_ = std::move(inner);
            pos_ = 0;
            ExprPtr e;
            try {
                e = expression();
                if (peek().type != Tok::End) fail("unexpected " + describe(peek()) + " in '${...}'");
            } catch (...) {
                tokens_.swap(saved);
                pos_ = savedPos;
                throw;
            }
            tokens_.swap(saved);
            pos_ = savedPos;
            texts.push_back(std::move(pending));
            pending.clear();
            parts.push_back(std::move(e));
            i = j + 1;
            textStart = i;
            continue;
        }
        if (raw[i] == '\n') ++line;
        ++i;
    }
    flushText(std::string_view(raw).substr(textStart));
    // A string without interpolation is a plain literal of its unescaped text.
    if (parts.empty()) {
        auto l = make<Literal>(t.line);
        l->value = Value(std::move(pending));
        return l;
    }
    texts.push_back(std::move(pending));
    auto s = make<Interpolation>(t.line);
    s->texts = std::move(texts);
    s->parts = std::move(parts);
    return s;
}

// A lambda is `fun [names](params) { body }`; the bracketed list is read only for its syntax.
ExprPtr Parser::lambda() {
    int line = next().line;
    if (acceptOp("[")) {
        // The capture list names variables of the enclosing function; every variable
        // that the body uses is captured anyway.
        while (!acceptOp("]")) {
            expectIdent("a captured name");
            if (!isOp("]")) expectOp(",");
        }
    }
    auto l = make<Lambda>(line);
    FnState* outer = fn_;
    auto decl = newDecl();
    // Parsed through function() with this state as parent; the capture sources are
    // read back from the lambda's own state, so build it here.
    decl->name = "lambda";
    decl->source = source_;
    decl->line = line;
    decl->params = params();
    FnState state;
    state.decl = decl.get();
    // With the enclosing state as parent, resolve() turns the outer names the body uses into
    // captures of this state.
    state.parent = outer;
    fn_ = &state;
    try {
        state.scopes.emplace_back();
        for (const auto& p : decl->params) declare(p.name);
        decl->body = bodyBlock();
    } catch (...) {
        fn_ = outer;
        throw;
    }
    fn_ = outer;
    decl->captured.resize(decl->slotCount, 0);
    // The capture sources are copied to the node, in capture order.
    l->sources = state.captureSources;
    l->decl = std::move(decl);
    return l;
}

// Handles the words that are expressions of their own and returns null for any other word, which
// primary() then reads as a name.
ExprPtr Parser::word(const Token& t) {
    const std::string& w = t.text;
    const int line = t.line;
    // varDecl() consumes the `var` itself. The node holds the declaration and a read of the new
    // variable, resolved after it is declared, so the expression's value is that variable.
    if (w == "var" || w == "auto") {
        auto d = make<DeclExpr>(line);
        StmtPtr decl = varDecl(false);
        d->decl.reset(static_cast<VarDecl*>(decl.release()));
        d->variable = nameExpr(d->decl->name, line);
        return d;
    }
    if (w == "namespace") {
        next();
        auto n = make<NamespaceExpr>(line);
        expectOp("(");
        n->name = expression();
        expectOp(")");
        return n;
    }
    auto literal = [&](Value v) {
        next();
        auto l = make<Literal>(line);
        l->value = std::move(v);
        return l;
    };
    if (w == "Infinity") return literal(Value(std::numeric_limits<double>::infinity()));
    // The line of the word itself.
    if (w == "__LINE__") return literal(Value(line));
    if (w == "__FILE__") return literal(Value(name_));
    if (w == "__FUNC__" || w == "__CLASS__") {
        // the function or class the text stands in; a lambda stands in its enclosing one
        std::string found;
        // Walks out through lambdas: a state with no parent that is not the top level is a def,
        // whose name is the function's. `__CLASS__` takes the first class name found, and the top
        // level has neither.
        for (FnState* s = fn_; s && found.empty(); s = s->parent) {
            if (w == "__CLASS__") found = s->cls;
            else if (!s->topLevel && !s->parent) found = s->decl->name;
        }
        if (found.empty()) found = w == "__FUNC__" ? "NOT_IN_FUNCTION" : "NOT_IN_CLASS";
        return literal(Value(found));
    }
    return nullptr;
}

// Number and character tokens already hold their Value.
ExprPtr Parser::primary() {
    const Token& t = peek();
    int line = t.line;
    switch (t.type) {
        case Tok::Number:
        case Tok::Char: {
            auto l = make<Literal>(line);
            l->value = next().number;
            return l;
        }
        case Tok::String: {
            const Token& s = next();
            return stringLiteral(s);
        }
        case Tok::Ident: {
            if (t.text == "true" || t.text == "false") {
                auto l = make<Literal>(line);
                l->value = Value(next().text == "true");
                return l;
            }
            if (t.text == "fun") return lambda();
            if (ExprPtr special = word(t)) return special;
            // These words begin statements, so an expression that meets one fails here rather than
            // reading it as a variable.
            static const char* const kStatementWords[] = {"def", "global", "if", "else", "while",
                                                          "for", "try", "catch", "finally", "return", "break",
                                                          "continue", "throw", "class", "attr", "switch",
                                                          "case", "default"};
            for (const char* w : kStatementWords)
                if (t.text == w) fail("'" + t.text + "' cannot stand inside an expression");
            for (const char* u : kUnsupported)
                if (t.text == u) fail("'" + t.text + "' is not supported by this engine");
            std::string name = next().text;
            return nameExpr(name, line);
        }
        case Tok::Op: {
            if (t.text == "(") {
                next();
                ExprPtr e = expression();
                expectOp(")");
                return e;
            }
            // The bracket's contents choose the literal: `[]` is an empty vector and `[:]` an
            // empty map. A colon after the first expression makes a map of `key: value` pairs, `[a
            // .. b]` makes a range, and otherwise the items form a vector.
            if (t.text == "[") {
                next();
                if (acceptOp("]")) return make<VectorLit>(line);
                if (isOp(":") && isOp("]", 1)) {
                    next();
                    next();
                    return make<MapLit>(line);
                }
                ExprPtr first = expression();
                if (acceptOp(":")) {
                    auto m = make<MapLit>(line);
                    ExprPtr v = expression();
                    m->items.emplace_back(std::move(first), std::move(v));
                    while (acceptOp(",")) {
                        ExprPtr k = expression();
                        expectOp(":");
                        ExprPtr val = expression();
                        m->items.emplace_back(std::move(k), std::move(val));
                    }
                    expectOp("]");
                    return m;
                }
                if (acceptOp("..")) {
                    auto r = make<RangeLit>(line);
                    r->from = std::move(first);
                    r->to = expression();
                    expectOp("]");
                    return r;
                }
                auto v = make<VectorLit>(line);
                v->items.push_back(std::move(first));
                while (acceptOp(",")) v->items.push_back(expression());
                expectOp("]");
                return v;
            }
            break;
        }
        default: break;
    }
    fail("expected an expression but found " + describe(t));
}

}  // namespace script
