#pragma once
// The syntax tree. Names are resolved when the parser builds it: locals of a
// function are slots of its frame, variables of enclosing functions that a lambda
// uses are captured cells, everything else is looked up among the engine's globals
// and functions (and remembered until the engine defines a new global name).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "script/Value.h"

namespace script {

class Engine;
struct FuncDecl;
struct Expr;

struct Frame {
    Engine& eng;
    Value* slots;
    const Value* captures;  // cells of the running closure
    const FuncDecl* fn;
    Value ret;
};

enum class Flow : uint8_t { Normal, Break, Continue, Return };

// Where an element is that a reference was taken to for a call (see elementCell):
// once the call is over and nothing else holds the element's cell, the element is
// a plain value again, so that calls leave no cells in the containers they read.
struct Lent {
    Value container;  // void: the reference was to no element
    Value key;        // a vector's index or a map's key
    const std::string* attribute = nullptr;  // an object's attribute
    // A string's character lent (the string is then the element above, if any):
    // what the call leaves in `character` (a cell) is written into the string that
    // the cell `text` holds, at `at`, unless it is still `was`.
    Value text;
    Value character;
    size_t at = 0;
    char was = 0;
};

// Where an assignment writes (Expr::target): the place it gives, or a string's
// character, which the assignment writes into `character` and putCharacter then
// puts into the string `text` at `at`.
struct Target {
    Value keep;  // holds what holds the place while the assignment writes
    Value text;  // void: the place is no character
    size_t at = 0;
    Value character;
    const Expr* names = nullptr;  // the expression whose value the string is
};

struct Node {
    int line = 0;
    virtual ~Node() = default;
};

struct Expr : Node {
    virtual Value eval(Frame& f) const = 0;
    // The place an assignment writes to; null when the expression is no place.
    // `keep` holds the container of an element until the write is done: the index
    // expression may have dropped every other reference to it.
    virtual Value* place(Frame& f, Value& keep) const;
    // The cell of the variable or element the expression names (it moves into a
    // cell the first time), so that a reference shares it; void when it names none.
    // A string's character, or what a.name gives when it calls a function, comes in
    // a cell of its own.
    virtual Value ref(Frame& f) const;
    // Makes the variable the expression names that cell; false when it names none.
    virtual bool rebind(Frame& f, Value cell) const;
    // ref for an argument of a call: an element's cell, and in `lent` where it is.
    // A string's character comes in a cell that `lent` writes back when the call
    // is over. Gives void only without evaluating anything.
    virtual Value lend(Frame& f, Lent& lent) const;
    // place for an assignment, a string's character included (in `t`).
    virtual Value* target(Frame& f, Target& t) const { return place(f, t.keep); }
    // A variable (local, captured or global): naming it again has no effects.
    virtual bool variable() const { return false; }
    // Evaluating it (or taking its place) runs no script code and changes nothing
    // but what it names: a literal, a variable, an element of one by such an index.
    virtual bool quiet() const { return variable(); }
    // Whether naming it again now (a second evaluation, its place or its cell)
    // runs no script code and changes nothing but what it names: quiet, or the
    // attribute of a quiet object that has that attribute now.
    virtual bool nameAgain(Frame&) const { return quiet(); }
};

struct Stmt : Node {
    virtual Flow exec(Frame& f) const = 0;
};

using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;

struct Param {
    std::string name;
    std::string type;  // empty: any type
};

// The memory of one evaluation's syntax tree, counted in the engine's limit for as
// long as a function of that tree lives.
struct TreeCharge {
    Meter* meter = nullptr;
    size_t bytes = 0;
    TreeCharge() = default;
    TreeCharge(const TreeCharge&) = delete;
    TreeCharge& operator=(const TreeCharge&) = delete;
    ~TreeCharge() { refund(meter, bytes); }
    // The parser has kept the tree within its budget: counted without a check.
    void take(Meter* m, size_t n) {
        m->retain();
        m->used += n;
        m->built += n;
        meter = m;
        bytes = n;
    }
};

struct FuncDecl {
    std::string name;
    std::shared_ptr<TreeCharge> tree;
    std::shared_ptr<const std::string> source;
    int line = 0;
    std::vector<Param> params;
    ExprPtr guard;
    StmtPtr body;
    uint32_t slotCount = 0;
    std::vector<char> captured;  // per slot: a lambda shares it, so it lives in a cell
    uint32_t captureCount = 0;
    std::string constructs;  // a constructor: the class whose object it makes, in `thisSlot`
    uint32_t thisSlot = 0;
    std::string where(int l) const { return *source + ":" + std::to_string(l); }
};

// ---- expressions
struct Literal : Expr {
    Value value;
    Value eval(Frame&) const override { return value; }
    bool quiet() const override { return true; }
};

struct Interpolation : Expr {
    std::vector<std::string> texts;  // texts[i] comes before parts[i]; one more text than parts
    std::vector<ExprPtr> parts;
    Value eval(Frame& f) const override;
};

struct LocalGet : Expr {
    bool variable() const override { return true; }
    uint32_t slot = 0;
    std::string name;
    Value eval(Frame& f) const override;
    Value* place(Frame& f, Value& keep) const override;
    Value ref(Frame& f) const override;
    bool rebind(Frame& f, Value cell) const override;
};

struct CaptureGet : Expr {
    bool variable() const override { return true; }
    uint32_t index = 0;
    std::string name;
    Value eval(Frame& f) const override;
    Value* place(Frame& f, Value& keep) const override;
    Value ref(Frame& f) const override;
};

struct GlobalGet : Expr {
    bool variable() const override { return true; }
    std::string name;
    mutable Value* var = nullptr;
    mutable uint64_t version = 0;
    Value* find(Frame& f) const;  // the global variable, or null
    Value eval(Frame& f) const override;
    Value* place(Frame& f, Value& keep) const override;
    Value ref(Frame& f) const override;
    bool rebind(Frame& f, Value cell) const override;
};

struct VectorLit : Expr {
    std::vector<ExprPtr> items;
    Value eval(Frame& f) const override;
};

struct RangeLit : Expr {
    ExprPtr from, to;
    Value eval(Frame& f) const override;
};

struct MapLit : Expr {
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
    Value eval(Frame& f) const override;
};

enum class Op : uint8_t {
    Add, Sub, Mul, Div, Mod, Shl, Shr, BitAnd, BitOr, BitXor,
    Eq, Ne, Lt, Le, Gt, Ge,
};
constexpr unsigned kOpCount = static_cast<unsigned>(Op::Ge) + 1;

// The operator's name as a script defines it (`+`), and its compound
// assignment's (`+=`; null for a comparison, which has none).
const char* opText(Op op);
const char* compoundText(Op op);

// The bits of Engine::scriptOperators: one per operator that a script defined,
// and above them one per compound assignment that a script defined.
constexpr uint32_t operatorBit(Op op) { return 1u << static_cast<unsigned>(op); }
constexpr uint32_t compoundBit(Op op) { return 1u << (kOpCount + static_cast<unsigned>(op)); }
static_assert(2 * kOpCount <= 32, "the operator bits fit in 32 bits");

// A flat chain (a + b + c ...) is a tree as deep as it is long: evaluation and
// destruction walk its left side in a loop, so its length costs no native stack.
struct Binary : Expr {
    Op op;
    bool chained = false;  // `left` is a Binary too
    ExprPtr left, right;
    ~Binary() override;
    Value eval(Frame& f) const override;
    Value apply(Frame& f, Value a, Value b) const;
};

struct Logical : Expr {
    bool isAnd = true;
    bool chained = false;  // `left` is a Logical too
    ExprPtr left, right;
    ~Logical() override;
    Value eval(Frame& f) const override;
};

// `?:` gives the operand it chose as it stands: a variable or an element stays a
// place, so that c ? a : b = 5 assigns to a or b.
struct Ternary : Expr {
    ExprPtr cond, yes, no;
    Value eval(Frame& f) const override;
    Value* place(Frame& f, Value& keep) const override;
    Value* target(Frame& f, Target& t) const override;
    Value ref(Frame& f) const override;
    const Expr& chosen(Frame& f) const;
};

struct Unary : Expr {
    char op;  // '-', '+', '!', '~'
    ExprPtr operand;
    Value eval(Frame& f) const override;
};

struct IncDec : Expr {
    bool increment = true;
    bool prefix = true;
    ExprPtr target;
    Value eval(Frame& f) const override;
};

struct Assign : Expr {
    bool hasOp = false;
    Op op = Op::Add;
    ExprPtr target, value;
    Value eval(Frame& f) const override;
    Value store(Frame& f, Value* p, Value& v) const;  // writes v (or *p op v) to the place p
};

struct RefAssign : Expr {
    ExprPtr target, value;
    Value eval(Frame& f) const override;
};

struct Index : Expr {
    ExprPtr object, index;
    Value eval(Frame& f) const override;
    Value* place(Frame& f, Value& keep) const override;
    Value* target(Frame& f, Target& t) const override;
    bool quiet() const override { return object->quiet() && index->quiet(); }
    bool nameAgain(Frame& f) const override { return object->nameAgain(f) && index->quiet(); }
    Value ref(Frame& f) const override;
    Value lend(Frame& f, Lent& lent) const override;
};

// f(args) where f is a name that is no local: a global function or variable.
// a.name without parentheses is also an attribute of a script object.
struct NameCall : Expr {
    GlobalGet callee;
    std::vector<ExprPtr> args;  // for a.f(b) the first argument is a
    bool method = false;
    bool parens = false;
    mutable Object* functions = nullptr;  // the overload set, cached with callee.version
    Value eval(Frame& f) const override;
    Value* place(Frame& f, Value& keep) const override;
    Value ref(Frame& f) const override;  // a.name: the attribute's cell; void for a call
    Value lend(Frame& f, Lent& lent) const override;
    bool nameAgain(Frame& f) const override;
    // The call or the attribute read; with `attribute`, a.name that reads an
    // attribute gives the attribute's cell, and `attribute` where it is.
    Value run(Frame& f, Lent* attribute) const;
};

// (expression)(args)
struct ValueCall : Expr {
    ExprPtr callee;
    std::vector<ExprPtr> args;
    Value eval(Frame& f) const override;
};

struct CaptureSource {
    bool fromCapture = false;  // else a slot of the creating frame
    uint32_t index = 0;
};

struct Lambda : Expr {
    std::shared_ptr<FuncDecl> decl;
    std::vector<CaptureSource> sources;
    Value eval(Frame& f) const override;
};

struct VarDecl;

// A declaration inside an expression (auto x = auto y = 4): declares, then gives
// the variable.
struct DeclExpr : Expr {
    std::unique_ptr<VarDecl> decl;
    ExprPtr variable;
    ~DeclExpr() override;
    Value eval(Frame& f) const override;
    Value* place(Frame& f, Value& keep) const override;
    Value ref(Frame& f) const override;
};

// namespace("name"): a global object whose attributes hold the namespace's
// functions and values.
struct NamespaceExpr : Expr {
    ExprPtr name;
    Value eval(Frame& f) const override;
};

// ---- statements
struct ExprStmt : Stmt {
    ExprPtr expr;
    Flow exec(Frame& f) const override;
};

struct VarDecl : Stmt {
    std::string name;
    bool global = false;  // top level or `global`: a named variable of the engine
    bool keyword = false;  // declared with `global`
    bool reference = false;  // var x := y, auto& x = y
    uint32_t slot = 0;
    ExprPtr init;
    Flow exec(Frame& f) const override;
};

struct Block : Stmt {
    std::vector<StmtPtr> stmts;
    Flow exec(Frame& f) const override;
};

// An else-if chain is one If after another in `otherwise`: run and freed in a loop.
struct If : Stmt {
    StmtPtr init;  // if (var x = f(); x > 2): declared before the condition
    ExprPtr cond;
    StmtPtr then, otherwise;
    bool elseIf = false;  // `otherwise` is an If
    ~If() override;
    Flow exec(Frame& f) const override;
};

struct Switch : Stmt {
    struct Case {
        ExprPtr value;  // null: default
        StmtPtr body;
    };
    ExprPtr subject;
    std::vector<Case> cases;
    Flow exec(Frame& f) const override;
};

struct While : Stmt {
    ExprPtr cond;
    StmtPtr body;
    Flow exec(Frame& f) const override;
};

struct For : Stmt {
    StmtPtr init;
    ExprPtr cond, step;
    StmtPtr body;
    Flow exec(Frame& f) const override;
};

struct ForRange : Stmt {
    uint32_t slot = 0;
    ExprPtr range;
    StmtPtr body;
    Flow exec(Frame& f) const override;
    Flow walkString(Frame& f, Value text) const;
};

struct Jump : Stmt {
    Flow flow;
    Flow exec(Frame&) const override { return flow; }
};

struct Return : Stmt {
    ExprPtr value;
    Flow exec(Frame& f) const override;
};

struct Catch {
    uint32_t slot = 0;
    bool bind = false;
    std::string type;  // empty: any value
    StmtPtr body;
    int line = 0;
};

struct Try : Stmt {
    StmtPtr body;
    std::vector<Catch> catches;
    StmtPtr finally;
    Flow exec(Frame& f) const override;
};

struct Throw : Stmt {
    ExprPtr value;
    Flow exec(Frame& f) const override;
};

struct Def : Stmt {
    std::shared_ptr<FuncDecl> decl;
    Flow exec(Frame& f) const override;
};

// attr Class::name, and the attributes of a class body.
struct AttrDecl : Stmt {
    std::string cls, name;
    Flow exec(Frame& f) const override;
};

// A parsed evaluation: its top level is a function without parameters whose
// top-level variables are globals.
struct Program {
    std::shared_ptr<FuncDecl> main;
};

}  // namespace script
