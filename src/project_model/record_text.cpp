/*
 * Updates one module's record within registry text while re-reading only that record. Reader
 * checks the old text against the writer's form and turns it into a flat deque of Rec entries,
 * each remembering the offsets of its old object and buckets, with names, ids and hashes copied
 * into an Arena. ModuleRecordSync::sync runs detail::sync_scope over the Model, which serves as
 * its store through Ref and Bucket, and every change sets a member bit on the record. write then
 * walks the old text again, copying untouched members in a compact layout and writing marked
 * members and all buckets from the model; write and head need the root record that a successful
 * read of non-empty text or sync provides. MappedRange maps a byte range of a file read-only and
 * lets its pages go as a pass moves on.
 */
#include "project_model/record_text.hpp"

#include "common/json_io.hpp"
#include "common/stamps.hpp"
#include "project_model/designations_detail.hpp"
#include "project_model/json_canonical.hpp"
#include "project_model/sync_scope.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarvik::project_model {

using common::Json;
using detail::NotCanonical;
using detail::unescaped;

// ---- MappedRange ----

namespace {
// Read once; mmap offsets and the release points below are rounded down to it.
std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}
// Pages are let go in steps of this much, not one call per page.
constexpr std::size_t RELEASE_STEP = std::size_t(1) << 20;
}  // namespace

MappedRange::~MappedRange() {
    if (_map) ::munmap(_map, _map_size);
}

// mmap needs a page-aligned offset, so the mapping starts at begin rounded down and _lead bytes
// are skipped: with 4096-byte pages, begin 10000 and end 20000 give offset 8192, _lead 1808 and an
// 11808-byte mapping. Fails on a reversed range, a second open, a non-regular file or a file
// shorter than end.
bool MappedRange::open(int fd, std::size_t begin, std::size_t end) {
    if (end < begin || _map) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < end) return false;
    // An empty range succeeds without a mapping; release_before then does nothing and the
    // destructor unmaps nothing.
    if (end == begin) {
        _text = "";
        _size = 0;
        return true;
    }
    const std::size_t offset = begin / page_size() * page_size();
    _lead = begin - offset;
    _map_size = end - offset;
    void* p = ::mmap(nullptr, _map_size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return false;
    ::madvise(p, _map_size, MADV_SEQUENTIAL);
    _map = p;
    _text = static_cast<const char*>(p) + _lead;
    _size = end - begin;
    return true;
}

// Drops the whole mapped pages before pos, counted from begin; since the mapping is private and
// never written, touching them again reads them from the file. Releases wait until RELEASE_STEP
// bytes have gathered: with _lead 0 and _released 0, pos of 3 MiB plus 100 bytes releases the
// first 3 MiB, while pos of 900 KiB does nothing.
void MappedRange::release_before(std::size_t pos) {
    if (!_map) return;
    const std::size_t upto = (_lead + std::min(pos, _size)) / page_size() * page_size();
    if (upto < _released) {
        _released = upto;  // a new pass over pages already let go: let go of them again behind it
        return;
    }
    if (upto < _released + RELEASE_STEP) return;
    ::madvise(static_cast<char*>(_map) + _released, upto - _released, MADV_DONTNEED);
    _released = upto;
}

// ---- the model ----

namespace {

// Marks an absent record or an emptied slot, so offsets and indexes must stay below it.
constexpr std::uint32_t NONE = 0xffffffffu;

// The members the sync reads or writes, as bits.
enum Member : std::uint16_t {
    M_ID = 1u << 0,
    M_DELETED = 1u << 1,
    M_REVISION = 1u << 2,
    M_HASH = 1u << 3,
    M_BHASH = 1u << 4,
    M_SIGNATURE = 1u << 5,
    M_NEXT_CLASS = 1u << 6,
    M_NEXT_FUNCTION = 1u << 7,
    M_CLASSES = 1u << 8,
    M_FUNCTIONS = 1u << 9,
    M_FILE_HASH = 1u << 10,
    M_CURRENT_HASH = 1u << 11,
    M_STALE = 1u << 12,
};
// Indexed by bit number, so the order must match the Member bits: entry 9 is "functions" for
// M_FUNCTIONS = 1 << 9.
constexpr const char* MEMBER_NAMES[] = {"id",         "deleted",       "revision", "hash",      "bhash",
                                        "signature",  "next_class",    "next_function", "classes", "functions",
                                        "file_hash",  "current_hash",  "stale"};
constexpr int MEMBER_COUNT = 13;

// Compares the name as written in the text, escapes undecoded; other names, and modelled ones
// spelled with an escape, give 0 and are treated as unmodelled.
std::uint16_t member_of(std::string_view raw_name) {
    for (int i = 0; i < MEMBER_COUNT; ++i)
        if (raw_name == MEMBER_NAMES[i]) return static_cast<std::uint16_t>(1u << i);
    return 0;
}
// Position of the single set bit: M_CLASSES (1 << 8) gives 8.
int bit_index(std::uint16_t bit) {
    int i = 0;
    while (bit > 1) {
        bit >>= 1;
        ++i;
    }
    return i;
}

enum Kind : std::uint8_t { FUNCTION = 0, CLASS = 1, MODULE = 2 };

// One function, class or module record. begin is NONE for a record the sync made, which is then
// written in a fixed layout rather than following old text.
struct Rec {
    std::string_view name, id, hash, bhash, line;  // line: a function's keyword line, once set
    std::uint32_t begin = NONE, end = 0;            // the old text of the record's object
    std::uint32_t bucket_end[2] = {0, 0};           // where its old "functions" / "classes" values end
    long long revision = 0;
    long long counter[2] = {1, 1};  // next_function, next_class
    std::uint64_t added = 0;        // members appended, 4 bits each, in order
    std::uint16_t has = 0;          // members the old text holds
    std::uint16_t set = 0;          // members given a value by the sync
    // At most 13, as a member is appended once only; 13 indices of 4 bits fit in the 64 bits of
    // added.
    std::uint8_t n_added = 0;
    Kind kind = FUNCTION;
    bool deleted = false;
    // Functions and classes (NONE: a slot a rename left); most records have none, and an empty
    // pair of vectors in each of a large module's records would be a sixth of the model.
    std::unique_ptr<std::array<std::vector<std::uint32_t>, 2>> buckets;
    std::vector<std::uint32_t>& kids(Kind kind) {
        if (!buckets) buckets = std::make_unique<std::array<std::vector<std::uint32_t>, 2>>();
        return (*buckets)[kind];
    }
    const std::vector<std::uint32_t>& kids(Kind kind) const {
        // Records without buckets all share this empty vector.
        static const std::vector<std::uint32_t> none;
        return buckets ? (*buckets)[kind] : none;
    }
};

// Text that must stay where it is while views of it are held: names, ids and hashes.
class Arena {
public:
    // Blocks are never freed or moved while the arena lives, so the returned views stay valid. A
    // string that does not fit starts a new block of 64 KiB, or of its own size when larger, and
    // the rest of the old block goes unused; an empty string yields an empty view without copying.
    std::string_view keep(std::string_view s) {
        if (s.empty()) return {};
        if (s.size() > _left) {
            const std::size_t cap = std::max<std::size_t>(s.size(), 64 << 10);
            _blocks.push_back(std::make_unique<char[]>(cap));
            _cur = _blocks.back().get();
            _left = cap;
        }
        char* out = _cur;
        std::memcpy(out, s.data(), s.size());
        _cur += s.size();
        _left -= s.size();
        return {out, s.size()};
    }

private:
    std::vector<std::unique_ptr<char[]>> _blocks;
    char* _cur = nullptr;
    std::size_t _left = 0;
};

// Quotes s as it is when every byte is printable ASCII other than quote and backslash; anything
// else, non-ASCII bytes included, goes through common::dump_json for escaping.
void put_string(TextSink& out, std::string_view s) {
    bool plain = true;
    for (char ch : s) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u >= 0x7f || ch == '"' || ch == '\\') {
            plain = false;
            break;
        }
    }
    if (!plain) return out.put(common::dump_json(Json(std::string(s)), -1));
    out.put("\"");
    out.put(s);
    out.put("\"");
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Copies a value of the writer's form in the compact layout: white space outside strings
// dropped, one space after each ',' and ':'.
void put_compact(TextSink& out, std::string_view t) {
    // {"a":1,\n "b":[2, 3]} comes out as {"a": 1, "b": [2, 3]}: white space flushes the run before
    // it and is dropped, each ',' or ':' is followed by one space. Inside strings a backslash
    // skips the next character, so an escaped quote does not end the string.
    std::size_t run = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (is_space(c)) {
            out.put(t.substr(run, i - run));
            run = i + 1;
        } else if (c == ',' || c == ':') {
            out.put(t.substr(run, i + 1 - run));
            out.put(" ");
            run = i + 1;
        }
    }
    out.put(t.substr(run));
}

// Reads a record's text into the model; throws NotCanonical for anything a full load would
// not accept as it is, or that the writer would not have written so.
class Reader : public detail::CanonicalCursor {
public:
    // reached, when set, is called with the cursor's offset after each further RELEASE_STEP bytes
    // read.
    Reader(std::string_view text, std::deque<Rec>& recs, Arena& arena, const std::function<void(std::size_t)>& reached)
        : CanonicalCursor(text), _recs(recs), _arena(arena), _reached(reached) {}

    // The module's record is taken to sit two containers deep in the registry; its index is 0 when
    // recs starts empty. Anything but white space after it is refused.
    std::uint32_t module() {
        space();
        const std::uint32_t r = record(0, MODULE, {}, 2);
        space();
        if (p_ != t_.size()) throw NotCanonical{};
        return r;
    }

private:
    void space() {
        while (p_ < t_.size() && is_space(t_[p_])) ++p_;
    }
    void tell() {
        if (_reached && p_ >= _told + RELEASE_STEP) {
            _told = p_;
            _reached(p_);
        }
    }

    // Takes the text scalar() accepted and requires lo <= value <= detail::MAX_COUNTER.
    long long integer(long long lo) {
        const std::size_t begin = p_;
        if (peek() != '-' && (peek() < '0' || peek() > '9')) throw NotCanonical{};
        scalar();
        long long v = 0;
        bool negative = false;
        for (std::size_t i = begin; i < p_; ++i) {
            if (t_[i] == '-') negative = true;
            else v = v * 10 + (t_[i] - '0');
        }
        if (negative) v = -v;
        if (v < lo || v > detail::MAX_COUNTER) throw NotCanonical{};  // the shape check's range
        return v;
    }
    bool boolean() {
        if (t_.compare(p_, 4, "true") == 0) {
            p_ += 4;
            return true;
        }
        if (t_.compare(p_, 5, "false") == 0) {
            p_ += 5;
            return false;
        }
        throw NotCanonical{};
    }
    std::string_view text_value() {
        if (peek() != '"') throw NotCanonical{};
        return string();
    }

    // Any value, checked; `depth` counts the containers around it in the registry.
    void value(int depth) {
        // Bounds the recursion of nested values.
        if (depth > common::MAX_JSON_DEPTH) throw NotCanonical{};
        const char c = peek();
        if (c == '"') {
            string();
        } else if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++p_;
            space();
            if (peek() == close) {
                ++p_;
                return;
            }
            std::vector<std::string_view> names;
            while (true) {
                if (c == '{') {
                    names.push_back(string());
                    space();
                    expect(':');
                    space();
                }
                value(depth + 1);
                space();
                if (peek() == ',') {
                    ++p_;
                    space();
                    continue;
                }
                expect(close);
                break;
            }
            // Only objects collect names, so an array checks an empty list.
            unique(names);
        } else {
            scalar();
        }
    }

    // An object's members in order: `f` gets each raw name with the cursor at its value.
    template <class F>
    void members(F&& f) {
        // f must consume the member's value, as a ',' or '}' is expected right after it.
        expect('{');
        space();
        if (peek() == '}') {
            ++p_;
            return;
        }
        while (true) {
            const std::string_view raw = string();
            space();
            expect(':');
            space();
            f(raw);
            space();
            if (peek() != ',') break;
            ++p_;
            space();
        }
        expect('}');
    }

    // Repeated names would be merged by a parse: not the writer's form.
    static void unique(const std::vector<std::string_view>& names) {
        // Pairwise comparison for the usual few names; longer lists go through a hash set.
        if (names.size() <= 16) {
            for (std::size_t i = 1; i < names.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (names[i] == names[j]) throw NotCanonical{};
            return;
        }
        std::unordered_set<std::string_view> seen(names.begin(), names.end());
        if (seen.size() != names.size()) throw NotCanonical{};
    }

    // A record object; `depth` counts records (the module's is 0), `json_depth` containers.
    std::uint32_t record(int depth, Kind kind, std::string_view name, int json_depth) {
        if (depth > detail::MAX_RECORD_DEPTH || json_depth + 2 > common::MAX_JSON_DEPTH) throw NotCanonical{};
        tell();
        // The index is taken before the members are read, so a parent always precedes its children
        // in recs.
        const auto at = static_cast<std::uint32_t>(_recs.size());
        _recs.emplace_back();
        _recs[at].kind = kind;
        _recs[at].name = name;
        // begin is the offset of the record's '{' and end, set below, the offset just past its
        // '}'; the writer walks the text between them again.
        _recs[at].begin = static_cast<std::uint32_t>(p_);
        std::vector<std::string_view> names;
        std::uint16_t has = 0;
        members([&](std::string_view raw) {
            names.push_back(raw);
            const std::uint16_t m = member_of(raw);
            has |= m;
            member(at, m, depth, json_depth);
        });
        unique(names);
        Rec& r = _recs[at];
        r.has = has;
        r.end = static_cast<std::uint32_t>(p_);
        // Every record must carry an "id".
        if (!(has & M_ID)) throw NotCanonical{};
        return at;
    }

    void member(std::uint32_t at, std::uint16_t m, int depth, int json_depth) {
        switch (m) {
        case M_ID:
            // The id is stored decoded; hash and bhash are stored as written.
            _recs[at].id = _arena.keep(unescaped(text_value()));
            break;
        case M_DELETED:
            _recs[at].deleted = boolean();
            break;
        case M_REVISION:
            _recs[at].revision = integer(0);
            break;
        case M_NEXT_CLASS:
            _recs[at].counter[CLASS] = integer(1);
            break;
        case M_NEXT_FUNCTION:
            _recs[at].counter[FUNCTION] = integer(1);
            break;
        case M_HASH:
            _recs[at].hash = _arena.keep(text_value());  // raw: equal to a hash only when plain
            break;
        case M_BHASH:
            _recs[at].bhash = _arena.keep(text_value());
            break;
        case M_FILE_HASH:
        case M_CURRENT_HASH:
            // Only checked to be strings; once sync marks them the writer takes module_hash
            // instead.
            text_value();
            break;
        case M_STALE:
            // A module's "stale" must be a boolean; elsewhere any value passes.
            if (_recs[at].kind == MODULE) boolean();
            else value(json_depth + 1);
            break;
        case M_CLASSES:
        case M_FUNCTIONS:
            bucket(at, m == M_CLASSES ? CLASS : FUNCTION, depth, json_depth + 1);
            break;
        // Other members, "signature" among them, are only checked; the writer copies them from the
        // old text unless the sync set them.
        default:
            value(json_depth + 1);
            break;
        }
    }

    // Names are decoded before the duplicate check, so two spellings of one name are refused. An
    // empty bucket leaves the record's buckets unallocated, and bucket_end lets the writer jump
    // past the bucket's old text.
    void bucket(std::uint32_t at, Kind kind, int depth, int json_depth) {
        std::vector<std::uint32_t> kids;
        std::unordered_set<std::string_view> names;
        members([&](std::string_view raw) {
            const std::string_view name = _arena.keep(unescaped(raw));
            if (!names.insert(name).second) throw NotCanonical{};
            kids.push_back(record(depth + 1, kind, name, json_depth + 1));
        });
        Rec& r = _recs[at];
        if (!kids.empty()) r.kids(kind) = std::move(kids);
        r.bucket_end[kind] = static_cast<std::uint32_t>(p_);
    }

    std::deque<Rec>& _recs;
    Arena& _arena;
    const std::function<void(std::size_t)>& _reached;
    std::size_t _told = 0;
};

// Where the next value ends in text already checked by the Reader.
std::size_t value_end(std::string_view t, std::size_t p) {
    // From p on a value, returns the offset just past it: after a string's closing quote, after a
    // container's matching closer, and for a scalar the offset of the first ',' or white space or
    // of the enclosing '}' or ']'. For "12}" from 0 it returns 2.
    int depth = 0;
    bool in_string = false;
    for (; p < t.size(); ++p) {
        const char c = t[p];
        if (in_string) {
            if (c == '\\') ++p;
            else if (c == '"') {
                in_string = false;
                if (depth == 0) return p + 1;
            }
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (--depth == 0) return p + 1;
            if (depth < 0) return p;
        } else if (depth == 0 && (c == ',' || is_space(c))) {
            return p;
        }
    }
    return p;
}

}  // namespace

// old is the record's old text, recs the records read from it plus those the sync adds, and log
// the log entries as JSON objects joined by ", ".
struct ModuleRecordSync::Model {
    std::string_view old;
    std::function<void(std::size_t)> reached;
    std::deque<Rec> recs;
    Arena arena;
    std::uint32_t root = NONE;
    std::string module_hash;
    std::string log;
    std::size_t log_count = 0;
    std::size_t told = 0;

    // Reports only after RELEASE_STEP more bytes, so the callback runs about once a mebibyte of
    // old text.
    void tell(std::size_t pos) {
        if (reached && pos >= told + RELEASE_STEP) {
            told = pos;
            reached(pos);
        }
    }

    // sync_scope's store (see sync_scope.hpp).
    struct Ref {
        std::uint32_t i = NONE;
        bool operator!() const { return i == NONE; }
    };

    // A member neither in the old text nor set before is appended to added, so the writer puts it
    // after the old members in order of first setting: with n_added 2, M_STALE (bit 12) does added
    // |= 12 << 8. The bit in set makes the writer take the value from the model.
    void mark(std::uint32_t r, std::uint16_t bit) {
        Rec& rec = recs[r];
        if (!((rec.has | rec.set) & bit)) {
            rec.added |= static_cast<std::uint64_t>(bit_index(bit)) << (4 * rec.n_added);
            ++rec.n_added;
        }
        rec.set |= bit;
    }

    // _pos maps each live name to its slot in the record's kids vector, so a lookup is one hash
    // probe; removed records leave NONE slots until compact.
    class Bucket {
    public:
        Bucket(Model& m, std::uint32_t scope, Kind kind) : _m(m), _scope(scope), _kind(kind) { rebuild(); }
        bool contains(std::string_view name) const { return _pos.count(name) != 0; }
        Ref find(std::string_view name) const {
            auto it = _pos.find(name);
            return it == _pos.end() ? Ref{} : Ref{kids()[it->second]};
        }
        // name must be present, as the found entry is used unchecked. The slot becomes NONE so
        // that later slots keep the positions _pos holds.
        std::uint32_t take(const std::string& name) {
            auto it = _pos.find(name);
            std::uint32_t& slot = kids()[it->second];
            const std::uint32_t r = slot;
            slot = NONE;
            _pos.erase(it);
            return r;
        }
        // Gives record r the name, kept in the arena, and appends it as the bucket's last slot.
        Ref put(std::string_view name, std::uint32_t r) {
            _m.recs[r].name = _m.arena.keep(name);
            kids().push_back(r);
            _pos[_m.recs[r].name] = kids().size() - 1;
            return Ref{r};
        }
        // The has bits are exactly the members a made record's fixed layout writes, so marking one
        // later appends nothing. keyword_line is held as a view, not copied: its text must outlive
        // writing, where signature_of reads it.
        Ref add(std::string_view name, const std::string& id, std::string_view hash, std::string_view bhash,
                std::string_view keyword_line) {
            const auto r = static_cast<std::uint32_t>(_m.recs.size());
            Rec& rec = _m.recs.emplace_back();
            rec.kind = _kind;
            rec.id = _m.arena.keep(id);
            rec.hash = _m.arena.keep(hash);
            rec.bhash = _m.arena.keep(bhash);
            rec.line = keyword_line;
            rec.has = M_ID | M_DELETED | M_REVISION | M_HASH | M_NEXT_CLASS | M_NEXT_FUNCTION | M_CLASSES |
                      M_FUNCTIONS | M_BHASH | (_kind == FUNCTION ? M_SIGNATURE : 0);
            return put(name, r);
        }
        // Every slot after a removed one moves, so the positions are rebuilt.
        void compact() {
            auto& k = kids();
            k.erase(std::remove(k.begin(), k.end(), NONE), k.end());
            rebuild();
        }
        template <class Fn> void each(Fn&& fn) {
            // By index: fn may not grow this bucket, but the records' vector may move.
            for (std::size_t i = 0; i < kids().size(); ++i) {
                const std::uint32_t r = kids()[i];
                if (r != NONE) fn(_m.recs[r].name, Ref{r});
            }
        }

    private:
        std::vector<std::uint32_t>& kids() const { return _m.recs[_scope].kids(_kind); }
        void rebuild() {
            _pos.clear();
            _pos.reserve(kids().size());
            for (std::size_t i = 0; i < kids().size(); ++i)
                if (kids()[i] != NONE) _pos.emplace(_m.recs[kids()[i]].name, i);
        }
        Model& _m;
        std::uint32_t _scope;
        Kind _kind;
        std::unordered_map<std::string_view, std::size_t> _pos;
    };

    void ensure_scope(Ref s) {
        // Marked only when missing, so an old record gains these members after its old ones.
        for (std::uint16_t bit : {M_CLASSES, M_FUNCTIONS, M_NEXT_CLASS, M_NEXT_FUNCTION}) mark_if_missing(s.i, bit);
    }
    void mark_if_missing(std::uint32_t r, std::uint16_t bit) {
        if (!((recs[r].has | recs[r].set) & bit)) mark(r, bit);
    }
    Bucket bucket(Ref s, bool is_class) { return Bucket(*this, s.i, is_class ? CLASS : FUNCTION); }
    long long counter(Ref s, bool is_class) { return recs[s.i].counter[is_class ? CLASS : FUNCTION]; }
    void set_counter(Ref s, bool is_class, long long n) {
        recs[s.i].counter[is_class ? CLASS : FUNCTION] = n;
        mark(s.i, is_class ? M_NEXT_CLASS : M_NEXT_FUNCTION);
    }
    bool deleted(Ref r) { return recs[r.i].deleted; }
    long long revision(Ref r) { return recs[r.i].revision; }
    std::string id(Ref r) { return std::string(recs[r.i].id); }
    std::string bhash(Ref r) { return std::string(recs[r.i].bhash); }
    // A hash read from the text is compared as written.
    bool hash_is(Ref r, std::string_view h) { return ((recs[r.i].has | recs[r.i].set) & M_HASH) && recs[r.i].hash == h; }
    void set_deleted(Ref r, bool b) {
        recs[r.i].deleted = b;
        mark(r.i, M_DELETED);
    }
    void set_revision(Ref r, long long n) {
        recs[r.i].revision = n;
        mark(r.i, M_REVISION);
    }
    void set_hash(Ref r, std::string_view h) {
        recs[r.i].hash = arena.keep(h);
        mark(r.i, M_HASH);
    }
    void set_bhash(Ref r, std::string_view h) {
        // An unchanged hash is not copied into the arena again.
        if (recs[r.i].bhash != h) recs[r.i].bhash = arena.keep(h);
        mark(r.i, M_BHASH);
    }
    void set_signature(Ref r, std::string_view keyword_line) {
        recs[r.i].line = keyword_line;
        mark(r.i, M_SIGNATURE);
    }

    // ---- writing ----

    void put_value(TextSink& out, const Rec& r, std::uint16_t bit, bool heads_only) {
        // heads_only writes the buckets as empty objects; "file_hash" and "current_hash" both take
        // module_hash and "stale" is always false.
        switch (bit) {
        case M_ID: return put_string(out, r.id);
        case M_DELETED: return out.put(r.deleted ? "true" : "false");
        case M_REVISION: return out.put(std::to_string(r.revision));
        case M_HASH: return put_string(out, r.hash);
        case M_BHASH: return put_string(out, r.bhash);
        case M_SIGNATURE: return put_string(out, detail::signature_of(r.line));
        case M_NEXT_CLASS: return out.put(std::to_string(r.counter[CLASS]));
        case M_NEXT_FUNCTION: return out.put(std::to_string(r.counter[FUNCTION]));
        case M_CLASSES: return put_bucket(out, r, CLASS, heads_only);
        case M_FUNCTIONS: return put_bucket(out, r, FUNCTION, heads_only);
        case M_FILE_HASH:
        case M_CURRENT_HASH: return put_string(out, module_hash);
        case M_STALE: return out.put("false");
        default: return;
        }
    }

    void put_bucket(TextSink& out, const Rec& r, Kind kind, bool heads_only) {
        bool first = true;
        out.put("{");
        // Emptied slots are skipped, so the ", " separators follow the live children only.
        if (!heads_only)
            for (std::uint32_t k : r.kids(kind)) {
                if (k == NONE) continue;
                if (!first) out.put(", ");
                first = false;
                put_string(out, recs[k].name);
                out.put(": ");
                // Children are written whole; heads_only empties only the buckets of the record
                // first asked for.
                put_record(out, k, false);
            }
        out.put("}");
    }

    void put_record(TextSink& out, std::uint32_t at, bool heads_only) {
        const Rec& r = recs[at];
        bool first = true;
        auto name = [&](std::string_view quoted_name) {
            if (!first) out.put(", ");
            first = false;
            out.put(quoted_name);
            out.put(": ");
        };
        auto modelled = [&](std::uint16_t bit) {
            name(std::string("\"") + MEMBER_NAMES[bit_index(bit)] + "\"");
            put_value(out, r, bit, heads_only);
        };
        out.put("{");
        if (r.begin != NONE) {
            // The old members in their order: those the sync set from the model, the rest as
            // they were (the buckets always from the model: their records may have changed).
            const std::string_view t = old;
            // Starts past the '{'. The text passed the Reader, so the loop relies on its shape:
            // string names, a colon, values separated by commas, a closing '}'.
            std::size_t p = r.begin + 1;
            while (true) {
                while (is_space(t[p])) ++p;
                if (t[p] == '}') break;
                if (t[p] == ',') {
                    ++p;
                    continue;
                }
                const std::size_t key_begin = p;
                const std::size_t key_end = value_end(t, p);
                // The name between its quotes, escapes undecoded, as member_of compares it.
                const std::string_view raw = t.substr(key_begin + 1, key_end - key_begin - 2);
                p = key_end;
                while (is_space(t[p]) || t[p] == ':') ++p;
                const std::uint16_t m = member_of(raw);
                if (m == M_CLASSES || m == M_FUNCTIONS) {
                    modelled(m);
                    // The bucket's old text is skipped whole, to where the Reader saw it end.
                    p = r.bucket_end[m == M_CLASSES ? CLASS : FUNCTION];
                    tell(p);
                    continue;
                }
                const std::size_t end = value_end(t, p);
                if (m && (r.set & m)) {
                    modelled(m);
                } else {
                    // The name keeps its original spelling with quotes; the value is copied in the
                    // compact layout.
                    name(t.substr(key_begin, key_end - key_begin));
                    put_compact(out, t.substr(p, end - p));
                }
                p = end;
            }
            tell(r.end);
        } else {
            // A record the sync made, in the order a new record's members are made.
            for (std::uint16_t bit : {M_ID, M_DELETED}) modelled(bit);
            if (r.kind == MODULE) {
                for (const char* null_member : {"\"description\"", "\"role\"", "\"major_components\"", "\"interacts_with\""}) {
                    name(null_member);
                    out.put("null");
                }
            } else {
                for (std::uint16_t bit : {M_REVISION, M_HASH}) modelled(bit);
                name("\"description\"");
                out.put("null");
            }
            for (std::uint16_t bit : {M_NEXT_CLASS, M_NEXT_FUNCTION, M_CLASSES, M_FUNCTIONS}) modelled(bit);
            if (r.kind == CLASS) {
                name("\"role\"");
                out.put("null");
            } else if (r.kind == FUNCTION) {
                modelled(M_SIGNATURE);
            }
            if (r.kind != MODULE) modelled(M_BHASH);
        }
        // Members the sync set that neither the old text nor the fixed layout holds, in the order
        // mark recorded them.
        for (std::uint8_t i = 0; i < r.n_added; ++i)
            modelled(static_cast<std::uint16_t>(1u << ((r.added >> (4 * i)) & 0xf)));
        out.put("}");
    }
};

// Only a view of old is kept, so its text must stay valid through the last write or head.
ModuleRecordSync::ModuleRecordSync(std::string_view old, std::function<void(std::size_t)> reached)
    : _m(std::make_unique<Model>()) {
    _m->old = old;
    _m->reached = std::move(reached);
}

ModuleRecordSync::~ModuleRecordSync() = default;

bool ModuleRecordSync::read() {
    // Empty old text gives no records, so sync then makes the module record. On any departure from
    // the writer's form the records are dropped and false returned.
    if (_m->old.empty()) return true;
    // Offsets are kept in 32 bits.
    if (_m->old.size() >= NONE) return false;
    try {
        Reader reader(_m->old, _m->recs, _m->arena, _m->reached);
        _m->root = reader.module();
    } catch (const NotCanonical&) {
        _m->recs.clear();
        return false;
    }
    _m->told = 0;
    return true;
}

// A module without a record gets id "M" plus *next_module, which is then incremented: with 7 the
// id is "M7", the logged designation "P1M7" and *next_module becomes 8. A deleted module is
// restored. After sync_scope, module_hash is common::sha1_text of source and the three module
// members it feeds are marked for rewriting.
void ModuleRecordSync::sync(const std::string& key, std::string_view source, const DefOutline& outline,
                            const std::string& ts, long long* next_module) {
    Model& m = *_m;
    auto log = [&](const char* action, const std::string& designation, const std::string& name) {
        Json e = detail::sized_object(5);
        e["ts"] = ts;
        e["action"] = action;
        e["designation"] = designation;
        e["name"] = name;
        e["module"] = key;
        // Entries after the first are preceded by ", ".
        if (m.log_count++) m.log += ", ";
        m.log += common::dump_json(e, -1);
    };
    if (m.root == NONE) {
        m.root = static_cast<std::uint32_t>(m.recs.size());
        Rec& rec = m.recs.emplace_back();
        rec.kind = MODULE;
        rec.id = m.arena.keep("M" + std::to_string(*next_module));
        // These bits match a made module's fixed layout, so only members marked later are
        // appended.
        rec.has = M_ID | M_DELETED | M_NEXT_CLASS | M_NEXT_FUNCTION | M_CLASSES | M_FUNCTIONS;
        ++*next_module;
        log("added", "P1" + std::string(rec.id), key);
    } else if (m.recs[m.root].deleted) {
        m.set_deleted({m.root}, false);
        log("restored", "P1" + std::string(m.recs[m.root].id), key);
    }
    detail::sync_scope(m, Model::Ref{m.root}, outline, outline.top(), "P1" + std::string(m.recs[m.root].id), log);
    m.module_hash = common::sha1_text(source);
    for (std::uint16_t bit : {M_FILE_HASH, M_CURRENT_HASH, M_STALE}) m.mark(m.root, bit);
}

void ModuleRecordSync::write(TextSink& out) {
    _m->told = 0;
    // Position 0 is reported first so the callback sees a new pass from the start of the old text.
    if (_m->reached) _m->reached(0);
    _m->put_record(out, _m->root, false);
}

std::string ModuleRecordSync::head() {
    StringSink s;
    // The callback is taken out while the head is written, so that writing reports no progress,
    // then put back.
    const auto reached = std::move(_m->reached);
    _m->reached = nullptr;
    _m->put_record(s, _m->root, true);
    _m->reached = reached;
    return std::move(s.text);
}

const std::string& ModuleRecordSync::log_text() const { return _m->log; }
std::size_t ModuleRecordSync::log_count() const { return _m->log_count; }

}  // namespace tarvik::project_model
