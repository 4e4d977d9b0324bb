// Private to the pyast module: the storage behind a Tree and the one entry point into CPython.
#pragma once

#include "common/pyast.hpp"

#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::common::pyast::detail {

struct TreeData {
    std::string source;                    // NUL-terminated copy of the parsed text
    std::size_t text_start = 0;            // 3 when the text starts with a UTF-8 byte-order mark
    bool statements_only = false;          // see parse_statements()
    std::vector<std::size_t> line_starts;  // offset of each line's first byte
    std::vector<Node> nodes;               // pre-order
    std::vector<const Node*> slots;        // field lists (may hold nulls), back to back
    std::vector<const Node*> extra_children;  // children of nodes whose fields hold nulls
    std::vector<FieldSpan> fields;
    std::vector<std::string_view> identifiers;
    std::vector<std::unique_ptr<char[]>> text_blocks;  // identifier and constant text
    char* text_cur = nullptr;
    std::size_t text_left = 0;

    std::string_view store_text(const char* p, std::size_t n) {
        if (n == 0) return {};
        if (n > text_left) {
            std::size_t cap = n > 16384 ? n : 32768;
            text_blocks.push_back(std::make_unique<char[]>(cap));
            text_cur = text_blocks.back().get();
            text_left = cap;
        }
        char* out = text_cur;
        std::memcpy(out, p, n);
        text_cur += n;
        text_left -= n;
        return {out, n};
    }

    static Tree make_tree(std::shared_ptr<const TreeData> d) { return Tree(std::move(d)); }
};

// A run of whole top-level statements of a source: bytes [begin, end), starting at the start of
// line `first_line`.
struct Piece {
    std::size_t begin = 0, end = 0;
    int first_line = 1;
};

// CPython keeps about 150 bytes of objects per byte of source while it builds the syntax tree
// of a module of short statements, so a large module is parsed in runs of top-level statements
// of about this size, each converted and released before the next.
inline constexpr std::size_t PIECE_BYTES = 256u << 10;

// A reader of runs (parse_statements_in_runs) keeps nothing of a run once it is read, so its
// runs are smaller: CPython's objects for a piece, not the reader, then set the peak.
inline constexpr std::size_t RUN_BYTES = 64u << 10;

// Where a source may be cut into pieces of at least `piece_bytes` (the last may be shorter):
// only before a line at column 0 that starts a statement, outside brackets and strings, not
// after a line continuation, not between a decorator and what it decorates, and not before an
// `else`/`elif`/`except`/`finally` that continues a compound statement. One piece (the whole
// text from `start`) when the source is small or the scan finds anything it cannot vouch for.
std::vector<Piece> split_top_level(std::string_view source, std::size_t start, std::size_t piece_bytes);

// parse() with pieces of at least `piece_bytes` and without the trees kept for reuse (tests
// force small pieces with it).
ParseResult parse_in_pieces(std::string_view utf8_source, std::size_t piece_bytes, bool statements_only = false);

// parse_statements_in_runs() with runs of at least `piece_bytes`.
std::optional<SyntaxErrorInfo> parse_statements_in_runs(std::string_view utf8_source, std::size_t piece_bytes,
                                                        const std::function<void(const Tree&, std::size_t)>& piece,
                                                        const std::function<void()>& restart);

// Fills data.nodes/slots/fields/identifiers from the pieces of data.source (already checked:
// valid UTF-8, no NUL) as one module, and returns true; or fills err and returns false, with
// `data` then to be discarded. The tree and its positions are those of parsing the pieces'
// text as a whole. Takes the GIL; any thread. Throws std::runtime_error when the embedded
// interpreter cannot start.
bool python_parse(TreeData& data, const Piece* pieces, std::size_t count, SyntaxErrorInfo& err);
// Compiles NUL-terminated, already checked text to bytecode (nothing runs); false with err
// filled when CPython refuses it. Takes the GIL; any thread.
bool python_compile(const char* text, SyntaxErrorInfo& err);

// The two functions above live in a module of their own (libtarvik_pyembed.so, the only code
// linked with libpython), opened on the first parse: loading and relocating libpython at
// program start cost every start of the IDE and the CLI, most of which never parse before
// their window or first answer. The module hands its entry points over in this table; the
// version and the size of TreeData catch a module left over from another build. The entry
// point (EMBED_API_SYMBOL) takes the host's field_name, the one table of field names.
struct EmbedApi {
    int version;
    std::size_t tree_data_size;
    bool (*parse)(TreeData& data, const Piece* pieces, std::size_t count, SyntaxErrorInfo& err);
    bool (*compile)(const char* text, SyntaxErrorInfo& err);
};
inline constexpr int EMBED_API_VERSION = 2;
inline constexpr const char* EMBED_API_SYMBOL = "tarvik_pyembed_api";
using EmbedEntry = const EmbedApi* (*)(const char* (*field_name)(Field));

}  // namespace tarvik::common::pyast::detail
