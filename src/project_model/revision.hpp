// Revision suffixes and the three written forms of a designation.
//
// A record's revision n is shown as a letter cycle: (a) .. (z), then (a)(i) .. (z)(i),
// (a)(ii) .. The cycle number is written in lowercase roman numerals built only from
// x, ix, v, iv and i, so 40 is "xxxx": the suffix alphabet stays small enough that the bare
// form can be recovered by deleting every parenthesised run of lowercase letters.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::project_model {

// Lowercase roman numeral from x/ix/v/iv/i only; "" for n <= 0.
std::string _roman(long long n);

// "" for revision <= 0; otherwise "(letter)" or "(letter)(roman cycle)".
std::string rev_suffix(long long revision);

// A designation with every revision suffix removed: P1M2C1(a)F3(b) -> P1M2C1F3.
std::string bare_designation(std::string_view designation);

}  // namespace tarvik::project_model
