#pragma once
// The in-memory application, counting the writes of one settings key, so that a
// test can tell "wrote the same text again" from "wrote nothing".

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/FakeApplication.h"

class ListWritesApplication : public FakeApplication {
public:
    explicit ListWritesApplication(const wxString& key) : key(key) {}

    bool configWriteString(const wxString& k, const wxString& value) override {
        if (k == key) ++writes;
        return FakeApplication::configWriteString(k, value);
    }

    // One removal from a stored hub list: the list before, the hub asked for, and
    // the list after it (nullptr: nothing may be written).
    struct Removal {
        const char* list;
        const char* host;
        int port;
        const char* after;
    };

    void expectRemovals(const std::vector<Removal>& cases, const std::function<void(const Removal&)>& remove) {
        for (const Removal& c : cases) {
            SCOPED_TRACE(c.list + std::string(" - ") + c.host + ":" + std::to_string(c.port));
            configWriteString(key, c.list);
            const int before = writes;
            remove(c);
            EXPECT_EQ(writes, before + (c.after ? 1 : 0));
            EXPECT_EQ(configReadString(key, "<none>"), c.after ? c.after : c.list);
        }
    }

    const wxString key;
    std::atomic<int> writes{0};
};
