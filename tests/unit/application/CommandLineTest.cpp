// The command line: how parsed options land in the application object, and which
// kind of run a command line is.

#include <gtest/gtest.h>

#include <wx/cmdline.h>

#include <cstdio>
#include <string>

#include "platform/PipeSocket.h"

#include "manager/application/CommandLine.h"
#include "tests/unit/application/TestApplication.h"

namespace {

// Builds a C-style argv whose pointers point into the strings' own buffers, so `args` must stay
// alive and unchanged while the result is used. The trailing null entry is not counted in the argc
// the callers pass, which is `args.size()`.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace

// Each case is parsed with the option description from describeCommandLine, and then checked
// against the fields that applyCommandLine set on the application.
TEST(CommandLine, ParsedValuesAreStored) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(TestApplication&)> check;
    };
    // Loose words are joined with single spaces, but a `-t` value alone becomes the command and
    // the next word is dropped. Trailing blanks and tabs are trimmed. With `-t`, a value of "-"
    // selects kCommandFromStdin even if a word follows. `-e` sets installAutoFindOff only together
    // with `-i`, yet it clears autoFindDefault on its own.
    const Case cases[] = {
        {{"LIST", "FULL"}, [](TestApplication& a) { EXPECT_EQ(a.command, "LIST FULL"); }},
        {{"-t", "LIST", "FULL"}, [](TestApplication& a) { EXPECT_EQ(a.command, "LIST"); }},
        {{"/t", "LIST"}, [](TestApplication& a) { EXPECT_EQ(a.command, "LIST"); }},
        {{"--control=USE 3"}, [](TestApplication& a) { EXPECT_EQ(a.command, "USE 3"); }},
        {{"LIST  \t"}, [](TestApplication& a) { EXPECT_EQ(a.command, "LIST"); }},
        {{"-t", ""}, [](TestApplication& a) { EXPECT_TRUE(a.command.empty()); }},
        {{"-t", "-", "LIST"}, [](TestApplication& a) { EXPECT_EQ(a.command, kCommandFromStdin); }},
        {{"-i", "-e"},
         [](TestApplication& a) {
             EXPECT_TRUE(a.installService);
             EXPECT_TRUE(a.installAutoFindOff);
             EXPECT_FALSE(a.autoFindDefault);
         }},
        {{"-e"},
         [](TestApplication& a) {
             EXPECT_FALSE(a.installAutoFindOff);
             EXPECT_FALSE(a.autoFindDefault);
         }},
        {{"-u", "-q", "-g", "-n", "-r", "/tmp/out.txt", "-l", "MemoryLog", "-c", "/etc/velm.ini"},
         [](TestApplication& a) {
             EXPECT_TRUE(a.uninstallService);
             EXPECT_TRUE(a.quiet);
             EXPECT_TRUE(a.startMinimized);
             EXPECT_TRUE(a.serviceInstance);
             EXPECT_EQ(a.redirectFile, "/tmp/out.txt");
             EXPECT_EQ(a.logTarget, "MemoryLog");
             EXPECT_EQ(a.configPath, "/etc/velm.ini");
             EXPECT_TRUE(a.autoFindDefault);
             EXPECT_FALSE(a.installService);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        // The program name goes first, because the parser treats argv[0] as the program and reads
        // options only after it.
        std::vector<std::string> args = {"velmmanager"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto argv = argvOf(args);
        wxCmdLineParser parser(static_cast<int>(args.size()), argv.data());
        describeCommandLine(parser);
        // Passing false means no usage text is shown on error. A result of 0 means the parse
        // succeeded, so every case here must be a valid command line.
        ASSERT_EQ(parser.Parse(false), 0);
        TestComponents components;
        TestApplication app(components);
        EXPECT_TRUE(applyCommandLine(parser, app));
        c.check(app);
    }
}

// classifyCommandLine takes the raw argc and argv rather than a prepared parser.
TEST(CommandLine, KindOfRun) {
    struct Case {
        std::vector<std::string> args;
        CommandLineRun run;
    };
    // `-t` with no value is an Error, but `-t ""` is a Desktop run. `-n` alone is a
    // ServiceInstance, while `-n` with a command is a CommandTool run.
    const Case cases[] = {
        {{}, CommandLineRun::Desktop},
        {{"-g"}, CommandLineRun::Desktop},
        {{"-t", ""}, CommandLineRun::Desktop},
        {{"-h"}, CommandLineRun::Help},
        {{"/h"}, CommandLineRun::Help},
        {{"--help"}, CommandLineRun::Help},
        {{"-x"}, CommandLineRun::Error},
        {{"-t"}, CommandLineRun::Error},
        {{"-w"}, CommandLineRun::Error},
        {{"-t", "LIST"}, CommandLineRun::CommandTool},
        {{"LIST"}, CommandLineRun::CommandTool},
        {{"-i"}, CommandLineRun::CommandTool},
        {{"-u"}, CommandLineRun::CommandTool},
        {{"-n", "-t", "LIST"}, CommandLineRun::CommandTool},
        {{"-n"}, CommandLineRun::ServiceInstance},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"velmmanager"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.size() > 1 ? args[1] : "(none)");
        auto argv = argvOf(args);
        EXPECT_EQ(classifyCommandLine(static_cast<int>(args.size()), argv.data()), c.run);
    }
}

// The command text the tool reads from standard input with "-t -".
TEST(CommandLine, CommandFromStandardInput) {
    // This string is exactly kMessageLimit bytes long. One byte more is refused, but a trailing
    // line end is not counted against the limit.
    const std::string atLimit(PipeSocket::kMessageLimit, 'x');
    struct Case {
        std::string input;
        const char* command;  // nullptr: refused
    };
    // Only one trailing LF or CRLF is removed. Input that is empty after that removal is refused,
    // and so is input that is not valid UTF-8.
    const Case cases[] = {
        {"VERSION", "VERSION"},
        {"VERSION\n", "VERSION"},
        {"VERSION\r\n", "VERSION"},
        {"VERSION\n\n", "VERSION\n"},  // one line end only
        {"CONNECT DEVICE,hub.1201, se,cr%et ", "CONNECT DEVICE,hub.1201, se,cr%et "},
        {"", nullptr},
        {"\n", nullptr},
        {"\r\n", nullptr},
        {atLimit, "x"},
        {atLimit + "\r\n", "x"},
        {atLimit + "x", nullptr},
        {atLimit + "x\n", nullptr},
        {"\xff\xfe", nullptr},
        {"HUB INFO,\xf4\xb3\x96\x8c", nullptr},  // above U+10FFFF: the toolkit's decoder took it
        {"HUB INFO,\xed\xa0\x80", nullptr},      // a surrogate
        {"HUB INFO,K\xc3\xb6ln", "HUB INFO,K\xc3\xb6ln"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40) + " (" + std::to_string(c.input.size()) + " bytes)");
        // A temporary file gives readCommandText a real FILE*. It is rewound after the write so
        // that the read starts at the first byte.
        std::FILE* in = std::tmpfile();
        ASSERT_NE(in, nullptr);
        std::fwrite(c.input.data(), 1, c.input.size(), in);
        std::rewind(in);
        wxString command = "unchanged", error;
        const bool ok = readCommandText(in, command, error);
        std::fclose(in);
        if (!c.command) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(error.StartsWith("ERROR")) << error;
        } else if (std::string(c.command) == "x") {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(command.length(), PipeSocket::kMessageLimit);
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(command, wxString::FromUTF8(c.command));
        }
    }
}
