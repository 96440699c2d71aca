// Tarnwick: a local proxy for LLM APIs that shows every exchange live in one window.
#include <cstring>

#include "run.hpp"

int main(int argc, char** argv) {
    tarnwick::RunOptions options;
    // WebDriver starts the program with this argument when a test drives the window.
    for (int i = 1; i < argc; ++i) {
        options.allow_automation =
            options.allow_automation || std::strcmp(argv[i], "--automation") == 0;
    }
    tarnwick::run(options);
}
