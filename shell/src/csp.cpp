/*
 * Adds script sources to a Content-Security-Policy string. It splits the policy on semicolons into
 * whitespace-separated directives and finds script-src by case-insensitive name, or clones
 * default-src under that name. It then appends missing sources and joins everything back with "; "
 * and single spaces. Extra whitespace and empty directives disappear from the output, except when
 * the policy is returned as it came.
 */
#include "csp.hpp"

#include <algorithm>
#include <cctype>

namespace shell::detail {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) {
            ++i;
        }
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) {
            ++i;
        }
        if (i > start) {
            out.emplace_back(text.substr(start, i - start));
        }
    }
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::string compose_csp(std::string_view policy, const std::vector<std::string>& script_sources) {
    if (script_sources.empty()) {
        return std::string(policy);
    }
    std::vector<std::vector<std::string>> directives;
    std::size_t start = 0;
    // The <= lets the segment after the last semicolon be read. For "a; b" (size 4) the loop reads
    // "a", then " b", then start becomes 5 and the loop stops.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) {
            end = policy.size();
        }
        auto parts = tokens(policy.substr(start, end - start));
        if (!parts.empty()) {
            directives.push_back(std::move(parts));
        }
        start = end + 1;
    }

    auto named = [&](std::string_view name) -> std::vector<std::string>* {
        for (auto& d : directives) {
            // Only the first directive with the name is found. d.front() exists because empty
            // directives were never stored.
            if (lower(d.front()) == name) {
                return &d;
            }
        }
        return nullptr;
    };
    std::vector<std::string>* script = named("script-src");
    if (script == nullptr) {
        const std::vector<std::string>* fallback = named("default-src");
        if (fallback == nullptr) {
            return std::string(policy);
        }
        // The copy goes at the end, so default-src itself is unchanged. The push may move the
        // vector's elements, which is why script is taken from back() afterwards.
        std::vector<std::string> created = *fallback;
        created.front() = "script-src";
        directives.push_back(std::move(created));
        script = &directives.back();
    }
    // 'none' cannot stand beside real sources, so it is removed before the additions.
    std::erase_if(*script, [](const std::string& s) { return lower(s) == "'none'"; });
    for (const auto& source : script_sources) {
        // The search skips the directive name and compares exactly, case included.
        if (std::find(script->begin() + 1, script->end(), source) == script->end()) {
            script->push_back(source);
        }
    }

    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) {
            out += "; ";
        }
        for (std::size_t i = 0; i < d.size(); ++i) {
            out += (i == 0 ? "" : " ") + d[i];
        }
    }
    return out;
}

}  // namespace shell::detail
