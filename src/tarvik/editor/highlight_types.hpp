// The vocabulary shared by the highlighting rules and the widgets that apply them.
#pragma once

namespace tarvik::shell {

inline constexpr int TAB_SPACES = 4;

// The colour tags, in the order of their THEME keys. `defname` is the name a Python `def` or
// `class` introduces.
enum class HlTag : unsigned char { kw, str, num, comment, builtin, defname };
inline constexpr int HL_TAG_COUNT = 6;
inline const char* hl_tag_name(HlTag t) {
    static constexpr const char* names[] = {"kw", "str", "num", "comment", "builtin", "defname"};
    return names[static_cast<int>(t)];
}

// A coloured span in UTF-16 code units of the scanned text (QString positions).
struct HlRange {
    int start = 0;
    int length = 0;
    HlTag tag = HlTag::kw;
    bool operator==(const HlRange&) const = default;
};

}  // namespace tarvik::shell
