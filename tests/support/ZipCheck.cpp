/*
 * Checks ZIP archives by running external tools through popen: unzip -t, and a Python script
 * written into the test folder. The script either prints one entry's data or lists every entry
 * after testzip(), with a flag telling whether that entry's local header agrees with the central
 * directory. Each command's output is gathered into a string, and only a normal exit status is
 * reported; any other ending gives -1. The file also makes test data with fixed contents and
 * computes CRC-32 through zlib.
 */
#include "tests/support/ZipCheck.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/TestEnv.h"

namespace zipcheck {

namespace {

// Python from the system: the tests change HOME, which per-user Python shims need.
std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// In list mode the script prints one tab-separated line per entry: name, size, compressed size,
// CRC, method, version needed, then 1 or 0 for the header check. The header check unpacks the
// 30-byte local header and compares each field, and a non-empty extra field counts as a mismatch.
const char* kScript = R"PY(import struct, sys, zipfile
mode, path = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(path)
if mode == "read":
    sys.stdout.buffer.write(z.read(sys.argv[3]))
    sys.exit(0)
bad = z.testzip()
if bad is not None:
    print("testzip failed at", bad)
    sys.exit(1)
with open(path, "rb") as f:
    for i in z.infolist():
        f.seek(i.header_offset)
        sig, ver, flags, method, t, d, crc, csize, usize, nlen, xlen = struct.unpack("<IHHHHHIIIHH", f.read(30))
        name = f.read(nlen).decode("utf-8", "replace")
        ok = (sig == 0x04034b50 and name == i.filename and method == i.compress_type and ver == i.extract_version
              and crc == i.CRC and csize == i.compress_size and usize == i.file_size and xlen == 0)
        print("%s\t%d\t%d\t%d\t%d\t%d\t%d" % (i.filename, i.file_size, i.compress_size, i.CRC, i.compress_type,
                                              i.extract_version, int(ok)))
)PY";

// Written where each test finds it: the test folder starts empty for every test.
std::string scriptPath() {
    const std::string path = testenv::path("zipcheck.py");
    // Written only when missing; startAfresh removes it before each test, so each test writes it
    // at most once.
    if (!std::filesystem::exists(path)) std::ofstream(path) << kScript;
    return path;
}

int runCapture(const std::string& command, std::string* out) {
    // Reading to end of stream before pclose keeps the child from blocking on a full pipe; pclose
    // then returns the wait status.
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = pclose(p);
    // A child ended by a signal gives -1 rather than an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string quoted(const std::string& s) {
    std::string out = "'";
    // Each single quote becomes '\'' (close the quotes, an escaped quote, open them again); e.g.
    // it's gives 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int python(const std::string& code, const std::vector<std::string>& args, std::string* out) {
    // A per-process counter gives each call its own script file, so one call's script never
    // overwrites another's.
    static int serial = 0;
    const std::string script = testenv::path("python-" + std::to_string(serial++) + ".py");
    std::ofstream(script) << code;
    std::string command = python() + " " + quoted(script);
    for (const std::string& a : args) command += " " + quoted(a);
    std::string ignored;
    // A null out still needs a buffer, because runCapture always drains the pipe into one.
    return runCapture(command + " 2>&1", out ? out : &ignored);
}

int shell(const std::string& command, const std::string& where, std::string* out) {
    std::string ignored;
    // The cd runs in the same shell, so relative paths in command resolve from where; a failed cd
    // skips command and returns the cd's status.
    return runCapture("cd " + quoted(where) + " && " + command + " 2>&1", out ? out : &ignored);
}

std::string randomBytes(size_t n) {
    // A fixed seed makes the bytes depend only on n; randomBytes(4) is the first four bytes of
    // randomBytes(8).
    std::mt19937 generator(11);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(generator());
    return s;
}

std::string repeatedText(size_t n) {
    const std::string line = "hub 7 device 1201 in use by this machine, port 3, speed high\r\n";
    std::string s;
    while (s.size() < n) s += line;
    s.resize(n);
    return s;
}

uint32_t crcOf(const std::string& data) {
    // zlib's crc32 with start value 0 gives the same CRC-32 that zip entries record.
    return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

int unzipTest(const std::string& path) {
    std::string out;
    return runCapture("unzip -tq " + quoted(path) + " 2>&1", &out);
}

std::vector<Entry> pythonEntries(const std::string& path, std::string* error) {
    std::string out;
    // A nonzero exit, from an unreadable archive or a failed testzip(), leaves the list empty and
    // puts the script's combined output into error.
    const int rc = runCapture(python() + " " + quoted(scriptPath()) + " list " + quoted(path) + " 2>&1", &out);
    std::vector<Entry> entries;
    if (rc != 0) {
        if (error) *error = "python zipfile: exit " + std::to_string(rc) + ": " + out;
        return entries;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Entry e;
        int ok = 0;
        std::getline(fields, e.name, '\t');
        // The name is read up to the first tab; the six numbers follow by stream extraction, and
        // only a final 1 marks the header as matching.
        fields >> e.size >> e.compressedSize >> e.crc >> e.method >> e.versionNeeded >> ok;
        e.headerMatches = ok == 1;
        entries.push_back(e);
    }
    return entries;
}

std::string pythonRead(const std::string& path, const std::string& name) {
    std::string out;
    // Only stdout is captured here and the exit status is ignored, so a failed read returns
    // whatever was printed before the failure.
    runCapture(python() + " " + quoted(scriptPath()) + " read " + quoted(path) + " " + quoted(name), &out);
    return out;
}

}  // namespace zipcheck
