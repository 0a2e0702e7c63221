#include <cstdio>
#include <exception>
#include <utility>

#include "check.hpp"

namespace check {
namespace {
std::vector<std::pair<const char*, std::function<void()>>>& registry() {
    static std::vector<std::pair<const char*, std::function<void()>>> tests;
    return tests;
}
int failures = 0;
}  // namespace

void fail(const char* file, int line, const std::string& what) {
    ++failures;
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
}

void add(const char* name, std::function<void()> body) {
    registry().emplace_back(name, std::move(body));
}

}  // namespace check

int main() {
    int crashed = 0;
    for (auto& [name, body] : check::registry()) {
        try {
            body();
        } catch (const std::exception& e) {
            ++crashed;
            std::fprintf(stderr, "%s: unexpected exception: %s\n", name, e.what());
        }
    }
    std::printf("%zu tests, %d failed checks, %d exceptions\n", check::registry().size(),
                check::failures, crashed);
    return check::failures + crashed == 0 ? 0 : 1;
}
