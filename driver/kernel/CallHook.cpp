// Hooks at a chosen call: the moment a race needs, made to happen every run.
// Every call that failCall can fail passes here first (injectedFailure), and so
// do the calls that cannot fail but whose moment a race needs (atCall).

#include "driver/kernel/Framework.h"

namespace kmodel {

void Framework::beforeCall(const std::string& call, std::function<void()> fn, unsigned skip) {
    std::lock_guard l(hookLock);
    hooks[call] = Hook{skip, std::move(fn)};
}

void Framework::runCallHook(const std::string& call) {
    std::function<void()> fn;
    {
        std::lock_guard l(hookLock);
        auto it = hooks.find(call);
        if (it == hooks.end()) return;
        if (it->second.skip > 0) {
            --it->second.skip;
            return;
        }
        // Taken out before it runs: the calls it makes itself pass here too.
        fn = std::move(it->second.fn);
        hooks.erase(it);
    }
    fn();
}

}  // namespace kmodel
