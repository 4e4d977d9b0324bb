/*
 * Builds the revision suffix that follows a designation part and strips such suffixes out again;
 * bare_designation drops every run rev_suffix can produce, letter and roman cycle alike.
 */
#include "project_model/revision.hpp"

namespace tarvik::project_model {

std::string _roman(long long n) {
    static const struct {
        int value;
        const char* symbol;
    } table[] = {{10, "x"}, {9, "ix"}, {5, "v"}, {4, "iv"}, {1, "i"}};
    std::string out;
    for (const auto& t : table) {
        while (n >= t.value) {
            out += t.symbol;
            n -= t.value;
        }
    }
    return out;
}

std::string rev_suffix(long long revision) {
    if (revision <= 0) return {};
    // Counting from zero makes revision 1 give (a); revision 28 gives k 27, so letter b and cycle
    // 1, which is "(b)(i)".
    long long k = revision - 1;
    std::string out = "(";
    out.push_back(static_cast<char>('a' + k % 26));
    out.push_back(')');
    if (long long cycle = k / 26; cycle > 0) out += "(" + _roman(cycle) + ")";
    return out;
}

std::string bare_designation(std::string_view d) {
    std::string out;
    out.reserve(d.size());
    std::size_t i = 0;
    while (i < d.size()) {
        if (d[i] == '(') {
            std::size_t j = i + 1;
            while (j < d.size() && d[j] >= 'a' && d[j] <= 'z') ++j;
            // Only a non-empty lowercase run closed by ')' is dropped; "()" or an unclosed "(ab"
            // is copied as it stands.
            if (j > i + 1 && j < d.size() && d[j] == ')') {
                i = j + 1;
                continue;
            }
        }
        out.push_back(d[i++]);
    }
    return out;
}

}  // namespace tarvik::project_model
