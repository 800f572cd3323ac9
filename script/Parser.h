#pragma once
// Builds the syntax tree of one evaluation from its tokens and resolves its names.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "script/Ast.h"
#include "script/Lexer.h"

namespace script {

class Parser {
public:
    // `maxNesting` bounds the nesting of blocks and expressions; `stackFloor`, when
    // set, is the lowest native stack address the parser may reach.
    // With `meter`, the tokens and the tree must fit in what its limit leaves, and
    // the tree stays counted in it while a function of this evaluation lives.
    // `floor` is the budget a host's evaluation has even when the script's values
    // fill the limit, so that the host can still run its handlers.
    Parser(std::string_view source, std::string name, unsigned maxNesting, const char* stackFloor = nullptr,
           Meter* meter = nullptr, size_t floor = 0);
    Program parse();

private:
    struct Scope {
        std::vector<std::pair<std::string, uint32_t>> names;
    };
    struct FnState {
        FuncDecl* decl = nullptr;
        FnState* parent = nullptr;  // set for lambdas: their enclosing function
        std::vector<Scope> scopes;
        std::vector<std::string> captureNames;
        std::vector<CaptureSource> captureSources;
        std::string cls;  // the class of a method or constructor
        int loops = 0;
        int switches = 0;
        bool topLevel = false;
    };
    struct Resolved {
        enum { None, Local, Capture } kind = None;
        uint32_t index = 0;
    };
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser);
        ~DepthGuard() { --p.depth_; }
    };

    template <class T>
    std::unique_ptr<T> make(int line);
    std::shared_ptr<FuncDecl> newDecl();
    [[noreturn]] void tooLarge() const;
    [[noreturn]] void fail(const std::string& message) const;
    [[noreturn]] void fail(int line, const std::string& message) const;
    const Token& peek(size_t ahead = 0) const;
    const Token& next();
    bool isOp(const char* op, size_t ahead = 0) const;
    bool isWord(const char* word, size_t ahead = 0) const;
    bool acceptOp(const char* op);
    void expectOp(const char* op);
    std::string expectIdent(const char* what);
    std::string describe(const Token& t) const;

    Resolved resolve(FnState* fs, const std::string& name);
    uint32_t declare(const std::string& name, int line = 0);  // refused when the scope has the name
    ExprPtr nameExpr(const std::string& name, int line);

    StmtPtr statement();
    std::unique_ptr<Block> block();
    std::unique_ptr<Block> bodyBlock();  // a block in a scope of its own
    StmtPtr varDecl(bool global);
    StmtPtr def();
    StmtPtr ifStmt();
    StmtPtr whileStmt();
    StmtPtr forStmt();
    StmtPtr tryStmt();
    StmtPtr switchStmt();
    StmtPtr classDecl();
    StmtPtr attrDecl();
    std::vector<Param> params();
    // `cls`: a method of that class (`this` is its first parameter) or, with
    // `constructor`, the class's constructor.
    std::shared_ptr<FuncDecl> function(std::string name, int line, bool lambda, ExprPtr* guard,
                                       const std::string& cls = std::string(), bool constructor = false);
    void nest();

    ExprPtr expression();
    ExprPtr assignment();
    ExprPtr ternary();
    ExprPtr logicalOr();
    ExprPtr logicalAnd();
    ExprPtr binary(int level);
    ExprPtr unary();
    ExprPtr postfix(ExprPtr e);
    ExprPtr primary();
    ExprPtr word(const Token& t);  // a word with a meaning of its own in an expression, or null
    ExprPtr stringLiteral(const Token& t);
    ExprPtr lambda();
    std::vector<ExprPtr> callArgs();

    std::string name_;
    std::shared_ptr<const std::string> source_;
    std::vector<Token> tokens_;
    size_t pos_ = 0;
    unsigned maxNesting_;
    const char* stackFloor_;
    unsigned depth_ = 0;
    FnState* fn_ = nullptr;
    std::unordered_set<std::string> topNames_;  // variables declared at the top level
    Meter* meter_;
    size_t budget_ = SIZE_MAX;  // bytes the tokens and the tree may take
    size_t tokenBytes_ = 0;
    size_t treeBytes_ = 0;
    std::shared_ptr<TreeCharge> tree_ = std::make_shared<TreeCharge>();
};

}  // namespace script
