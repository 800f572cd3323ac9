// The texts of a hub administration answer as the run reads them: the answer's
// lengths, then each text through the run's decoders into the toolkit's strings
// and back into the script's bytes. The first byte picks the locale (the run reads
// the locale's multibyte encoding). No text may leave a toolkit string holding a
// value that is not a character, and no conversion may trip a toolkit assertion
// (AbortOnAssert turns one into a crash).
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "manager/admin/AdminText.h"
#include "manager/admin/ServerAdminController.h"
#include "manager/events/Utf8Text.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_admin_answer: %s\n", what);
        std::abort();
    }
}

void checkCharacters(const wxString& s) {
    for (wxUniChar c : s) check(Utf8Text::isScalarValue(c.GetValue()), "a value that is no character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static int locale = -1;
    const int wanted = data[0] & 1;
    if (wanted != locale) {
        locale = wanted;
        std::setlocale(LC_ALL, wanted ? "C.UTF-8" : "C");
    }
    const std::vector<unsigned char> plain(data + 1, data + size);
    std::string answer, callback, context;
    if (!ServerAdminController::readAnswer(plain, &answer, &callback, &context)) return 0;
    check(12 + answer.size() + callback.size() + context.size() <= plain.size(), "texts longer than the answer");
    for (const std::string* raw : {&answer, &callback, &context}) {
        const wxString text = AdminText::fromText(*raw);
        checkCharacters(text);
        const std::string back = AdminText::toText(text);
        const wxString again = AdminText::fromUtf8(back);
        checkCharacters(again);
        // What the script holds reads back the same way.
        check(AdminText::fromText(back) == text, "the script's text reads differently");
        checkCharacters(AdminText::fromUtf8(*raw));
    }
    return 0;
}
