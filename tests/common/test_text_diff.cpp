// Code-point cutting, UTF-8 repair, line ends, and the differ (checked against the Python
// world's difflib on generated inputs, since users compare our diffs with theirs).
#include "common/diff.hpp"
#include "common/json_io.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace tarvik::common;

TEST(CodePoints, CutsNeverSplitACharacter) {
    const std::string s = "a\u00e9\u2192\U0001F600z";  // 1 + 2 + 3 + 4 + 1 bytes
    EXPECT_EQ(cp_len(s), 5u);
    // Counts are in code points: a prefix of 3 is 1+2+3 = 6 bytes, a suffix of 2 is 4+1 = 5 bytes,
    // and a count past the end returns the whole string.
    EXPECT_EQ(cp_prefix(s, 3), "a\u00e9\u2192");
    EXPECT_EQ(cp_prefix(s, 99), s);
    EXPECT_EQ(cp_suffix(s, 2), "\U0001F600z");
    EXPECT_EQ(cp_suffix(s, 99), s);
    EXPECT_EQ(cp_slice(s, 1, 2), "\u00e9\u2192");
    EXPECT_EQ(cp_prefix("", 4), "");
}

TEST(Utf8Repair, InvalidBytesBecomeReplacementCharacters) {
    struct Case { std::string in, out; };
    const std::string R = "\xEF\xBF\xBD";
    // A sequence cut short gives one replacement, the three-byte case gives one replacement per
    // byte, and valid input passes through unchanged, including an embedded NUL.
    for (const auto& c : {Case{"ok", "ok"}, Case{"a\xff" "b", "a" + R + "b"}, Case{"\xe2\x86", R},
                          Case{"\xed\xa0\x80", R + R + R}, Case{"x\xc3", "x" + R}, Case{std::string("n\0ul", 4), std::string("n\0ul", 4)}}) {
        EXPECT_EQ(to_valid_utf8(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
    }
}

TEST(LineEnds, TranslationAndSplitting) {
    // Both \r\n and a lone \r become \n, so the closing \n\r\n yields two newlines.
    EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
    EXPECT_EQ(split_lines_keepends("a\r\nb\rc"), (std::vector<std::string>{"a\r\n", "b\r", "c"}));
    EXPECT_EQ(split_lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
    // Non-ASCII spaces at either end are trimmed as well, while the inner space stays.
    EXPECT_EQ(trim(" \t\u00a0x y\u3000\n"), "x y");
}

TEST(Differ, OpcodesOfASmallEdit) {
    std::vector<std::string> a{"a", "b", "c", "d"}, b{"a", "x", "c", "d", "e"};
    // Each opcode is a tag plus half-open ranges a[i1:i2] and b[j1:j2], as difflib lays them out:
    // b is replaced by x at index 1, then e is inserted at a's end, position 4.
    auto ops = diff_opcodes(a, b);
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0], (DiffOp{DiffTag::Equal, 0, 1, 0, 1}));
    EXPECT_EQ(ops[1], (DiffOp{DiffTag::Replace, 1, 2, 1, 2}));
    EXPECT_EQ(ops[2], (DiffOp{DiffTag::Equal, 2, 4, 2, 4}));
    EXPECT_EQ(ops[3], (DiffOp{DiffTag::Insert, 4, 4, 4, 5}));
    EXPECT_TRUE(unified_diff(a, a).empty());
    EXPECT_EQ(unified_diff_text("one\ntwo\n", "one\n2\n"), "--- a\n+++ b\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n");
    // An empty old side is written -0,0, and a one-line range drops its count, as in +1.
    EXPECT_EQ(unified_diff_text("", "new\n"), "--- a\n+++ b\n@@ -0,0 +1 @@\n+new\n");
}

// Generated edits of up to a few hundred lines (past the 200-line "popular line" threshold)
// must give exactly the text difflib gives.
TEST(Differ, AgreesWithDifflibOnGeneratedEdits) {
    std::string py = resolve_python_interpreter("/usr/bin/python3");
    ASSERT_FALSE(py.empty());
    std::mt19937 rng(7);
    Json cases = Json::array();
    std::vector<std::string> ours;
    for (int t = 0; t < 40; ++t) {
        int n = (t % 4 == 3) ? 260 : 3 + static_cast<int>(rng() % 30);
        std::string a, b;
        for (int i = 0; i < n; ++i) {
            std::string line = (rng() % 5 == 0) ? "pass\n" : "line " + std::to_string(rng() % (n / 2 + 1)) + "\n";
            a += line;
            int r = static_cast<int>(rng() % 10);
            if (r == 0) continue;                       // delete
            if (r == 1) b += "new " + std::to_string(i) + "\n";  // replace
            else b += line;
            if (r == 2) b += "inserted\n";
        }
        cases.push_back(Json::array({a, b}));
        ours.push_back(unified_diff_text(a, b, "a/f.py", "b/f.py"));
    }
    ProcessRequest req;
    req.program = py;
    // The script keeps line ends with splitlines(True) and writes one joined diff per case as a
    // JSON list, in input order.
    req.args = {"-c",
                "import sys, json, difflib\n"
                "cases = json.load(sys.stdin)\n"
                "out = [''.join(difflib.unified_diff(a.splitlines(True), b.splitlines(True), 'a/f.py', 'b/f.py')) for a, b in cases]\n"
                "sys.stdout.write(json.dumps(out))\n"};
    req.stdin_data = dump_json(cases, -1);
    req.timeout_ms = 60000;
    auto r = run_process(req);
    ASSERT_TRUE(r.ok()) << r.err;
    Json theirs = parse_json(r.out);
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << "case " << i;
}
