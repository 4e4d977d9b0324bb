#include "project_model/registry_stream.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvik::project_model {

using common::Json;

namespace {
constexpr std::size_t PIECE = JOURNAL_FROM_BYTES;
}

RegistryTextWriter::RegistryTextWriter(const std::string& path, const Json& data, const RegistryLog* head)
    : _path(path), _head(head) {
    write(data);
    if (!_staged) return;
    flush();
    if (::fsync(_fd) != 0) throw common::FileError("cannot sync '" + _staged->temp_path() + "': " + std::strerror(errno));
    ::close(_fd);
    _fd = -1;
}

RegistryTextWriter::~RegistryTextWriter() {
    if (_fd >= 0) ::close(_fd);
}

void RegistryTextWriter::put(std::string_view s) {
    _buf.append(s);
    if (_buf.size() >= PIECE) flush();
}

// The value as the writer forms it nested `depth` levels deep: its own form with every line
// break followed by the extra indentation (strings hold no raw line breaks, they are escaped).
void RegistryTextWriter::put_nested(const Json& value, int depth) {
    const std::string text = common::dump_json(value, 2);
    const std::string pad = "\n" + std::string(static_cast<std::size_t>(2 * depth), ' ');
    std::size_t from = 0;
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        _buf.append(text, from, nl - from);
        _buf.append(pad);
    }
    _buf.append(text, from);
    if (_buf.size() >= PIECE) flush();
}

void RegistryTextWriter::flush() {
    if (!_staged) {
        if (_buf.size() < PIECE || _path.empty()) return;
        // The first piece makes the staged file (its temporary name, permission bits and
        // clean-up on failure); the rest is appended to it.
        _staged.emplace(_path, _buf);
        _fd = ::open(_staged->temp_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (_fd < 0) throw common::FileError("cannot open '" + _staged->temp_path() + "': " + std::strerror(errno));
    } else {
        const char* p = _buf.data();
        std::size_t left = _buf.size();
        while (left > 0) {
            const ssize_t n = ::write(_fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw common::FileError("cannot write '" + _staged->temp_path() + "': " + std::strerror(errno));
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    _written += _buf.size();
    _buf.clear();
}

void RegistryTextWriter::write(const Json& data) {
    if (!data.is_object() || data.empty()) {
        put(common::dump_json(data, 2));
        return;
    }
    // The index is only vouched for in the form index_registry_text reads: a non-empty
    // "project" object, then a "modules" object whose records are non-empty objects.
    JournalHeader h;
    bool indexable = true, project_seen = false, modules_seen = false;
    put("{");
    bool first = true;
    for (auto it = data.begin(); it != data.end(); ++it) {
        put(first ? "\n  " : ",\n  ");
        first = false;
        put(common::dump_json(Json(it.key()), 2));
        put(": ");
        const Json& v = it.value();
        if (it.key() == "log" && _head && !_head->empty()) {
            write_log(v);
            continue;
        }
        if (it.key() == "project") {
            project_seen = true;
            indexable = indexable && v.is_object() && !v.empty();
            const std::size_t begin = size();
            put_nested(v, 1);
            h.project = {begin, size()};
            continue;
        }
        const bool members = (v.is_object() || v.is_array()) && !v.empty();
        if (it.key() == "modules") {
            modules_seen = true;
            indexable = indexable && project_seen && v.is_object();
        }
        if (!members) {
            put_nested(v, 1);
            continue;
        }
        // Member by member, so that only one member's text is made at a time.
        const bool object = v.is_object();
        const bool modules = it.key() == "modules";
        put(object ? "{" : "[");
        bool first_member = true;
        for (auto m = v.begin(); m != v.end(); ++m) {
            put(first_member ? "\n    " : ",\n    ");
            first_member = false;
            if (object) {
                put(common::dump_json(Json(m.key()), 2));
                put(": ");
            }
            const std::size_t begin = size();
            put_nested(m.value(), 2);
            if (modules) {
                indexable = indexable && m.value().is_object() && !m.value().empty();
                h.modules[m.key()] = {begin, size()};
            }
        }
        put(object ? "\n  }" : "\n  ]");
    }
    put("\n}");
    if (indexable && project_seen && modules_seen) _index = std::move(h);
}

// The head's entries, then the tail's, each in the form it had as a member of one array.
void RegistryTextWriter::write_log(const Json& tail) {
    put("[");
    bool first = true;
    auto entry = [&](const Json& e) {
        put(first ? "\n    " : ",\n    ");
        first = false;
        put_nested(e, 2);
    };
    for (std::size_t i = 0; i < _head->size(); ++i) entry(_head->at(i));
    if (tail.is_array())
        for (const Json& e : tail) entry(e);
    put("\n  ]");
}

std::string registry_text(const Json& data, const RegistryLog* head) {
    RegistryTextWriter w(std::string(), data, head);
    return w.take_text();
}

}  // namespace tarvik::project_model
